/*
 * Accepts loopback clients on one thread and gives each a thread of its own, which reads the
 * CONNECT header, notes the authority, dials the fixed target and copies bytes both ways until
 * either side ends. mu_ guards the request log, the open descriptors and the worker list;
 * stopping_ tells the loops to leave. Start must succeed before clients can connect, and Stop ends
 * the object's use, since stopping_ is never cleared.
 */
#include "testing/e2e/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zb::e2e {

using platform::ErrnoError;
using platform::Result;

namespace {

bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; a SIGPIPE would by default
    // end the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<int> ConnectProxy::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return ErrnoError(errno);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    // close may overwrite errno, so the cause is saved first.
    int e = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return ErrnoError(e);
  }
  // The bind used port 0, so the kernel chose the port and it has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return static_cast<int>(ntohs(a.sin_port));
}

void ConnectProxy::Stop() {
  if (stopping_.exchange(true)) return;
  // The shutdown wakes the blocked accept4. The descriptor is closed only after the join, so the
  // acceptor can't call accept4 on a number that has been reused.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, because each worker takes that lock to finish. The acceptor is already
  // gone, so no worker can be added after the swap.
  for (auto& t : workers) t.join();
}

std::vector<std::string> ConnectProxy::Requested() const {
  std::lock_guard<std::mutex> l(mu_);
  return requested_;
}

void ConnectProxy::AcceptLoop() {
  while (!stopping_) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      ::close(c);
      return;
    }
    open_fds_.push_back(c);
    workers_.emplace_back([this, c] { Serve(c); });
  }
}

void ConnectProxy::Serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  int upstream = -1;
  if (end != std::string::npos && head.rfind("CONNECT ", 0) == 0) {
    // 8 is the length of "CONNECT ". For "CONNECT a.test:443 HTTP/1.1" the next space is at 18, so
    // the authority is the 10 characters from 8, "a.test:443".
    size_t sp = head.find(' ', 8);
    std::string authority = head.substr(8, sp == std::string::npos ? std::string::npos : sp - 8);
    {
      std::lock_guard<std::mutex> l(mu_);
      requested_.push_back(authority);
    }
    upstream = DialLoopback(target_port_);
  }
  if (upstream < 0) {
    const char* resp = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    WriteFull(client, resp, std::strlen(resp));
  } else {
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool good = WriteFull(client, ok, std::strlen(ok));
    // Bytes that came in behind the blank line already belong to the tunnel and would be lost if
    // not forwarded here.
    std::string rest = head.substr(end + 4);
    if (good && !rest.empty()) good = WriteFull(upstream, rest.data(), rest.size());
    {
      std::lock_guard<std::mutex> l(mu_);
      open_fds_.push_back(upstream);
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (good && !stopping_) {
      // The 200 ms limit lets an idle tunnel notice stopping_ even if upstream was registered
      // after Stop had shut down the listed sockets.
      int r = ::poll(fds, 2, 200);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      for (int i = 0; i < 2 && good; ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n <= 0) {
            good = false;
            break;
          }
          good = WriteFull(fds[1 - i].fd, buf, static_cast<size_t>(n));
        }
      }
    }
  }
  // Removing and closing under one lock keeps Stop from shutting down a number that now names
  // another socket.
  std::lock_guard<std::mutex> l(mu_);
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

}  // namespace zb::e2e
