/*
 * Checks the class table, the flag value, the reduction of raw bytes to classes, the order of
 * socket-option reads and the generated schemas. The tests of the read order replace getsockopt
 * with FakeSockopts, which answers from tables and records its calls, and collect warnings with
 * WarnCapture, which also clears the once-only guards. One test uses real loopback and Unix-domain
 * sockets and adapts its expectation to what the running kernel supports.
 */
#include "env/netqos/netqos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "net/base/service_class.pb.h"
#include "testing/schema.h"

namespace zb::netqos {
namespace {

TEST(Class, NamesAndParsing) {
  struct Case {
    const char* name;
    uint8_t value;
    net_base::qos::TrafficClass traffic;
  } cases[] = {
      {"BE1", 0, net_base::qos::BE1},    {"BE0", 16, net_base::qos::BE0},
      {"LLQ", 20, net_base::qos::LLQ},   {"AF1", 32, net_base::qos::AF1},
      {"LLQ1", 52, net_base::qos::LLQ1}, {"AF2", 64, net_base::qos::AF2},
      {"LLQ2", 84, net_base::qos::LLQ2}, {"AF3", 96, net_base::qos::AF3},
      {"AF4", 128, net_base::qos::AF4},  {"NC0", 208, net_base::qos::NC0},
      {"NC1", 224, net_base::qos::NC1},
  };
  for (const auto& c : cases) {
    auto parsed = ParseClass(c.name);
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed->value(), c.value) << c.name;
    EXPECT_EQ(Class(c.value).String(), c.name);
    EXPECT_EQ(Class(c.value).TrafficClass(), c.traffic) << c.name;
  }
  // The schema numbers do not follow the byte order: NC1 has the higher byte (224 against 208) but
  // the lower schema number.
  EXPECT_EQ(NC1.TrafficClass(), 5);
  EXPECT_EQ(NC0.TrafficClass(), 6);

  // Names match exactly: another case, a missing or extra character, or a space at either end is
  // an error.
  for (const char* bad : {"af4", "AF5", "BE", "LLQ12", "", " AF4", "AF4 "}) {
    auto parsed = ParseClass(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().message(), std::string("netqos: unknown class \"") + bad + "\"");
  }
  // The name is quoted with escapes, so a tab shows up as a backslash and a t.
  EXPECT_EQ(ParseClass("A\tF").error().message(), "netqos: unknown class \"A\\tF\"");

  // The value is printed in hex without a prefix or padding: 17 gives 11 and 5 gives 5.
  EXPECT_EQ(Class(17).String(), "UNKNOWN QOS 11");
  EXPECT_EQ(Class(5).String(), "UNKNOWN QOS 5");
  EXPECT_EQ(Class(255).String(), "UNKNOWN QOS ff");
  EXPECT_EQ(Class(17).TrafficClass(), net_base::qos::BE0);
  EXPECT_EQ(Class(1).TrafficClass(), net_base::qos::BE0);
}

TEST(Class, FlagValue) {
  Class c = AF2;
  ClassValue v(&c);
  EXPECT_EQ(v.String(), "AF2");
  // Set writes through the pointer into `c`, and a false error means success. The failing Set
  // further down must leave `c` at NC1.
  EXPECT_FALSE(v.Set("NC1"));
  EXPECT_EQ(c, NC1);
  EXPECT_EQ(std::any_cast<Class>(v.Get()), NC1);
  platform::Error err = v.Set("nc1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "netqos: unknown class \"nc1\"");
  EXPECT_EQ(c, NC1);
}

TEST(ZtosToClass, KeepsLLQApart) {
  // Bit 0x04 survives only together with 0x10. So 0x17 keeps it and gives 0x14, 0x2E lacks 0x10
  // and gives 0x20, and 0x5B has 0x10 but not 0x04 and gives 0x50.
  const std::pair<uint8_t, uint8_t> cases[] = {
      {0x36, 0x34}, {0x12, 0x10}, {0x2E, 0x20}, {0x17, 0x14}, {0x14, 0x14},
      {0x04, 0x00}, {0xFF, 0xF4}, {0xEF, 0xE0}, {0x00, 0x00}, {0x5B, 0x50},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(internal::ZtosToClass(in).value(), want) << int(in);
  }
}

// A scripted getsockopt: each (level, name) gives a value or an errno; every
// call is recorded.
struct FakeSockopts {
  std::map<std::pair<int, int>, std::vector<unsigned char>> values;
  std::map<std::pair<int, int>, int> errors;
  std::vector<std::pair<int, int>> calls;

