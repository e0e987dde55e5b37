/*
 * Renders any message as one line of text by walking its descriptor with reflection. Writer
 * appends to a single string: Body prints the set fields in declaration order, then extensions by
 * full name, then unknown fields, and calls itself through Value for nested messages. Entries are
 * parted by two spaces, a decision carried from call to call in after_value_. An Any is replaced
 * by its decoded payload when its type is registered. The number and quoting helpers come first
 * and write raw characters without knowing about separators.
 */
#include "platform/prototext/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "platform/prototext/text_internal.h"
#include "platform/strconv.h"

namespace zb::prototext {
namespace internal {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string* out, uint64_t v) {
  char buf[16];
  // Digits are produced from the lowest up, so the buffer fills from its end; 16 places hold any
  // 64-bit value. The loop body runs once even for zero, which gives "0", and there is no padding:
  // 0x1a2 gives "1a2".
  char* p = buf + sizeof buf;
  do {
    *--p = kHex[v & 0xf];
    v >>= 4;
  } while (v != 0);
  out->append(p, buf + sizeof buf);
}

void AppendFloat(std::string* out, double v, int bits) {
  if (std::isnan(v)) {
    out->append("nan");
  } else if (std::isinf(v)) {
    out->append(v > 0 ? "inf" : "-inf");
  } else {
    out->append(zb::platform::FormatFloat(v, 'g', -1, bits));
  }
}

namespace {

// The bytes a quoted value keeps as they stand: printable ASCII other than
// the quote and the backslash.
struct PlainTable {
  // Entries start out false, so control bytes, 0x7F and everything above stay non-plain without
  // being listed.
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

}  // namespace

namespace {

// Strings and bytes alike: backslash escapes for the quote, the backslash,
// line feed, carriage return and tab; \xHH for other control bytes, 0x7F and
// bytes that are not valid UTF-8; \u00HH for U+0080..U+009F; any other UTF-8
// is kept as it stands.

template <bool kNoteHigh>
char* QuoteImpl(char* p, std::string_view s, bool* high) {
  *p++ = '"';
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Runs of plain bytes, eight at a time: a word passes when none of its
    // bytes is below 0x20, above 0x7E, a quote or a backslash.
    while (n - i >= 8) {
      // The copy into w avoids an unaligned read. Byte order does not matter, since the eight
      // bytes are tested alike.
      uint64_t w;
      std::memcpy(&w, in + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      // Each test leaves the high bit set in a byte that fails: 0x1F - 0x20 wraps to 0xFF, 0x7F +
      // 1 is 0x80, and a quote XORed with itself is 0, which minus 1 is 0xFF. An 'A' (0x41) gives
      // 0x21, 0x42, 0x62 and 0x1C, all clear.
      const uint64_t low = w - kOnes * 0x20;                // high bit set: below 0x20
      const uint64_t high = w + kOnes * (0x80 - 0x7F);      // high bit set: above 0x7E
      const uint64_t quote = (w ^ (kOnes * '"')) - kOnes;   // high bit set: was a quote
      const uint64_t slash = (w ^ (kOnes * '\\')) - kOnes;  // high bit set: was a backslash
      // w itself is included to catch bytes of 0x80 and up, whose high bit can be lost in the
      // sums. A borrow or carry into a neighbour starts only at a byte that already fails, so a
      // word of plain bytes is never refused.
      if (((low | high | quote | slash | w) & kHigh) != 0) break;
      std::memcpy(p, in + i, 8);
      p += 8;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = in[i];
    if (kPlain.plain[c]) {
      // After a refused word this takes the plain bytes ahead of the offending one, so the outer
      // loop always moves on.
      size_t j = i + 1;
      while (j < n && kPlain.plain[in[j]]) ++j;
      std::memcpy(p, in + i, j - i);
      p += j - i;
      i = j;
      continue;
    }
    if (c < 0x80) {
      *p++ = '\\';
      // Only the quote, the backslash, control bytes and 0x7F get here; 0x01 becomes \x01 and 0x7F
      // becomes \x7f.
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        default:
          *p++ = 'x';
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 0xf];
      }
      ++i;
      continue;
    }
    if constexpr (kNoteHigh) *high = true;
    int width = 0;
    char32_t r = zb::platform::DecodeRune(s.substr(i), &width);
    // Width 1 marks a byte that does not decode. A properly encoded character with the same value
    // as kRuneError is wider and is kept as it stands.
    if (r == zb::platform::kRuneError && width == 1) {
      *p++ = '\\';
      *p++ = 'x';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xf];
      ++i;
    } else if (r <= 0x9f) {
      std::memcpy(p, "\\u00", 4);
      p += 4;
      *p++ = kHex[(r >> 4) & 0xf];
      *p++ = kHex[r & 0xf];
      i += width;
    } else {
      std::memcpy(p, in + i, static_cast<size_t>(width));
      p += width;
      i += width;
    }
  }
  *p++ = '"';
  return p;
}

}  // namespace

