// Fuzzes the frame reader over valid frames built around fuzzed fields
// (fuzzframes.h): the first input byte picks the side (bit 0: server), the
// session (bit 1: the test session with fixed keys, else none) and how many
// bytes each socket read hands out (bits 2-4, 0: no bound); the rest
// describes the frames. Frames are read until one fails, as a connection's
// reader does. A frame our own writer packed must read back, with its
// payload; a failed step must leave no message behind, and every payload
// must lie inside the message's buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/rpc/rpc.pb.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpctesting/fuzzframes.h"
#include "rpc/rpctesting/testauth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpctesting;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::shared_ptr<zb::rpc::AuthInfo> auth = fuzzframes::SessionOf(mode);
  const std::string stream = fuzzframes::Build(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), auth.get(), mode & 1);
  fuzzframes::ReadAndCheck(stream, mode, auth, 40);
  return 0;
}
