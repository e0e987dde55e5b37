// Connection setup: the socket a dial gives, the upgrade on it (upgrade.h
// has the texts), security negotiation (security.h) and channel options.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "env/connfd/connfd.h"
#include "env/netqos/netqos.h"
#include "net/rpc/rpc.pb.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/net.h"
#include "platform/result.h"
#include "rpc/rpc/conn.h"
#include "rpc/upgrade/upgrade.h"

struct tcp_info;

namespace zb::rpc {

// The socket under a dialled connection: a byte stream with a deadline and
// addresses, whose descriptor the environment packages can read.
class netSocket : public connSocket {
 public:
  // Zero time: none.
  virtual void SetDeadline(std::chrono::steady_clock::time_point t) = 0;
  virtual platform::NetAddress LocalAddr() const = 0;
  virtual platform::NetAddress RemoteAddr() const = 0;
  // The socket as a connection object; none when it has no descriptor.
  virtual const connfd::Conn* fdConn() const = 0;
};

// A TCP socket over a connected descriptor, which it owns.
std::unique_ptr<netSocket> newTCPSocket(int fd);

// Dials `address` of `network` for traffic of the class.
using NetDialFunc = std::function<platform::Result<std::unique_ptr<netSocket>>(
    const std::string& network, const std::string& address, netqos::Class qos)>;

// The package default: the operating system's stream-socket dialer through
// the dial checkpoint; the class is ignored.
platform::Result<std::unique_ptr<netSocket>> defaultNetDial(const std::string& network,
                                                            const std::string& address,
                                                            netqos::Class qos);

// The wire version a client offers: 9, or 7 with
// rpc_opt_in_client_connection_failure_status off.
int32_t offeredWireVersion();

// Writes the upgrade request with one write through the watcher.
platform::Error sendHTTPRequest(conn* c, const std::string& protocol);

struct httpResponseVersions {
  int32_t wire = 0;
  uint32_t security = 0;
};
// Reads one HTTP head from `r`, consuming exactly its bytes (the server
// reads the upgrade request with it).
platform::Result<upgrade::httpHead> readHTTPHead(bufReader* r);

// Reads the reply to the upgrade from the connection's reader, up to and
// including its body, and settles both versions.
platform::Result<httpResponseVersions> readHTTPResponse(conn* c, bufReader* r,
                                                        const std::string& protocol);

// The text forms of options for log lines, sensitive fields cleared.
std::string filterClientSensitiveOptionsStr(const RPC_ClientChannelOptions& o);
std::string filterServerSensitiveOptionsStr(const RPC_ServerChannelOptions& o);

// The kernel's TCP information as the status pages show it (without the
// congestion name).
rpcstats::TCPInfo tcpInfoFromUnix(const struct tcp_info& ti);
// The TCP information of a socket descriptor, read on a duplicate of it;
// none when it is not a TCP socket or the kernel refuses.
std::optional<rpcstats::TCPInfo> tcpInfoOf(int fd);

}  // namespace zb::rpc
