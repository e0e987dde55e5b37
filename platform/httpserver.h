// Serves an HTTP handler table on loopback, over cpp-httplib. Kept apart from
// the table itself so that only what starts a server links the library.
#pragma once

#include <memory>

#include "platform/http.h"
#include "platform/result.h"

namespace zb::platform {

// Serves a table on 127.0.0.1 with an ephemeral port.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(const ServeMux& mux);
  ~LoopbackHttpServer();  // stops the server
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Binds and starts serving; gives the port. Fails when already started.
  Result<int> Start();
  // Stops serving and waits for the serving thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zb::platform
