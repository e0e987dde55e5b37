/*
 * Opens the client side of a connection and reads TCP details from descriptors. A dial yields a
 * descriptor that gets wrapped as a socket; the upgrade request is then written through the
 * connection, and the reply is read from its buffered reader, which yields the wire and security
 * versions. The request must go out before the reply is read, and both steps take the offered wire
 * version from the same function. Reply parsing consumes just the head and the body, so bytes
 * behind them stay in the reader for whoever reads next.
 */
#include "rpc/rpc/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/log/log.h"
#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/strconv.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/security.h"
#include "rpc/schema/options.h"
#include "rpc/upgrade/upgrade.h"

namespace zb::rpc {
namespace {

// A TCP socket: the descriptor belongs to the connection object the
// environment packages read (closed when it goes), and the I/O with its
// deadlines is the platform connection over the same descriptor.
class tcpSocket final : public netSocket, public connfd::SocketConn {
 public:
  // Both objects hold the same descriptor, but only the base owns it. Members are destroyed before
  // bases, so io_ is gone before the descriptor's owner is.
  explicit tcpSocket(int fd)
      : connfd::SocketConn(fd, connfd::Network::kTCP),
        io_(std::make_unique<platform::TCPConn>(fd, /*owns_fd=*/false)) {}

  // An error wins over the count: when both come back, the caller sees just the error.
  platform::Result<size_t> Read(std::span<uint8_t> p) override {
    platform::IOResult r = io_->Read(p.data(), p.size());
    if (r.err) return r.err;
    return r.n;
  }
  platform::Error Write(std::span<const uint8_t> p) override {
    return io_->Write(p.data(), p.size()).err;
  }
  // Turns the byte count of the gathered write into a count of whole frames. With frames of 100,
  // 70000 and 3 bytes and 50000 bytes written, the first frame leaves 49900, which is less than
  // 70000, so the result is 1.
  std::pair<size_t, platform::Error> WriteFrames(
      std::span<const std::span<const uint8_t>> frames) override {
    platform::IOResult r = io_->Writev(frames);
    size_t whole = 0;
    for (size_t left = r.n; whole < frames.size() && left >= frames[whole].size(); whole++) {
      left -= frames[whole].size();
    }
    // Keeps the rule that a count below the number of frames comes with an error, even if the
    // write itself reported none.
    if (whole < frames.size() && !r.err) r.err = platform::ErrShortWrite();
    return {whole, std::move(r.err)};
  }
  // Unlike WriteFrames, this counts bytes, and a partial count is passed on without being turned
  // into an error.
  std::pair<size_t, platform::Error> TryWrite(std::span<const uint8_t> p) override {
    platform::IOResult r = io_->TryWrite(p.data(), p.size());
    return {r.n, std::move(r.err)};
  }
  platform::Error Close() override { return io_->Close(); }
  void SetDeadline(std::chrono::steady_clock::time_point t) override { io_->SetDeadline(t); }
  platform::NetAddress LocalAddr() const override { return io_->LocalAddr(); }
  platform::NetAddress RemoteAddr() const override { return io_->RemoteAddr(); }
  // The pointer is to this object's own base, so it is valid only while the socket lives.
  const connfd::Conn* fdConn() const override { return this; }

