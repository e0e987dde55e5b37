/*
 * Puts deadlines and cross-thread closing on top of non-blocking sockets. An operation tries its
 * system call first and waits in poll only when the kernel reports that it would block, then tries
 * again. Close sets a flag and shuts the socket down, so woken operations find the flag and report
 * a closed connection. Setting a deadline stores it and then signals that direction's event
 * descriptor, an order the waiting side depends on. Listening and dialing build the sockets and
 * wrap failures with the operation and address.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/checkpoint.h"
#include "platform/strconv.h"

namespace zb::platform {
namespace {

using Steady = std::chrono::steady_clock;

// The longest single poll of a wait that no event descriptor can cut short,
// so that a deadline changed under it is noticed.
constexpr int kMaxPollMs = 500;

// Zero is reserved for "no deadline", so a set time that converts to 0 is stored as 1.
int64_t ToNanos(Deadline t) {
  if (t == Deadline()) return 0;
  int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n == 0 ? 1 : n;
}

NetAddress FromSockaddr(const struct sockaddr_storage& ss, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {0};
  switch (ss.ss_family) {
    case AF_INET: {
      const auto* a = reinterpret_cast<const struct sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      return NetAddress("tcp", JoinHostPort(buf, ntohs(a->sin_port)));
    }
    case AF_INET6: {
      const auto* a = reinterpret_cast<const struct sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      return NetAddress("tcp", JoinHostPort(buf, ntohs(a->sin6_port)));
    }
    case AF_UNIX: {
      const auto* a = reinterpret_cast<const struct sockaddr_un*>(&ss);
      // The kernel's length tells how much of sun_path is filled; an unnamed socket gives n = 0
      // and an empty path. The path need not end in a zero byte, so the search for one is bounded
      // by n.
      size_t n = len > offsetof(struct sockaddr_un, sun_path)
                     ? len - offsetof(struct sockaddr_un, sun_path)
                     : 0;
      std::string path(a->sun_path, strnlen(a->sun_path, n));
      return NetAddress("unix", path);
    }
    default: return NetAddress();
  }
}

// The waiting scheme needs this: on a blocking socket recv or accept would sleep in the kernel and
// never look at a deadline. The flag belongs to the open file, so duplicates of the descriptor
// change with it.
void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

NetAddress LocalAddressOf(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return NetAddress();
  return FromSockaddr(ss, len);
}

NetAddress RemoteAddressOf(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return NetAddress();
  return FromSockaddr(ss, len);
}

// A ready-made text wins over the assembled one, which keeps a dial failure from naming its
// operation and address twice.
std::string OpError::Message() const {
  if (!text_.empty()) return text_;
  std::string s = op_ + " " + net_;
  if (!addr_.empty()) s += " " + addr_;
  return s + ": " + cause_.message();
}

const Error& ErrIOTimeout() {
  static const Error* e = new Error(WrapError("i/o timeout", ErrDeadlineExceeded()));
  return *e;
}

// Both addresses are read once here, so they stay available after Close.
TCPConn::TCPConn(int fd, bool owns_fd)
    : fd_(fd), owns_fd_(owns_fd), laddr_(LocalAddressOf(fd)), raddr_(RemoteAddressOf(fd)) {
  SetNonBlocking(fd_);
}

// No operation may still be running here. The event descriptors were made by this object and are
// closed even when the socket belongs to someone else.
TCPConn::~TCPConn() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
  for (wakeup* w : {&read_wake_, &write_wake_}) {
    if (int f = w->fd.load(); f >= 0) ::close(f);
  }
}

// An empty result means "try the call again", not that it will succeed. Each pass registers the
// waiter anew and takes it off again on both ways out, so the count returns to zero when nobody
// waits.
Error TCPConn::Wait(short events, const std::atomic<int64_t>& deadline, wakeup& w) {
  for (;;) {
    if (Closed()) return ErrNetClosing();
    // Registered before the deadline is read, and the setter reads the
    // count after it stores the deadline: either this wait sees the new
    // deadline or the setter sees this wait and wakes it. Only the waiter
    // that came alone watches the event descriptor, so no other can take
    // the wake-up meant for it.
    const bool alone = w.waiting.fetch_add(1) == 0;
    int wfd = -1;
    if (alone) {
      wfd = w.fd.load();
      if (wfd < 0) {
        // Semaphore mode makes each read take one wake-up. If a descriptor is already installed,
        // the exchange puts it in `none` and ours is closed. If none can be made, wfd stays -1 and
        // the wait runs in slices of kMaxPollMs.
        const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
        int none = -1;
        if (made >= 0 && !w.fd.compare_exchange_strong(none, made)) {
          ::close(made);
          wfd = none;
        } else {
          wfd = made;
        }
      }
    }
    int wait_ms = wfd >= 0 ? -1 : kMaxPollMs;
    if (int64_t d = deadline.load(); d != 0) {
      int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
              .count();
      if (d <= now) {
        w.waiting.fetch_sub(1);
        return ErrIOTimeout();
      }
      // Rounded up, so 1500000 ns becomes 2 ms and 1 ns becomes 1 ms. Rounding down would give
      // poll a zero timeout and spin through the last millisecond.
      int64_t left_ms = (d - now + 999999) / 1000000;
      wait_ms = static_cast<int>(std::min<int64_t>(left_ms, wfd >= 0 ? INT_MAX : kMaxPollMs));
    }
    struct pollfd p[2] = {{fd_, events, 0}, {wfd, POLLIN, 0}};
    int n = ::poll(p, wfd >= 0 ? 2 : 1, wait_ms);
    // Saved at once, because the read of the event descriptor below may overwrite errno.
    const int err = errno;
    w.waiting.fetch_sub(1);
    // Takes one wake-up; the next pass reads the new deadline. A wake-up left over from several
    // changes costs one extra pass and nothing more.
    if (wfd >= 0 && (p[1].revents & POLLIN) != 0) {
      uint64_t token;
      (void)!::read(wfd, &token, sizeof token);
    }
    if (n < 0 && err != EINTR) return ErrnoError(err);
    // Errors and hang-ups count as ready too, so the caller's next system call reports the real
    // cause. A timeout or a signal falls through to another pass, where the deadline check
    // decides.
    if (n > 0 && p[0].revents != 0) return Error();
  }
}

// With nobody waiting no wake-up is needed, as the next wait reads the stored deadline itself. If
// a waiter has registered but not yet installed its descriptor, it loads the deadline after
// installing it and so sees the new value.
void TCPConn::Wake(wakeup& w) {
  if (w.waiting.load() == 0) return;
  if (int f = w.fd.load(); f >= 0) {
    const uint64_t one = 1;
    (void)!::write(f, &one, sizeof one);
  }
}

IOResult TCPConn::Read(void* buf, size_t n) {
  IOResult r;
  if (Closed()) {
    r.err = ErrNetClosing();
    return r;
  }
  // Must not reach recv, whose 0 for an empty buffer would look like end of stream.
  if (n == 0) return r;
  for (;;) {
    // Tried before any wait, so data that has already arrived is returned even when the deadline
    // has passed.
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) {
      r.n = static_cast<size_t>(got);
      return r;
    }
    if (got == 0) {
      // A shutdown by our own Close reads as end of stream; report it as the
      // use of a closed connection, which it is.
      r.err = Closed() ? ErrNetClosing() : ErrEOF();
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.err = Closed() ? ErrNetClosing() : Annotate("read", ErrnoError(errno));
      return r;
    }
    if (Error e = Wait(POLLIN, read_deadline_, read_wake_)) {
      r.err = e;
      return r;
    }
  }
}

IOResult TCPConn::Write(const void* buf, size_t n) {
  const std::span<const uint8_t> one(static_cast<const uint8_t*>(buf), n);
  return Writev(std::span<const std::span<const uint8_t>>(&one, 1));
}

// The pair (first, skip) marks the next byte to send. With buffers of 3 and 5 bytes and a call
// that takes 4, first becomes 1 and skip 1, and the next call offers the last 4 bytes. On an error
// r.n still counts what went out before it.
IOResult TCPConn::Writev(std::span<const std::span<const uint8_t>> bufs) {
  IOResult r;
  constexpr size_t kMaxIov = 64;
  size_t first = 0, skip = 0;  // the first buffer not yet out whole, and its bytes out
  for (;;) {
    while (first < bufs.size() && bufs[first].size() == skip) {
      first++;
      skip = 0;
    }
    if (first == bufs.size()) break;
    if (Closed()) {
      r.err = ErrNetClosing();
      return r;
    }
    iovec iov[kMaxIov];
    size_t k = 0;
    for (size_t i = first; i < bufs.size() && k < kMaxIov; i++) {
      const size_t off = i == first ? skip : 0;
      // Empty buffers take no slot. The loop above left `first` at a buffer with bytes remaining,
      // so k is at least 1.
      if (bufs[i].size() == off) continue;
      iov[k].iov_base = const_cast<uint8_t*>(bufs[i].data() + off);
      iov[k].iov_len = bufs[i].size() - off;
      k++;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    // Without MSG_NOSIGNAL a write to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the call fails with EPIPE.
    ssize_t put = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (put > 0) {
      r.n += static_cast<size_t>(put);
      size_t left = static_cast<size_t>(put);
      // Spreads the accepted bytes over the buffers. An empty one in between has here = 0 and is
      // stepped over.
      while (left > 0) {
        const size_t here = std::min(left, bufs[first].size() - skip);
        skip += here;
        left -= here;
        if (skip == bufs[first].size()) {
          first++;
          skip = 0;
        }
      }
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      r.err = Closed() ? ErrNetClosing() : Annotate("write", ErrnoError(errno));
      return r;
    }
    if (Error e = Wait(POLLOUT, write_deadline_, write_wake_)) {
      r.err = e;
      return r;
    }
  }
  return r;
}

IOResult TCPConn::TryWrite(const void* buf, size_t n) {
  IOResult r;
  const auto* p = static_cast<const uint8_t*>(buf);
  while (r.n < n) {
    if (Closed()) {
      r.err = ErrNetClosing();
      return r;
    }
    ssize_t put = ::send(fd_, p + r.n, n - r.n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) {
      r.n += static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    // A full socket ends the loop without an error, so the caller must compare r.n with n to learn
    // what is left.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    r.err = Closed() ? ErrNetClosing() : Annotate("write", ErrnoError(errno));
    return r;
  }
  return r;
}

Error TCPConn::Close() {
  // The exchange lets one caller through. The flag is set before the shutdown, so an operation
  // woken by it already sees Closed().
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrNetClosing();
  // Shutting down, not closing, wakes every waiter and keeps the descriptor
  // number ours until destruction.
  ::shutdown(fd_, SHUT_RDWR);
  return Error();
}

void TCPConn::SetDeadline(Deadline t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void TCPConn::SetReadDeadline(Deadline t) {
  // Stored before the wake-up: the other way round, a waiter could wake, read the old deadline and
  // go back to sleep.
  read_deadline_.store(ToNanos(t));
  Wake(read_wake_);
}
void TCPConn::SetWriteDeadline(Deadline t) {
  write_deadline_.store(ToNanos(t));
  Wake(write_wake_);
}

TCPListener::TCPListener(int fd) : fd_(fd), addr_(LocalAddressOf(fd)) { SetNonBlocking(fd_); }

TCPListener::~TCPListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Taken from the address the kernel reported, so it is the real port even when 0 was asked for; 0
// when the address cannot be parsed.
int TCPListener::Port() const {
  auto hp = SplitHostPort(addr_.String());
  if (!hp.ok()) return 0;
  auto p = ParseInt(hp->port, 10, 32);
  return p.ok() ? static_cast<int>(*p) : 0;
}

Result<std::unique_ptr<TCPConn>> TCPListener::Accept() {
  Result<int> fd = AcceptFD();
  if (!fd.ok()) return fd.error();
  return std::make_unique<TCPConn>(*fd);
}

Result<int> TCPListener::AcceptFD() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ErrNetClosing();
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
    // asked for here.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    // ECONNABORTED means that a client left before it was accepted; the listener itself still
    // works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load(std::memory_order_acquire)) return ErrNetClosing();
      return Error(std::make_shared<OpError>("accept", "tcp", addr_.String(), ErrnoError(errno)));
    }
    struct pollfd p = {fd_, POLLIN, 0};
    // Bounded, so the closed flag is looked at again at least every kMaxPollMs.
    int n = ::poll(&p, 1, kMaxPollMs);
    if (n < 0 && errno != EINTR) return ErrnoError(errno);
  }
}

Error TCPListener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrNetClosing();
  ::shutdown(fd_, SHUT_RDWR);
  return Error();
}

Result<std::unique_ptr<TCPListener>> ListenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const std::string addr = JoinHostPort("127.0.0.1", port);
  auto fail = [&](const char* what) -> Error {
    // Read before close, which may change errno and hide the real cause.
    int e = errno;
    if (fd >= 0) ::close(fd);
    return Error(std::make_shared<OpError>("listen", "tcp", addr, Annotate(what, ErrnoError(e))));
  };
  if (fd < 0) return fail("socket");
  // Lets the port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  if (::listen(fd, 128) != 0) return fail("listen");
  return std::make_unique<TCPListener>(fd);
}

Result<std::unique_ptr<TCPConn>> DialNet(std::string_view network, std::string_view address,
                                         Duration timeout) {
  Result<int> fd = DialNetFD(network, address, timeout);
  if (!fd.ok()) return fd.error();
  return std::make_unique<TCPConn>(*fd);
}

Result<int> DialNetFD(std::string_view network, std::string_view address, Duration timeout) {
  const std::string net(network);
  const std::string addr(address);
  if (net != "tcp" && net != "tcp4" && net != "tcp6") {
    return Error(std::make_shared<OpError>("dial", net, addr, NewError("unknown network " + net)));
  }
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Error(std::make_shared<OpError>("dial", net, addr, hp.error()));
  auto port = ParseInt(hp->port, 10, 32);
  // Checked before any connection is tried: "host:70000" parses as a number but fails here as an
  // invalid port.
  if (!port.ok() || *port < 0 || *port > 65535) {
    return Error(std::make_shared<OpError>("dial", net, addr,
                                           NewError("address " + addr + ": invalid port")));
  }
  Result<int> fd = DialTCP(hp->host, static_cast<int>(*port), timeout);
  if (!fd.ok()) {
    // DialTCP's text already names the operation and the address.
    return Error(std::make_shared<OpError>("dial", net, addr, fd.error(), fd.error().message()));
  }
  return *fd;
}

}  // namespace zb::platform
