/*
 * Checks protobuf wire bytes against a message type without building the message. A schema is
 * derived from the descriptor once and kept under a mutex; the check then walks the bytes tag by
 * tag, going down into sub-messages and groups with a shrinking depth budget. The readers take
 * bytes from the front of the caller's view, so a value must be read right after its tag. Fields
 * that the schema does not declare, or that come with another wire type, are skipped but must
 * still be well formed.
 */
#include "platform/prototext/wire.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace zb::prototext {
namespace {

namespace pb = ::google::protobuf;

// The wire type is a tag's low three bits and the field number is the rest: 0x0A is field 1 with
// kLen.
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4,
                   kFixed32 = 5;

// Skips a group's fields up to its end tag, which must carry `number`.
bool SkipGroup(uint32_t number, std::string_view* in, int depth, const WireSchema* schema);

}  // namespace

// Seven bits come from each byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. `*in`
// moves only on success. At the tenth byte the shift is 63, so just its lowest bit survives.
bool internal::ReadVarintSlow(std::string_view* in, uint64_t* out) {
  uint64_t v = 0;
  // The parser takes at most ten bytes and drops the bits past 64.
  for (size_t i = 0; i < 10 && i < in->size(); ++i) {
    uint8_t b = static_cast<uint8_t>((*in)[i]);
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      in->remove_prefix(i + 1);
      *out = v;
      return true;
    }
  }
  return false;
}

// AA 01 gives 42 + 128 = 170, which is field 21 with wire type 2. The fifth byte is shifted by 28,
// so its low four bits are kept.
bool internal::ReadTagSlow(std::string_view* in, uint32_t* tag) {
  // At most five bytes; the bits past 32 are dropped, as the parser drops
  // them.
  uint32_t v = 0;
  for (size_t i = 0; i < 5 && i < in->size(); ++i) {
    uint8_t b = static_cast<uint8_t>((*in)[i]);
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      in->remove_prefix(i + 1);
      *tag = v;
      return true;
    }
  }
  return false;
}

// On failure `*in` may already stand past the length bytes, so a caller must give up rather than
// try another read from it.
bool internal::ReadLengthDelimitedSlow(std::string_view* in, std::string_view* out) {
  // A length is at most five bytes and below 2 GiB.
  uint64_t n = 0;
  size_t i = 0;
  for (;; ++i) {
    if (i >= in->size() || i >= 5) return false;
    uint8_t b = static_cast<uint8_t>((*in)[i]);
    n |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) break;
  }
  // Five bytes can carry 35 bits. The 64-bit sum keeps them all, so an oversized length is seen
  // here instead of wrapping to a small one.
  if (n > 0x7FFFFFFF) return false;
  in->remove_prefix(i + 1);
  if (n > in->size()) return false;
  *out = in->substr(0, n);
  in->remove_prefix(n);
  return true;
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII are the common case: eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      __builtin_memcpy(&w, p, 8);
      // One of the eight bytes is not ASCII. The code below takes one character and the outer loop
      // then tries the fast run again.
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    // The bounds apply to the second byte alone, where overlong forms, surrogates and too large
    // values show: E0 9F BF fails because 9F is below A0.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    // The lead byte needs n more bytes; this test must come before p[1] is read.
    if (static_cast<size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t k = 2; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += n + 1;
  }
  return true;
}

// What a declared field's number says about the values the parser takes.
struct WireSchema::Field {
  enum Kind : uint8_t { kVarintKind, kFixed32Kind, kFixed64Kind, kText, kBytes, kMessage, kGroup };
  uint32_t number = 0;
  Kind kind = kBytes;
  bool packable = false;  // a repeated scalar: a packed run is taken too
  // Set for kMessage and kGroup only, and not owned.
  const WireSchema* sub = nullptr;
};

// The maps are shared by all threads, so `mu` must be held around both methods. They recurse and
// do not lock it themselves.
struct SchemaBuilder {
  std::mutex mu;
  std::map<const pb::Descriptor*, WireSchema*> built;
  std::map<const pb::Descriptor*, bool> mirrorable;

