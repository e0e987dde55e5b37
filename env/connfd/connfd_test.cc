/*
 * Runs the descriptor search over a real socket pair, through nested wrappers, and checks the
 * error text when nothing is found.
 */
#include "env/connfd/connfd.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace zb::connfd {
namespace {

class Wrapper : public WrapperConn {
 public:
  explicit Wrapper(std::vector<Member> m) : m_(std::move(m)) {}
  std::vector<Member> Members() const override { return m_; }
  std::string TypeName() const override { return "test.Wrapper"; }

 private:
  std::vector<Member> m_;
};

class Opaque : public Conn {
 public:
  std::string TypeName() const override { return "test.Opaque"; }
};

TEST(FromConn, Search) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // These two own the descriptors and close them at the end of the test; wrappers only point at
  // them. The network label plays no part in the search.
  SocketConn a(sv[0], Network::kTCP), b(sv[1], Network::kUnix);
  Opaque opaque;

  auto fd = FromConn(&a);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(*fd, sv[0]);

  // Hidden, absent and failing members are passed over; the first public
  // member that gives a descriptor wins.
  Wrapper inner({{&opaque, true}, {&b, true}});
  // The search passes three members, enters `inner`, passes its opaque member and stops at `b`.
  // The last `&a` would give sv[0], so sv[1] proves the order.
  Wrapper outer({{&a, false}, {nullptr, true}, {&opaque, true}, {&inner, true}, {&a, true}});
  fd = FromConn(&outer);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(*fd, sv[1]);

  struct Case {
    const Conn* conn;
    std::string type;
  };
  Wrapper hidden({{&a, false}});
  Wrapper empty({});
  for (const Case& c : {Case{&hidden, "test.Wrapper"}, Case{&empty, "test.Wrapper"},
                        Case{&opaque, "test.Opaque"}, Case{nullptr, "<nil>"}}) {
    fd = FromConn(c.conn);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(),
              "connfd: cannot get a file descriptor from a connection of type " + c.type);
  }
}

}  // namespace
}  // namespace zb::connfd
