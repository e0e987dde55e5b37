#include "platform/prototext/wiretext.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "platform/prototext/text_internal.h"
#include "platform/prototext/wire.h"

namespace zb::prototext {

namespace pb = ::google::protobuf;
using internal::AppendFloat;
using internal::AppendHex;

namespace {

constexpr uint32_t kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4,
                   kFixed32 = 5;

enum class Kind : uint8_t {
  kInt32,
  kInt64,
  kUInt32,
  kUInt64,
  kSInt32,
  kSInt64,
  kFixed32,
  kFixed64,
  kSFixed32,
  kSFixed64,
  kFloat,
  kDouble,
  kBool,
  kEnum,
  kString,
  kBytes,
  kMessage,
  kGroup,
};

// The names of an enum's numbers, as FindValueByNumber gives them (the
// first value declared with a number wins).
struct EnumNames {
  int32_t lo = 0;
  std::vector<const std::string*> dense;                       // number - lo; null where none
  std::vector<std::pair<int32_t, const std::string*>> sparse;  // sorted by number

  const std::string* Find(int32_t n) const {
    if (!dense.empty()) {
      int64_t i = int64_t{n} - lo;
      return i >= 0 && i < static_cast<int64_t>(dense.size()) ? dense[i] : nullptr;
    }
    auto it = std::lower_bound(sparse.begin(), sparse.end(), n,
                               [](const auto& p, int32_t v) { return p.first < v; });
    return it != sparse.end() && it->first == n ? it->second : nullptr;
  }
};

// The room a field's label string keeps for the printer's fixed-size copy.
constexpr size_t kLabelPad = 32;

struct FieldInfo {
  std::string label;       // "  name:", the blanks written after a value
  size_t value_room = 24;  // the most a scalar value's text takes
  Kind kind = Kind::kBytes;
  uint32_t wire = kLen;  // the field's own wire type
  bool repeated = false;
  bool packable = false;
  bool presence = false;  // printed whatever its value, once sent
  bool closed_enum = false;
  bool utf8 = false;  // a proto3 string: the parser takes only valid UTF-8
  bool is_map = false;
  int oneof = -1;
  const EnumNames* names = nullptr;
  const WireText::Type* sub = nullptr;  // messages, and a map's entry type
  const FieldInfo* key = nullptr;       // a map's key and value fields
  const FieldInfo* value = nullptr;
};

// Whether a value sent with wire type `wt` is the field's (else the parser
// keeps it as an unknown field).
bool Takes(const FieldInfo& f, uint32_t wt) { return wt == f.wire || (f.packable && wt == kLen); }

}  // namespace

struct WireText::Type {
  std::vector<FieldInfo> fields;   // declaration order
  std::vector<int16_t> by_number;  // field number -> index in `fields`, -1 for none
  std::vector<std::pair<uint32_t, int>> far_numbers;  // numbers past by_number, sorted
  // A whole tag (number and wire type) of a small number -> the index of
  // the field that takes it, -1 where the value is an unknown field.
  std::vector<int16_t> by_tag;
  bool any = false;  // google.protobuf.Any, expanded where its type is known
  bool any_url_utf8 = false;
  uint32_t any_url_tag = 0, any_value_tag = 0;

  int Taker(uint32_t tag) const;
  int Find(uint32_t number) const {
    if (number < by_number.size()) return by_number[number];
    auto it = std::lower_bound(far_numbers.begin(), far_numbers.end(), number,
                               [](const auto& p, uint32_t n) { return p.first < n; });
    return it != far_numbers.end() && it->first == number ? it->second : -1;
  }
};

int WireText::Type::Taker(uint32_t tag) const {
  if (tag < by_tag.size()) return by_tag[tag];
  const int index = Find(tag >> 3);
  return index >= 0 && Takes(fields[index], tag & 7) ? index : -1;
}

namespace {

using Type = WireText::Type;

// What an Any's type URL names: its printer and its check, or nothing the
// printer can mirror.
struct AnyTarget {
  const Type* type = nullptr;
  const WireSchema* schema = nullptr;
};

struct Registry {
  std::mutex mu;
  std::map<const pb::Descriptor*, Type*> types;
  std::map<const pb::Descriptor*, const WireText*> printers;
  std::map<const pb::EnumDescriptor*, EnumNames*> enums;
  std::map<std::string, AnyTarget, std::less<>> any;  // only names the pool knows

