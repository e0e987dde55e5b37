// Fuzzes the frame reader, both steps, over arbitrary bytes: the first input
// byte picks the side (bit 0: server), the session (bit 1: the test session
// with fixed keys, else none) and how many bytes each socket read hands out
// (bits 2-4, 0: no bound); the rest is the stream. Frames are read until one
// fails, as a connection's reader does. Nothing may be read beyond what a
// preamble announces, a failed step must leave no message behind, and every
// payload must lie inside the message's buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/rpc/rpc.pb.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpctesting/fuzzframes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpctesting;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  fuzzframes::ReadAndCheck(std::string(reinterpret_cast<const char*>(data + 1), size - 1), mode,
                           fuzzframes::SessionOf(mode), 32);
  return 0;
}
