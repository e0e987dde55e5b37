// The operating-system descriptor behind a connection object, also through
// wrapper connections.
//
// A wrapper lists its members in declaration order; FromConn tries each
// public member that is a connection, recursively, and takes the first that
// gives a descriptor. Hidden members are never tried.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zb::connfd {

class Conn {
 public:
  virtual ~Conn() = default;
  // The connection's type, for error texts.
  virtual std::string TypeName() const = 0;
};

enum class Network { kTCP, kUDP, kUnix };

// A plain socket connection. It owns its descriptor and closes it when
// destroyed.
class SocketConn : public Conn {
 public:
  SocketConn(int fd, Network network) : fd_(fd), network_(network) {}
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  int fd() const { return fd_; }
  Network network() const { return network_; }
  std::string TypeName() const override;

 private:
  int fd_;
  Network network_;
};

// One member of a wrapper connection.
struct Member {
  const Conn* conn = nullptr;  // may be absent
  bool exported = true;        // false: a hidden member, never tried
};

class WrapperConn : public Conn {
 public:
  // The members that are connections, in declaration order.
  virtual std::vector<Member> Members() const = 0;
};

// The descriptor of `conn`; it still belongs to the connection (not
// duplicated, not to be closed). Fails with "connfd: cannot get a file
// descriptor from a connection of type <type>".
platform::Result<int> FromConn(const Conn* conn);

}  // namespace zb::connfd
