// One RPC transport connection (`conn`): the socket, the read-write watcher
// every byte passes through, the buffered reader frames are read with, the
// security session (`AuthInfo`) and the write queue frames go out through.
// The frame codec (codec.h) and the auth packets (authpacket.h) work on it.
//
// The security session is pluggable: a protocol supplies an `AuthInfo` made
// through its handshake over an `AuthIO` view of the connection. A
// connection without security carries a `noAuth`, which refuses to sign,
// verify, encrypt or decrypt.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/status/status.h"
#include "env/netmon/netmon.h"
#include "net/rpc/rpc.pb.h"
#include "platform/chan.h"
#include "platform/error.h"
#include "platform/net.h"
#include "platform/result.h"
#include "rpc/rpc/health.h"
#include "rpc/rpc/message.h"
#include "rpc/rpc/sync.h"
#include "rpc/rpctypes/rpctypes.h"

namespace zb::connfd {
class Conn;
}

namespace zb::rpc {

class InboundCall;
class Balancer;
struct CallDesc;
class AuthIO;

// The security session of a connection.
class AuthInfo {
 public:
  virtual ~AuthInfo() = default;

  // Server side: may `call` run `method`? The list names what the check
  // found (for logs).
  virtual platform::Result<std::vector<std::string>> CheckCall(InboundCall* call,
                                                               const std::string& method,
                                                               const CallDesc* desc) = 0;
  virtual platform::Error ClientHandshake(AuthIO* io) = 0;
  // Appends the plaintext of `ciphertext` to `dst` and returns the grown
  // buffer (a new one when `dst` lacks room). `ciphertext` may lie in
  // `dst`'s storage right behind its bytes.
  virtual platform::Result<Buf> Decrypt(Buf dst, std::span<const uint8_t> ciphertext) = 0;
  virtual platform::Result<std::string> DelegationToken(const rpctypes::Peer& peer) = 0;
  // Appends the ciphertext of `plaintext` to `dst`, as Decrypt does.
  virtual platform::Result<Buf> Encrypt(Buf dst, std::span<const uint8_t> plaintext) = 0;
  // The protocol's name; empty for none.
  virtual std::string Protocol() = 0;
  virtual rpctypes::Peer RemotePeer() = 0;
  virtual platform::Error ServerHandshake(AuthIO* io) = 0;
  virtual uint64_t SessionID() = 0;
  // Appends the signature of `data` to `dst`, as Decrypt does; `data` may
  // lie in `dst`.
  virtual platform::Result<Buf> Sign(Buf dst, std::span<const uint8_t> data) = 0;
  // Fixed for a session.
  virtual int SignatureLen() = 0;
  virtual platform::Error Verify(std::span<const uint8_t> signature,
                                 std::span<const uint8_t> data) = 0;
  virtual platform::Result<rpctypes::Peer> VerifyDelegationToken(const std::string& token) = 0;
};

// The view of a connection a security handshake gets.
class AuthIO {
 public:
  virtual ~AuthIO() = default;
  // The remote host.
  virtual std::string Addr() = 0;
  virtual bool AdvertisePSP() = 0;
  virtual platform::Error ReadAuth(RPC_AuthMessage* m) = 0;
  virtual platform::Error WriteAuth(const RPC_AuthMessage& m) = 0;
  virtual std::string SecurityInfo() = 0;
  virtual std::string Target() = 0;
};

// The session of a connection without security. Everything that would need
// a key fails with `err`.
class noAuth : public AuthInfo {
 public:
  noAuth(platform::Error err, std::string raddr) : err(std::move(err)), raddr(std::move(raddr)) {}

  platform::Result<std::vector<std::string>> CheckCall(InboundCall*, const std::string&,
                                                       const CallDesc*) override {
    return std::vector<std::string>{};
  }
  platform::Error ClientHandshake(AuthIO*) override { return platform::Error(); }
  platform::Result<Buf> Decrypt(Buf dst, std::span<const uint8_t> ciphertext) override;
  platform::Result<std::string> DelegationToken(const rpctypes::Peer&) override { return err; }
  platform::Result<Buf> Encrypt(Buf dst, std::span<const uint8_t> plaintext) override;
  std::string Protocol() override { return ""; }
  rpctypes::Peer RemotePeer() override { return {}; }
  platform::Error ServerHandshake(AuthIO*) override { return platform::Error(); }
  uint64_t SessionID() override { return 0; }
  platform::Result<Buf> Sign(Buf dst, std::span<const uint8_t> data) override;
  int SignatureLen() override { return 0; }
  platform::Error Verify(std::span<const uint8_t> signature,
                         std::span<const uint8_t> data) override;
  platform::Result<rpctypes::Peer> VerifyDelegationToken(const std::string&) override {
    return err;
  }

