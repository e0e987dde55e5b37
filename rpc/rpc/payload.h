// The payload record the RPC core hands its call hooks for every frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zb::rpc {

// The first payload bytes kept for the hooks and the frame's sizes.
struct Payload {
  std::span<const uint8_t> Pay;
  int PayLen = 0;
  int WirePayLen = 0;
  int WireLen = 0;

  // With field names: "{Pay:[1 2] PayLen:2 WirePayLen:2 WireLen:40}".
  std::string String() const;
};

}  // namespace zb::rpc