  // The returned function points back to this object, which must outlive it. An entry in `errors`
  // wins over one in `values`, and an option found in neither fails with ENOPROTOOPT, so a case
  // scripts just the options that should answer.
  internal::GetSockOpt Func() {
    return [this](int, int level, int name, void* out, socklen_t* len) {
      calls.emplace_back(level, name);
      auto e = errors.find({level, name});
      if (e != errors.end()) return e->second;
      auto v = values.find({level, name});
      if (v == values.end()) return ENOPROTOOPT;
      // Like the real call, this copies no more than the caller's buffer holds and reports the
      // copied length.
      const size_t n = std::min<size_t>(*len, v->second.size());
      std::memcpy(out, v->second.data(), n);
      *len = static_cast<socklen_t>(n);
      return 0;
    };
  }
  void SetInt(int level, int name, int v) {
    std::vector<unsigned char> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    values[{level, name}] = b;
  }
};

// Collects warnings for the length of a scope. The guards are cleared on entry so that earlier
// tests cannot have used them up, and again on exit so that later ones start fresh. The installed
// function points to this object, so the destructor must remove it before `lines` goes away. When
// two captures are nested, the newer one receives the warnings.
class WarnCapture {
 public:
  WarnCapture() {
    internal::ResetGuards();
    internal::SetWarnFunc([this](std::string_view t) { lines.emplace_back(t); });
  }
  ~WarnCapture() {
    internal::SetWarnFunc(nullptr);
    internal::ResetGuards();
  }
  std::vector<std::string> lines;
};

using internal::kRecvdIPTOS;
using internal::kTcpZTOS;
using Call = std::pair<int, int>;

const Call kTcp{IPPROTO_TCP, kTcpZTOS}, kDomain{SOL_SOCKET, SO_DOMAIN},
    kV6Only{IPPROTO_IPV6, IPV6_V6ONLY}, kRecv6{IPPROTO_IPV6, kRecvdIPTOS},
    kRecv4{IPPROTO_IP, kRecvdIPTOS};

TEST(ReceivedZTOS, Paths) {
  // Descriptor -1 is enough here, because the scripted function ignores the descriptor it is
  // given.
  connfd::SocketConn tcp(-1, connfd::Network::kTCP), unix_conn(-1, connfd::Network::kUnix);
  const std::string noQOS =
      "QOS support not detected. Cannot get QOS: getsockopt: protocol not available";
  const std::string fallback = "Fall-back to ZUNDERBY_RECVD_IP_TOS";
  // Each case gives the expected byte, the exact sequence of option reads and the exact warnings,
  // so an additional read or a changed order fails too.
  struct Case {
    const char* name;
    const connfd::Conn* conn;
    std::function<void(FakeSockopts&)> setup;
    uint8_t want;
    std::vector<Call> calls;
    std::vector<std::string> warnings;
  } cases[] = {
      {"kernel option",
       &tcp,
       [](FakeSockopts& f) { f.SetInt(IPPROTO_TCP, kTcpZTOS, 0x1236); },
       0x36,
       {kTcp},
       {}},
      {"unix: quiet zero", &unix_conn, [](FakeSockopts&) {}, 0, {kTcp}, {}},
      {"IPv4 fall-back",
       &tcp,
       [](FakeSockopts& f) {
         f.SetInt(SOL_SOCKET, SO_DOMAIN, AF_INET);
         // The second byte differs on purpose: only the first one may reach the result.
         f.values[kRecv4] = {0x54, 0x99};
       },
       0x54,
       {kTcp, kDomain, kRecv4},
       {fallback}},
      {"dual stack tries IPv4 after IPv6",
       &tcp,
       [](FakeSockopts& f) {
         f.SetInt(SOL_SOCKET, SO_DOMAIN, AF_INET6);
         f.SetInt(IPPROTO_IPV6, IPV6_V6ONLY, 0);
         // Nothing is scripted for the IPv6 option, so that read fails and the IPv4 one supplies
         // the byte.
         f.values[kRecv4] = {0x20};
       },
       0x20,
       {kTcp, kDomain, kV6Only, kRecv6, kRecv4},
       {fallback}},
      {"IPv6 option",
       &tcp,
       [](FakeSockopts& f) {
         f.SetInt(SOL_SOCKET, SO_DOMAIN, AF_INET6);
         f.errors[kV6Only] = EBADF;  // unreadable: counts as dual stack
         f.values[kRecv6] = {0x80, 0};
         // This value must not be used, since the IPv6 read already succeeds; the expected calls
         // end before it.
         f.values[kRecv4] = {0x20};
       },
       0x80,
       {kTcp, kDomain, kV6Only, kRecv6},
       {fallback}},
      {"IPv6 only gives up",
       &tcp,
       [](FakeSockopts& f) {
         f.SetInt(SOL_SOCKET, SO_DOMAIN, AF_INET6);
         f.SetInt(IPPROTO_IPV6, IPV6_V6ONLY, 1);
         // The IPv4 option would answer, but an IPv6-only socket must not ask for it, so the
         // result stays 0.
         f.values[kRecv4] = {0x20};
       },
       0,
       {kTcp, kDomain, kV6Only, kRecv6},
       {fallback, noQOS}},
      {"other domain",
       &tcp,
       [](FakeSockopts& f) { f.SetInt(SOL_SOCKET, SO_DOMAIN, AF_PACKET); },
       0,
       {kTcp, kDomain},
       {fallback, noQOS}},
      {"no descriptor",
       nullptr,
       [](FakeSockopts&) {},
       0,
       {},
       {"connfd: cannot get a file descriptor from a connection of type <nil>"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case clears the guards, so the warnings of one case do not silence
    // the next.
    WarnCapture warn;
    FakeSockopts f;
    c.setup(f);
    EXPECT_EQ(internal::ReceivedZTOS(c.conn, f.Func()), c.want) << c.name;
    EXPECT_EQ(f.calls, c.calls) << c.name;
    EXPECT_EQ(warn.lines, c.warnings) << c.name;
  }
}

TEST(ReceivedZTOS, WarningsOncePerProcess) {
  connfd::SocketConn tcp(-1, connfd::Network::kTCP);
  FakeSockopts f;
  f.SetInt(SOL_SOCKET, SO_DOMAIN, AF_INET);
  {
    WarnCapture warn;
    // The first round prints both warnings and the other two rounds print nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(internal::ReceivedZTOS(&tcp, f.Func()), 0);
    // The descriptor warning shares guard A with the detection warning.
    EXPECT_EQ(internal::ReceivedZTOS(nullptr, f.Func()), 0);
    EXPECT_EQ(warn.lines,
              (std::vector<std::string>{
                  "Fall-back to ZUNDERBY_RECVD_IP_TOS",
                  "QOS support not detected. Cannot get QOS: getsockopt: protocol not available"}));
  }
  {
    WarnCapture warn;
    // In the opposite order the descriptor warning takes guard A first, so the detection warning
    // stays silent, while the fall-back note still appears under guard B.
    EXPECT_EQ(internal::ReceivedZTOS(nullptr, f.Func()), 0);
    EXPECT_EQ(internal::ReceivedZTOS(&tcp, f.Func()), 0);
    EXPECT_EQ(warn.lines,
              (std::vector<std::string>{
                  "connfd: cannot get a file descriptor from a connection of type <nil>",
                  "Fall-back to ZUNDERBY_RECVD_IP_TOS"}));
  }
  for (const char* host : {"box.ws.zunderby.com", "a.b.ws.zunderby.com"}) {
    WarnCapture warn;
    // Marking comes after the capture is built, because its constructor clears the guards.
    internal::MarkGuardsForHost(host);
    EXPECT_EQ(internal::ReceivedZTOS(&tcp, f.Func()), 0);
    EXPECT_EQ(internal::ReceivedZTOS(nullptr, f.Func()), 0);
    EXPECT_TRUE(warn.lines.empty()) << host;
  }
  // None of these hosts ends with the full suffix: one is empty, one lacks the leading dot, one
  // has more text after it and one has another ending. Both warnings must therefore appear.
  for (const char* host :
       {"", "ws.zunderby.com", "box.ws.zunderby.com.evil", "boxws.zunderby.org"}) {
    WarnCapture warn;
    internal::MarkGuardsForHost(host);
    EXPECT_EQ(internal::ReceivedZTOS(&tcp, f.Func()), 0);
    EXPECT_EQ(warn.lines.size(), 2u) << host;
  }
}

// A connected TCP pair on loopback; the client's packets carry `tos`.
std::pair<int, int> TcpPair(int tos) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(lfd, 1), 0);
  // The port was left at 0 for the system to choose, so the real one is read back before
  // connecting.
  EXPECT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen), 0);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, so that the handshake packets already carry the value.
  EXPECT_EQ(::setsockopt(cfd, IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
  // The listen queue completes the connection, so connect can return before accept runs on this
  // same thread.
  EXPECT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int sfd = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  // Passing one byte across makes sure that a data packet from the client has arrived before the
  // caller reads the option. The caller receives both descriptors, client first.
  EXPECT_EQ(::write(cfd, "x", 1), 1);
  char b;
  EXPECT_EQ(::read(sfd, &b, 1), 1);
  return {cfd, sfd};
}

TEST(ReceivedQOS, ConnectedSockets) {
  WarnCapture warn;
  // 0x88 has neither 0x10 nor 0x04, so the class is 0x88 & 0xF0 = 0x80.
  auto [cfd, sfd] = TcpPair(0x88);  // AF4 with low bits that the class drops
  connfd::SocketConn client(cfd, connfd::Network::kTCP), server(sfd, connfd::Network::kTCP);
  int v = 0;
  socklen_t len = sizeof v;
  // Asks the kernel directly which options it has; the expected class below depends on either of
  // them being readable.
  const bool kernel = ::getsockopt(sfd, IPPROTO_TCP, internal::kTcpZTOS, &v, &len) == 0;
  unsigned char b[2];
  len = 2;
  const bool fallback = ::getsockopt(sfd, IPPROTO_IP, internal::kRecvdIPTOS, b, &len) == 0;
  const Class got = ReceivedQOS(&server);
  if (kernel || fallback) {
    EXPECT_EQ(got, AF4);
  } else {
    // A kernel without the options: class 0 and the two notes, once.
    EXPECT_EQ(got, BE1);
    // A second read gives the same class and must add no further warning.
    EXPECT_EQ(ReceivedQOS(&server), BE1);
    EXPECT_EQ(warn.lines.size(), 2u);
    EXPECT_EQ(warn.lines[0], "Fall-back to ZUNDERBY_RECVD_IP_TOS");
    // Only the start of the text is compared, because the error after it depends on the kernel.
    EXPECT_EQ(warn.lines[1].rfind("QOS support not detected. Cannot get QOS: getsockopt: ", 0), 0u)
        << warn.lines[1];
  }

  // Unix-domain sockets give 0 quietly.
  WarnCapture quiet;
  // The new capture has cleared both guards, so an empty list means that no warning was attempted,
  // not that one was held back.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  connfd::SocketConn ua(sv[0], connfd::Network::kUnix), ub(sv[1], connfd::Network::kUnix);
  EXPECT_EQ(ReceivedQOS(&ua), BE1);
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(Schemas, Registered) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  testutil::ExpectFileDeclares(
      "net/base/qos.proto",
      {.messages = {"net_base.qos.TrafficClassValue"}, .enums = {"net_base.qos.TrafficClass"}});
  testutil::ExpectFileDeclares("net/base/service_class.proto",
                               {.enums = {"net_base.nsc.ServiceClass"}});
  EXPECT_EQ(pool->FindFileByName("net/base/qos.proto")->package(), "net_base.qos");
  const auto* tc = pool->FindEnumTypeByName("net_base.qos.TrafficClass");
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(tc->value_count(), 11);
  EXPECT_EQ(tc->FindValueByNumber(10)->name(), "LLQ2");

  net_base::qos::TrafficClassValue v;
  // The wrapper tells an unset value from one set to BE1, although both read as BE1. Once set, the
  // zero is also written out: tag 0x08 for field 1, then 0x00. The explicit length 2 is needed
  // because the text contains a zero byte.
  EXPECT_FALSE(v.has_value());
  EXPECT_EQ(v.value(), net_base::qos::BE1);
  v.set_value(net_base::qos::BE1);
  EXPECT_TRUE(v.has_value());
  EXPECT_EQ(v.SerializeAsString(), std::string("\x08\x00", 2));
  EXPECT_EQ(pool->FindMessageTypeByName("net_base.qos.TrafficClassValue")->field(0)->json_name(),
            "value");

  const auto* sc = pool->FindEnumTypeByName("net_base.nsc.ServiceClass");
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->file()->name(), "net/base/service_class.proto");
  EXPECT_EQ(sc->value(sc->value_count() - 1)->name(), "STREAMING_UNPROTECTED");
  EXPECT_TRUE(sc->value(sc->value_count() - 1)->options().deprecated());
  // Number 7 has no value but is reserved, as is the name below, so neither can be given to a new
  // value by mistake.
  EXPECT_EQ(sc->FindValueByNumber(7), nullptr);
  EXPECT_TRUE(sc->IsReservedNumber(7));
  EXPECT_TRUE(sc->IsReservedName("USER_FACING"));
  EXPECT_EQ(net_base::nsc::ServiceClass_Name(net_base::nsc::MAXIMUM_VALID), "MAXIMUM_VALID");
}

}  // namespace
}  // namespace zb::netqos
