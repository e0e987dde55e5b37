// The /rpcz pages: formatters, the statistics table, the channel lists and
// details, the server summary, and the pages over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "observe/rpcstats/rpcstats.h"
#include "observe/rpcstats/rpcstats_internal.h"
#include "platform/http.h"
#include "platform/httpclient.h"
#include "platform/httpserver.h"

namespace zb::rpcstats {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Drives a Manager with made-up calls and channels, renders its pages into an in-memory response
// and searches the HTML for exact fragments. Tests that depend on ages or rates first create a
// Pinned, which fixes the start time relative to kT and supplies the clock handed to the Manager.
// Data enters through Add or the connection status setters and comes out through RenderStatsPage,
// RenderStatusTable or ServerConnDebugInfo. The last test sends the same pages through a real HTTP
// server and client, using the default clock.
const absl::Time kT = absl::FromUnixSeconds(1700000000);

// A clock that moves only when Set is called, so ages and rates come out as exact numbers. The
// time is kept as atomic nanoseconds, so Set can run while another thread reads Time.
class FakeClock : public timeseries::Clock {
 public:
  explicit FakeClock(absl::Time t = kT) : nanos_(absl::ToUnixNanos(t)) {}
  absl::Time Time() const override { return absl::FromUnixNanos(nanos_.load()); }
  void Set(absl::Time t) { nanos_.store(absl::ToUnixNanos(t)); }

 private:
  std::atomic<int64_t> nanos_;
};

// Pins the package's start and record clock for one test.
class Pinned {
 public:
  // saved_ is read in the initializer list, before the body overwrites the start time, so the
  // destructor can put the old value back. Uptime at kT equals since_start: Seconds(30) means the
  // process appears to have run for 30 seconds.
  explicit Pinned(absl::Duration since_start) : saved_(internal::startTime()) {
    internal::SetStartTimeForTest(kT - since_start);
    internal::SetRecordClockForTest(&clock);
  }
  // Undoes process-wide state, so one test's settings don't reach the next. The record clock must
  // be cleared because it points at the member below, which dies with this object. The table
  // source is cleared as well, for the test that installs one.
  ~Pinned() {
    internal::SetStartTimeForTest(saved_);
    internal::SetRecordClockForTest(nullptr);
    SetStatusTableSource(nullptr);
  }
  // Tests pass its address to their Manager, so a Pinned has to be declared before the Manager:
  // locals are destroyed in reverse order, and the clock then outlives its user.
  FakeClock clock;