  const EnumNames* Names(const pb::EnumDescriptor* e) {
    auto it = enums.find(e);
    if (it != enums.end()) return it->second;
    auto* n = new EnumNames;
    std::vector<int32_t> numbers;
    for (int i = 0; i < e->value_count(); ++i) numbers.push_back(e->value(i)->number());
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    if (!numbers.empty() && int64_t{numbers.back()} - numbers.front() < 1024) {
      n->lo = numbers.front();
      n->dense.assign(static_cast<size_t>(numbers.back() - numbers.front() + 1), nullptr);
      for (int32_t v : numbers) n->dense[v - n->lo] = &e->FindValueByNumber(v)->name();
    } else {
      for (int32_t v : numbers) n->sparse.emplace_back(v, &e->FindValueByNumber(v)->name());
    }
    enums[e] = n;
    return n;
  }

  Type* Build(const pb::Descriptor* d) {
    auto it = types.find(d);
    if (it != types.end()) return it->second;
    auto* t = new Type;  // kept for the process, as descriptors are
    types[d] = t;
    const int n = d->field_count();
    t->fields.resize(n);
    uint32_t most = 0;
    for (int i = 0; i < n; ++i) most = std::max(most, static_cast<uint32_t>(d->field(i)->number()));
    t->by_number.assign(std::min<uint32_t>(most, 1024) + 1, -1);
    const bool proto3 = d->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
    for (int i = 0; i < n; ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      FieldInfo& w = t->fields[i];
      using F = pb::FieldDescriptor;
      switch (f->type()) {
        case F::TYPE_INT32: w.kind = Kind::kInt32, w.wire = kVarint; break;
        case F::TYPE_INT64: w.kind = Kind::kInt64, w.wire = kVarint; break;
        case F::TYPE_UINT32: w.kind = Kind::kUInt32, w.wire = kVarint; break;
        case F::TYPE_UINT64: w.kind = Kind::kUInt64, w.wire = kVarint; break;
        case F::TYPE_SINT32: w.kind = Kind::kSInt32, w.wire = kVarint; break;
        case F::TYPE_SINT64: w.kind = Kind::kSInt64, w.wire = kVarint; break;
        case F::TYPE_FIXED32: w.kind = Kind::kFixed32, w.wire = kFixed32; break;
        case F::TYPE_FIXED64: w.kind = Kind::kFixed64, w.wire = kFixed64; break;
        case F::TYPE_SFIXED32: w.kind = Kind::kSFixed32, w.wire = kFixed32; break;
        case F::TYPE_SFIXED64: w.kind = Kind::kSFixed64, w.wire = kFixed64; break;
        case F::TYPE_FLOAT: w.kind = Kind::kFloat, w.wire = kFixed32; break;
        case F::TYPE_DOUBLE: w.kind = Kind::kDouble, w.wire = kFixed64; break;
        case F::TYPE_BOOL: w.kind = Kind::kBool, w.wire = kVarint; break;
        case F::TYPE_ENUM:
          w.kind = Kind::kEnum, w.wire = kVarint;
          w.names = Names(f->enum_type());
          // Unknown numbers of a closed enum go to the unknown fields.
          w.closed_enum = f->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3;
          break;
        case F::TYPE_STRING:
          w.kind = Kind::kString, w.wire = kLen;
          w.utf8 = proto3;
          break;
        case F::TYPE_BYTES: w.kind = Kind::kBytes, w.wire = kLen; break;
        case F::TYPE_MESSAGE:
          w.kind = Kind::kMessage, w.wire = kLen;
          w.sub = Build(f->message_type());
          break;
        case F::TYPE_GROUP:
          w.kind = Kind::kGroup, w.wire = kStartGroup;
          w.sub = Build(f->message_type());
          break;
      }
      if (w.kind == Kind::kFloat || w.kind == Kind::kDouble) w.value_room = 32;
      if (w.kind == Kind::kEnum) {
        for (int v = 0; v < f->enum_type()->value_count(); ++v)
          w.value_room = std::max(w.value_room, f->enum_type()->value(v)->name().size());
      }
      w.label = "  " + f->name() + ":";
      w.label.reserve(kLabelPad);  // room for Label's fixed-size copy
      w.repeated = f->is_repeated();
      w.packable = f->is_repeated() && f->is_packable();
      w.presence = f->has_presence();
      if (const pb::OneofDescriptor* o = f->containing_oneof()) w.oneof = o->index();
      if (f->is_map()) {
        w.is_map = true;
        const pb::Descriptor* e = f->message_type();
        w.key = &w.sub->fields[e->map_key()->index()];
        w.value = &w.sub->fields[e->map_value()->index()];
      }
      const auto number = static_cast<uint32_t>(f->number());
      if (number < t->by_number.size()) {
        t->by_number[number] = static_cast<int16_t>(i);
      } else {
        t->far_numbers.emplace_back(number, i);
      }
    }
    std::sort(t->far_numbers.begin(), t->far_numbers.end());
    t->by_tag.assign(static_cast<size_t>(std::min<uint32_t>(most, 255) + 1) * 8, -1);
    for (uint32_t tag = 0; tag < t->by_tag.size(); ++tag) {
      const int index = t->Find(tag >> 3);
      if (index >= 0 && Takes(t->fields[index], tag & 7))
        t->by_tag[tag] = static_cast<int16_t>(index);
    }
    if (d->full_name() == "google.protobuf.Any") {
      const pb::FieldDescriptor* uf = d->FindFieldByNumber(1);
      const pb::FieldDescriptor* vf = d->FindFieldByNumber(2);
      using F = pb::FieldDescriptor;
      if (uf != nullptr && vf != nullptr && uf->cpp_type() == F::CPPTYPE_STRING &&
          vf->cpp_type() == F::CPPTYPE_STRING && !uf->is_repeated() && !vf->is_repeated()) {
        t->any = true;
        t->any_url_utf8 = t->fields[uf->index()].utf8;
        t->any_url_tag = (1u << 3) | kLen;
        t->any_value_tag = (2u << 3) | kLen;
      }
    }
    return t;
  }
};

Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// The printer and check for the type an Any names; null when the pool knows
// no such type (the Any is then printed plainly). A type whose check does
// not mirror the parse has a target with no type.
const AnyTarget* AnyFor(std::string_view name) {
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.any.find(name);
    if (it != r.any.end()) return &it->second;
  }
  const pb::Descriptor* d =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
  if (d == nullptr || pb::MessageFactory::generated_factory()->GetPrototype(d) == nullptr) {
    return nullptr;
  }
  AnyTarget target;
  target.schema = WireSchema::For(d);
  if (target.schema != nullptr) {
    std::lock_guard<std::mutex> l(r.mu);
    target.type = r.Build(d);
  }
  std::lock_guard<std::mutex> l(r.mu);
  return &r.any.emplace(std::string(name), target).first->second;
}

// One field value as sent: `value` holds a varint's bytes, a fixed value's
// four or eight bytes, or a length-delimited payload.
struct Occurrence {
  uint32_t index;  // declaration index
  uint32_t tag;
  std::string_view value;
};

struct MapItem {
  int64_t i = 0;
  uint64_t u = 0;
  std::string_view s;
  std::string_view key, value;
  bool has_key = false, has_value = false;
};

uint64_t Bits(uint32_t wt, std::string_view* in) {
  uint64_t v = 0;
  if (wt == kVarint) {
    (void)ReadVarint(in, &v);
  } else if (wt == kFixed32 && in->size() >= 4) {
    uint32_t x;
    std::memcpy(&x, in->data(), 4);
    v = x;
    in->remove_prefix(4);
  } else if (wt == kFixed64 && in->size() >= 8) {
    std::memcpy(&v, in->data(), 8);
    in->remove_prefix(8);
  }
  return v;
}

bool Zero(Kind k, uint64_t bits) {
  switch (k) {
    case Kind::kInt64:
    case Kind::kUInt64:
    case Kind::kSInt64:
    case Kind::kFixed64:
    case Kind::kSFixed64:
    case Kind::kDouble:
    case Kind::kBool: return bits == 0;
    default: return static_cast<uint32_t>(bits) == 0;
  }
}

int32_t ZigZag32(uint32_t n) { return static_cast<int32_t>((n >> 1) ^ (~(n & 1) + 1)); }
int64_t ZigZag64(uint64_t n) { return static_cast<int64_t>((n >> 1) ^ (~(n & 1) + 1)); }

// A message's fields and a map's entries are few: an insertion sort keeps
// them in order without the merge sort's buffer.
template <class It, class Less>
void StableSort(It first, It last, Less less) {
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (It i = first + (first != last); i < last; ++i) {
    if (!less(*i, *(i - 1))) continue;
    auto v = std::move(*i);
    It j = i;
    do {
      *j = std::move(*(j - 1));
      --j;
    } while (j > first && less(v, *(j - 1)));
    *j = std::move(v);
  }
}

// A map entry's two names, with the room Label's copy reads.
constexpr char kKeyLabel[32] = "  key:";
constexpr char kValueLabel[32] = "  value:";

// Reusable room for one thread's printing.
struct Scratch {
  std::vector<Occurrence> occ;
  std::vector<MapItem> items;
};

// The text being written: room is made ahead of each piece, and the
// string is cut to what was written at the end.
class Sink {
 public:
  explicit Sink(std::string* s) : s_(s), used_(s->size()) {
    s_->resize(std::max(s_->capacity(), used_ + 4096));
    p_ = s_->data() + used_;
    end_ = s_->data() + s_->size();
  }
  void Ensure(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
  }
  // Room for `n` bytes, written through the pointer returned and handed
  // back to Commit: one check for a whole field, and no store through the
  // sink between its pieces.
  char* Room(size_t n) {
    Ensure(n);
    return p_;
  }
  void Commit(char* end) { p_ = end; }
  void Put(char c) {
    Ensure(1);
    *p_++ = c;
  }
  void Put(std::string_view v) {
    Ensure(v.size());
    std::memcpy(p_, v.data(), v.size());
    p_ += v.size();
  }
  // `v` lies in a buffer with room for at least kPad bytes from its start:
  // a short piece goes as one fixed-size copy.
  static constexpr size_t kPad = kLabelPad;
  void PutPadded(std::string_view v) {
    if (v.size() > kPad) return Put(v);
    Ensure(kPad);
    std::memcpy(p_, v.data(), kPad);
    p_ += v.size();
  }
  template <class T>
  void Int(T v) {
    Ensure(24);
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  // False where `utf8` asks for valid UTF-8 and `v` is not.
  bool Quoted(std::string_view v, bool utf8) {
    Ensure(internal::QuotedBound(v.size()));
    if (!utf8) {
      p_ = internal::QuoteTo(p_, v);
      return true;
    }
    bool high;
    p_ = internal::QuoteTo(p_, v, &high);
    return !high || ValidUTF8(v);
  }
  void Hex(uint64_t v) {
    std::string t;
    AppendHex(&t, v);
    Put(t);
  }
  // Cuts the string to what was written; `ok` false puts it back as it was.
  void Finish(bool ok) { s_->resize(ok ? static_cast<size_t>(p_ - s_->data()) : used_); }

 private:
  void Grow(size_t n) {
    const size_t at = static_cast<size_t>(p_ - s_->data());
    s_->resize(std::max(s_->size() * 2, at + n + 4096));
    p_ = s_->data() + at;
    end_ = s_->data() + s_->size();
  }

  std::string* s_;
  size_t used_;
  char* p_;
  char* end_;
};

// Writes the text form of wire bytes. A printer made `checked` also holds
// the bytes to every rule of WireSchema's check as it walks them (zero and
// misplaced end tags, nesting depth, UTF-8 of proto3 strings, the skipped
// fields' structure), so that a walk that succeeds stands for the check as
// well; it declines wherever it cannot tell, and the caller then runs the
// check for its error.
class Printer {
 public:
  Printer(Sink* out, Scratch* s, bool checked)
      : out_(out), occ_(s->occ), items_(s->items), checked_(checked) {}

