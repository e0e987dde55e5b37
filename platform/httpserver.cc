#include "platform/httpserver.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/checkpoint.h"  // JoinHostPort

namespace zb::platform {

namespace {

// Adapts a cpp-httplib response to our writer; the body is buffered and
// handed to the library when the handler returns.
class LibResponseWriter final : public HttpResponseWriter {
 public:
  explicit LibResponseWriter(httplib::Response& res) : res_(res) {}
  void End() { Finish(); }

 protected:
  void SendHeader(int status, const HttpHeader& header) override {
    res_.status = status;
    for (const auto& [k, vs] : header.fields()) {
      for (const std::string& v : vs) res_.headers.emplace(k, v);
    }
  }
  Error SendBody(std::string_view data) override {
    res_.body.append(data);
    return Error();
  }

 private:
  httplib::Response& res_;
};

}  // namespace

struct LoopbackHttpServer::Impl {
  const ServeMux& mux;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> done{false};
  bool started = false;
  std::mutex mu;

  explicit Impl(const ServeMux& m) : mux(m) {}
};

LoopbackHttpServer::LoopbackHttpServer(const ServeMux& mux) : impl_(std::make_unique<Impl>(mux)) {}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

Result<int> LoopbackHttpServer::Start() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->started) return NewError("http: server already started");
  Impl* impl = impl_.get();
  // Routing handlers rather than a pre-routing hook: the library reads the
  // request body only on the way to a routing handler.
  httplib::Server::Handler serve = [impl](const httplib::Request& req, httplib::Response& res) {
    HttpRequest r = NewHttpRequest(req.method, req.target, req.body);
    for (const auto& [k, v] : req.headers) r.headers.Add(k, v);
    r.remote_addr = JoinHostPort(req.remote_addr, req.remote_port);
    LibResponseWriter w(res);
    impl->mux.ServeHTTP(w, r);
    w.End();
  };
  // Idle keep-alive connections hold Stop() for at most this long.
  impl->server.set_keep_alive_timeout(1);
  const std::string all = ".*";
  impl->server.Get(all, serve);  // HEAD too
  impl->server.Post(all, serve);
  impl->server.Put(all, serve);
  impl->server.Patch(all, serve);
  impl->server.Delete(all, serve);
  impl->server.Options(all, serve);
  int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return NewError("listen tcp 127.0.0.1:0: cannot bind");
  impl->started = true;
  impl->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->done = true;
  });
  // Stop() before the loop runs would be lost; wait until it runs.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl->server.is_running() && !impl->done && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

void LoopbackHttpServer::Stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->started) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->started = false;
}

}  // namespace zb::platform