 private:
  absl::Time saved_;
};

// Builds the record of a single call, which is why the minimum and maximum equal the elapsed time.
// Fields not set here keep their defaults.
Stat Call(Legacy status, Duration elapsed = milliseconds(2), int64_t req = 0) {
  Stat s;
  s.Status = status;
  s.Elapsed = s.MinElapsed = s.MaxElapsed = elapsed;
  s.RequestBytes = req;
  return s;
}

// Restarts one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Renders in memory without a server. The kind argument is passed separately from the path in
// target, so callers have to keep the two in agreement.
std::string Page(Manager& m, const std::string& target, std::string_view kind) {
  platform::RecordingResponseWriter w;
  m.RenderStatusTable(w, platform::NewHttpRequest("GET", target), kind, true);
  return w.body();
}

TEST(Rpcz, Formatters) {
  // Zero renders as a single space, not as "0". Scaling starts at 1000 with three decimals, and
  // negative values are never scaled, so -5000 stays "-5000".
  struct {
    int64_t n;
    const char* want;
  } counts[] = {{0, " "},         {999, "999"},        {1000, "1.000K"},
                {1500, "1.500K"}, {2000000, "2.000M"}, {3500000000, "3.500G"},
                {-5, "-5"},       {-5000, "-5000"}};
  for (const auto& c : counts) EXPECT_EQ(internal::countFormatter(c.n), c.want) << c.n;
  // Milliseconds are cut toward zero, not rounded: 1.9 ms gives "1" and -1.9 ms gives "-1".
  EXPECT_EQ(internal::msFormatter(microseconds(1900)), "1");
  EXPECT_EQ(internal::msFormatter(microseconds(-1900)), "-1");
  EXPECT_EQ(internal::rateFormatter(4), "4.000");

  Pinned pin(absl::Seconds(1));
  // The argument is an age in milliseconds, so 1500 prints as 1.500000 seconds. kT is 14 November
  // 2023, 22:13 UTC; the pattern leaves the last digit of the day, the clock time and the zone
  // open because the local time zone can move them.
  EXPECT_TRUE(
      std::regex_match(internal::relativeTime(1500),
                       std::regex(R"(1\.500000 second\(s\) ago \(2023-11-1\d [0-9:.]+ .+\))")))
      << internal::relativeTime(1500);
}

TEST(Rpcz, RowsFromSnapshots) {
  Pinned pin(absl::Seconds(30));
  Manager m({.clock = &pin.clock});
  // 120 calls over 30 seconds of uptime make 4.000 per second. Only the first call carries bytes:
  // 2097152 is 2 MiB, and 2 / 30 gives the 0.067 expected below.
  for (int i = 0; i < 120; ++i) {
    m.Add(kT, Key{"S", "Svc", "*", "M", ""}, Call(0, microseconds(1900), i == 0 ? 2097152 : 0));
  }
  // One call per status. Status 1 lands in neither error count, so the two error totals add up to
  // 3 while the call total is 4.
  for (Legacy s : {1, 2, 3, 6}) m.Add(kT, Key{"S", "Svc", "*", "E", ""}, Call(s));
  const Key svc{"S", "Svc", "*", "*", "*"};
  // Calls were stored with an empty last key field, and the "*" in the lookup key matches it. The
  // final argument is the uptime in seconds, which limits the divisor of the minute rate to 30
  // here.
  internal::statSnapshot row =
      internal::newStatSnapshot(internal::ManagerPeer::Snapshot(m, Key{"S", "Svc", "*", "M", "*"}),
                                internal::byServiceByCommand(), Key{"S", "Svc", "*", "M", "*"}, 30);
  EXPECT_EQ(row.Method, "M");
  // A method row leaves Service blank, since the service has its own row above it on the page.
  EXPECT_EQ(row.Service, "");
  EXPECT_EQ(internal::rateFormatter(row.RpcRateMinute), "4.000");
  EXPECT_EQ(internal::rateFormatter(row.InputRateMinute), "0.067");
  EXPECT_EQ(internal::msFormatter(row.AvgLatencyMinute), "1");

  internal::statSnapshot e =
      internal::newStatSnapshot(internal::ManagerPeer::Snapshot(m, Key{"S", "Svc", "*", "E", "*"}),
                                internal::byServiceByCommand(), Key{"S", "Svc", "*", "E", "*"}, 30);
  EXPECT_EQ(e.RpcErrorsTotal, 2);  // statuses 2 and 3
  EXPECT_EQ(e.AppErrorsTotal, 1);  // status 6
  EXPECT_EQ(e.CountTotal, 4);

  // The whole page: the service row, then its methods, with the same figures.
  platform::RecordingResponseWriter w;
  m.RenderStatsPage(w, true);
  const std::string& b = w.body();
  const size_t service = b.find("<b><a href=\"/requestz?fam=Sent.Svc&amp;b=0\">Svc</a></b>");
  const size_t method = b.find("&nbsp;M</td>");
  ASSERT_NE(service, std::string::npos) << b;
  ASSERT_NE(method, std::string::npos);
  EXPECT_LT(service, method);
  // Searching from the method's position skips the service row, whose figures also include the
  // four "E" calls.
  EXPECT_NE(b.find("<td align=\"right\">4.000</td>", method), std::string::npos);
  EXPECT_NE(b.find("<td align=\"right\">0.067</td>", method), std::string::npos);
  // An uptime of zero counts as one second.
  internal::statSnapshot z = internal::newStatSnapshot(internal::ManagerPeer::Snapshot(m, svc),
                                                       internal::byServiceByCommand(), svc, 0);
  EXPECT_EQ(z.Service, "Svc");
  // The service key has a wildcard method, so it sums both methods: 120 + 4 = 124 calls, divided
  // by one second.
  EXPECT_DOUBLE_EQ(z.RpcRateTotal, 124);
}

TEST(Rpcz, EmptyStatsPage) {
  Pinned pin(absl::Seconds(5));
  // The stub table contains no cells, so the check below for zero "<td" still proves that neither
  // section has data rows.
  SetStatusTableSource(
      [] { return platform::SafeHtml::FromLiteral("<table id=\"families\"></table>"); });
  Manager m({.clock = &pin.clock});
  platform::RecordingResponseWriter w;
  m.RenderStatsPage(w, true);
  const std::string& b = w.body();
  const size_t table = b.find("<table id=\"families\"></table>");
  const size_t sent = b.find("<h2>Sent</h2>");
  const size_t recv = b.find("<h2>Received</h2>");
  ASSERT_NE(table, std::string::npos) << b;
  ASSERT_NE(sent, std::string::npos);
  ASSERT_NE(recv, std::string::npos);
  EXPECT_LT(table, sent);
  EXPECT_LT(sent, recv);
  EXPECT_NE(b.find("<title>RPC Stats</title>"), std::string::npos);
  EXPECT_EQ(Count(b, "<th rowspan=\"2\">Service</th>"), 2u);
  // Eight column groups in each of the two sections make 16, and each group has its own Min., Hr.
  // and Tot. headings.
  EXPECT_EQ(Count(b, "<th colspan=\"3\">"), 16u);
  EXPECT_EQ(Count(b, "<th>Min.</th><th>Hr.</th><th>Tot.</th>"), 16u);
  EXPECT_EQ(Count(b, "<td"), 0u);
  EXPECT_EQ(b.find("RPC instrumentation is disabled."), std::string::npos);
  EXPECT_NE(b.find("<h2>Specific channels</h2>"), std::string::npos);
  EXPECT_NE(b.find("<a href=\"/gdebug/channelz/servers/\">gRPC servers</a>"), std::string::npos);

  // The second argument says whether instrumentation is on; passing false adds the red notice that
  // the first page must lack.
  platform::RecordingResponseWriter off;
  m.RenderStatsPage(off, false);
  EXPECT_NE(off.body().find("<b style=\"color:red\">RPC instrumentation is disabled.</b>"),
            std::string::npos);
}

TEST(Rpcz, ReceivedRowsLinkToTheirFamily) {
  Pinned pin(absl::Seconds(5));
  Manager m({.clock = &pin.clock});
  m.Add(kT, Key{"R", "Svc", "1.2.3.4:5", "M", ""}, Call(0));
  m.Add(kT, Key{"S", "<i>Svc</i>", "1.2.3.4:5", "M", ""}, Call(0));
  platform::RecordingResponseWriter w;
  m.RenderStatsPage(w, true);
  const std::string& b = w.body();
  const size_t recv = b.find("<h2>Received</h2>");
  EXPECT_GT(b.find("/requestz?fam=Recv.Svc&amp;b=0"), recv);
  EXPECT_EQ(b.find("<i>"), std::string::npos);
  // The same name is encoded twice in different ways: percent-encoded inside the link, where the
  // slash stays as it is, and HTML-escaped in the visible text. The ampersand between parameters
  // becomes &amp; because it sits in an attribute.
  EXPECT_NE(b.find("fam=Sent.%3Ci%3ESvc%3C/i%3E&amp;b=0\">&lt;i&gt;Svc&lt;/i&gt;"),
            std::string::npos)
      << b;
}

TEST(Rpcz, ClientListCountsSortsAndLinks) {
  Pinned pin(absl::Seconds(5));
  Manager m({.clock = &pin.clock});
  // The count picks the noun's form: zero and three take "channels", one takes "channel".
  EXPECT_NE(Page(m, "/rpcz/client", "client").find("<p>0 client channels:</p>"), std::string::npos);
  auto a = m.NewClientConnStatus("alpha");  // Unreachable
  a->SetAddrs("127.0.0.1:1", "10.0.0.1:80");
  std::string one = Page(m, "/rpcz/client", "client");
  EXPECT_NE(one.find("<title>RPC client channel summary</title>"), std::string::npos);
  EXPECT_NE(one.find("<p>1 client channel:</p>"), std::string::npos);
  EXPECT_NE(
      one.find("<a href=\"/rpcz/client?channel=" + internal::ConnIDText(a->ID()) + "\">alpha</a>"),
      std::string::npos);
  EXPECT_NE(one.find("<a href=\"http://10.0.0.1:80/\">10.0.0.1:80</a>/"
                     "<a href=\"http://10.0.0.1:80/rpcz\">rpcz</a>"),
            std::string::npos)
      << one;

  auto b = m.NewClientConnStatus("bravo");
  b->SetReachable(true);  // OK
  auto c = m.NewClientConnStatus("charlie");
  c->SetReachable(true);
  c->SetDraining(true);  // Draining
  // The three channels are Unreachable, OK and Draining in name order, which is also descending
  // state order.
  const std::string desc = Page(m, "/rpcz/client?sortby=state&desc=true", "client");
  EXPECT_NE(desc.find("<p>3 client channels:</p>"), std::string::npos);
  EXPECT_LT(desc.find(">alpha<"), desc.find(">bravo<"));
  EXPECT_LT(desc.find(">bravo<"), desc.find(">charlie<"));
  // The State column is already descending, so its link leads back to ascending and no other
  // column offers desc=true.
  EXPECT_EQ(desc.find("desc=true"), std::string::npos);

  const std::string asc = Page(m, "/rpcz/client?sortby=state", "client");
  // Ascending state order puts Draining before OK, so charlie precedes bravo. Sorting by name
  // would give the opposite, which shows that the state was really used.
  EXPECT_LT(asc.find(">charlie<"), asc.find(">bravo<"));
  EXPECT_EQ(Count(asc, "desc=true"), 1u);
  EXPECT_NE(asc.find("<a href=\"/rpcz/client?sortby=state&amp;desc=true\">State</a>"),
            std::string::npos);

  // Unknown keys sort by name; only the name column offers descending.
  const std::string dflt = Page(m, "/rpcz/client?sortby=bogus&desc=yes", "client");
  EXPECT_LT(dflt.find(">alpha<"), dflt.find(">bravo<"));
  EXPECT_NE(dflt.find("sortby=hns&amp;desc=true"), std::string::npos);
  EXPECT_EQ(Count(dflt, "desc=true"), 1u);
}

TEST(Rpcz, PeerTextIsEscapedAndNeverARawLink) {
  Pinned pin(absl::Seconds(5));
  Manager m({.clock = &pin.clock});
  auto c = m.NewClientConnStatus("x");
  // Replaces the name given at creation, so both the list and the detail title show this text.
  c->SetHNS("<b>x</b>");
  c->SetAddrs("127.0.0.1:1", "javascript:alert(1)//\"><script>");
  const std::string b = Page(m, "/rpcz/client", "client");
  EXPECT_NE(b.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << b;
  EXPECT_EQ(b.find("<b>x</b>"), std::string::npos);
  EXPECT_EQ(b.find("<script>"), std::string::npos);
  EXPECT_EQ(b.find("href=\"javascript"), std::string::npos);
  EXPECT_EQ(b.find("href=\"http://javascript"), std::string::npos);

  const std::string detail =
      Page(m, "/rpcz/client?channel=" + internal::ConnIDText(c->ID()), "client");
  EXPECT_NE(detail.find("<title>&lt;b&gt;x&lt;/b&gt;: Channel Stats</title>"), std::string::npos)
      << detail;

  struct {
    const char* in;
    const char* want;
  } hosts[] = {{"10.0.0.1:80", "10.0.0.1:80"},
               {"Backend.Example:8080", "backend.example:8080"},
               {"[::1]:443", "[::1]:443"},
               {"host", "host"},
               {"/run/agent.sock", ""},
               {"a b:1", ""},
               {"h:80/x", ""},
               {"[::1]x", ""},
               {"user@host:1", ""},
               {"", ""},
               {":80", ""},
               {"h:", ""}};
  for (const auto& h : hosts) EXPECT_EQ(internal::NormalizedHost(h.in), h.want) << h.in;
}

// Implements both interfaces in one object. It is handed over as an ActiveCounter, yet the detail
// page prints the values from Listen, so the TCP block depends on this object also being a
// TCPListener.
class TCPCounter : public ActiveCounter, public TCPListener {
 public:
  int64_t ActiveCount() override { return 3; }
  TCPInfo Listen() override {
    TCPInfo i;
    i.State = 1;
    i.Ca_state = 0x1a;
    i.Fackets = 9;
    // In milliseconds: 250 appears on the page as 0.250000 seconds ago.
    i.Last_data_sent = 250;
    i.Congestion = "cubic";
    return i;
  }
};

TEST(Rpcz, ChannelDetails) {
  Pinned pin(absl::Seconds(5));
  Manager m({.clock = &pin.clock});
  struct {
    const char* query;
    const char* title;
  } missing[] = {{"channel=0x1f", "No statistics for Channel ID: 0x1f"},
                 {"channel=31", "No statistics for Channel ID: 0x1f"},
                 {"channel=zz", "No statistics for Channel ID: 0x0"},
                 {"channel=-1", "No statistics for Channel ID: 0x0"}};
  for (const auto& c : missing) {
    const std::string b = Page(m, std::string("/rpcz/client?") + c.query, "client");
    EXPECT_NE(b.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos) << c.query;
    EXPECT_NE(b.find("<li>Target Address: </li>"), std::string::npos);
    EXPECT_EQ(b.find("<table"), std::string::npos);
    EXPECT_NE(b.find("Specific channels"), std::string::npos);
  }

  auto client = m.NewClientConnStatus("backend");
  client->SetAddrs("127.0.0.1:1", "10.0.0.1:80");
  client->SetReachable(true);
  client->SetSockConnected(true);
  client->SetActiveCounter(std::make_shared<TCPCounter>());
  const std::string id = internal::ConnIDText(client->ID());
  const std::string b = Page(m, "/rpcz/client?channel=" + id, "client");
  EXPECT_NE(b.find("<h1>backend: Channel Stats</h1>"), std::string::npos) << b;
  EXPECT_NE(b.find("<li>Target Address: 10.0.0.1:80</li>\n<li>Reachable</li>\n<li>Connected</li>"),
            std::string::npos);
  EXPECT_NE(b.find("<li>Kernel TCP Stats:"), std::string::npos);
  EXPECT_NE(b.find("<li>ca_state=0x1a</li>"), std::string::npos);
  EXPECT_NE(b.find("<li>packets=9</li>"), std::string::npos);
  EXPECT_NE(b.find("<li>last_data_sent=0.250000 second(s) ago ("), std::string::npos);
  // The value is printed in quotes, and HTML escaping turns each quote into &#34;.
  EXPECT_NE(b.find("<li>tcp_congestion_control=&#34;cubic&#34;</li>"), std::string::npos) << b;
  // The same id is not a server channel.
  EXPECT_NE(Page(m, "/rpcz/server?channel=" + id, "server").find("No statistics for Channel ID"),
            std::string::npos);

  auto server = m.NewServerConnStatus(nullptr, "127.0.0.1:2", "10.0.0.2:5");
  server->SetQOS("AF1");
  const std::string s =
      Page(m, "/rpcz/server?channel=" + internal::ConnIDText(server->ID()), "server");
  // This server channel has no name set, so its remote address serves as the title.
  EXPECT_NE(s.find("<h1>10.0.0.2:5: Channel Stats</h1>"), std::string::npos) << s;
  // Matching through the closing tag proves that nothing follows the ZTOS line: server details
  // leave out the reachability and connection items that the client page shows.
  EXPECT_NE(s.find("<li>Target Address: 10.0.0.2:5</li>\n<li>TCP ZTOS: AF1</li>\n</ul>"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("Reachable"), std::string::npos);
  EXPECT_EQ(s.find("Closed"), std::string::npos);
}

TEST(Rpcz, ServerListAndSummary) {
  Pinned pin(absl::Seconds(100));
  Manager m({.clock = &pin.clock});
  EXPECT_EQ(m.ServerConnDebugInfo(),
            "0 pending and 0 established connections (of which 0 had requests).\n"
            "Most recent pending connections:\n"
            "Most recent established connections without requests:\n"
            "Most recent connections with requests:\n");
  auto one = m.NewServerConnStatus(nullptr, "127.0.0.1:2", "10.0.0.2:5");
  // The channel was created at kT, so its age is now 62.5 seconds, printed as 1m2.5s.
  pin.clock.Set(kT + absl::Milliseconds(62500));
  // The channel ID varies between runs, hence a pattern. It has to match the full text, so it also
  // proves that the other two headings are empty.
  EXPECT_TRUE(std::regex_match(
      m.ServerConnDebugInfo(),
      std::regex("1 pending and 0 established connections \\(of which 0 had requests\\)\\.\n"
                 "Most recent pending connections:\n"
                 "<ServerConn 0x[0-9a-f]+ from 10\\.0\\.0\\.2:5; age 1m2\\.5s>\n"
                 "Most recent established connections without requests:\n"
                 "Most recent connections with requests:\n")))
      << m.ServerConnDebugInfo();

  // One established idle channel, one busy one renamed by its peer; newest
  // first under each heading.
  auto idle = m.NewServerConnStatus(nullptr, "127.0.0.1:2", "10.0.0.3:5");
  // A first argument of 3 makes the channel established but does not count as a request; the 0
  // recorded on busy below does.
  idle->RecordRequest(3, 10);
  // Moves time on before busy is created, so idle, created at 62.5 seconds, is 7.5 seconds old and
  // busy is 0.
  pin.clock.Set(kT + absl::Seconds(70));
  auto busy = m.NewServerConnStatus(nullptr, "127.0.0.1:2", "10.0.0.4:5");
  busy->SetHNS("peer-task");
  busy->RecordRequest(3, 10);
  busy->RecordRequest(0, 20);
  const std::string info = m.ServerConnDebugInfo();
  // The established figure includes channels with requests: idle and busy make 2, and busy alone
  // is the 1. The untouched first channel stays pending.
  EXPECT_EQ(info.substr(0, info.find('\n')),
            "1 pending and 2 established connections (of which 1 had requests).");
  EXPECT_NE(info.find("without requests:\n<ServerConn " + internal::ConnIDText(idle->ID()) +
                      " from 10.0.0.3:5; age 7.5s>\n"),
            std::string::npos)
      << info;
  // Once a name is set it comes first and the address follows after "with addr"; without one, the
  // address stands alone as it does for idle.
  EXPECT_NE(info.find("with requests:\n<ServerConn " + internal::ConnIDText(busy->ID()) +
                      " from peer-task with addr 10.0.0.4:5; age 0s>\n"),
            std::string::npos);

  const std::string list = Page(m, "/rpcz/server", "server");
  EXPECT_NE(list.find("<title>RPC server channel summary</title>"), std::string::npos);
  EXPECT_NE(list.find("<p>3 server channels:</p>"), std::string::npos);
  for (const char* group : {"Request", "Health Checks", "Cancel", "Channel Options"}) {
    EXPECT_NE(list.find(std::string("<th colspan=\"3\">") + group + "</th>"), std::string::npos)
        << group;
  }
  EXPECT_EQ(Count(list, "<th>Last received (seconds)</th>"), 4u);
  // Oldest first.
  EXPECT_LT(list.find(">10.0.0.2:5</a>"), list.find(">10.0.0.3:5</a>"));
  EXPECT_LT(list.find(">10.0.0.3:5</a>"), list.find(">peer-task</a>"));
  m.RemoveServerConnStatus(one);
  EXPECT_NE(Page(m, "/rpcz/server", "server").find("<p>2 server channels:</p>"), std::string::npos);
}

// Uses the process-wide manager without any setup, so it must already exist and be able to render
// when the tests run.
TEST(Rpcz, ProcessManagerIsBuiltAtStartUp) {
  ASSERT_NE(DefaultManager(), nullptr);
  platform::RecordingResponseWriter w;
  DefaultManager()->RenderStatsPage(w, true);
  EXPECT_NE(w.body().find("<h1>RPC Stats</h1>"), std::string::npos);
}

TEST(Rpcz, PagesOverLoopback) {
  Manager m;
  auto c = m.NewClientConnStatus("backend");
  c->SetAddrs("127.0.0.1:1", "127.0.0.1:9");
  // No clock is pinned in this test, so the call is stamped with the real current time.
  m.Add(absl::Now(), Key{"S", "Svc", "*", "M", ""}, Call(0));
  platform::ServeMux mux;
  mux.HandleFunc("/rpcz", [&m](platform::HttpResponseWriter& w, const platform::HttpRequest&) {
    m.RenderStatsPage(w, true);
  });
  for (const char* kind : {"client", "server"}) {
    mux.HandleFunc(std::string("/rpcz/") + kind,
                   [&m, kind](platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
                     m.RenderStatusTable(w, r, kind, true);
                   });
  }
  platform::LoopbackHttpServer srv(mux);
  auto port = srv.Start();
  ASSERT_TRUE(port.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  // Proxy use is off so that the loopback requests go straight to the server started above,
  // whatever the environment sets.
  platform::HttpClient client({.use_proxy = false, .connect_timeout = std::chrono::seconds(5)});
  struct {
    std::string target, want;
  } cases[] = {
      {"/rpcz", "/requestz?fam=Sent.Svc&amp;b=0"},
      {"/rpcz/client?sortby=raddr", "<p>1 client channel:</p>"},
      {"/rpcz/server", "<p>0 server channels:</p>"},
      {"/rpcz/client?channel=" + internal::ConnIDText(c->ID()), "<h1>backend: Channel Stats</h1>"},
  };
  for (const auto& tc : cases) {
    auto r = client.Get(nullptr, base + tc.target);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find(tc.want), std::string::npos) << tc.target << "\n" << r->body;
  }
  // Stops serving while the manager and the mux that the handlers rely on still exist.
  srv.Stop();
}

}  // namespace
}  // namespace zb::rpcstats