  // `depth` counts the nesting levels left for the fields of `body`, as
  // the check counts them.
  bool Body(const Type& t, std::string_view body, int depth) {
    if (t.any && any_depth_ < internal::kMaxAnyDepth) {
      switch (Any(t, body, depth)) {
        case AnyResult::kDone: return true;
        case AnyResult::kFail: return false;
        case AnyResult::kPlain: break;
      }
    }
    const size_t base = occ_.size();
    bool unknown = false, sorted = true;
    uint32_t last = 0;
    std::string_view in = body;
    while (!in.empty()) {
      uint32_t tag;
      if (!ReadTag(&in, &tag)) return false;
      const uint32_t wt = tag & 7;
      // Field number zero or an end tag out of place: the parser rejects
      // the message.
      if (checked_ && ((tag >> 3) == 0 || wt == kEndGroup)) return false;
      const int index = t.Taker(tag);
      if (index < 0) {
        if (!SkipValue(tag, &in, depth)) return false;
        unknown = true;
        continue;
      }
      if (wt == kStartGroup) return false;  // the group's end is the parser's to find
      std::string_view v;
      const char* start = in.data();
      if (wt == kLen) {
        if (!ReadLengthDelimited(&in, &v)) return false;
      } else {
        if (wt == kVarint) {
          uint64_t x;
          if (!ReadVarint(&in, &x)) return false;
        } else {
          const size_t width = wt == kFixed32 ? 4 : 8;
          if (in.size() < width) return false;
          in.remove_prefix(width);
        }
        v = std::string_view(start, static_cast<size_t>(in.data() - start));
      }
      const auto at = static_cast<uint32_t>(index);
      sorted = sorted && at >= last;
      last = at;
      occ_.push_back({at, tag, v});
    }
    const size_t end = occ_.size();
    // Encoders write fields by number, and where the declaration follows
    // the numbers they arrive in print order already.
    if (!sorted) {
      auto by_index = [](const Occurrence& a, const Occurrence& b) { return a.index < b.index; };
      StableSort(occ_.begin() + base, occ_.end(), by_index);
    }
    bool ok = true;
    uint64_t oneofs = 0;
    for (size_t i = base; ok && i < end;) {
      const FieldInfo& f = t.fields[occ_[i].index];
      size_t j = i + 1;
      while (j < end && occ_[j].index == occ_[i].index) ++j;
      if (!f.repeated) {
        // Sent twice, or two members of one oneof: the decoder merges or
        // overwrites, and printing follows it.
        if (j - i > 1) return false;
        if (f.oneof >= 0) {
          if (f.oneof >= 64 || (oneofs >> f.oneof & 1)) return false;
          oneofs |= uint64_t{1} << f.oneof;
        }
        ok = Singular(f, occ_[i], depth);
      } else if (f.is_map) {
        ok = Map(f, i, j, depth);
      } else {
        for (size_t k = i; ok && k < j; ++k) ok = Element(f, occ_[k], depth);
      }
      i = j;
    }
    occ_.resize(base);
    if (ok && unknown) ok = Unknowns(&t, &body, 0);
    return ok;
  }