  platform::Error err;
  std::string raddr;
};

// The byte stream under a connection.
class connSocket {
 public:
  virtual ~connSocket() = default;
  // Some bytes into `p`, at least one unless it fails; the end of the stream
  // is platform::ErrEOF().
  virtual platform::Result<size_t> Read(std::span<uint8_t> p) = 0;
  // All of `p`.
  virtual platform::Error Write(std::span<const uint8_t> p) = 0;
  // Whole frames in order: how many went out whole and, when not all did,
  // the error of the first that did not. By default one Write each.
  virtual std::pair<size_t, platform::Error> WriteFrames(
      std::span<const std::span<const uint8_t>> frames);
  // As much of `p` as goes without blocking: the bytes that went and, when
  // the socket failed, why. By default nothing goes.
  virtual std::pair<size_t, platform::Error> TryWrite(std::span<const uint8_t> p) {
    (void)p;
    return {0, platform::Error()};
  }
  virtual platform::Error Close() = 0;
};

// A connected stream socket given by its descriptor, which it owns. Close
// shuts the socket down, waking a blocked reader, and every later operation
// fails; the descriptor itself is released only with the object, so that a
// reader still about to use it can never reach a descriptor reused since.
class fdSocket : public connSocket {
 public:
  explicit fdSocket(int fd) : fd_(fd) {}
  ~fdSocket() override;
  fdSocket(const fdSocket&) = delete;
  fdSocket& operator=(const fdSocket&) = delete;

  platform::Result<size_t> Read(std::span<uint8_t> p) override;
  platform::Error Write(std::span<const uint8_t> p) override;
  // One sendmsg for a whole batch of queued frames.
  std::pair<size_t, platform::Error> WriteFrames(
      std::span<const std::span<const uint8_t>> frames) override;
  std::pair<size_t, platform::Error> TryWrite(std::span<const uint8_t> p) override;
  platform::Error Close() override;
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// A reader with a buffer over a socket. One reader task at a time. The
// buffer holds a frame of 10 KiB and the next one's start, so that such
// frames coming back to back cost about two thirds of a read each instead
// of two (the preamble's and the body's rest), at 16 KiB per connection.
class bufReader {
 public:
  static constexpr size_t kSize = 16384;
  explicit bufReader(connSocket* s) : s_(s), buf_(new uint8_t[kSize]) {}

  // At least one byte, from the buffer when it holds some, else from one
  // read of the socket.
  platform::Result<size_t> Read(std::span<uint8_t> p);
  // Exactly p.size() bytes: ErrEOF when the stream ended before the first,
  // ErrUnexpectedEOF when it ended within them.
  platform::Error ReadFull(std::span<uint8_t> p);
  // Bytes held but not yet read.
  size_t Buffered() const { return end_ - start_; }
  // The next n bytes (at most kSize) without consuming them; fewer, with the
  // error that stopped the filling, when the socket fails first.
  std::pair<std::span<const uint8_t>, platform::Error> Peek(size_t n);
  // Drops n held bytes (at most Buffered()).
  void Discard(size_t n) { start_ += std::min(n, Buffered()); }

 private:
  connSocket* s_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

class conn;

// Every byte read from or written to a connection's socket passes through
// here, so the health checker sees when the connection was last active.
class connReadWriteWatcher : public frameWriter {
 public:
  connReadWriteWatcher(bufReader* r, connSocket* wc, conn* c) : r(r), wc(wc), conn_(c) {}

  platform::Result<size_t> Read(std::span<uint8_t> p);
  platform::Error ReadFull(std::span<uint8_t> p);
  platform::Error Write(std::span<const uint8_t> p) override;
  std::pair<size_t, platform::Error> WriteFrames(
      std::span<const std::span<const uint8_t>> frames) override;
  std::pair<size_t, platform::Error> TryWrite(std::span<const uint8_t> p) override;
  platform::Error Close();

