// Both printers of the text form over the same bytes, for the tests and
// fuzz targets that hold them to each other.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "platform/prototext/wire.h"
#include "platform/prototext/wiretext.h"

namespace zb::prototext {

struct TextOutcome {
  std::string text;
  std::string error;
  bool operator==(const TextOutcome&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const TextOutcome& o) {
  return os << "{text: \"" << o.text << "\", error: \"" << o.error << "\"}";
}

// The generic path: the whole message decoded, then printed by reflection.
inline TextOutcome ReflectionText(const google::protobuf::Descriptor* d, std::string_view wire) {
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  TextOutcome o;
  if (platform::Error err = Unmarshal(wire, m.get())) {
    o.error = err.message();
    return o;
  }
  AppendText(&o.text, *m);
  return o;
}

// The fast path as the tool runs it: the schema check, then the wire
// printer, then (only where that declines) the generic path. `decided`
// tells whether the wire printer wrote the text itself. A declining printer
// that left its buffer changed shows as a text that cannot match.
inline TextOutcome WireTextOutcome(const google::protobuf::Descriptor* d, std::string_view wire,
                                   bool* decided) {
  *decided = false;
  TextOutcome o;
  if (platform::Error err = WireSchema::For(d)->Check(wire)) {
    o.error = err.message();
    return o;
  }
  std::string out = "<";
  if (WireText::For(d)->Append(wire, &out)) {
    *decided = true;
    o.text = out.substr(1);
    return o;
  }
  if (out != "<") {
    o.text = "\x01the declining printer left " + out;
    return o;
  }
  return ReflectionText(d, wire);
}

}  // namespace zb::prototext
