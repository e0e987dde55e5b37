// A fake logging service for end-to-end runs of the tool, built on the
// logging service's server scaffolding. It serves TailLogEntries over TLS
// (or plain text) on 127.0.0.1 and answers each call with a script: the
// responses to send, pauses, and how the call ends. It records what every
// call received: the path, the metadata (client header, authorization
// token) and the requests, and whether the client half-closed.
//
//   FakeLoggingService svc;
//   svc.SetScript({TailStep::Send(resp), TailStep::Sleep(100ms), TailStep::EndWithError(
//       rpcstack::Code::kInternal, "boom")});
//   auto port = svc.Start(world.ServerCert());
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/grpc/metadata.h"
#include "platform/grpc/status.h"
#include "platform/result.h"
#include "testing/e2e/testca.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::rpcstack {
class Server;
}

namespace zb::e2e {

// One step of the answer to a tail call.
struct TailStep {
  enum class Kind {
    kSend,   // send `response` `count` times, as fast as the stream takes them
    kSleep,  // pause for `pause`
    kEnd,    // end the call with `code` and `message` (kOK: in order)
  };
  Kind kind = Kind::kSend;
  zunderby::logging::v2::TailLogEntriesResponse response;
  int64_t count = 1;
  std::chrono::milliseconds pause{0};
  rpcstack::Code code = rpcstack::Code::kOK;
  std::string message;

  static TailStep Send(zunderby::logging::v2::TailLogEntriesResponse r, int64_t count = 1);
  static TailStep Sleep(std::chrono::milliseconds d);
  static TailStep EndInOrder();
  static TailStep EndWithError(rpcstack::Code code, std::string message);
};

// What one tail call received.
struct TailCall {
  std::string path;
  rpcstack::Metadata metadata;
  std::vector<zunderby::logging::v2::TailLogEntriesRequest> requests;
  bool half_closed = false;  // the client closed its sending side
  bool ended = false;        // the handler has returned
};

class FakeLoggingService {
 public:
  FakeLoggingService();
  ~FakeLoggingService();
  FakeLoggingService(const FakeLoggingService&) = delete;
  FakeLoggingService& operator=(const FakeLoggingService&) = delete;

  // The answer to every later call. After the last step the call stays open
  // until the client ends it or the service stops.
  void SetScript(std::vector<TailStep> steps);

  // Serves TLS with `cert` on 127.0.0.1 (an ephemeral port); gives the port.
  platform::Result<int> Start(const KeyPair& cert);
  // Serves plain text (for in-process clients of tests).
  platform::Result<int> StartInsecure();
  // Ends every call in flight and stops serving. Idempotent.
  void Stop();

  std::vector<TailCall> Calls() const;
  // Waits until `n` calls have arrived (true) or `timeout` passed.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until call `i` has half-closed or ended.
  bool WaitForClientEnd(size_t i, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  platform::Result<int> StartWith(bool tls, const KeyPair* cert);

  std::shared_ptr<State> state_;
  std::unique_ptr<rpcstack::Server> server_;
};

}  // namespace zb::e2e
