/*
 * Finds a connection's descriptor by a depth-first search through wrapper members, and closes the
 * descriptor when its socket connection dies.
 */
#include "env/connfd/connfd.h"

#include <unistd.h>

#include "platform/error.h"

namespace zb::connfd {

SocketConn::~SocketConn() {
  // A negative value means there is no descriptor to close.
  if (fd_ >= 0) ::close(fd_);
}

std::string SocketConn::TypeName() const {
  switch (network_) {
    case Network::kTCP: return "connfd.SocketConn(tcp)";
    case Network::kUDP: return "connfd.SocketConn(udp)";
    case Network::kUnix: return "connfd.SocketConn(unix)";
  }
  return "connfd.SocketConn";
}

platform::Result<int> FromConn(const Conn* conn) {
  if (conn != nullptr) {
    if (const auto* s = dynamic_cast<const SocketConn*>(conn)) return s->fd();
    if (const auto* w = dynamic_cast<const WrapperConn*>(conn)) {
      for (const Member& m : w->Members()) {
        if (!m.exported || m.conn == nullptr) continue;
        auto fd = FromConn(m.conn);
        // A member's failure is dropped and the next one tried, so the final error names the
        // outermost connection, not the member that failed.
        if (fd.ok()) return fd;
      }
    }
  }
  return platform::NewError("connfd: cannot get a file descriptor from a connection of type " +
                            (conn ? conn->TypeName() : std::string("<nil>")));
}

}  // namespace zb::connfd