 private:
  enum class AnyResult { kPlain, kDone, kFail };

  // `label` is "  name:" at the start of a buffer of at least kLabelPad
  // bytes; the blanks go only after a value.
  void Label(std::string_view label) {
    if (after_) {
      out_->PutPadded(label);
    } else {
      out_->Put(label.substr(2));
    }
    after_ = false;
  }
  void Open() {
    out_->Put('{');
    after_ = false;
  }
  void Close() {
    out_->Put('}');
    after_ = true;
  }

  // A sub-message's body, one level further down.
  bool Nested(const Type& t, std::string_view body, int depth) {
    if (depth <= 0) return false;  // past the parser's recursion limit
    Open();
    if (!Body(t, body, depth - 1)) return false;
    Close();
    return true;
  }

  // Writes "name:" at `p`, with the blanks before it after a value;
  // `label` is "  name:" at the start of a buffer of at least kLabelPad
  // bytes, and `p` has room for the larger of the two.
  char* LabelTo(char* p, std::string_view label) {
    if (!after_) {
      std::memcpy(p, label.data() + 2, label.size() - 2);
      return p + label.size() - 2;
    }
    after_ = false;
    std::memcpy(p, label.data(), label.size() <= kLabelPad ? kLabelPad : label.size());
    return p + label.size();
  }

