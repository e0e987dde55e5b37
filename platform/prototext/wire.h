// A schema-driven check of wire bytes that accepts exactly what the
// library's parser accepts for a message type, without building the message:
// the same structural rules (tags, wire types, lengths, nesting depth, group
// pairing, packed runs) and the same UTF-8 rule for text fields. Readers that
// pick a few fields straight out of the bytes run it first, so that they fail
// on the same inputs, with the same error, as a full Unmarshal does.
//
//   const prototext::WireSchema* s = prototext::WireSchema::For(Resp::descriptor());
//   if (s == nullptr) ...                    // a type the check cannot mirror
//   if (Error e = s->Check(bytes)) return e; // Unmarshal's error text
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "platform/error.h"

namespace zb::prototext {

namespace internal {
bool ReadVarintSlow(std::string_view* in, uint64_t* out);
bool ReadTagSlow(std::string_view* in, uint32_t* tag);
bool ReadLengthDelimitedSlow(std::string_view* in, std::string_view* out);
}  // namespace internal

// One step of a wire reader: the bytes are taken from the front of `in`.
// Each returns false on malformed input, as the library's parser does. The
// one-byte forms, by far the most common, are read inline.
inline bool ReadVarint(std::string_view* in, uint64_t* out) {
  if (!in->empty() && static_cast<uint8_t>((*in)[0]) < 0x80) {
    *out = static_cast<uint8_t>((*in)[0]);
    in->remove_prefix(1);
    return true;
  }
  return internal::ReadVarintSlow(in, out);
}
inline bool ReadTag(std::string_view* in, uint32_t* tag) {
  if (!in->empty() && static_cast<uint8_t>((*in)[0]) < 0x80) {
    *tag = static_cast<uint8_t>((*in)[0]);
    in->remove_prefix(1);
    return true;
  }
  return internal::ReadTagSlow(in, tag);
}
// A length-delimited value (a length below 2 GiB that fits in `in`).
inline bool ReadLengthDelimited(std::string_view* in, std::string_view* out) {
  if (!in->empty()) {
    const size_t n = static_cast<uint8_t>((*in)[0]);
    if (n < 0x80 && n < in->size()) {
      *out = in->substr(1, n);
      in->remove_prefix(n + 1);
      return true;
    }
  }
  return internal::ReadLengthDelimitedSlow(in, out);
}

// Skips one well-formed value of any field whose tag has just been read.
bool SkipValue(uint32_t tag, std::string_view* in);
// The same with `depth` nesting levels left for a group's contents, as a
// message body that many levels down counts them.
bool SkipValue(uint32_t tag, std::string_view* in, int depth);

// Structurally valid UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF), the library's rule for proto3 text fields.
bool ValidUTF8(std::string_view s);

class WireSchema {
 public:
  // The schema of `d`, built once per type and kept for the process; null
  // for a type whose parse the check does not mirror (required fields or
  // extension ranges anywhere below it).
  static const WireSchema* For(const google::protobuf::Descriptor* d);

  // Unmarshal's error for bytes that the library rejects, else none.
  platform::Error Check(std::string_view bytes) const;

  // The check of one field's value whose tag has just been read from `*in`;
  // the value is consumed. `depth` counts the nesting levels left, as the
  // parser's recursion limit does (100 at the top).
  bool CheckField(uint32_t tag, std::string_view* in, int depth) const;
  // The check of a whole message body of this type.
  bool CheckBody(std::string_view body, int depth) const;

  static constexpr int kMaxDepth = 100;

  struct Field;

 private:
  WireSchema() = default;
  friend struct SchemaBuilder;
  const Field* Find(uint32_t number) const;

  std::string full_name_;
  std::vector<Field> fields_;       // sorted by number
  std::vector<int16_t> by_number_;  // small numbers -> index in fields_, -1 for none
};

}  // namespace zb::prototext