// Writes without bounds checks and returns the end of the text. The buffer needs room for the
// worst case, four characters for each input byte (\xHH) plus the two quotes.
char* QuoteTo(char* p, std::string_view s) { return QuoteImpl<false>(p, s, nullptr); }

// Also reports whether s holds any byte of 0x80 or above, valid UTF-8 or not.
char* QuoteTo(char* p, std::string_view s, bool* high) {
  *high = false;
  return QuoteImpl<true>(p, s, high);
}

void AppendQuoted(std::string* out, std::string_view s) {
  const size_t used = out->size();
  // Grows to the worst case and trims afterwards, so quoting itself never reallocates. s must not
  // point into out, because this resize can move the storage.
  out->resize(used + QuotedBound(s.size()));
  char* end = QuoteTo(out->data() + used, s);
  out->resize(static_cast<size_t>(end - out->data()));
}

}  // namespace internal

namespace {

using internal::AppendFloat;
using internal::AppendHex;
using internal::AppendInt;
using internal::AppendQuoted;
using internal::kMaxAnyDepth;

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Body(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    // The depth limit stops an Any packed inside another from recursing without end. Past it, or
    // when ExpandAny declines, the Any prints as an ordinary message with its own fields.
    if (any_depth_ < kMaxAnyDepth && d->full_name() == "google.protobuf.Any" && ExpandAny(m)) {
      return;
    }
    const Reflection* r = m.GetReflection();
    const int n = d->field_count();
    for (int i = 0; i < n; ++i) {
      const FieldDescriptor* f = d->field(i);
      // HasField may not be asked of a repeated field, so those are tested by size; empty ones
      // print nothing.
      if (f->is_repeated()) {
        if (r->FieldSize(m, f) > 0) Field(m, r, f);
      } else if (r->HasField(m, f)) {
        Field(m, r, f);
      }
    }
    if (d->extension_range_count() > 0) Extensions(m, r);
    const UnknownFieldSet& u = r->GetUnknownFields(m);
    if (!u.empty()) Unknown(u);
  }

 private:
  void Name(std::string_view name) {
    // The separator is written before a name and not after a value, so no trailing spaces are
    // left: id:1  part:{key:"k"}.
    if (after_value_) out_->append("  ");
    out_->append(name);
    out_->push_back(':');
    after_value_ = false;
  }
  void Open() {
    out_->push_back('{');
    // The first name inside the braces then gets no separator; Close sets the flag again for
    // whatever follows the group.
    after_value_ = false;
  }
  void Close() {
    out_->push_back('}');
    after_value_ = true;
  }

  void FieldName(const FieldDescriptor* f) {
    if (f->is_extension()) {
      if (after_value_) out_->append("  ");
      out_->push_back('[');
      out_->append(f->full_name());
      out_->append("]:");
      after_value_ = false;
    } else if (f->type() == FieldDescriptor::TYPE_GROUP) {
      // A group's field name is the lower-cased type name; the schema shows
      // the type name, and so does the text form.
      Name(f->message_type()->name());
    } else {
      Name(f->name());
    }
  }

