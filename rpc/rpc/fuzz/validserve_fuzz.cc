// Fuzzes the test server's dispatcher over valid frames built around fuzzed
// fields (fuzzframes.h), on a server connection whose handshake has
// succeeded. The first input byte picks the session (bit 0: the test session
// with fixed keys, else none) and how many bytes each socket read hands out
// (bits 1-3, 0: no bound); the rest describes what the client sends. Nothing
// may crash, and the served connection must end once the input does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "rpc/rpc/conn.h"
#include "rpc/rpctesting/fuzzframes.h"
#include "rpc/rpctesting/testauth.h"
#include "rpc/rpctesting/testservice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  if (size == 0) return 0;
  static const bool registered = [] {
    testservice::Register();
    return true;
  }();
  (void)registered;
  const uint8_t mode = data[0];
  const std::shared_ptr<AuthInfo> auth = fuzzframes::Session((mode & 1) != 0, "fuzz");
  const std::string stream = fuzzframes::Build(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), auth.get(), true);
  fuzzframes::Serve(stream, (mode >> 1) & 7, auth);
  return 0;
}
