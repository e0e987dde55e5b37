// Both ways of printing a response in tess, for tests and the fuzz target
// that hold them to each other.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tailwick/tessfold.h"
#include "cmd/tailwick/tesswire.h"
#include "platform/prototext/codec.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::tailwick {

struct Outcome {
  std::string lines;  // with their line ends
  std::string error;
  bool operator==(const Outcome&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{lines: \"" << o.lines << "\", error: \"" << o.error << "\"}";
}

// The generic path: the whole message decoded, then laid out.
inline Outcome FullDecode(std::string_view wire) {
  Outcome o;
  zunderby::logging::v2::TailLogEntriesResponse resp;
  if (platform::Error err = prototext::Unmarshal(wire, &resp)) {
    o.error = err.message();
    return o;
  }
  for (const std::string& line : formatLogForTessfold(&resp)) o.lines += line + "\n";
  return o;
}

// The fast path: straight from the bytes into one buffer.
inline Outcome WireDecode(std::string_view wire) {
  Outcome o;
  std::vector<TessEntry> entries;
  if (platform::Error err = TessWireDecoder::Get()->Decode(wire, &entries)) {
    o.error = err.message();
    return o;
  }
  TessLines lines;
  for (const TessEntry& e : entries) lines.Append(e, &o.lines);
  return o;
}

}  // namespace zb::tailwick
