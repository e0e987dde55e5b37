// The message text form: the one-line text format that the tool prints for
// every response.
//
//   entries:{log_name:"projects/p/logs/l"  text_payload:"hi"  severity:INFO}
//
// Fields in declaration order, then extensions by full name ("[pkg.ext]"),
// then unknown fields in the order received. No blank after a colon, two
// blanks between a value and the next field, braces around messages, map
// entries as {key:..  value:..} ordered by key. Printing never fails and never
// logs; a null message prints "<nil>", an empty one the empty string.
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace zb::prototext {

// The text form of `m` ("<nil>" when null). This is the String() of every
// schema message.
std::string TextString(const google::protobuf::Message* m);
inline std::string TextString(const google::protobuf::Message& m) { return TextString(&m); }

// Appends the text form of `m` to `out` (nothing for an empty message).
void AppendText(std::string* out, const google::protobuf::Message& m);

// The String() of an enum value: its name, or its decimal digits when `e`
// names no value with that number (or `e` is null).
std::string EnumString(const google::protobuf::EnumDescriptor* e, int number);

}  // namespace zb::prototext
