// The /rpcz pages: call statistics by service and method, the client and
// server channel lists, one channel's detail, and a text summary of server
// channels.
#include <algorithm>
#include <cctype>
#include <functional>
#include <shared_mutex>
#include <variant>

#include "base/log/log.h"
#include "env/envaddr/envaddr.h"
#include "observe/lazysafehtml/lazysafehtml.h"
#include "observe/rpcstats/rpcstats.h"
#include "observe/rpcstats/rpcstats_internal.h"
#include "platform/duration.h"
#include "platform/fmt.h"
#include "platform/safehtml.h"
#include "platform/strconv.h"

namespace zb::rpcstats {
namespace internal {
namespace {

using platform::Error;
using platform::HtmlWriter;

// Guards both source functions below. It is created on first use and never freed, so setters and
// pages can use it during static initialisation and at exit.
platform::RWMutex& SourceMu() {
  static platform::RWMutex* mu = new platform::RWMutex;
  return *mu;
}
// Read or replaced only with SourceMu held. The function is empty until SetStatusTableSource is
// called.
std::function<platform::SafeHtml()>& StatusTableSource() {
  static auto* f = new std::function<platform::SafeHtml()>;
  return *f;
}
// Under the same mutex and the same rules as StatusTableSource.
std::function<std::string()>& MonitorURLSource() {
  static auto* f = new std::function<std::string()>;
  return *f;
}

// Copies the function under the lock and calls it after the lock is released. A slow source then
// does not block the setters, and a source may itself call a setter without deadlock. With no
// source the table is empty.
platform::SafeHtml StatusTableHTML() {
  std::function<platform::SafeHtml()> f;
  {
    std::shared_lock l(SourceMu());
    f = StatusTableSource();
  }
  return f ? f() : platform::SafeHtml();
}

// Works like StatusTableHTML; an empty string means that no source is set.
std::string monitorURL() {
  std::function<std::string()> f;
  {
    std::shared_lock l(SourceMu());
    f = MonitorURLSource();
  }
  return f ? f() : std::string();
}

// Chooses the address shown and linked for a client row. A configured monitor replaces the peer
// address when IsCaskelAddress accepts that address. The result still goes through NormalizedHost,
// so it becomes a link only if it is a bare host or host:port.
std::string remoteURL(const clientConnStatusSnapshot& row) {
  const std::string mon = monitorURL();
  if (!mon.empty() && envaddr::IsCaskelAddress(row.Raddr)) return mon;
  return row.Raddr;
}

// The cast matters: passing a negative char to isalnum is undefined behaviour.
bool HostByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// Cells of one group of the statistics table, minute, hour and total.
template <class T, class F>
void Cells(HtmlWriter& w, const T& m, const T& h, const T& t, F fmt) {
  // The pointer list fixes the column order as minute, hour, total, which the "Min.", "Hr.",
  // "Tot." headings rely on.
  for (const T* v : {&m, &h, &t}) w.Raw("<td align=\"right\">").Text(fmt(*v)).Raw("</td>");
}

// Registers the templates under the names that the render methods pass to Render, each with the
// data type those callers hand over. The header leaves body and html open and the footer closes
// them, so a page renders the header first and the footer last.
void DefineTemplates(platform::HtmlTemplate& t) {
  t.Define<headerTemplateData>("rpczHeader", [](HtmlWriter& w, const headerTemplateData& d) {
    w.Raw("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>")
        .Text(d.Title)
        .Raw("</title>\n</head>\n<body>\n<h1>")
        .Text(d.Title)
        .Raw("</h1>\n");
    if (!d.EnableInstrumentation) {
      w.Raw("<p><b style=\"color:red\">RPC instrumentation is disabled.</b></p>\n");
    }
    return Error();
  });
  t.Define<std::monostate>("rpczFooter", [](HtmlWriter& w, const std::monostate&) {
    w.Raw(
        "<h2>Specific channels</h2>\n"
        "<p><a href=\"/rpcz/client\">clients</a> <a href=\"/rpcz/server\">servers</a></p>\n"
        "<p><a href=\"/gdebug/channelz/topchannels/\">gRPC clients</a> "
        "<a href=\"/gdebug/channelz/servers/\">gRPC servers</a></p>\n"
        "</body>\n</html>\n");
    return Error();
  });
  t.Define<statsPage>("rpcz", [](HtmlWriter& w, const statsPage& p) {
    // The table comes as SafeHtml and is written through Html, unlike the plain strings below,
    // which go through Text or Url.
    w.Html(p.StatusTable);
    for (const statGroup& g : p.StatGroups) {
      w.Raw("<h2>").Text(g.Direction).Raw("</h2>\n<table border=\"1\" cellspacing=\"0\">\n");
      w.Raw(
          "<tr><th rowspan=\"2\">Service</th>"
          "<th colspan=\"3\">Count</th>"
          "<th colspan=\"3\">Avg latency (ms)</th>"
          "<th colspan=\"3\">Max latency (ms)</th>"
          "<th colspan=\"3\">Rate (rpc/s)</th>"
          "<th colspan=\"3\">Input (MiB/s)</th>"
          "<th colspan=\"3\">Output (MiB/s)</th>"
          "<th colspan=\"3\">RPC errors</th>"
          "<th colspan=\"3\">App errors</th></tr>\n<tr>");
      // Eight groups, one for each Cells call in the row loop below. A new column group needs a
      // heading, a count here and a Cells call in the same position.
      for (int i = 0; i < 8; ++i) w.Raw("<th>Min.</th><th>Hr.</th><th>Tot.</th>");
      w.Raw("</tr>\n");
      for (const statSnapshot& s : g.Snapshots) {
        w.Raw("<tr><td>");
        // SetKey fills either Service or Method. A row with a Service is the heading of its group
        // and carries the link; a method row is only indented, so it depends on being sorted right
        // after its service.
        if (!s.Service.empty()) {
          w.Raw("<b><a href=\"").Url(s.RequestzLink()).Raw("\">").Text(s.Service).Raw("</a></b>");
        } else {
          w.Raw("&nbsp;&nbsp;&nbsp;&nbsp;").Text(s.Method);
        }
        w.Raw("</td>");
        Cells(w, s.CountMinute, s.CountHour, s.CountTotal, countFormatter);
        Cells(w, s.AvgLatencyMinute, s.AvgLatencyHour, s.AvgLatencyTotal, msFormatter);
        Cells(w, s.MaxLatencyMinute, s.MaxLatencyHour, s.MaxLatencyTotal, msFormatter);
        Cells(w, s.RpcRateMinute, s.RpcRateHour, s.RpcRateTotal, rateFormatter);
        Cells(w, s.InputRateMinute, s.InputRateHour, s.InputRateTotal, rateFormatter);
        Cells(w, s.OutputRateMinute, s.OutputRateHour, s.OutputRateTotal, rateFormatter);
        Cells(w, s.RpcErrorsMinute, s.RpcErrorsHour, s.RpcErrorsTotal, countFormatter);
        Cells(w, s.AppErrorsMinute, s.AppErrorsHour, s.AppErrorsTotal, countFormatter);
        w.Raw("</tr>\n");
      }
      w.Raw("</table>\n");
    }
    return Error();
  });
  t.Define<clientConnStatusSnapshots>(
      "rpczClientConnList", [](HtmlWriter& w, const clientConnStatusSnapshots& d) {
        w.Raw("<p>").Text(d.Snaps.size()).Raw(" client channel");
        // Zero also takes the plural: "0 client channels:".
        if (!d.ExactlyOne) w.Raw("s");
        w.Raw(":</p>\n<table border=\"1\" cellspacing=\"0\">\n<tr>");
        struct Column {
          const char* key;
          const char* title;
          bool sorted;
        };
        // The keys are the sortby values that renderClientList compares; "hns" has no branch there
        // and ends in its default. Keep the two lists in step.
        const Column cols[] = {{"hns", "Server", d.SortByHNS},
                               {"state", "State", d.SortByState},
                               {"activecount", "Pending", d.SortByActiveCount},
                               {"sockstate", "Socket State", d.SortBySockState},
                               {"laddr", "My Addr", d.SortByLaddr},
                               {"raddr", "Peer Addr", d.SortByRaddr}};
        for (const Column& c : cols) {
          std::string link = std::string("/rpcz/client?sortby=") + c.key;
          // Clicking the column that is sorted upwards asks for the downward order; clicking it
          // again drops desc and returns to upwards. A column that is not sorted starts upwards.
          if (c.sorted && !d.SortDescending) link += "&desc=true";
          w.Raw("<th><a href=\"").Url(link).Raw("\">").Text(c.title).Raw("</a></th>");
        }
        w.Raw("</tr>\n");
        for (const clientConnStatusSnapshot& s : d.Snaps) {
          w.Raw("<tr><td><a href=\"")
              .Url("/rpcz/client?channel=" + ConnIDText(s.ID))
              .Raw("\">")
              .Text(s.HNS)
              .Raw("</a></td><td>")
              .Text(s.State)
              .Raw("</td><td>")
              .Text(s.ActiveCount)
              .Raw("</td><td>")
              .Text(s.SockState)
              .Raw("</td><td>")
              .Text(s.Laddr)
              .Raw("</td><td>");
          const std::string remote = remoteURL(s);
          const std::string host = NormalizedHost(remote);
          if (host.empty()) {
            // Not a host a browser could reach: shown, never linked.
            w.Text(remote);
          } else {
            w.Raw("<a href=\"")
                .Url("http://" + host + "/")
                .Raw("\">")
                .Text(remote)
                .Raw("</a>/<a href=\"")
                .Url("http://" + host + "/rpcz")
                .Raw("\">rpcz</a>");
          }
          w.Raw("</td></tr>\n");
        }
        w.Raw("</table>\n");
        return Error();
      });
  t.Define<serverConnStatusSnapshots>(
      "rpczServerConnList", [](HtmlWriter& w, const serverConnStatusSnapshots& d) {
        w.Raw("<p>").Text(d.Snaps.size()).Raw(" server channel");
        if (!d.ExactlyOne) w.Raw("s");
        w.Raw(
            ":</p>\n<table border=\"1\" cellspacing=\"0\">\n"
            "<tr><th rowspan=\"2\">Client Name</th><th rowspan=\"2\">Client Address</th>"
            "<th rowspan=\"2\">QOS</th><th rowspan=\"2\">Pending</th>"
            "<th colspan=\"3\">Request</th><th colspan=\"3\">Health Checks</th>"
            "<th colspan=\"3\">Cancel</th><th colspan=\"3\">Channel Options</th></tr>\n<tr>");
        // Four sub-headings for the four groups named above, in the order of request types 0 to 3:
        // Request, Health Checks, Cancel, Channel Options. The cell loop below must use the same
        // order.
        for (int i = 0; i < 4; ++i) {
          w.Raw("<th>Received</th><th>Bytes</th><th>Last received (seconds)</th>");
        }
        w.Raw("</tr>\n");
        for (const serverConnStatusSnapshot& s : d.Snaps) {
          w.Raw("<tr><td><a href=\"")
              .Url("/rpcz/server?channel=" + ConnIDText(s.ID))
              .Raw("\">")
              .Text(s.HNS)
              .Raw("</a></td><td>")
              .Text(s.Raddr)
              .Raw("</td><td>")
              .Text(s.QOS)
              .Raw("</td><td>")
              .Text(s.ActiveCount)
              .Raw("</td>");
          for (int type = 0; type < 4; ++type) {
            const requestStatsSnapshot& r = s.RequestStats[type];
            w.Raw("<td align=\"right\">")
                .Text(r.Count)
                .Raw("</td><td align=\"right\">")
                .Text(r.NumBytes)
                .Raw("</td><td align=\"right\">")
                .Text(r.Last)
                .Raw("</td>");
          }
          w.Raw("</tr>\n");
        }
        w.Raw("</table>\n");
        return Error();
      });
  // Also rendered for an id without a record. Then the target address is blank and the optional
  // items below are left out.
  t.Define<mixedConnStatusSnapshot>(
      "rpczSingleConnView", [](HtmlWriter& w, const mixedConnStatusSnapshot& d) {
        w.Raw("<h2>Detailed Channel State</h2>\n<ul>\n<li>Target Address: ")
            .Text(d.Raddr)
            .Raw("</li>\n");
        // State and SockState are filled for client channels only, so a server channel skips both
        // lines.
        if (!d.State.empty()) w.Raw("<li>").Text(d.State).Raw("</li>\n");
        if (!d.SockState.empty()) w.Raw("<li>").Text(d.SockState).Raw("</li>\n");
        // Present only if the channel's counter also implements TCPListener.
        if (d.TCPInfo) {
          const TCPInfo& i = *d.TCPInfo;
          w.Raw("<li>Kernel TCP Stats:\n<ul>\n");
          // The name is a literal from this code and goes out raw; the value goes through Text.
          auto line = [&w](platform::HtmlLiteral name, const std::string& value) {
            w.Raw("<li>").Raw(name).Raw("=").Text(value).Raw("</li>\n");
          };
          // Widens every field to one type, so that a single format serves them all.
          auto num = [](uint64_t v) { return platform::Sprintf("%d", v); };
          line("state", num(i.State));
          line("ca_state", platform::Sprintf("0x%x", i.Ca_state));
          line("retransmits", num(i.Retransmits));
          line("probes", num(i.Probes));
          line("backoff", num(i.Backoff));
          line("options", num(i.Options));
          line("rto", num(i.Rto));
          line("ato", num(i.Ato));
          line("snd_mss", num(i.Snd_mss));
          line("rcv_mss", num(i.Rcv_mss));
          line("unacked", num(i.Unacked));
          line("sacked", num(i.Sacked));
          line("lost", num(i.Lost));
          line("retrans", num(i.Retrans));
          line("packets", num(i.Fackets));
          // These four fields are ages in milliseconds, not points in time; relativeTime turns
          // each into seconds and a clock time.
          line("last_data_sent", relativeTime(i.Last_data_sent));
          line("last_ack_sent", relativeTime(i.Last_ack_sent));
          line("last_data_recv", relativeTime(i.Last_data_recv));
          line("last_ack_recv", relativeTime(i.Last_ack_recv));
          line("pmtu", num(i.Pmtu));
          line("rcv_ssthresh", num(i.Rcv_ssthresh));
          line("rtt", num(i.Rtt));
          line("rttvar", num(i.Rttvar));
          line("snd_ssthresh", num(i.Snd_ssthresh));
          line("snd_cwnd", num(i.Snd_cwnd));
          line("advmss", num(i.Advmss));
          line("reordering", num(i.Reordering));
          line("rcv_rtt", num(i.Rcv_rtt));
          line("rcv_space", num(i.Rcv_space));
          line("total_retrans", num(i.Total_retrans));
          line("tcp_congestion_control", "\"" + i.Congestion + "\"");
          w.Raw("</ul>\n</li>\n");
        }
        if (!d.QOS.empty()) w.Raw("<li>TCP ZTOS: ").Text(d.QOS).Raw("</li>\n");
        w.Raw("</ul>\n");
        return Error();
      });
}

}  // namespace

// Picks the largest decimal unit that fits, so the tests run from G downwards: 1500 gives
// "1.500K", 1234567 gives "1.235M" and 999 stays "999". Zero gives a blank, which keeps empty
// cells quiet in a large table.
std::string countFormatter(int64_t n) {
  if (n == 0) return " ";
  if (n >= 1'000'000'000) return platform::Sprintf("%1.3fG", static_cast<double>(n) / 1e9);
  if (n >= 1'000'000) return platform::Sprintf("%1.3fM", static_cast<double>(n) / 1e6);
  if (n >= 1000) return platform::Sprintf("%1.3fK", static_cast<double>(n) / 1e3);
  return platform::Sprintf("%d", n);
}

std::string msFormatter(Duration d) {
  // The cast cuts towards zero, so a call of 800 microseconds shows as 0.
  return platform::Sprintf("%d", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string rateFormatter(double r) { return platform::Sprintf("%1.3f", r); }

// Takes an age in milliseconds and derives the instant from the record clock, so a test clock
// governs the text too. An age of 1500 reads "1.500000 second(s) ago", followed by the local time.
std::string relativeTime(uint32_t ms_ago) {
  const absl::Time then = recordClock().Time() - absl::Milliseconds(ms_ago);
  return platform::Sprintf("%f second(s) ago (%s)", static_cast<double>(ms_ago) / 1000.0,
                           platform::InstantText(then, absl::LocalTimeZone()));
}

// Accepts two forms, a bracketed address of hex digits, colons and dots, or a plain name, each
// with an optional port. "Example.COM:80" becomes "example.com:80" and "[::1]:443" stays as it is.
// "/tmp/sock" fails on the slash, and a bare "::1" fails because a colon remains in the host.
std::string NormalizedHost(std::string_view addr) {
  std::string_view host = addr, port;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return "";
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only a port may follow: "[::1]x" and "[::1]:" are both refused.
      if (rest.front() != ':') return "";
      port = rest.substr(1);
      if (port.empty()) return "";
    }
    if (host.empty()) return "";
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return "";
    }
  } else {
    // Splits at the last colon. With "a:b:80" the host would be "a:b", which the byte check below
    // refuses.
    const size_t colon = addr.rfind(':');
    if (colon != std::string_view::npos) {
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
      // A trailing colon without a port is refused here, so from now on an empty port means that
      // none was given.
      if (port.empty()) return "";
    }
    if (host.empty()) return "";
    for (char c : host) {
      if (!HostByte(c)) return "";
    }
  }
  // Up to five characters, all digits; the port is kept as text.
  if (port.size() > 5) return "";
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  // front() needs a non-empty addr. An empty one has already returned through the empty-host check
  // above.
  std::string out = addr.front() == '[' ? "[" + std::string(host) + "]" : std::string(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

// Received must be set before the row is rendered, since it picks the family: "Recv.Foo" or
// "Sent.Foo". It is not derived from the key here.
std::string statSnapshot::RequestzLink() const {
  return platform::Sprintf("/requestz?fam=%s.%s&b=0", Received ? "Recv" : "Sent", Service);
}

// The key that sums all methods of a service becomes its heading row; a key with one method names
// only that method. Exactly one of the two fields is set, and the "rpcz" template tells the rows
// apart by it.
void aggregationHierarchy::SetKey(statSnapshot& row, const Key& k) const {
  if (k.Command == "*") {
    row.Service = k.ServiceName;
  } else {
    row.Method = k.Command;
  }
}

// Keeps one service summed over peers and roles, with or without a method: "S$Svc$*$*$*" and
// "S$Svc$*$M$*" pass. "S$*$*$M$*" is dropped because it sums over services and would have no
// heading.
bool byServiceByCommand::IsInterestingKey(const Key& k) const {
  return k.ServiceName != "*" && k.PeerAddress == "*" && k.Role == "*";
}

// An exact match on the recorded peer address. Role is not checked, so keys of different roles can
// give separate rows.
bool byPeer::IsInterestingKey(const Key& k) const {
  return k.PeerAddress == addr && k.ServiceName != "*";
}

statSnapshot newStatSnapshot(const rpcStatsSnapshot& s, const aggregationHierarchy& view,
                             const Key& key, double uptime) {
  statSnapshot row;
  view.SetKey(row, key);
  // Written as a negation so that NaN is caught along with zero and negative values. The rates
  // below divide by this number.
  if (!(uptime > 0)) uptime = 1;
  // Ties one window's statistics to the row fields it fills, so that one loop serves all three
  // windows. The members are references into s and row and must not outlive this call.
  struct Period {
    const Stat& stat;
    double window;
    int64_t& count;
    Duration& avg;
    Duration& max;
    double& rate;
    double& in;
    double& out;
    int64_t& rpcErrors;
    int64_t& appErrors;
  };
  // A window is never longer than the uptime, or rates would look too low after a start. At 30 s
  // of uptime all three divide by 30; at 600 s they divide by 60, 600 and 600.
  Period periods[] = {
      {s.minute, std::min(uptime, 60.0), row.CountMinute, row.AvgLatencyMinute,
       row.MaxLatencyMinute, row.RpcRateMinute, row.InputRateMinute, row.OutputRateMinute,
       row.RpcErrorsMinute, row.AppErrorsMinute},
      {s.hour, std::min(uptime, 3600.0), row.CountHour, row.AvgLatencyHour, row.MaxLatencyHour,
       row.RpcRateHour, row.InputRateHour, row.OutputRateHour, row.RpcErrorsHour,
       row.AppErrorsHour},
      {s.total, uptime, row.CountTotal, row.AvgLatencyTotal, row.MaxLatencyTotal, row.RpcRateTotal,
       row.InputRateTotal, row.OutputRateTotal, row.RpcErrorsTotal, row.AppErrorsTotal},
  };
  constexpr double kMiB = 1048576;
  for (Period& p : periods) {
    Stat agg = p.stat;
    // The record of a single call has no counts to read yet. Adding an empty aggregate converts it
    // without changing its numbers.
    if (!agg.IsAggregate()) agg.Add(Stat::Empty());
    const int64_t n = agg.Counts[kAllCalls];
    p.count = n;
    // The average is the elapsed sum over the calls, cut to whole nanoseconds. Without calls it is
    // 0, which avoids dividing by zero.
    p.avg = n == 0 ? Duration(0) : Duration(agg.Elapsed.count() / n);
    p.max = agg.MaxElapsed;
    // Everything except statuses 0, 1 and 6 counts as an RPC error; 6 is reported apart as an
    // application error. Of 10 calls with 6 in slot 0, 1 in slot 1 and 2 in slot 6, one is an RPC
    // error and two are application errors. A status without a slot is in the total only and so
    // lands here too.
    p.rpcErrors = n - agg.Counts[0] - agg.Counts[1] - agg.Counts[6];
    p.appErrors = agg.Counts[6];
    p.rate = static_cast<double>(n) / p.window;
    // Bytes per second in MiB: 62914560 bytes over a 60 s window give 1.0.
    p.in = static_cast<double>(agg.RequestBytes) / (p.window * kMiB);
    p.out = static_cast<double>(agg.ResponseBytes) / (p.window * kMiB);
  }
  return row;
}

namespace {
// PrepareTemplates fills this from DefineTemplates and Templates() hands it out, so preparation
// has to come before the first page.
lazysafehtml::StartupTemplate templates("rpcz templates");
}  // namespace

void PrepareTemplates() { templates.Prepare(DefineTemplates); }

const platform::HtmlTemplate& Templates() { return *templates; }

}  // namespace internal

using internal::ConnIDText;
using platform::Error;

namespace {

// Whole seconds since start-up.
uint64_t UptimeSeconds() {
  const int64_t s = absl::ToInt64Seconds(internal::recordClock().Time() - internal::startTime());
  // The clock can stand before the start time, for example after being set back. Zero is returned
  // then, as the cast would turn a negative value into a huge one.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// The order of the tests is the precedence: an unreachable channel reads Unreachable even while
// draining, and Draining hides Lameduck. The caller supplies the word for the good state, "OK" in
// the list and "Reachable" in the detail.
std::string ClientState(bool reachable, bool draining, bool lameduck, const char* ok) {
  if (!reachable) return "Unreachable";
  if (draining) return "Draining";
  if (lameduck) return "Lameduck";
  return ok;
}

}  // namespace

// Lists the keys once and then takes a snapshot for each. The rows can therefore differ slightly
// in time, and a key removed in between shows as a row of zeros.
void Manager::RenderStatsPage(platform::HttpResponseWriter& w, bool enabled) {
  const platform::HtmlTemplate& t = internal::Templates();
  internal::statsPage page;
  page.StatusTable = internal::StatusTableHTML();
  // The order matters: the loop below addresses Sent as 0 and Received as 1.
  page.StatGroups = {{"Sent", {}}, {"Received", {}}};
  std::vector<Key> keys = Keys();
  // In the text of a key "*" sorts before letters and digits, so the row for a whole service comes
  // directly before the rows of its methods.
  std::sort(keys.begin(), keys.end(),
            [](const Key& a, const Key& b) { return a.String() < b.String(); });
  const internal::byServiceByCommand view;
  // Uses the manager's own clock, the same one that decides the windows, against the package's
  // start time.
  const double uptime = absl::ToDoubleSeconds(now() - internal::startTime());
  for (const Key& k : keys) {
    if (!view.IsInterestingKey(k)) continue;
    internal::statSnapshot row = internal::newStatSnapshot(snapshot(k), view, k, uptime);
    if (k.StatType == kSent) {
      page.StatGroups[0].Snapshots.push_back(std::move(row));
    } else {
      // Set after the row is built, because newStatSnapshot does not know the direction, and
      // RequestzLink needs it.
      row.Received = true;
      page.StatGroups[1].Snapshots.push_back(std::move(row));
    }
  }
  (void)t.Render(w, "rpczHeader", internal::headerTemplateData{"RPC Stats", enabled});
  // The header has already been written at this point, so a failure is only logged and the footer
  // still follows.
  if (Error err = t.Render(w, "rpcz", page)) {
    log::Errorf("rpc: Failed executing rpcz template: %v", err);
  }
  (void)t.Render(w, "rpczFooter", std::monostate{});
}

void Manager::RenderStatusTable(platform::HttpResponseWriter& w, const platform::HttpRequest& r,
                                std::string_view kind, bool enabled) {
  // A channel parameter takes precedence over the list; sortby is then ignored.
  const std::string channel = r.FormValue("channel");
  if (!channel.empty()) {
    platform::Result<uint64_t> id = platform::ParseUint(channel, 0, 64);
    // Text that is not a number is treated as id 0 rather than answered with an error. An id
    // without a record gets the "No statistics" title.
    renderChannel(w, kind, id.ok() ? static_cast<internal::connID>(*id) : 0, enabled);
    return;
  }
  const platform::HtmlTemplate& t = internal::Templates();
  (void)t.Render(
      w, "rpczHeader",
      internal::headerTemplateData{platform::Sprintf("RPC %s channel summary", kind), enabled});
  // Any kind other than "server" is served as the client list.
  if (kind == "server") {
    renderServerList(w);
  } else {
    renderClientList(w, r);
  }
  (void)t.Render(w, "rpczFooter", std::monostate{});
}

// Turns live records into plain rows, so that sorting and HTML output run with no record mutex
// held.
struct Manager::Rows {
  static internal::clientConnStatusSnapshot Client(ClientConnStatus& c) {
    internal::clientConnStatusSnapshot s;
    std::shared_ptr<ActiveCounter> counter;
    {
      // All fields of the row are copied under one lock, so that the state and the addresses
      // belong to the same moment.
      std::unique_lock l(c.mu);
      s.ID = c.ID();
      s.HNS = c.hns;
      s.Laddr = c.laddr;
      s.Raddr = c.raddr;
      s.State = ClientState(c.reachable, c.draining, c.lameduck, "OK");
      s.SockState = c.sockConnected ? "Connected" : "Closed";
      counter = c.activeCounter;
    }
    // The counter is the RPC core's connection: asked outside the record's
    // mutex so that it may take its own locks.
    s.ActiveCount = counter != nullptr ? counter->ActiveCount() : 0;
    return s;
  }

  static internal::serverConnStatusSnapshot Server(ServerConnStatus& c, uint64_t uptime) {
    internal::serverConnStatusSnapshot s;
    std::shared_ptr<ActiveCounter> counter;
    {
      std::unique_lock l(c.mu);
      s.ID = c.ID();
      s.HNS = c.hns;
      s.Laddr = c.laddr;
      s.Raddr = c.raddr;
      s.QOS = c.qos;
      s.CreationTime = c.creationTime;
      counter = c.activeCounter;
    }
    // Asked after the mutex is released, for the reason given in Client.
    s.ActiveCount = counter != nullptr ? counter->ActiveCount() : 0;
    // The request counters are atomics read without the record's mutex. A request arriving
    // meanwhile may show in one number and not yet in the next, which a status page can bear.
    for (int type = 0; type < kNumRequestTypes; ++type) {
      const internal::requestStats& r = c.stats_[type];
      const uint64_t count = r.atomicCount.load(std::memory_order_relaxed);
      // A type without requests keeps its zeros; otherwise "last received" would show the whole
      // uptime.
      if (count == 0) continue;
      const uint64_t last = r.atomicLast.load(std::memory_order_relaxed);
      // Both values are seconds since the start: uptime 9 and last 7 give 2 s ago. A request may
      // arrive after uptime was taken, so a later value gives 0 instead of wrapping around.
      s.RequestStats[type] = {count, r.atomicNumBytes.load(std::memory_order_relaxed),
                              last <= uptime ? uptime - last : 0};
    }
    return s;
  }

  static std::vector<internal::serverConnStatusSnapshot> Servers(Manager& m) {
    std::vector<std::shared_ptr<ServerConnStatus>> recs;
    {
      // Only the shared pointers are copied under the manager's lock. They keep a record alive if
      // it is removed meanwhile, and the manager's lock is not held while record mutexes are taken
      // or counters are asked.
      std::shared_lock l(m.mu_);
      for (const auto& [id, rec] : m.server_) recs.push_back(rec);
    }
    // Taken once, so that the ages in all rows refer to the same second.
    const uint64_t uptime = UptimeSeconds();
    std::vector<internal::serverConnStatusSnapshot> rows;
    rows.reserve(recs.size());
    for (const auto& rec : recs) rows.push_back(Server(*rec, uptime));
    // Oldest first. ServerConnDebugInfo relies on this when it reads from the back to find the
    // newest.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.CreationTime < b.CreationTime; });
    return rows;
  }
};

void Manager::renderClientList(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  std::vector<std::shared_ptr<ClientConnStatus>> recs;
  {
    // As in Rows::Servers, the pointers are copied first and the records are read after the lock
    // is released.
    std::shared_lock l(mu_);
    for (const auto& [id, rec] : client_) recs.push_back(rec);
  }
  internal::clientConnStatusSnapshots d;
  for (const auto& rec : recs) d.Snaps.push_back(Rows::Client(*rec));
  d.ExactlyOne = d.Snaps.size() == 1;
  const std::string sortby = r.FormValue("sortby");
  using Snap = internal::clientConnStatusSnapshot;
  // Always compares upwards; the downward order is made from it below. Each branch also sets the
  // flag that tells the template which heading is sorted.
  std::function<bool(const Snap&, const Snap&)> less;
  if (sortby == "laddr") {
    d.SortByLaddr = true;
    less = [](const Snap& a, const Snap& b) { return a.Laddr < b.Laddr; };
  } else if (sortby == "raddr") {
    d.SortByRaddr = true;
    less = [](const Snap& a, const Snap& b) { return a.Raddr < b.Raddr; };
  } else if (sortby == "state") {
    d.SortByState = true;
    less = [](const Snap& a, const Snap& b) { return a.State < b.State; };
  } else if (sortby == "sockstate") {
    d.SortBySockState = true;
    less = [](const Snap& a, const Snap& b) { return a.SockState < b.SockState; };
  } else if (sortby == "activecount") {
    d.SortByActiveCount = true;
    less = [](const Snap& a, const Snap& b) { return a.ActiveCount < b.ActiveCount; };
  } else {
    // The default, used when sortby is missing, unknown or "hns".
    d.SortByHNS = true;
    less = [](const Snap& a, const Snap& b) { return a.HNS < b.HNS; };
  }
  d.SortDescending = r.FormValue("desc") == "true";
  if (d.SortDescending) {
    // Swaps the arguments instead of negating the result. A negated comparison would call equal
    // rows less than each other, which std::sort does not allow.
    std::sort(d.Snaps.begin(), d.Snaps.end(),
              [&less](const Snap& a, const Snap& b) { return less(b, a); });
  } else {
    std::sort(d.Snaps.begin(), d.Snaps.end(), less);
  }
  (void)internal::Templates().Render(w, "rpczClientConnList", d);
}

void Manager::renderServerList(platform::HttpResponseWriter& w) {
  internal::serverConnStatusSnapshots d;
  // The same rows as in ServerConnDebugInfo, oldest channel first.
  d.Snaps = Rows::Servers(*this);
  d.ExactlyOne = d.Snaps.size() == 1;
  (void)internal::Templates().Render(w, "rpczServerConnList", d);
}

// Shows one channel in two parts: the statistics of calls with its peer address, if there are any,
// and then the channel's own state. An unknown id still gives a complete page, with a title that
// says so.
void Manager::renderChannel(platform::HttpResponseWriter& w, std::string_view kind,
                            internal::connID id, bool enabled) {
  const platform::HtmlTemplate& t = internal::Templates();
  // Held as the common base so that the code below serves both kinds. What only a client has must
  // be copied while its real type is at hand.
  std::shared_ptr<internal::connStatus> rec;
  internal::mixedConnStatusSnapshot d;
  d.ID = id;
  {
    std::shared_lock l(mu_);
    if (kind == "server") {
      auto it = server_.find(id);
      if (it != server_.end()) rec = it->second;
    } else {
      auto it = client_.find(id);
      if (it != client_.end()) {
        rec = it->second;
        ClientConnStatus& c = *it->second;
        // The record's mutex is taken while the manager's lock is held. Code that holds a record's
        // mutex must therefore not go on to lock the manager, or the two could deadlock.
        std::unique_lock rl(c.mu);
        d.State = ClientState(c.reachable, c.draining, c.lameduck, "Reachable");
        d.SockState = c.sockConnected ? "Connected" : "Closed";
      }
    }
  }
  std::string hns, raddr;
  if (rec != nullptr) {
    // Name and address can be changed by setters at any time, so they are copied here and the
    // mutex is released before the statistics are collected.
    std::unique_lock rl(rec->mu);
    hns = rec->hns;
    raddr = rec->raddr;
  }
  const std::string title =
      rec != nullptr ? platform::Sprintf("%s: Channel Stats", hns)
                     : platform::Sprintf("No statistics for Channel ID: %s", ConnIDText(id));
  (void)t.Render(w, "rpczHeader", internal::headerTemplateData{title, enabled});
  if (rec != nullptr) {
    std::vector<Key> keys = Keys();
    std::sort(keys.begin(), keys.end(),
              [](const Key& a, const Key& b) { return a.String() < b.String(); });
    const internal::byPeer view(raddr);
    const double uptime = absl::ToDoubleSeconds(now() - internal::startTime());
    internal::statsPage page;
    // One group without a direction heading: this page does not split the rows into sent and
    // received.
    page.StatGroups.push_back({});
    for (const Key& k : keys) {
      if (!view.IsInterestingKey(k)) continue;
      page.StatGroups[0].Snapshots.push_back(
          internal::newStatSnapshot(snapshot(k), view, k, uptime));
    }
    // Without calls for this peer the whole table is left out, not shown empty.
    if (!page.StatGroups[0].Snapshots.empty()) {
      if (Error err = t.Render(w, "rpcz", page)) {
        log::Errorf("rpc: Failed executing rpcz template: %v", err);
      }
    }
    std::shared_ptr<ActiveCounter> counter;
    {
      // Read again after the table is written, so the details can be newer than the title if a
      // setter ran in between.
      std::unique_lock rl(rec->mu);
      d.HNS = rec->hns;
      d.Laddr = rec->laddr;
      d.Raddr = rec->raddr;
      d.QOS = rec->qos;
      counter = rec->activeCounter;
    }
    // Called with no lock held, as in Rows::Client, so the connection may take its own.
    if (counter != nullptr) {
      d.ActiveCount = counter->ActiveCount();
      // Not every counter is a TCP connection. If the cast fails, TCPInfo stays unset and the
      // template omits the kernel section.
      if (auto* l = dynamic_cast<TCPListener*>(counter.get())) d.TCPInfo = l->Listen();
    }
  }
  (void)t.Render(w, "rpczSingleConnView", d);
  (void)t.Render(w, "rpczFooter", std::monostate{});
}

std::string Manager::ServerConnDebugInfo() {
  const std::vector<internal::serverConnStatusSnapshot> rows = Rows::Servers(*this);
  const absl::Time now = internal::recordClock().Time();
  // These point into rows, which is const and outlives them; nothing may be added to or moved
  // within it.
  std::vector<const internal::serverConnStatusSnapshot*> pending, idle, busy;
  size_t establishedWithRequests = 0;
  for (const auto& s : rows) {
    // Type 3 is the Channel Options column and type 0 the Request column. A connection is pending
    // until its first type 3 request, and an established one is idle until its first type 0
    // request.
    if (s.RequestStats[3].Count == 0) {
      pending.push_back(&s);
    } else if (s.RequestStats[0].Count == 0) {
      idle.push_back(&s);
    } else {
      ++establishedWithRequests;
    }
    // Tested on its own, outside the chain above: a connection with requests but no type 3 is
    // listed as pending and as busy. So busy can hold more entries than establishedWithRequests
    // counts.
    if (s.RequestStats[0].Count > 0) busy.push_back(&s);
  }
  // Each row is either pending or established, so 10 rows with 3 pending give 7 established.
  std::string out =
      platform::Sprintf("%d pending and %d established connections (of which %d had requests).\n",
                        pending.size(), rows.size() - pending.size(), establishedWithRequests);
  auto list = [&out, now](const char* heading,
                          const std::vector<const internal::serverConnStatusSnapshot*>& v) {
    out += heading;
    int shown = 0;
    // Goes backwards through rows sorted by creation time, so the newest come first, and stops
    // after five.
    for (auto it = v.rbegin(); it != v.rend() && shown < 5; ++it, ++shown) {
      const internal::serverConnStatusSnapshot& s = **it;
      // A connection whose name is just its address is not printed twice.
      const std::string source = s.HNS == s.Raddr ? s.HNS : s.HNS + " with addr " + s.Raddr;
      const platform::Duration age(absl::ToInt64Nanoseconds(now - s.CreationTime));
      out += platform::Sprintf("<ServerConn %s from %s; age %s>\n", ConnIDText(s.ID), source,
                               platform::DurationString(age));
    }
  };
  list("Most recent pending connections:\n", pending);
  list("Most recent established connections without requests:\n", idle);
  list("Most recent connections with requests:\n", busy);
  return out;
}

// Replaces the source; an empty function switches the table off again. A page may have copied the
// old function before the change and still be running it after this returns, so what it captured
// must stay valid.
void SetStatusTableSource(std::function<platform::SafeHtml()> source) {
  std::unique_lock l(internal::SourceMu());
  internal::StatusTableSource() = std::move(source);
}

// The same rules as for SetStatusTableSource apply, including the lifetime of captured state.
void SetMonitorURLSource(std::function<std::string()> source) {
  std::unique_lock l(internal::SourceMu());
  internal::MonitorURLSource() = std::move(source);
}

}  // namespace zb::rpcstats
