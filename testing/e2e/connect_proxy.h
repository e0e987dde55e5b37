// A loopback HTTP CONNECT proxy for end-to-end tests. Whatever authority a
// client asks for, the tunnel goes to one fixed loopback port, so the tool can
// dial its real service host name while every byte stays on this machine.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace zb::e2e {

class ConnectProxy {
 public:
  explicit ConnectProxy(int target_port) : target_port_(target_port) {}
  ~ConnectProxy() { Stop(); }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Listens on 127.0.0.1 with an ephemeral port and returns it.
  platform::Result<int> Start();
  void Stop();

  // The authorities that clients asked to CONNECT to, in order.
  std::vector<std::string> Requested() const;
  // Points later tunnels at another loopback port.
  void SetTarget(int port) { target_port_ = port; }

 private:
  void AcceptLoop();
  void Serve(int client);

  std::atomic<int> target_port_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> requested_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace zb::e2e
