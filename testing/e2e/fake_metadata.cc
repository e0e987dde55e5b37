/*
 * Runs an HTTP server on its own thread that answers the project id and token paths and logs each
 * request to its three routes. The token route first consults a failure plan set by FailTokens,
 * then sends a 500, resets the connection or hands out the token. mu_ guards the log, the plan and
 * the counter, which handlers and test threads share. Start binds before it launches the thread,
 * so the port is known and accepting when it returns.
 */
#include "testing/e2e/fake_metadata.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <httplib.h>

#include "platform/error.h"

namespace zb::e2e {
namespace {

// The server library offers no way to abort a connection from a handler.
// This finds the connection's socket by its two ports, makes its close
// abortive (an RST, not a FIN) and closes it by putting /dev/null in its
// place, so the library's own later writes and close touch nothing else.
void ResetConnection(int local_port, int remote_port) {
  rlimit lim{};
  // An unlimited or very large descriptor limit is cut to 65536 to keep the scan short.
  int max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                   ? static_cast<int>(lim.rlim_cur)
                   : 65536;
  for (int fd = 0; fd < max_fd; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (local.ss_family != AF_INET) continue;
    // This fails for the listening socket, which has the same local port but no peer, so the
    // listener is left alone.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    // A client in the same process has the two ports swapped. With server port 8080 and client
    // port 50000, only the server's end reads as local 8080, peer 50000.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != local_port ||
        ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != remote_port) {
      continue;
    }
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, fd);
    close(null);
    return;
  }
}

}  // namespace

FakeMetadataServer::FakeMetadataServer(std::string token, std::string project)
    : token_(std::move(token)),
      project_(std::move(project)),
      srv_(std::make_unique<httplib::Server>()) {}

FakeMetadataServer::~FakeMetadataServer() { Stop(); }

platform::Result<int> FakeMetadataServer::Start() {
  // Logs the request even when the header is wrong, and returns whether it was right so that the
  // route can refuse it.
  auto record = [this](const httplib::Request& req) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(
        {req.path, req.get_param_value("scopes"), req.get_header_value("Metadata-Flavor")});
    return req.get_header_value("Metadata-Flavor") == "Zunderby";
  };
  srv_->Get("/", [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_header("Metadata-Flavor", "Zunderby");
  });
  srv_->Get("/computeMetadata/v1/project/project-id",
            [this, record](const httplib::Request& req, httplib::Response& res) {
              if (!record(req)) {
                res.status = 403;
                return;
              }
              res.set_header("Metadata-Flavor", "Zunderby");
              res.set_content(project_, "text/plain");
            });
  srv_->Get("/computeMetadata/v1/instance/service-accounts/default/token",
            [this, record](const httplib::Request& req, httplib::Response& res) {
              // A refused request returns before the counter and the failure plan, so it changes
              // neither.
              if (!record(req)) {
                res.status = 403;
                return;
              }
              std::optional<TokenFailure> fail;
              {
                // The outcome is chosen under the lock and carried out after it, so a reset
                // doesn't block other handlers.
                std::lock_guard<std::mutex> l(mu_);
                ++token_requests_;
                if (failures_left_ != 0) {
                  fail = failure_;
                  // A plan of 2 goes to 1, then 0, and the third request gets the token. A
                  // negative count is never lowered, so it fails every time.
                  if (failures_left_ > 0) --failures_left_;
                }
              }
              if (fail == TokenFailure::kStatus500) {
                res.status = 500;
                res.set_content("token service unavailable", "text/plain");
                return;
              }
              if (fail == TokenFailure::kReset) {
                ResetConnection(port_, req.remote_port);
                return;
              }
              res.set_header("Metadata-Flavor", "Zunderby");
              res.set_content("{\"access_token\":\"" + token_ +
                                  "\",\"expires_in\":3600,\"token_type\":\"Bearer\"}",
                              "application/json");
            });
  int port = srv_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return platform::NewError("fake metadata server: cannot listen");
  // Set before the thread exists, so handlers can read port_ without a lock.
  port_ = port;
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  return port;
}

void FakeMetadataServer::Stop() {
  // Makes a second Stop, or one without a successful Start, do nothing.
  if (thread_.joinable()) {
    srv_->stop();
    thread_.join();
  }
}

void FakeMetadataServer::FailTokens(TokenFailure how, int times) {
  std::lock_guard<std::mutex> l(mu_);
  // A new plan replaces what was left of the old one, and a count of 0 cancels it.
  failure_ = how;
  failures_left_ = times;
}

int FakeMetadataServer::TokenRequests() const {
  std::lock_guard<std::mutex> l(mu_);
  return token_requests_;
}

std::vector<MetadataRequest> FakeMetadataServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

}  // namespace zb::e2e