  // A labelled string or bytes value; false where `utf8` asks for valid
  // UTF-8 and the value is not.
  bool LabeledText(std::string_view label, std::string_view v, bool utf8) {
    char* p = out_->Room(std::max(kLabelPad, label.size()) + internal::QuotedBound(v.size()));
    p = LabelTo(p, label);
    bool high = false;
    p = utf8 ? internal::QuoteTo(p, v, &high) : internal::QuoteTo(p, v);
    out_->Commit(p);
    after_ = true;
    return !high || ValidUTF8(v);
  }

  // A labelled scalar; false for a closed enum's unknown number.
  bool LabeledScalar(std::string_view label, const FieldInfo& f, uint64_t bits) {
    char* p = out_->Room(std::max(kLabelPad, label.size()) + f.value_room);
    p = ScalarTo(LabelTo(p, label), f, bits);
    if (p == nullptr) return false;
    out_->Commit(p);
    after_ = true;
    return true;
  }

  // The value's text at `p`, which has f.value_room bytes; null where the
  // bytes do not decide it.
  static char* ScalarTo(char* p, const FieldInfo& f, uint64_t bits) {
    char* const e = p + f.value_room;
    switch (f.kind) {
      case Kind::kInt32: return std::to_chars(p, e, static_cast<int32_t>(bits)).ptr;
      case Kind::kInt64: return std::to_chars(p, e, static_cast<int64_t>(bits)).ptr;
      case Kind::kUInt32: return std::to_chars(p, e, static_cast<uint32_t>(bits)).ptr;
      case Kind::kUInt64: return std::to_chars(p, e, bits).ptr;
      case Kind::kSInt32: return std::to_chars(p, e, ZigZag32(static_cast<uint32_t>(bits))).ptr;
      case Kind::kSInt64: return std::to_chars(p, e, ZigZag64(bits)).ptr;
      case Kind::kFixed32: return std::to_chars(p, e, static_cast<uint32_t>(bits)).ptr;
      case Kind::kFixed64: return std::to_chars(p, e, bits).ptr;
      case Kind::kSFixed32:
        return std::to_chars(p, e, static_cast<int32_t>(static_cast<uint32_t>(bits))).ptr;
      case Kind::kSFixed64: return std::to_chars(p, e, static_cast<int64_t>(bits)).ptr;
      case Kind::kFloat: {
        float x;
        const auto b = static_cast<uint32_t>(bits);
        std::memcpy(&x, &b, 4);
        return FloatTo(p, x, 32);
      }
      case Kind::kDouble: {
        double x;
        std::memcpy(&x, &bits, 8);
        return FloatTo(p, x, 64);
      }
      case Kind::kBool:
        if (bits != 0) {
          std::memcpy(p, "true", 4);
          return p + 4;
        }
        std::memcpy(p, "false", 5);
        return p + 5;
      case Kind::kEnum: {
        const auto n = static_cast<int32_t>(bits);
        if (const std::string* name = f.names->Find(n)) {
          std::memcpy(p, name->data(), name->size());
          return p + name->size();
        }
        if (f.closed_enum) return nullptr;  // kept among the unknown fields
        return std::to_chars(p, e, n).ptr;
      }
      default: return nullptr;
    }
  }
  static char* FloatTo(char* p, double v, int bits) {
    std::string t;
    AppendFloat(&t, v, bits);
    std::memcpy(p, t.data(), t.size());
    return p + t.size();
  }

