/*
 * Tests address resolution and its cache without touching the machine's own configuration. Fake
 * supplies a temporary hosts file, settable host name, interfaces and clock, and counters that
 * show which sources were used. The Resolve tests check which addresses are chosen and in what
 * form; the Cache tests move the fake clock and compare list pointers to tell a cached answer from
 * a new one.
 */
#include "env/localip/localip.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "testing/testutil.h"

namespace zb::localip {
namespace {

using ipaddress::IP;
using Clock = std::chrono::steady_clock;

// ParseIP returns 16 bytes even for IPv4, so To4 cuts the result to the interface form. Both
// helpers dereference without a check and take only valid literals.
IP V4(const char* text) { return *ipaddress::To4(*ipaddress::ParseIP(text)); }
IP V6(const char* text) { return *ipaddress::ParseIP(text); }

// The suffix is the byte length, not a network prefix: "/16" marks an address from the hosts file,
// "/4" one from the interfaces.
std::vector<std::string> Texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const IP& ip : ips) out.push_back(ipaddress::String(ip) + "/" + std::to_string(ip.size()));
  return out;
}

// Sources over a temporary hosts file, counting every use.
struct Fake {
  // The initializers use tmp, so it must stay declared before dir and hosts. No hosts file exists
  // until WriteHosts runs, which the failure tests rely on.
  Fake() : dir(tmp.path()), hosts(tmp.File("hosts")) {}

  void WriteHosts(const std::string& content) { ASSERT_FALSE(platform::WriteFile(hosts, content)); }

  // The callbacks keep a pointer to this object and read its members when called. A test can
  // therefore change them after building a Cache, but the Fake must outlive that Cache.
  Sources Get() {
    Sources s;
    s.hostname = [this]() -> platform::Result<std::string> {
      ++hostname_calls;
      if (hostname_err) return hostname_err;
      return hostname;
    };
    s.hosts_file = hosts;
    s.interface_addrs = [this]() -> platform::Result<std::vector<IP>> {
      ++interface_calls;
      if (interface_err) return interface_err;
      return interfaces;
    };
    s.now = [this] { return now; };
    s.report = [this](std::string_view line) { reports.emplace_back(line); };
    return s;
  }

  testutil::TempDir tmp;
  std::string dir, hosts;
  std::string hostname = "myhost";
  platform::Error hostname_err, interface_err;
  std::vector<IP> interfaces;
  // Time stands still unless a test moves it.
  Clock::time_point now{};
  int hostname_calls = 0, interface_calls = 0;
  std::vector<std::string> reports;
};

TEST(Resolve, HostsFile) {
  struct Case {
    const char* name;
    std::string hosts;
    std::string hostname;
    std::vector<std::string> want;
  } cases[] = {
      {"loopback skipped, comment cut",
       "127.0.1.1 myhost\n10.1.2.3 myhost.example myhost # the box\n",
       "myhost",
       {"10.1.2.3/16"}},
      {"case-sensitive names", "10.1.2.3 myhost\n", "MyHost", {"192.0.2.7/4"}},
      {"name inside the comment",
       "10.0.0.5 #myhost\n10.0.0.6#x myhost\n",
       "myhost",
       {"192.0.2.7/4"}},
      {"file order, repeats kept, IPv6 included",
       "2001:db8::5 other myhost\r\n10.0.0.1\tmyhost\n\n   \n# only a comment\n10.0.0.1 myhost "
       "myhost\n"
       "::1 myhost\nbogus myhost\n::ffff:127.0.0.2 myhost\n10.9.9.9 myhost",
       "myhost",
       {"2001:db8::5/16", "10.0.0.1/16", "10.0.0.1/16", "10.9.9.9/16"}},
      {"over-long line ends the reading",
       "10.0.0.1 myhost\n" + std::string(70000, 'x') + "\n10.0.0.2 myhost\n",
       "myhost",
       {"10.0.0.1/16"}},
  };
  for (const auto& c : cases) {
    Fake f;
    f.hostname = c.hostname;
    // This address in a result means that the hosts file gave nothing and the interfaces were
    // used.
    f.interfaces = {V4("192.0.2.7")};
    f.WriteHosts(c.hosts);
    auto r = Resolve(f.Get());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(Texts(*r), c.want) << c.name;
  }
}

