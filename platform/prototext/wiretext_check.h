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

// The fast path as the tool runs it: the check and the text in one walk;
// where that declines, the schema check, then the wire printer alone, then
// (only where that declines too) the generic path. `decided` tells whether
// a wire walk wrote the text itself. A declining walk that left its buffer
// changed, a walk that accepts bytes the check rejects, and the two walks
// printing different texts all show as a text that cannot match.
inline TextOutcome WireTextOutcome(const google::protobuf::Descriptor* d, std::string_view wire,
                                   bool* decided) {
  *decided = false;
  TextOutcome o;
  const WireText* printer = WireText::For(d);
  const platform::Error check = WireSchema::For(d)->Check(wire);
  std::string checked = "<";
  const bool one_walk = printer->AppendChecked(wire, &checked);
  if (!one_walk && checked != "<") {
    o.text = "\x01the declining checked walk left " + checked;
    return o;
  }
  if (one_walk && check) {
    o.text = "\x01the checked walk took what the check rejects: " + checked;
    return o;
  }
  if (check) {
    o.error = check.message();
    return o;
  }
  std::string out = "<";
  if (printer->Append(wire, &out)) {
    *decided = true;
    if (one_walk && checked != out) {
      o.text = "\x01the checked walk printed " + checked + " where the printer printed " + out;
      return o;
    }
    o.text = out.substr(1);
    return o;
  }
  if (out != "<") {
    o.text = "\x01the declining printer left " + out;
    return o;
  }
  if (one_walk) {
    *decided = true;
    o.text = checked.substr(1);
    return o;
  }
  return ReflectionText(d, wire);
}

}  // namespace zb::prototext