  // `o` is a copy: printing a sub-message grows the list it came from.
  bool Singular(const FieldInfo& f, Occurrence o, int depth) {
    switch (f.kind) {
      case Kind::kMessage: Label(f.label); return Nested(*f.sub, o.value, depth);
      case Kind::kString:
      case Kind::kBytes:
        if (!f.presence && o.value.empty()) return true;
        return LabeledText(f.label, o.value, checked_ && f.utf8);
      case Kind::kGroup: return false;
      default: {
        std::string_view v = o.value;
        const uint64_t bits = Bits(f.wire, &v);
        if (!f.presence && Zero(f.kind, bits)) return true;
        return LabeledScalar(f.label, f, bits);
      }
    }
  }

  bool Element(const FieldInfo& f, Occurrence o, int depth) {
    switch (f.kind) {
      case Kind::kMessage: Label(f.label); return Nested(*f.sub, o.value, depth);
      case Kind::kString:
      case Kind::kBytes: return LabeledText(f.label, o.value, checked_ && f.utf8);
      case Kind::kGroup: return false;
      default: {
        std::string_view v = o.value;
        if ((o.tag & 7) != kLen) return LabeledScalar(f.label, f, Bits(f.wire, &v));
        while (!v.empty()) {  // a packed run
          const size_t before = v.size();
          const uint64_t bits = Bits(f.wire, &v);
          if (v.size() == before) return false;
          if (!LabeledScalar(f.label, f, bits)) return false;
        }
        return true;
      }
    }
  }

