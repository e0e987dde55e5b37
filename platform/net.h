// Stream-socket connections: a TCP connection with read and write deadlines,
// its addresses, a loopback listener, and the dial the RPC core uses by
// default.
//
//   Result<std::unique_ptr<TCPConn>> c = DialNet("tcp", "127.0.0.1:8080");
//   (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
//   IOResult r = (*c)->Write(buf, n);   // r.n bytes moved, r.err on failure
//   (*c)->Close();                      // every later operation fails
//
// Operations wait with poll(2), never blocking in the kernel, so that Close
// from any thread ends a waiting Read, Write or Accept at once (the socket is
// shut down, which wakes the waiter). The descriptor itself stays open until
// the object is destroyed, so a descriptor number is never reused under a
// thread that still holds it. A deadline changed while an operation waits is
// seen at once: the operation of each direction that waits alone also waits
// on an event descriptor of that direction (made the first time one is
// needed), so a connection that waits for its peer without a deadline does
// not wake until something happens. Without that descriptor (none left), and
// for a second operation waiting beside the first, the wait looks again
// every half second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/duration.h"
#include "platform/error.h"
#include "platform/result.h"

namespace zb::platform {

// A socket address as text, with the name of its network ("tcp",
// "unix", ...). Empty when unknown.
class NetAddress {
 public:
  NetAddress() = default;
  NetAddress(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  const std::string& Network() const { return network_; }
  // "127.0.0.1:80", "[::1]:443"; the path for a Unix socket.
  const std::string& String() const { return text_; }
  bool empty() const { return network_.empty() && text_.empty(); }

 private:
  std::string network_;
  std::string text_;
};

// The address a descriptor is bound to (local) or connected to (remote).
NetAddress LocalAddressOf(int fd);
NetAddress RemoteAddressOf(int fd);

// A failed network operation: "<op> <net> <addr>: <cause>", or without the
// address part when it is empty. Callers that need the address of a failed
// dial find it here (Error::As<OpError>).
class OpError : public ErrorValue {
 public:
  OpError(std::string op, std::string net, std::string addr, Error cause, std::string text = "")
      : op_(std::move(op)),
        net_(std::move(net)),
        addr_(std::move(addr)),
        cause_(std::move(cause)),
        text_(std::move(text)) {}
  std::string Message() const override;
  Error Unwrap() const override { return cause_; }
  const std::string& Op() const { return op_; }
  const std::string& Net() const { return net_; }
  const std::string& Addr() const { return addr_; }

 private:
  std::string op_, net_, addr_;
  Error cause_;
  std::string text_;  // the whole text when it was made elsewhere
};

// "i/o timeout"; Is ErrDeadlineExceeded().
const Error& ErrIOTimeout();

// What a Read or Write moved, and why it stopped short.
struct IOResult {
  size_t n = 0;
  Error err;
};

using Deadline = std::chrono::steady_clock::time_point;  // zero: none

class TCPConn {
 public:
  // Takes a connected stream socket. With owns_fd the descriptor is closed
  // when the object is destroyed; without, its owner closes it afterwards.
  explicit TCPConn(int fd, bool owns_fd = true);
  ~TCPConn();
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // Reads at most n bytes, waiting for at least one. End of stream: n 0 and
  // ErrEOF(). After Close: ErrNetClosing(). Past the read deadline:
  // ErrIOTimeout().
  IOResult Read(void* buf, size_t n);
  // Writes all n bytes unless an error stops it; r.n tells how many went.
  IOResult Write(const void* buf, size_t n);
  // Writes every buffer in order, as many as one system call takes at a
  // time; r.n counts the bytes of all of them that went.
  IOResult Writev(std::span<const std::span<const uint8_t>> bufs);
  // Writes as much of the n bytes as the socket takes without waiting; an
  // error only when the socket failed, not when it is full.
  IOResult TryWrite(const void* buf, size_t n);
  // Shuts the connection down; later operations fail with ErrNetClosing(),
  // and so does a second Close.
  Error Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  void SetDeadline(Deadline t);
  void SetReadDeadline(Deadline t);
  void SetWriteDeadline(Deadline t);

  const NetAddress& LocalAddr() const { return laddr_; }
  const NetAddress& RemoteAddr() const { return raddr_; }
  int fd() const { return fd_; }

 private:
  // What wakes the operation of one direction that waits alone when that
  // direction's deadline changes: an eventfd, -1 until first needed, and
  // the operations waiting.
  struct wakeup {
    std::atomic<int> fd{-1};
    std::atomic<int> waiting{0};
  };

  // Waits until fd_ is ready for `events` or the deadline passes.
  Error Wait(short events, const std::atomic<int64_t>& deadline, wakeup& w);
  // Has a waiter of `w` look at its deadline again.
  static void Wake(wakeup& w);

  int fd_;
  bool owns_fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0};  // steady-clock nanoseconds; 0: none
  std::atomic<int64_t> write_deadline_{0};
  wakeup read_wake_, write_wake_;
  NetAddress laddr_, raddr_;
};

// A listening TCP socket.
class TCPListener {
 public:
  explicit TCPListener(int fd);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // The next connection; ErrNetClosing() after Close.
  Result<std::unique_ptr<TCPConn>> Accept();
  // The same as a bare descriptor (non-blocking, close-on-exec) for a caller
  // that wraps it itself.
  Result<int> AcceptFD();
  Error Close();
  const NetAddress& Addr() const { return addr_; }
  // The bound port.
  int Port() const;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  NetAddress addr_;
};

// Listens on 127.0.0.1 at `port` (0: a free port the kernel picks).
Result<std::unique_ptr<TCPListener>> ListenLoopback(int port = 0);

// Connects to `address` ("host:port") of `network` ("tcp", "tcp4", "tcp6")
// through the dial checkpoint (DialTCP), within `timeout` (zero: none).
// Failures are OpError values with the op "dial" and the address.
Result<std::unique_ptr<TCPConn>> DialNet(std::string_view network, std::string_view address,
                                         Duration timeout = Duration::zero());
// The same, giving the connected descriptor (blocking) to a caller that
// wraps it itself.
Result<int> DialNetFD(std::string_view network, std::string_view address,
                      Duration timeout = Duration::zero());

}  // namespace zb::platform
