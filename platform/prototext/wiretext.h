// The message text form printed straight from wire bytes, without building
// the message: a per-type table made once from the descriptors (field
// numbers to names, kinds, presence, oneofs, enum value names, map entries,
// and the one well-known type the text form prints specially, Any) drives a
// walk over the bytes that writes exactly what TextString writes for the
// decoded message.
//
//   const WireSchema* s = WireSchema::For(Resp::descriptor());
//   const WireText* t = WireText::For(Resp::descriptor());
//   if (!t->AppendChecked(bytes, &out)) {        // the check and the text at once
//     if (Error e = s->Check(bytes)) return e;   // Unmarshal's error
//     if (!t->Append(bytes, &out)) { ... Unmarshal, AppendText ... }
//   }
//
// Where the bytes leave the printed text to the decoder's merging rules (a
// singular field or a oneof sent more than once, a map entry with more than
// its key and value, a closed enum's unknown number, a group field), Append
// declines and the caller decodes the message and prints it by reflection.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace zb::prototext {

class WireText {
 public:
  // The printer of `d`, built once per type and kept for the process; null
  // where WireSchema::For(d) is null (the check does not mirror the parse).
  static const WireText* For(const google::protobuf::Descriptor* d);

  // Appends the text form of the message in `wire`, which WireSchema's
  // check has accepted; false, with `out` as it was, where the bytes alone
  // do not decide the text.
  bool Append(std::string_view wire, std::string* out) const;

  // The check and the text in one walk: true where WireSchema's check
  // accepts `wire` and its text is appended; false, with `out` as it was,
  // where the bytes may fail the check or do not decide the text (the
  // caller then checks, for the error, and goes on as after the check).
  bool AppendChecked(std::string_view wire, std::string* out) const;

  struct Type;

 private:
  explicit WireText(const Type* t) : type_(t) {}
  bool Run(std::string_view wire, std::string* out, bool checked) const;
  const Type* type_;
};

}  // namespace zb::prototext