  bufReader* r;
  connSocket* wc;
  conn* conn_;
  // Unix seconds of the last successful read and write.
  std::atomic<uint64_t> atomicLastRead{0};
  std::atomic<uint64_t> atomicLastWrite{0};
};

// The largest frame (header and rest) a new connection accepts from its
// peer: 64 MiB unless lowered. Anything a peer announces beyond it is
// refused before a byte of it is allocated or read.
int64_t DefaultReceiveLimit();
void SetDefaultReceiveLimit(int64_t n);

class conn : public healthCheckable {
 public:
  // `side` false: the client end; true: the server end.
  conn(bool side, std::unique_ptr<connSocket> sock, std::string raddr, std::string tag,
       std::shared_ptr<AuthInfo> authInfo);
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // "rpc.conn(client, <remote>, <tag>)", "rpc.conn(nil)" for none.
  std::string String() const;
  // raddr parsed for `network`, the same for the connection's life: parsed
  // by the first call that asks, not by every call.
  const std::optional<rpctypes::NetAddr>& RemoteNetAddr(const std::string& network);

  bool side;
  std::unique_ptr<connSocket> fd;  // declared before the reader and watcher over it
  bufReader r;
  std::unique_ptr<connReadWriteWatcher> rw;
  std::string raddr;
  std::string tag;
  std::shared_ptr<AuthInfo> authInfo;
  std::mutex mu;   // guards wb
  std::string wb;  // the auth-packet writer's buffer
  rpc::writerList writerList;
  // Set when the server answered the handshake with a failure status.
  std::unique_ptr<RPC_ConnectionFailureStatus> connectionFailureStatus;
  // The largest header plus rest accepted from the peer.
  int64_t recvLimit;

  // Connection setup (conn.cc): what the handshake settles and the server's
  // options announce.
  //
  // Fills the fields below (both activity stamps now) and enters the
  // connection in the connection monitor. The option bytes: the traffic
  // class, whether the server requires package names, Gatlow streaming,
  // flow control.
  void init(platform::NetAddress laddr, uint8_t qos, bool serverRequiresPackageNames,
            bool streamingGatlow, bool allowFlowControl);
  // Fires `dead`, closes the socket, stops the health checker, leaves the
  // connection monitor. Later calls do nothing.
  void close();
  int32_t protocol() const;
  void setProtocol(int32_t v);
  // The remote host, as a handshake sees it.
  std::string Addr() const;
  healthState healthCheckState() override;
  // Queues the pre-built health-check frame of the type.
  void sendHealthCheck(RPC_Request::TYPE type) override;
  // Sends the client's channel options (the requested failure-detection
  // delay; the balancer may amend them).
  status::StatusPtr sendClientOptions(platform::Duration fdd, Balancer* balancer);
  // Applies the server's options; the server's remote label, or empty when
  // none came or the options were old.
  std::string recvServerOptions(const RPC_ServerChannelOptions& o);
  // The socket as the environment packages see it; none when it is not one.
  const connfd::Conn* socketConn() const;

  platform::NetAddress laddr;
  // laddr as the call hooks record it, parsed once by init rather than for
  // every call.
  std::optional<rpctypes::NetAddr> localNetAddr;
  std::once_flag remoteParsed;
  std::optional<rpctypes::NetAddr> remoteNetAddr;
  bool streamingGatlow = false;
  mutable std::shared_mutex wireMu;  // guards wireProtocol
  int32_t wireProtocol = 0;
  netmon::EntryPtr netmonEntry;
  uint8_t effectiveQOS = 0;
  platform::Event dead;  // notified when the connection closes
  rpc::healthChecker healthChecker;
  // Under mu:
  int64_t sendSeq = 0;
  int64_t recvSeq = -1;
  bool sentVersion = false;
  struct {
    bool mode = false;
    int64_t seq = 0;
  } serverLameduck;
  bool serverRequiresPackageNames = false;
  bool allowFlowControl = false;
  double serverDependencyLayer = 0;
  bool sendResponseExtensionsOnAbortedStream = false;
  std::once_flag closeOnce;
};

// "rpc.conn(nil)" for none.
std::string String(const conn* c);

namespace internal {
// Start-up: makes server connections the ones sendResponse writes to.
void InstallServerConnOps();
}  // namespace internal
// "server" or "client".
std::string SideString(bool side);

}  // namespace zb::rpc