 private:
  std::unique_ptr<platform::TCPConn> io_;
};

}  // namespace

std::unique_ptr<netSocket> newTCPSocket(int fd) { return std::make_unique<tcpSocket>(fd); }

platform::Result<std::unique_ptr<netSocket>> defaultNetDial(const std::string& network,
                                                            const std::string& address,
                                                            netqos::Class) {
  auto fd = platform::DialNetFD(network, address);
  if (!fd.ok()) return fd.error();
  return newTCPSocket(*fd);
}

int32_t offeredWireVersion() {
  return rpc_opt_in_client_connection_failure_status->load()
             ? RPC_WireProtocolVersion::CONNECTION_FAILURE_STATUS_UNKNOWN_OK
             : RPC_WireProtocolVersion::SECURE_CHANNEL_OPTIONS;
}

// The upgrade.

platform::Error sendHTTPRequest(conn* c, const std::string& protocol) {
  std::string versions, info;
  // With no protocol both strings stay empty, and the request is still sent.
  if (!protocol.empty()) {
    versions = securityVersionHeader(protocol);
    info = securityInfo(protocol);
  }
  const std::string req =
      upgrade::upgradeRequestText(offeredWireVersion(), protocol, versions, info);
  platform::Error err = c->rw->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (err) return platform::Errorf("writing HTTP request: %s", err.message());
  return platform::Error();
}

platform::Result<upgrade::httpHead> readHTTPHead(bufReader* r) {
  upgrade::httpHeadParser p;
  while (!p.Done()) {
    auto [view, err] = r->Peek(1);
    if (view.empty()) {
      // The stream ending before the head is complete is unexpected even if no byte has arrived,
      // so a plain end of stream is never returned here.
      if (!err || err == platform::ErrEOF()) return platform::ErrUnexpectedEOF();
      return err;
    }
    // Everything already held, not just the byte asked for.
    view = r->Peek(r->Buffered()).first;
    // The parser reports how much it used, and just that is discarded. If 200 bytes are held and
    // the head ends after 150, the other 50 stay in the reader. The view must be used before the
    // discard.
    auto n = p.Feed(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
    if (!n.ok()) return n.error();
    r->Discard(*n);
  }
  return p.Head();
}

namespace {

// Drops n bytes, whatever the reader's buffer size. For n = 10 with 4 bytes held, it discards 4,
// waits for more, then discards at most 6. Zero or a negative n does nothing.
platform::Error SkipBody(bufReader* r, int64_t n) {
  while (n > 0) {
    auto [view, err] = r->Peek(1);
    if (view.empty()) return err && err != platform::ErrEOF() ? err : platform::ErrUnexpectedEOF();
    size_t take = std::min<size_t>(r->Buffered(), static_cast<size_t>(n));
    r->Discard(take);
    n -= static_cast<int64_t>(take);
  }
  return platform::Error();
}

}  // namespace

platform::Result<httpResponseVersions> readHTTPResponse(conn* c, bufReader* r,
                                                        const std::string& protocol) {
  (void)c;
  // Peeking leaves the five bytes in place, so the head parser below still sees the reply from its
  // start.
  auto [first, perr] = r->Peek(5);
  if (first.size() < 5) {
    platform::Error e = perr ? perr : platform::ErrUnexpectedEOF();
    return platform::Errorf("reading initial server response: %s", e.message());
  }
  if (std::memcmp(first.data(), "HTTP/", 5) != 0) {
    return platform::NewError("invalid server response: not Plinket, or ancient Plinket");
  }
  auto head = readHTTPHead(r);
  if (!head.ok()) {
    return platform::Errorf("reading server HTTP response: %s", head.error().message());
  }
  auto reply = upgrade::interpretReplyHead(std::move(*head));
  if (!reply.ok()) {
    return platform::Errorf("reading server HTTP response: %s", reply.error().message());
  }
  // The body is skipped before the status is judged, so the reader stands behind the reply for a
  // rejection too.
  if (reply->contentLength > 0) {
    if (platform::Error e = SkipBody(r, reply->contentLength)) {
      return platform::Errorf("reading server HTTP response: %s", e.message());
    }
  }
  if (reply->code < 200 || reply->code > 299) {
    return platform::Errorf("server rejected connection: %s", reply->status);
  }
  httpResponseVersions v;
  const std::string wireName = upgrade::canonicalHeaderKey(upgrade::kHeaderRpcProtocolVersion);
  // The offered version is the upper bound, so the reply is checked against the range this client
  // can have asked for.
  auto wire = upgrade::parseProtocolVersionResponse(wireName, reply->head.Get(wireName),
                                                    upgrade::kMinWireVersion, offeredWireVersion());
  if (!wire.ok()) return wire.error();
  v.wire = *wire;
  if (!protocol.empty()) {
    const std::string secName = upgrade::canonicalHeaderKey(upgrade::kHeaderSecurityVersion);
    if (reply->head.Has(secName)) {
      const std::string text = reply->head.Get(secName);
      // The 32-bit limit makes the narrowing cast below lossless.
      auto sv = platform::ParseUint(text, 10, 32);
      if (!sv.ok()) return platform::Errorf("bad %s: %q", secName, text);
      v.security = static_cast<uint32_t>(*sv);
    } else {
      // A reply without the header settles on the first entry of the available list, or 0 if that
      // list is empty.
      auto avail = availableSecurityVersions(protocol);
      v.security = avail.empty() ? 0 : avail.front();
    }
  }
  return v;
}

std::string filterClientSensitiveOptionsStr(const RPC_ClientChannelOptions& o) {
  return rpcschema::RedactedText(o);
}

std::string filterServerSensitiveOptionsStr(const RPC_ServerChannelOptions& o) {
  return rpcschema::RedactedText(o);
}

// TCP information.

rpcstats::TCPInfo tcpInfoFromUnix(const struct tcp_info& ti) {
  rpcstats::TCPInfo t;
  t.State = ti.tcpi_state;
  t.Ca_state = ti.tcpi_ca_state;
  t.Retransmits = ti.tcpi_retransmits;
  t.Probes = ti.tcpi_probes;
  t.Backoff = ti.tcpi_backoff;
  t.Options = ti.tcpi_options;
  t.Rto = ti.tcpi_rto;
  t.Ato = ti.tcpi_ato;
  t.Snd_mss = ti.tcpi_snd_mss;
  t.Rcv_mss = ti.tcpi_rcv_mss;
  t.Unacked = ti.tcpi_unacked;
  t.Sacked = ti.tcpi_sacked;
  t.Lost = ti.tcpi_lost;
  t.Retrans = ti.tcpi_retrans;
  t.Fackets = ti.tcpi_fackets;
  t.Last_data_sent = ti.tcpi_last_data_sent;
  t.Last_ack_sent = ti.tcpi_last_ack_sent;
  t.Last_data_recv = ti.tcpi_last_data_recv;
  t.Last_ack_recv = ti.tcpi_last_ack_recv;
  t.Pmtu = ti.tcpi_pmtu;
  t.Rcv_ssthresh = ti.tcpi_rcv_ssthresh;
  t.Rtt = ti.tcpi_rtt;
  t.Rttvar = ti.tcpi_rttvar;
  t.Snd_ssthresh = ti.tcpi_snd_ssthresh;
  t.Snd_cwnd = ti.tcpi_snd_cwnd;
  t.Advmss = ti.tcpi_advmss;
  t.Reordering = ti.tcpi_reordering;
  t.Rcv_rtt = ti.tcpi_rcv_rtt;
  t.Rcv_space = ti.tcpi_rcv_space;
  t.Total_retrans = ti.tcpi_total_retrans;
  return t;
}

std::optional<rpcstats::TCPInfo> tcpInfoOf(int fd) {
  // The duplicate keeps the socket open across the queries below, even if another thread closes fd
  // meanwhile, and close-on-exec keeps it out of started programs.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  std::optional<rpcstats::TCPInfo> out;
  int proto = 0;
  socklen_t len = sizeof proto;
  struct tcp_info ti;
  // A kernel with a shorter structure fills only part of this one; the remaining fields then read
  // as zero.
  std::memset(&ti, 0, sizeof ti);
  socklen_t tlen = sizeof ti;
  // The protocol is checked first because TCP_INFO has meaning for TCP sockets only.
  if (::getsockopt(dup, SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 && proto == IPPROTO_TCP &&
      ::getsockopt(dup, IPPROTO_TCP, TCP_INFO, &ti, &tlen) == 0) {
    out = tcpInfoFromUnix(ti);
    char name[64] = {0};
    socklen_t nlen = sizeof name - 1;
    if (::getsockopt(dup, IPPROTO_TCP, TCP_CONGESTION, name, &nlen) == 0) {
      // The kernel may return the name padded with NUL bytes: "cubic" in a 16-byte answer is
      // trimmed to 5 characters. If this query fails, the other values are still returned, with
      // the name left unset.
      std::string_view s(name, nlen);
      while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
      while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
      out->Congestion = std::string(s);
    }
  }
  ::close(dup);
  return out;
}

}  // namespace zb::rpc