  // The sort key of a map entry's key, as the reflection printer orders
  // them.
  static void KeyOrder(const FieldInfo& k, std::string_view raw, MapItem* it) {
    if (k.kind == Kind::kString || k.kind == Kind::kBytes) {
      it->s = raw;
      return;
    }
    const uint64_t bits = raw.empty() ? 0 : Bits(k.wire, &raw);
    switch (k.kind) {
      case Kind::kInt32: it->i = static_cast<int32_t>(bits); break;
      case Kind::kSInt32: it->i = ZigZag32(static_cast<uint32_t>(bits)); break;
      case Kind::kSFixed32: it->i = static_cast<int32_t>(static_cast<uint32_t>(bits)); break;
      case Kind::kInt64:
      case Kind::kSFixed64: it->i = static_cast<int64_t>(bits); break;
      case Kind::kSInt64: it->i = ZigZag64(bits); break;
      case Kind::kUInt32:
      case Kind::kFixed32: it->u = static_cast<uint32_t>(bits); break;
      case Kind::kBool: it->u = bits != 0 ? 1 : 0; break;
      default: it->u = bits; break;
    }
  }

  // A map value or key after its label, sent or (when `sent` is false)
  // the default; `depth` is the entry's.
  bool MapValue(const FieldInfo& f, std::string_view label, std::string_view raw, bool sent,
                int depth) {
    switch (f.kind) {
      case Kind::kMessage:
        Label(label);
        return Nested(*f.sub, sent ? raw : std::string_view(), depth);
      case Kind::kString:
      case Kind::kBytes:
        return LabeledText(label, sent ? raw : std::string_view(), checked_ && f.utf8);
      case Kind::kGroup: return false;
      default:
        if (f.closed_enum) return false;
        return LabeledScalar(label, f, sent ? Bits(f.wire, &raw) : 0);
    }
  }

  // Entries ordered by key; where a key comes more than once the last entry
  // holds, as in the decoded map.
  bool Map(const FieldInfo& f, size_t from, size_t to, int depth) {
    if (depth <= 0) return false;  // the entries are one level down
    const FieldInfo& kf = *f.key;
    const FieldInfo& vf = *f.value;
    const uint32_t key_tag = (1u << 3) | kf.wire, value_tag = (2u << 3) | vf.wire;
    const size_t base = items_.size();
    bool sorted = true;
    auto less = [](const MapItem& a, const MapItem& b) {
      if (a.i != b.i) return a.i < b.i;
      if (a.u != b.u) return a.u < b.u;
      return a.s < b.s;
    };
    for (size_t k = from; k < to; ++k) {
      MapItem it;
      std::string_view body = occ_[k].value;
      while (!body.empty()) {
        uint32_t tag;
        if (!ReadTag(&body, &tag)) return false;
        std::string_view* dst;
        if (tag == key_tag && !it.has_key) {
          it.has_key = true;
          dst = &it.key;
        } else if (tag == value_tag && !it.has_value) {
          it.has_value = true;
          dst = &it.value;
        } else {
          return false;  // merged, dropped or unknown: the decoder decides
        }
        if ((tag & 7) == kLen) {
          if (!ReadLengthDelimited(&body, dst)) return false;
        } else {
          const char* start = body.data();
          if (!SkipValue(tag, &body)) return false;
          *dst = std::string_view(start, static_cast<size_t>(body.data() - start));
        }
      }
      KeyOrder(kf, it.key, &it);
      if (items_.size() > base && !less(items_.back(), it)) sorted = false;
      items_.push_back(it);
    }
    if (!sorted) StableSort(items_.begin() + base, items_.end(), less);
    bool ok = true;
    for (size_t k = base; ok && k < items_.size(); ++k) {
      if (k + 1 < items_.size() && !less(items_[k], items_[k + 1])) {
        // A later entry holds. The checked walk leaves unread what the
        // check would look at, so it declines.
        if (checked_) ok = false;
        continue;
      }
      const MapItem it = items_[k];
      Label(f.label);
      Open();
      ok = MapValue(kf, std::string_view(kKeyLabel, 6), it.key, it.has_key, depth - 1);
      if (!ok) break;
      ok = MapValue(vf, std::string_view(kValueLabel, 8), it.value, it.has_value, depth - 1);
      Close();
    }
    items_.resize(base);
    return ok;
  }