TEST(Resolve, InterfaceAddresses) {
  Fake f;
  f.WriteHosts("10.1.2.3 otherhost\n");
  f.interfaces = {V4("0.0.0.0"),         V4("127.0.0.1"),       V4("169.254.1.1"),
                  V4("224.0.0.1"),       V4("255.255.255.255"), V4("192.168.1.5"),
                  V6("fe80::1"),         V6("2001:db8::1"),     V6("::1"),
                  V6("::ffff:10.0.0.9"), V4("8.8.4.4")};
  auto r = Resolve(f.Get());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"192.168.1.5/4", "10.0.0.9/4", "8.8.4.4/4"}));

  f.interface_err = platform::NewError("route ip+net: no such device");
  // The hosts file names only otherhost, so resolution gets as far as the failing interface
  // lookup.
  r = Resolve(f.Get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "error resolving network interface addresses: route ip+net: no such device");
}

TEST(Resolve, Failures) {
  Fake f;
  f.hostname_err = platform::NewError("uname failed");
  auto r = Resolve(f.Get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error resolving local hostname: uname failed");

  Fake g;  // no hosts file: the interfaces are not consulted
  g.interfaces = {V4("192.168.1.5")};
  r = Resolve(g.Get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "error opening hosts file: open " + g.hosts + ": no such file or directory");
  EXPECT_EQ(g.interface_calls, 0);
}

TEST(Cache, KeepsListForFiveMinutes) {
  Fake f;
  f.WriteHosts("10.1.2.3 myhost\n");
  Cache c(f.Get());
  IPList first = c.LocalIPs();
  EXPECT_EQ(Texts(*first), std::vector<std::string>{"10.1.2.3/16"});
  EXPECT_EQ(f.hostname_calls, 1);

  f.WriteHosts("10.4.5.6 myhost\n");
  f.now += std::chrono::minutes(5);  // exactly at the expiry: still cached
  // This compares the shared pointers, so it proves that the same list came back and not just
  // equal contents.
  EXPECT_EQ(c.LocalIPs(), first);
  EXPECT_EQ(f.hostname_calls, 1);

  // The list was stored at time zero and expires at five minutes; the comparison is strict, so one
  // nanosecond more forces a refresh.
  f.now += std::chrono::nanoseconds(1);
  IPList second = c.LocalIPs();
  EXPECT_EQ(f.hostname_calls, 2);
  EXPECT_EQ(Texts(*second), std::vector<std::string>{"10.4.5.6/16"});
  // The old list is unchanged for whoever still holds it.
  EXPECT_EQ(Texts(*first), std::vector<std::string>{"10.1.2.3/16"});
  EXPECT_TRUE(f.reports.empty());
}

// The clock never moves, so it is the emptiness of the list that causes each new lookup. Having
// only IPv6 addresses is not a failure, hence no reports.
TEST(Cache, EmptyListIsResolvedEveryTime) {
  Fake f;
  f.WriteHosts("");
  f.interfaces = {V6("2001:db8::1"), V6("2001:db8::2")};
  Cache c(f.Get());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(c.LocalIPs()->empty());
    EXPECT_EQ(f.interface_calls, i);
  }
  EXPECT_TRUE(f.reports.empty());
}

TEST(Cache, FailureReportsAndReturnsEmpty) {
  Fake f;
  Cache c(f.Get());
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(c.LocalIPs()->empty());
  }
  const std::string line = "error resolving local IPs: error opening hosts file: open " + f.hosts +
                           ": no such file or directory\n";
  // Nothing is held back for repeats: two failed calls give two identical lines.
  EXPECT_EQ(f.reports, (std::vector<std::string>{line, line}));
  EXPECT_EQ(f.interface_calls, 0);

  // A failed refresh returns an empty list; the next call tries again.
  f.WriteHosts("10.1.2.3 myhost\n");
  EXPECT_EQ(c.LocalIPs()->size(), 1u);
  // Six minutes is past the five-minute lifetime, so the next call must resolve and meets the
  // error.
  f.now += std::chrono::minutes(6);
  f.hostname_err = platform::NewError("gone");
  EXPECT_TRUE(c.LocalIPs()->empty());
  f.hostname_err = platform::Error();
  // The clock has not moved since the failure, so this success shows that failing did not start a
  // new lifetime.
  EXPECT_EQ(c.LocalIPs()->size(), 1u);
  EXPECT_EQ(f.reports.back(), "error resolving local IPs: error resolving local hostname: gone\n");
}

// The cache holds its mutex while resolving, so the other threads wait and then find the finished
// list. One host name lookup and eight equal pointers prove it.
TEST(Cache, ConcurrentFirstCallersResolveOnce) {
  Fake f;
  f.WriteHosts("10.1.2.3 myhost\n");
  Cache c(f.Get());
  std::vector<IPList> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&c, &got, i] { got[i] = c.LocalIPs(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.hostname_calls, 1);
  for (const IPList& l : got) EXPECT_EQ(l, got[0]);
}

}  // namespace
}  // namespace zb::localip
