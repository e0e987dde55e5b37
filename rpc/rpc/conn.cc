/*
 * Implements a connection from the socket up: whole-buffer and batched sends on a descriptor, a 16
 * KiB read buffer, a watcher that stamps activity times, and the connection record that owns them.
 * Inbound bytes go from socket to buffer to watcher; outbound bytes go from watcher straight to
 * the socket. The two time stamps in the watcher are shared state, written on traffic and read by
 * health checking. A connection is constructed first, then init fills in its addresses and
 * options, and close runs its teardown once. The last function hands server code a table of
 * callbacks that reach the connection.
 */
#include "rpc/rpc/conn.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/log/log.h"
#include "env/connfd/connfd.h"
#include "env/ipaddress/ipaddress.h"
#include "env/netmon/netmon.h"
#include "platform/checkpoint.h"
#include "platform/strconv.h"
#include "platform/write.h"
#include "rpc/rpc/authpacket.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpc/health.h"
#include "rpc/rpc/server.h"

namespace zb::rpc {

namespace {

// Atomic because it may be changed while connections are being made. Each connection copies the
// value in its constructor, so a new limit leaves existing connections as they were.
std::atomic<int64_t> default_receive_limit{int64_t{64} << 20};

uint64_t NowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Gives 0 for anything that is not a numeric port in range: "host:8080" yields 8080, while
// "host:http", "host:70000" and a string without a port all yield 0.
int PortOf(const std::string& hostport) {
  auto hp = platform::SplitHostPort(hostport);
  if (!hp.ok()) return 0;
  auto p = platform::Atoi(hp->port);
  return p.ok() && *p >= 0 && *p <= 65535 ? static_cast<int>(*p) : 0;
}

bool IPNetwork(const std::string& n) {
  for (const char* s : {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"}) {
    if (n == s) return true;
  }
  return false;
}

// Frames go out whole, so holding a small one back until the peer has
// acknowledged the last (Nagle's rule) only makes every call that shares
// the connection wait for the one before it.
void SendAtOnce(const conn& c) {
  auto fd = connfd::FromConn(c.socketConn());
  if (!fd.ok()) return;
  int proto = 0;
  socklen_t len = sizeof proto;
  // TCP_NODELAY exists only at the TCP level, so a Unix-domain socket leaves here. Every failure
  // in this function is ignored, since it costs latency and not correctness.
  if (::getsockopt(*fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 || proto != IPPROTO_TCP) {
    return;
  }
  const int one = 1;
  (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int64_t DefaultReceiveLimit() { return default_receive_limit.load(std::memory_order_relaxed); }
void SetDefaultReceiveLimit(int64_t n) {
  default_receive_limit.store(n, std::memory_order_relaxed);
}

// This and the three methods below return the error the session was built with, so the caller
// learns why there is no security and not merely that the operation failed.
platform::Result<Buf> noAuth::Decrypt(Buf, std::span<const uint8_t>) {
  log::Errorf("cannot decrypt packet sent by %s: %s", raddr, err);
  return err;
}

platform::Result<Buf> noAuth::Encrypt(Buf, std::span<const uint8_t>) {
  log::Errorf("cannot encrypt packet for %s: %s", raddr, err);
  return err;
}

platform::Result<Buf> noAuth::Sign(Buf, std::span<const uint8_t>) {
  log::Errorf("cannot sign packet for %s: %s", raddr, err);
  return err;
}

platform::Error noAuth::Verify(std::span<const uint8_t>, std::span<const uint8_t>) {
  log::Errorf("cannot verify packet sent by %s: %s", raddr, err);
  return err;
}

fdSocket::~fdSocket() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<size_t> fdSocket::Read(std::span<uint8_t> p) {
  // An empty request has to leave before the system call: read would return 0 for it, which below
  // means the end of the stream.
  if (p.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return platform::ErrNetClosing();
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return static_cast<size_t>(n);
    // Close shuts the socket down, and that makes a blocked read return 0. Testing the flag again
    // tells our own close from the peer's end of stream. Bytes that did arrive are returned above
    // even if Close ran meanwhile.
    if (closed_.load()) return platform::ErrNetClosing();
    if (n == 0) return platform::ErrEOF();
    if (errno == EINTR) continue;
    return platform::ErrnoError(errno);
  }
}

platform::Error fdSocket::Write(std::span<const uint8_t> p) {
  while (!p.empty()) {
    if (closed_.load()) return platform::ErrNetClosing();
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
    // that would by default end the process. The kernel may take part of the span, so the loop
    // goes on with the remainder; on failure the caller isn't told how much had gone.
    ssize_t n = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::ErrnoError(errno);
    }
    p = p.subspan(static_cast<size_t>(n));
  }
  return platform::Error();
}

std::pair<size_t, platform::Error> connSocket::WriteFrames(
    std::span<const std::span<const uint8_t>> frames) {
  for (size_t i = 0; i < frames.size(); i++) {
    // The index of the failing frame equals the number sent whole before it. Part of that frame
    // may already be on the wire.
    if (platform::Error err = Write(frames[i])) return {i, std::move(err)};
  }
  return {frames.size(), platform::Error()};
}

std::pair<size_t, platform::Error> fdSocket::WriteFrames(
    std::span<const std::span<const uint8_t>> frames) {
  if (closed_.load()) return {0, platform::ErrNetClosing()};
  size_t bytes = 0;
  platform::Error err = platform::SendvAll(fd_, frames, &bytes);
  size_t whole = 0;
  // Turns a byte count into a count of whole frames. With frames of 100, 50 and 200 bytes and 170
  // sent, 100 and 50 are taken off, the 20 left do not cover the third, and the result is 2. An
  // empty frame counts as whole once those before it are.
  for (; whole < frames.size() && bytes >= frames[whole].size(); whole++) {
    bytes -= frames[whole].size();
  }
  // Keeps the rule that a count below the batch size comes with an error, even if the send itself
  // reported none.
  if (whole < frames.size() && !err) err = platform::ErrShortWrite();
  return {whole, std::move(err)};
}

// May stop in the middle of a frame. The caller must then send the rest, from the returned count
// on, before any other bytes, or the peer loses the frame boundaries.
std::pair<size_t, platform::Error> fdSocket::TryWrite(std::span<const uint8_t> p) {
  size_t put = 0;
  while (put < p.size()) {
    if (closed_.load()) return {put, platform::ErrNetClosing()};
    ssize_t n = ::send(fd_, p.data() + put, p.size() - put, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      put += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // A full socket buffer is no failure: the count so far goes back without an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return {put, platform::ErrnoError(errno)};
  }
  return {put, platform::Error()};
}

platform::Error fdSocket::Close() {
  // The flag is set before the shutdown so that a reader woken by it already sees the socket as
  // closed. The exchange lets one caller through; later ones get the closing error.
  if (closed_.exchange(true)) return platform::ErrNetClosing();
  // ENOTCONN means the connection is already gone, which is what a close wants, so it counts as
  // success.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return platform::ErrnoError(errno);
  return platform::Error();
}

platform::Result<size_t> bufReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t{0};
  // The socket is touched only when the buffer is empty. With 10 bytes held, a request for 100
  // returns those 10 at once and does not block for more.
  if (start_ == end_) {
    // Large reads skip the buffer: a frame's body goes straight to its place.
    if (p.size() >= kSize) return s_->Read(p);
    auto n = s_->Read(std::span<uint8_t>(buf_.get(), kSize));
    // The indexes are unchanged on failure, so the buffer stays empty and consistent and a later
    // call asks the socket again.
    if (!n.ok()) return n.error();
    start_ = 0;
    end_ = *n;
  }
  size_t n = std::min(p.size(), end_ - start_);
  std::memcpy(p.data(), buf_.get() + start_, n);
  start_ += n;
  return n;
}

std::pair<std::span<const uint8_t>, platform::Error> bufReader::Peek(size_t n) {
  // Without this cap the loop below could never end: once the buffer was full it would ask for
  // zero bytes and gain none.
  if (n > kSize) n = kSize;
  // Moves the held bytes to the front to make room behind them. With start_ 16000, end_ 16384 and
  // n 1000, the 384 bytes move to offset 0 and 16000 become free. A span from an earlier Peek
  // therefore must not be used after another Peek or Read.
  if (end_ - start_ < n && start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  platform::Error err;
  while (end_ - start_ < n) {
    // Asks for as much as fits, not just n, so one read may bring in following frames too. The
    // surplus stays buffered and the result is cut to n.
    auto got = s_->Read(std::span<uint8_t>(buf_.get() + end_, kSize - end_));
    if (!got.ok()) {
      err = got.error();
      break;
    }
    end_ += *got;
  }
  return {std::span<const uint8_t>(buf_.get() + start_, std::min(n, end_ - start_)), err};
}

platform::Error bufReader::ReadFull(std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    // Going through Read drains the buffer first and then may bypass it. For 20000 bytes with 1000
    // held, the first pass copies 1000 and the second, for 19000, reads straight into the caller's
    // memory.
    auto n = Read(p.subspan(got));
    if (!n.ok()) {
      // An end of stream before the first byte is a clean end between frames and stays ErrEOF;
      // after some bytes it means a truncated frame.
      if (got > 0 && n.error() == platform::ErrEOF()) return platform::ErrUnexpectedEOF();
      return n.error();
    }
    got += *n;
  }
  return platform::Error();
}

// The verbose lines name the count and the error only: the bytes moved
// include handshake tokens and keys, which must never reach a log.
namespace {
std::string LocalText(const conn* c) { return c ? c->laddr.String() : std::string(); }
std::string RemoteText(const conn* c) { return c ? c->raddr : std::string(); }
}  // namespace

platform::Result<size_t> connReadWriteWatcher::Read(std::span<uint8_t> p) {
  auto n = r->Read(p);
  // Bytes served from the buffer move the stamp as well, so it marks when data was consumed, which
  // can be later than its arrival.
  if (n.ok()) atomicLastRead.store(NowSeconds(), std::memory_order_relaxed);
  if (auto v = log::V(3)) {
    v.Infof("%v->%s: Read = %d, %v", LocalText(conn_), RemoteText(conn_), n.ok() ? *n : 0,
            n.ok() ? platform::Error() : n.error());
  }
  return n;
}

platform::Error connReadWriteWatcher::ReadFull(std::span<uint8_t> p) {
  platform::Error err = r->ReadFull(p);
  // A read that fails part way neither moves the stamp nor shows its partial count; the log line
  // reports 0.
  if (!err) atomicLastRead.store(NowSeconds(), std::memory_order_relaxed);
  if (auto v = log::V(3)) {
    v.Infof("%v->%s: Read = %d, %v", LocalText(conn_), RemoteText(conn_), err ? 0 : p.size(), err);
  }
  return err;
}

platform::Error connReadWriteWatcher::Write(std::span<const uint8_t> p) {
  platform::Error err = wc->Write(p);
  if (!err) atomicLastWrite.store(NowSeconds(), std::memory_order_relaxed);
  if (auto v = log::V(3)) {
    v.Infof("%v->%s: Write = %d, %v", LocalText(conn_), RemoteText(conn_), err ? 0 : p.size(), err);
  }
  return err;
}

std::pair<size_t, platform::Error> connReadWriteWatcher::WriteFrames(
    std::span<const std::span<const uint8_t>> frames) {
  auto result = wc->WriteFrames(frames);
  // One whole frame is enough to count as activity, even when the batch then failed. A first frame
  // that went only in part does not count here, whereas TryWrite counts single bytes.
  if (result.first > 0) atomicLastWrite.store(NowSeconds(), std::memory_order_relaxed);
  if (auto v = log::V(3)) {
    size_t n = 0;
    for (size_t i = 0; i < result.first; i++) n += frames[i].size();
    v.Infof("%v->%s: Write = %d, %v", LocalText(conn_), RemoteText(conn_), n, result.second);
  }
  return result;
}

std::pair<size_t, platform::Error> connReadWriteWatcher::TryWrite(std::span<const uint8_t> p) {
  auto result = wc->TryWrite(p);
  if (result.first > 0) atomicLastWrite.store(NowSeconds(), std::memory_order_relaxed);
  if (auto v = log::V(3)) {
    v.Infof("%v->%s: TryWrite = %d, %v", LocalText(conn_), RemoteText(conn_), result.first,
            result.second);
  }
  return result;
}

platform::Error connReadWriteWatcher::Close() {
  platform::Error err = wc->Close();
  if (auto v = log::V(3)) v.Infof("%v->%s: Close = %v", LocalText(conn_), RemoteText(conn_), err);
  return err;
}

// Members are initialised in the order the class declares them, and that order matters: the reader
// takes the socket's pointer, and the watcher takes the reader's address and this object's. Those
// pointers are also why a connection can't be copied or moved.
conn::conn(bool side, std::unique_ptr<connSocket> sock, std::string raddr, std::string tag,
           std::shared_ptr<AuthInfo> authInfo)
    : side(side),
      fd(std::move(sock)),
      r(fd.get()),
      rw(std::make_unique<connReadWriteWatcher>(&r, fd.get(), this)),
      raddr(std::move(raddr)),
      tag(std::move(tag)),
      authInfo(std::move(authInfo)),
      recvLimit(DefaultReceiveLimit()) {
  // Stamps left at zero would make a new connection look idle since 1970.
  uint64_t now = NowSeconds();
  rw->atomicLastRead.store(now);
  rw->atomicLastWrite.store(now);
  SendAtOnce(*this);
}

std::string SideString(bool side) { return side ? "server" : "client"; }

// Accepts null, unlike the member function. A connection with an empty remote address prints as
// nil too.
std::string String(const conn* c) {
  if (c == nullptr || c->raddr.empty()) return "rpc.conn(nil)";
  return "rpc.conn(" + SideString(c->side) + ", " + c->raddr + ", " + c->tag + ")";
}

std::string conn::String() const { return rpc::String(this); }

const std::optional<rpctypes::NetAddr>& conn::RemoteNetAddr(const std::string& network) {
  // The first caller's network decides for good: a later call with another network gets the same
  // answer, and a failed parse stays empty and is not retried. Concurrent first callers wait for
  // the one that parses.
  std::call_once(remoteParsed, [&] {
    if (auto a = rpctypes::ParseNetAddr(network, raddr); a.ok()) remoteNetAddr = *a;
  });
  return remoteNetAddr;
}

// The connection record's setup, state and teardown.

void conn::init(platform::NetAddress local, uint8_t qos, bool requirePackageNames, bool gatlow,
                bool flowControl) {
  laddr = std::move(local);
  if (auto a = rpctypes::ParseNetAddr(laddr.Network(), laddr.String()); a.ok()) {
    localNetAddr = *a;
  } else {
    localNetAddr.reset();
  }
  effectiveQOS = qos;
  serverRequiresPackageNames = requirePackageNames;
  streamingGatlow = gatlow;
  allowFlowControl = flowControl;
  // Restarts both stamps, so the time between construction and this point doesn't count as
  // idleness.
  const uint64_t now = NowSeconds();
  rw->atomicLastRead.store(now);
  rw->atomicLastWrite.store(now);
  sentVersion = false;
  recvSeq = -1;
  // Other networks, such as Unix sockets, have no ports or IP to record; they leave netmonEntry as
  // it was constructed.
  if (IPNetwork(laddr.Network())) {
    netmon::EntryInfo info;
    info.Network = laddr.Network();
    info.LocalPort = PortOf(laddr.String());
    info.RemotePort = PortOf(raddr);
    if (auto hp = platform::SplitHostPort(raddr); hp.ok()) {
      // A remote host that is a name and not an IP literal leaves RemoteIP at its default, but the
      // port is still recorded.
      if (auto ip = ipaddress::ParseIP(hp->host)) info.RemoteIP = *ip;
    }
    info.Mode = side ? netmon::ModeServer : netmon::ModeClient;
    netmonEntry = netmon::Process().Add(std::move(info));
  }
}

void conn::close() {
  // A concurrent second caller waits here until the first has finished. None of these steps may
  // call close again on the same thread, since re-entering the same once flag can deadlock.
  std::call_once(closeOnce, [this] {
    // Comes before the socket is closed, so a task that wakes because its read or write failed
    // finds the connection already marked dead.
    dead.Notify();
    rw->Close();
    healthChecker.Close();
    netmon::Process().Delete(netmonEntry);
  });
}

int32_t conn::protocol() const {
  std::shared_lock<std::shared_mutex> l(wireMu);
  return wireProtocol;
}

void conn::setProtocol(int32_t v) {
  std::unique_lock<std::shared_mutex> l(wireMu);
  wireProtocol = v;
}

std::string conn::Addr() const {
  if (raddr.empty()) return "<nil>";
  auto hp = platform::SplitHostPort(raddr);
  // "host:80" gives "host"; an address that doesn't split, such as a socket path, is returned
  // whole.
  return hp.ok() ? hp->host : raddr;
}

healthState conn::healthCheckState() {
  auto at = [](uint64_t s) { return healthTime(std::chrono::seconds(static_cast<int64_t>(s))); };
  // The stamps are loaded one after the other, so the pair is not a single snapshot, and both have
  // a resolution of one second.
  return {at(rw->atomicLastRead.load()), at(rw->atomicLastWrite.load())};
}

const connfd::Conn* conn::socketConn() const {
  // Only a netSocket can supply the environment's view; a plain fdSocket gives null.
  auto* s = dynamic_cast<const netSocket*>(fd.get());
  return s ? s->fdConn() : nullptr;
}

void conn::sendHealthCheck(RPC_Request::TYPE type) { rpc::sendHealthCheck(this, type); }

namespace internal {

void InstallServerConnOps() {
  serverConnOps ops;
  ops.takeVersionUnsent = [](conn* c) {
    std::lock_guard<std::mutex> l(c->mu);
    // Test and set happen under one lock, so of several handlers answering at once exactly one
    // gets true. init clears the flag without the lock and so belongs before handlers share the
    // connection.
    if (c->sentVersion) return false;
    c->sentVersion = true;
    return true;
  };
  ops.sendResponseExtensionsOnAbortedStream = [](conn* c) {
    std::lock_guard<std::mutex> l(c->mu);
    return c->sendResponseExtensionsOnAbortedStream;
  };
  ops.writeRPC = [](conn* c, Message* m, ::RPC_Response* h,
                    const google::protobuf::Message* payValue, std::optional<std::string_view> pay,
                    const Call& call, bool copyPayload) {
    std::optional<std::span<const uint8_t>> bytes;
    // Only a view is made, so the caller's payload must stay alive through the write. A payload
    // that is present but empty stays distinct from none.
    if (pay) bytes.emplace(reinterpret_cast<const uint8_t*>(pay->data()), pay->size());
    // A call without a parent context gets the background one, which is never cancelled; its
    // deadline still reaches the write through deadlineDone.
    platform::ContextPtr ctx = call.parentCtx ? call.parentCtx : platform::Background();
    // A unary call's only response is its last word: nothing after it
    // needs to know that it left, so its handler need not wait for a batch
    // that other handlers' responses keep running.
    const bool last = !call.streaming && !h->has_stream_header();
    writeRPCResp w = writeRPC(c, ctx, m, h, payValue, bytes, call.md, call.sd, copyPayload, false,
                              call.deadlineDone.get(), nullptr, last);
    responseWrite r;
    r.n = w.n;
    r.st = std::move(w.st);
    r.encodeFailed = w.encodeFailure;
    r.timedOut = w.timeout;
    r.completeTimeout = w.completeTimeout;
    r.payCopy = std::move(w.payCopy);
    return r;
  };
  ops.String = [](conn* c) { return c->String(); };
  ops.LocalAddr = [](conn* c) { return c->localNetAddr; };
  ops.streamingGatlow = [](conn* c) { return c->streamingGatlow; };
  SetServerConnOps(std::move(ops));
}

}  // namespace internal

}  // namespace zb::rpc
