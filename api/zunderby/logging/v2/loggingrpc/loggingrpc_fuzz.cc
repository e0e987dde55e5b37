// The internal-RPC bindings of the logging API behind the test server's
// dispatcher: frames a peer sends reach the registered descriptors, their
// request decoding and the binding layer's calls of the test implementation
// (testlogging.cc) for LoggingServiceV2; the other services have none. The
// first input byte picks the session (bit 0: the test session with fixed
// keys, else none) and how many bytes each socket read hands out (bits 1-3,
// 0: no bound); the rest describes the frames (rpc/rpctesting/fuzzframes.h).
// Nothing may end the process, and the served connection must end once the
// input does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/zunderby/logging/v2/loggingrpc/loggingrpc.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpctesting/fuzzframes.h"
#include "rpc/rpctesting/testauth.h"
#include "rpc/rpctesting/testservice.h"
#include "testing/logcapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  static auto* quiet = new zb::testutil::QuietLogs;  // never destroyed
  (void)quiet;
  static const bool started = [] {
    zb::loggingrpc::Init();
    testservice::Register();
    for (testservice::extra& e : testservice::Extras()) {
      if (e.flag == "logging" && e.start()) std::abort();
    }
    return true;
  }();
  (void)started;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::shared_ptr<AuthInfo> auth = fuzzframes::Session((mode & 1) != 0, "fuzz");
  const std::string stream = fuzzframes::Build(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), auth.get(), true);
  fuzzframes::Serve(stream, (mode >> 1) & 7, auth);
  return 0;
}