  // False when a type below `d` has required fields or extension ranges:
  // their parse depends on more than the wire bytes and the schema.
  bool Mirrorable(const pb::Descriptor* d) {
    auto it = mirrorable.find(d);
    if (it != mirrorable.end()) return it->second;
    mirrorable[d] = true;  // cycles are judged by the rest of the walk
    bool ok = d->extension_range_count() == 0;
    for (int i = 0; ok && i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->is_required()) ok = false;
      if (ok && f->message_type() != nullptr) ok = Mirrorable(f->message_type());
    }
    mirrorable[d] = ok;
    return ok;
  }

  WireSchema* Build(const pb::Descriptor* d) {
    auto it = built.find(d);
    if (it != built.end()) return it->second;
    auto* s = new WireSchema();  // kept for the process, as descriptors are
    // Registered before its fields are filled, so that a type containing itself finds this pointer
    // instead of recursing without end.
    built[d] = s;
    s->full_name_ = d->full_name();
    const bool proto3 = d->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      WireSchema::Field w;
      w.number = static_cast<uint32_t>(f->number());
      w.packable = f->is_repeated() && f->is_packable();
      switch (f->type()) {
        case pb::FieldDescriptor::TYPE_DOUBLE:
        case pb::FieldDescriptor::TYPE_FIXED64:
        case pb::FieldDescriptor::TYPE_SFIXED64: w.kind = WireSchema::Field::kFixed64Kind; break;
        case pb::FieldDescriptor::TYPE_FLOAT:
        case pb::FieldDescriptor::TYPE_FIXED32:
        case pb::FieldDescriptor::TYPE_SFIXED32: w.kind = WireSchema::Field::kFixed32Kind; break;
        case pb::FieldDescriptor::TYPE_STRING:
          w.kind = proto3 ? WireSchema::Field::kText : WireSchema::Field::kBytes;
          break;
        case pb::FieldDescriptor::TYPE_BYTES: w.kind = WireSchema::Field::kBytes; break;
        case pb::FieldDescriptor::TYPE_MESSAGE:
          w.kind = WireSchema::Field::kMessage;
          w.sub = Build(f->message_type());
          break;
        case pb::FieldDescriptor::TYPE_GROUP:
          w.kind = WireSchema::Field::kGroup;
          w.sub = Build(f->message_type());
          break;
        default:  // every varint type, enums and bool
          w.kind = WireSchema::Field::kVarintKind;
          break;
      }
      s->fields_.push_back(w);
    }
    // The order serves both Find's binary search and the line below, which takes the last number
    // as the largest.
    std::sort(
        s->fields_.begin(), s->fields_.end(),
        [](const WireSchema::Field& a, const WireSchema::Field& b) { return a.number < b.number; });
    const uint32_t most = s->fields_.empty() ? 0 : s->fields_.back().number;
    // With a highest number of 21 there are 22 slots; a type without fields gets one. Numbers
    // above 1024 are left to the search. Since sorted numbers are distinct and start at 1, an
    // index stored here is below 1024 and fits int16_t.
    s->by_number_.assign(std::min<uint32_t>(most, 1024) + 1, -1);
    for (size_t i = 0; i < s->fields_.size(); ++i) {
      if (s->fields_[i].number < s->by_number_.size())
        s->by_number_[s->fields_[i].number] = static_cast<int16_t>(i);
    }
    return s;
  }
};

namespace {

SchemaBuilder& Builder() {
  // Allocated and not destroyed, so schemas stay usable during static destruction at exit.
  static SchemaBuilder* b = new SchemaBuilder;
  return *b;
}

// A value of a field the schema does not declare for its wire type.
bool SkipUnknown(uint32_t tag, std::string_view* in, int depth) {
  uint64_t v;
  std::string_view s;
  switch (tag & 7) {
    case kVarint: return ReadVarint(in, &v);
    case kFixed64:
      if (in->size() < 8) return false;
      in->remove_prefix(8);
      return true;
    case kFixed32:
      if (in->size() < 4) return false;
      in->remove_prefix(4);
      return true;
    case kLen: return ReadLengthDelimited(in, &s);
    // A null schema makes everything inside the group unknown too.
    case kStartGroup: return SkipGroup(tag >> 3, in, depth, nullptr);
    default:  // an end tag out of place, or wire types 6 and 7
      return false;
  }
}

bool SkipGroup(uint32_t number, std::string_view* in, int depth, const WireSchema* schema) {
  // Even an empty group needs a level.
  if (depth <= 0) return false;
  while (!in->empty()) {
    uint32_t tag;
    if (!ReadTag(in, &tag)) return false;
    // Tested before the field is handled, since both branches below fail on an end tag. Group 1
    // opens with 0B and closes with 0C; 14 would close group 2 and fails.
    if ((tag & 7) == kEndGroup) return (tag >> 3) == number;
    if (tag == 0 || (tag >> 3) == 0) return false;
    bool ok = schema != nullptr ? schema->CheckField(tag, in, depth - 1)
                                : SkipUnknown(tag, in, depth - 1);
    if (!ok) return false;
  }
  return false;  // the input ended inside the group
}

}  // namespace