  // The fields of `*in` that `t` does not take (all of them when `t` is
  // null), in the order sent; for a group, up to its end tag.
  bool Unknowns(const Type* t, std::string_view* in, uint32_t group) {
    while (!in->empty()) {
      uint32_t tag;
      if (!ReadTag(in, &tag)) return false;
      const uint32_t wt = tag & 7;
      if (wt == kEndGroup) return group != 0 && (tag >> 3) == group;
      if (t != nullptr) {
        const int index = t->Find(tag >> 3);
        if (index >= 0 && Takes(t->fields[index], wt)) {
          if (!SkipValue(tag, in)) return false;
          continue;
        }
      }
      if (after_) out_->Put("  ");
      out_->Int(static_cast<int>(tag >> 3));
      out_->Put(':');
      after_ = false;
      switch (wt) {
        case kVarint: {
          uint64_t v;
          if (!ReadVarint(in, &v)) return false;
          out_->Int(v);
          break;
        }
        case kFixed32:
        case kFixed64:
          out_->Put("0x");
          out_->Hex(Bits(wt, in));
          break;
        case kLen: {
          std::string_view v;
          if (!ReadLengthDelimited(in, &v)) return false;
          (void)out_->Quoted(v, false);
          break;
        }
        case kStartGroup:
          Open();
          if (!Unknowns(nullptr, in, tag >> 3)) return false;
          Close();
          continue;
        default: return false;
      }
      after_ = true;
    }
    return group == 0;
  }

  // An Any whose type the pool knows and whose bytes decode as that type
  // prints as "[url]:{...}"; any other prints its fields.
  AnyResult Any(const Type& t, std::string_view body, int depth) {
    std::string_view url, value;
    int urls = 0, values = 0;
    while (!body.empty()) {
      uint32_t tag;
      if (!ReadTag(&body, &tag)) return AnyResult::kFail;
      if (checked_ && ((tag >> 3) == 0 || (tag & 7) == kEndGroup)) return AnyResult::kFail;
      if (tag == t.any_url_tag) {
        if (!ReadLengthDelimited(&body, &url)) return AnyResult::kFail;
        ++urls;
      } else if (tag == t.any_value_tag) {
        if (!ReadLengthDelimited(&body, &value)) return AnyResult::kFail;
        ++values;
      } else if (!SkipValue(tag, &body, depth)) {
        return AnyResult::kFail;
      }
    }
    if (urls > 1 || values > 1) return AnyResult::kFail;
    if (checked_ && t.any_url_utf8 && !ValidUTF8(url)) return AnyResult::kFail;
    if (url.empty()) return AnyResult::kPlain;
    std::string_view name = url;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    const AnyTarget* target = AnyFor(name);
    if (target == nullptr) return AnyResult::kPlain;
    if (target->type == nullptr) return AnyResult::kFail;
    if (target->schema->Check(value)) return AnyResult::kPlain;
    if (after_) out_->Put("  ");
    out_->Put('[');
    out_->Put(url);
    out_->Put("]:");
    Open();
    ++any_depth_;
    // The value's own check has just passed, at the depth a parse of it
    // starts from.
    const bool ok = Body(*target->type, value, WireSchema::kMaxDepth);
    --any_depth_;
    if (!ok) return AnyResult::kFail;
    Close();
    return AnyResult::kDone;
  }

  Sink* out_;
  std::vector<Occurrence>& occ_;
  std::vector<MapItem>& items_;
  const bool checked_;
  bool after_ = false;
  int any_depth_ = 0;
};

}  // namespace

const WireText* WireText::For(const pb::Descriptor* d) {
  if (WireSchema::For(d) == nullptr) return nullptr;
  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.printers.find(d);
  if (it != r.printers.end()) return it->second;
  const WireText* p = new WireText(r.Build(d));
  r.printers[d] = p;
  return p;
}

bool WireText::Run(std::string_view wire, std::string* out, bool checked) const {
  thread_local Scratch scratch;
  scratch.occ.clear();
  scratch.items.clear();
  Sink sink(out);
  const bool ok = Printer(&sink, &scratch, checked).Body(*type_, wire, WireSchema::kMaxDepth);
  sink.Finish(ok);
  return ok;
}

bool WireText::Append(std::string_view wire, std::string* out) const {
  return Run(wire, out, false);
}

bool WireText::AppendChecked(std::string_view wire, std::string* out) const {
  if (wire.size() > 0x7FFFFFFF) return false;  // the check's own error
  return Run(wire, out, true);
}

}  // namespace zb::prototext