  void Field(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    // Must come before the repeated test, because a map field also counts as repeated and would
    // print unsorted.
    if (f->is_map()) {
      Map(m, r, f);
      return;
    }
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        // The name is repeated for each element, as in parts:{key:"a"}  parts:{key:"b"}.
        FieldName(f);
        Value(m, r, f, i);
      }
      return;
    }
    FieldName(f);
    Value(m, r, f, -1);
  }

  // One value of `f`: the singular value when `index` is -1, else element
  // `index` of the list.
  void Value(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        AppendInt(out_, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        AppendInt(out_, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        AppendInt(out_, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        AppendInt(out_, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendFloat(out_, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), 64);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        AppendFloat(out_, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), 32);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_->append((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        Enum(f, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        // The returned reference may point at scratch, so scratch has to live until the value is
        // quoted.
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        AppendQuoted(out_, s);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        Open();
        Body(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
        Close();
        // Close has already set after_value_, so the shared line at the end is not needed.
        return;
    }
    after_value_ = true;
  }

  void Enum(const FieldDescriptor* f, int number) {
    if (const auto* v = f->enum_type()->FindValueByNumber(number)) {
      out_->append(v->name());
    } else {
      // A number without a declared name, which an open enum can hold, is printed as it is.
      AppendInt(out_, number);
    }
  }

  struct Entry {
    const Message* msg;
    int64_t i = 0;
    uint64_t u = 0;
    std::string s;
  };

  void Map(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    const Descriptor* ed = f->message_type();
    const FieldDescriptor* kf = ed->map_key();
    const FieldDescriptor* vf = ed->map_value();
    const int n = r->FieldSize(m, f);
    std::vector<Entry> entries(n);
    for (int i = 0; i < n; ++i) {
      // Reflection shows a map as a list of entry messages in no fixed order. The pointers kept
      // here stay good because m is not changed while printing.
      const Message& e = r->GetRepeatedMessage(m, f, i);
      const Reflection* er = e.GetReflection();
      Entry& x = entries[i];
      x.msg = &e;
      switch (kf->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: x.i = er->GetInt32(e, kf); break;
        case FieldDescriptor::CPPTYPE_INT64: x.i = er->GetInt64(e, kf); break;
        case FieldDescriptor::CPPTYPE_UINT32: x.u = er->GetUInt32(e, kf); break;
        case FieldDescriptor::CPPTYPE_UINT64: x.u = er->GetUInt64(e, kf); break;
        case FieldDescriptor::CPPTYPE_BOOL: x.u = er->GetBool(e, kf) ? 1 : 0; break;
        case FieldDescriptor::CPPTYPE_STRING: x.s = er->GetString(e, kf); break;
        default: break;  // no other key kinds exist
      }
    }
    // Strings by byte order (std::string compares as unsigned chars), numbers
    // ascending, false before true.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      // One key kind fills one of i, u and s and leaves the other two equal in every entry, so a
      // single comparison works for all kinds.
      if (a.i != b.i) return a.i < b.i;
      if (a.u != b.u) return a.u < b.u;
      return a.s < b.s;
    });
    for (const Entry& x : entries) {
      const Reflection* er = x.msg->GetReflection();
      FieldName(f);
      Open();
      Name("key");
      // Key and value are printed without asking whether they are set, so defaults show as well:
      // {key:0  value:""}.
      Value(*x.msg, er, kf, -1);
      Name("value");
      Value(*x.msg, er, vf, -1);
      Close();
    }
  }

  void Extensions(const Message& m, const Reflection* r) {
    std::vector<const FieldDescriptor*> fields;
    r->ListFields(m, &fields);
    // ListFields also returns the ordinary fields, which Body has already printed. It orders by
    // field number, hence the sort by name after this.
    std::erase_if(fields, [](const FieldDescriptor* f) { return !f->is_extension(); });
    std::sort(fields.begin(), fields.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
      return a->full_name() < b->full_name();
    });
    for (const FieldDescriptor* f : fields) Field(m, r, f);
  }

  void Unknown(const UnknownFieldSet& u) {
    const int n = u.field_count();
    for (int i = 0; i < n; ++i) {
      const UnknownField& f = u.field(i);
      if (after_value_) out_->append("  ");
      AppendInt(out_, f.number());
      out_->push_back(':');
      after_value_ = false;
      switch (f.type()) {
        // The wire does not tell signed from unsigned, so the raw value is shown: an int32 of -1
        // prints as 18446744073709551615.
        case UnknownField::TYPE_VARINT: AppendInt(out_, f.varint()); break;
        case UnknownField::TYPE_FIXED32:
          out_->append("0x");
          AppendHex(out_, f.fixed32());
          break;
        case UnknownField::TYPE_FIXED64:
          out_->append("0x");
          AppendHex(out_, f.fixed64());
          break;
        // Strings, bytes and nested messages look the same on the wire, so all of them print as
        // quoted text.
        case UnknownField::TYPE_LENGTH_DELIMITED: AppendQuoted(out_, f.length_delimited()); break;
        case UnknownField::TYPE_GROUP:
          Open();
          Unknown(f.group());
          Close();
          continue;
      }
      after_value_ = true;
    }
  }

  // Writes an Any whose type is registered and whose bytes decode as that
  // type as "[url]:{...}"; reports false (nothing written) otherwise.
  bool ExpandAny(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    const FieldDescriptor* uf = d->FindFieldByNumber(1);
    const FieldDescriptor* vf = d->FindFieldByNumber(2);
    // The string getters below abort on a field of another kind, so the shape is checked first
    // rather than relying on the type's name. The string kind covers bytes fields too.
    if (uf == nullptr || vf == nullptr || uf->cpp_type() != FieldDescriptor::CPPTYPE_STRING ||
        vf->cpp_type() != FieldDescriptor::CPPTYPE_STRING || uf->is_repeated() ||
        vf->is_repeated()) {
      return false;
    }
    const Reflection* r = m.GetReflection();
    std::string url_scratch, value_scratch;
    const std::string& url = r->GetStringReference(m, uf, &url_scratch);
    if (url.empty()) return false;
    std::string_view name = url;
    // The type name is what follows the last slash, so host/pkg.Msg gives pkg.Msg; without a slash
    // the whole text is the name.
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    const Descriptor* type =
        DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
    if (type == nullptr) return false;
    const Message* proto = MessageFactory::generated_factory()->GetPrototype(type);
    if (proto == nullptr) return false;
    std::unique_ptr<Message> inner(proto->New());
    const std::string& value = r->GetStringReference(m, vf, &value_scratch);
    // Missing required fields do not prevent expansion. This is the last way to fail, and nothing
    // may be written before it, since Body prints the plain fields after a false result.
    if (!inner->ParsePartialFromString(value)) return false;
    if (after_value_) out_->append("  ");
    out_->push_back('[');
    out_->append(url);
    out_->append("]:");
    Open();
    // Counts the payloads open around the current one, so Anys that stand side by side do not use
    // up the limit.
    ++any_depth_;
    Body(*inner);
    --any_depth_;
    Close();
    return true;
  }

  std::string* out_;
  // True when the last thing written was a complete value, so that the next name needs two spaces
  // before it.
  bool after_value_ = false;
  int any_depth_ = 0;
};

}  // namespace

// A new Writer starts with no value pending, so text already in out gets no separator after it.
void AppendText(std::string* out, const Message& m) { Writer(out).Body(m); }

std::string TextString(const Message* m) {
  if (m == nullptr) return "<nil>";
  std::string out;
  AppendText(&out, *m);
  return out;
}

std::string EnumString(const google::protobuf::EnumDescriptor* e, int number) {
  if (e != nullptr) {
    if (const auto* v = e->FindValueByNumber(number)) return v->name();
  }
  // A null enum and a number without a name both end here and give the decimal number.
  return std::to_string(number);
}

}  // namespace zb::prototext