bool SkipValue(uint32_t tag, std::string_view* in) {
  return SkipUnknown(tag, in, WireSchema::kMaxDepth);
}

bool SkipValue(uint32_t tag, std::string_view* in, int depth) {
  return SkipUnknown(tag, in, depth);
}

const WireSchema* WireSchema::For(const pb::Descriptor* d) {
  SchemaBuilder& b = Builder();
  // Held over the whole build. A finished schema is not changed again, so its readers need no
  // lock.
  std::lock_guard<std::mutex> l(b.mu);
  if (!b.Mirrorable(d)) return nullptr;
  return b.Build(d);
}

const WireSchema::Field* WireSchema::Find(uint32_t number) const {
  // Within the table the answer is final: -1 means undeclared, with no search.
  if (number < by_number_.size()) {
    const int i = by_number_[number];
    return i < 0 ? nullptr : &fields_[i];
  }
  auto it = std::lower_bound(fields_.begin(), fields_.end(), number,
                             [](const Field& f, uint32_t n) { return f.number < n; });
  return it != fields_.end() && it->number == number ? &*it : nullptr;
}

// A wire type that does not fit the field leaves the switch and is not an error by itself: a
// fixed32 field sent as a varint is skipped as a varint.
bool WireSchema::CheckField(uint32_t tag, std::string_view* in, int depth) const {
  const Field* f = Find(tag >> 3);
  const uint32_t wt = tag & 7;
  if (f != nullptr) {
    std::string_view v;
    switch (f->kind) {
      case Field::kVarintKind:
        if (wt == kVarint) {
          uint64_t x;
          return ReadVarint(in, &x);
        }
        if (wt == kLen && f->packable) {
          if (!ReadLengthDelimited(in, &v)) return false;
          // The run 03 01 AC 02 holds 1 and 300. An empty run passes; a varint cut off by the
          // run's end fails, even if more input follows.
          while (!v.empty()) {
            uint64_t x;
            if (!ReadVarint(&v, &x)) return false;
          }
          return true;
        }
        break;
      case Field::kFixed32Kind:
      case Field::kFixed64Kind: {
        const uint32_t own = f->kind == Field::kFixed32Kind ? kFixed32 : kFixed64;
        const size_t width = f->kind == Field::kFixed32Kind ? 4 : 8;
        if (wt == own) {
          if (in->size() < width) return false;
          in->remove_prefix(width);
          return true;
        }
        if (wt == kLen && f->packable) {
          if (!ReadLengthDelimited(in, &v)) return false;
          // With width 4, a run of 8 bytes passes and one of 6 fails.
          return v.size() % width == 0;
        }
        break;
      }
      case Field::kText:
        if (wt == kLen) return ReadLengthDelimited(in, &v) && ValidUTF8(v);
        break;
      case Field::kBytes:
        if (wt == kLen) return ReadLengthDelimited(in, &v);
        break;
      case Field::kMessage:
        // With one level left the sub-message is checked at depth 0: its scalars pass, but a
        // message or group inside it fails.
        if (wt == kLen)
          return ReadLengthDelimited(in, &v) && depth > 0 && f->sub->CheckBody(v, depth - 1);
        break;
      case Field::kGroup:
        // The depth goes on undiminished because SkipGroup tests and lowers it itself.
        if (wt == kStartGroup) return SkipGroup(tag >> 3, in, depth, f->sub);
        break;
    }
  }
  return SkipUnknown(tag, in, depth);
}

// An empty body is valid, and running out of bytes between fields is success here, whereas in
// SkipGroup it is a failure.
bool WireSchema::CheckBody(std::string_view body, int depth) const {
  while (!body.empty()) {
    uint32_t tag;
    if (!ReadTag(&body, &tag)) return false;
    // A zero tag or an end tag ends a message early, which the parser
    // rejects at any level that is not a group.
    if (tag == 0 || (tag & 7) == kEndGroup || (tag >> 3) == 0) return false;
    if (!CheckField(tag, &body, depth)) return false;
  }
  return true;
}

platform::Error WireSchema::Check(std::string_view bytes) const {
  // Comes before the walk, so oversized input gets its own error text.
  if (bytes.size() > 0x7FFFFFFF)
    return platform::NewError("proto: cannot parse input larger than 2 GiB");
  if (!CheckBody(bytes, kMaxDepth)) {
    return platform::NewError("proto: cannot parse invalid wire-format data for " + full_name_);
  }
  return platform::Error();
}

}  // namespace zb::prototext
