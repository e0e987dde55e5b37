/*
 * Serves the requestz debugging page: it turns a request's query into a choice of traces or a
 * latency histogram and renders that as HTML. Handler calls render, which has newData gather the
 * families, the chosen traces and the decision on showing payloads, runs the four-part page
 * template over them, then calls release to drop the trace references. Links are rebuilt from the
 * parsed args by Link and url, so parse and url must agree on parameter names and meanings.
 * initPage must run before requests are served, as it fills the zone and host name that are read
 * without a lock.
 */
#include "observe/requestz/page.h"

#include <algorithm>
#include <string>

#include "base/log/log.h"
#include "observe/aclreg/aclreg.h"
#include "observe/lazysafehtml/lazysafehtml.h"
#include "observe/requestz/page_internal.h"
#include "platform/deployment.h"
#include "platform/fmt.h"
#include "platform/logger.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "platform/url.h"

namespace zb::requestz {
namespace internal {
namespace {

using platform::Error;
using platform::HtmlWriter;
using platform::SafeHtml;

// The digits are Go's reference time and act as field markers, not as a fixed moment. Changing any
// of them changes which field is printed.
constexpr std::string_view kTitleStartLayout = "2006-01-02_15:04:05";

// Written by initPage alone and read without a lock afterwards. Until initPage has run, times are
// shown in UTC and the host is empty.
struct PageState {
  absl::TimeZone zone = absl::UTCTimeZone();
  std::string host;
};

// Allocated once and never freed, so code still running at process exit cannot meet a destroyed
// object.
PageState& State() {
  static auto* s = new PageState();
  return *s;
}

// What the title-link template receives.
struct titleData {
  std::string Method;
  std::string Host;
  std::string Start;
  uint64_t TraceID = 0;
  uint64_t SpanID = 0;
  double Elapsed = 0;
  SafeHtml Title;
};

// Builds two templates over titleData: "title" uses all its fields, "plain" only Method and Title.
// Title goes in as markup because its type is already SafeHtml, while Method is plain text and is
// escaped. Ids are padded to sixteen hex digits, so 255 becomes 0x00000000000000ff.
platform::Result<platform::HtmlTemplate> ParseTitle() {
  platform::HtmlTemplate t;
  t.Define<titleData>("title", [](HtmlWriter& w, const titleData& d) {
    // The viewer's host is a deployment setting, the rest of the address is
    // fixed; every value lands in the query, escaped as such.
    w.Raw("<a href=\"http://")
        .Attr(platform::deployment::kTraceViewerHost)
        .Raw("/trace?host=")
        .UrlQueryValue(d.Host)
        .Raw("&amp;trace_id=")
        .UrlQueryValue(platform::Sprintf("0x%016x", d.TraceID))
        .Raw("&amp;id=")
        .UrlQueryValue(platform::Sprintf("0x%016x", d.SpanID))
        .Raw("&amp;start=")
        .UrlQueryValue(d.Start)
        .Raw("&amp;rpc_duration=")
        .UrlQueryValue(platform::Sprintf("%0.6f", d.Elapsed))
        .Raw("\">")
        .Text(d.Method)
        .Raw("</a>")
        .Html(d.Title);
    return Error();
  });
  t.Define<titleData>("plain", [](HtmlWriter& w, const titleData& d) {
    w.Text(d.Method).Html(d.Title);
    return Error();
  });
  if (Error err = t.Prepare()) return err;
  return t;
}

// Returns the getter, not the template: callers write TitleTemplate()() to obtain the template
// itself. PageTemplate works the same way.
const lazysafehtml::Getter& TitleTemplate() {
  static const auto* g = new lazysafehtml::Getter(lazysafehtml::InternalTemplate(ParseTitle));
  return *g;
}

void Prolog(HtmlWriter& w, const requestzData& d) {
  w.Raw(
      "<html>\n<head>\n<title>requestz</title>\n<style type=\"text/css\">\n"
      "body { font-family: sans-serif; }\n"
      "table.tr-status td.family { padding-right: 2em; }\n"
      "table.tr-status td.active { padding-right: 1em; }\n"
      "table.tr-status td.empty { color: #aaa; }\n"
      "table.reqs { font-family: monospace; }\n"
      "table.reqs td.when { text-align: right; white-space: nowrap; }\n"
      "table.reqs td.elapsed { padding: 0 0.5em; text-align: right; white-space: pre; width: 10em; "
      "}\n");
  // In the summary view every trace row has class "first", so the rule would turn the whole table
  // bold; it helps only where event rows follow.
  if (d.Args.Expanded) w.Raw("table.reqs tr.first { font-weight: bold; }\n");
  w.Raw(
      "address { font-size: smaller; margin-top: 5em; }\n"
      ".warning { color: #f00; }\n"
      "</style>\n</head>\n<body>\n<h1>requestz</h1>\n");
}

// Reads only the families, the active counts and Args, so StatusTableHTML can run it on data built
// without a request.
void StatusTable(HtmlWriter& w, const requestzData& d) {
  w.Raw("<table class=\"tr-status\">\n");
  for (const renderFamily& f : d.Families) {
    w.Raw("<tr>\n<td class=\"family\">").Text(f.Name).Raw("</td>\n");
    // A family without an active set has no entry in the map and counts as 0, which is shown
    // without a link.
    auto it = d.ActiveTraceCount.find(f.Name);
    const int n = it == d.ActiveTraceCount.end() ? 0 : it->second;
    if (n > 0) {
      w.Raw("<td class=\"active\"><a href=\"")
          .Url(d.Args.Link({{"fam", f.Name}, {"b", -1}}))
          .Raw("\">[")
          .Text(n)
          .Raw(" active]</a></td>\n");
    } else {
      w.Raw("<td class=\"active empty\">[0 active]</td>\n");
    }
    // The position i becomes the b parameter that newData passes to lookupBucket. Values above 8
    // mean histograms there, so a tenth bucket in a family would collide with the [minute] link.
    for (size_t i = 0; i < f.Buckets.size(); ++i) {
      const renderBucket& b = f.Buckets[i];
      if (b.Empty) {
        w.Raw("<td class=\"empty\">[").Text(b.Cond).Raw("]</td>\n");
      } else {
        w.Raw("<td><a href=\"")
            .Url(d.Args.Link({{"fam", f.Name}, {"b", static_cast<int>(i)}}))
            .Raw("\">[")
            .Text(b.Cond)
            .Raw("]</a></td>\n");
      }
    }
    // These three links bypass Link, so the current exp, num and rtraced settings are not carried
    // over. The numbers 9, 10 and 11 must match the histogram cases in newData.
    const std::string fam = platform::QueryEscape(f.Name);
    w.Raw("<td><a href=\"")
        .Url("/requestz?fam=" + fam + "&b=9")
        .Raw("\">[minute]</a></td>\n")
        .Raw("<td><a href=\"")
        .Url("/requestz?fam=" + fam + "&b=10")
        .Raw("\">[hour]</a></td>\n")
        .Raw("<td><a href=\"")
        .Url("/requestz?fam=" + fam + "&b=11")
        .Raw("\">[total]</a></td>\n</tr>\n");
  }
  w.Raw("</table>\n");
}

void Notice(HtmlWriter& w, const requestzData& d) {
  if (d.ShowSensitive) return;
  w.Raw("<hr>\n<p class=\"warning\">RPC payloads will not be shown:<br>\n")
      .Text(d.RedactReason)
      .Raw(".</p>\n");
}

// One of the four view links: plain text when it names the current view.
void ViewLink(HtmlWriter& w, const requestzData& d, platform::HtmlLiteral label, bool exp,
              bool traced) {
  // Both flags have to match for plain text. Otherwise the link sets both at once, so it leads to
  // the named view whatever the current one is.
  if (d.Args.Expanded == exp && d.Args.Orvel == traced) {
    w.Raw(label);
  } else {
    w.Raw("<a href=\"")
        .Url(d.Args.Link({{"exp", exp}, {"rtraced", traced}}))
        .Raw("\">")
        .Raw(label)
        .Raw("</a>");
  }
  w.Raw("\n");
}

// Traces and the "no trace found" line exclude each other, and the latter appears only when a span
// id was asked for. The histogram section is tested separately. A chosen bucket without traces
// prints none of the three.
void Epilog(HtmlWriter& w, const requestzData& d) {
  if (!d.Traces.empty()) {
    w.Raw("<hr>\n<h3>Family: ").Text(d.Args.Family).Raw("</h3>\n<p>\n");
    ViewLink(w, d, "[Normal/Summary]", false, false);
    ViewLink(w, d, "[Normal/Expanded]", true, false);
    // url() leaves rtraced out for a negative bucket, so an Orvel link from the active list would
    // lead back to the normal view.
    if (!d.Args.Active) {
      ViewLink(w, d, "[Orvel/Summary]", false, true);
      ViewLink(w, d, "[Orvel/Expanded]", true, true);
    }
    w.Raw("</p>\n");
    // newData sets Total only when the active list was cut short: 10 traces fetched out of 25
    // gives "10 of 25". Zero means there is nothing more to announce.
    if (d.Total != 0) {
      w.Raw("<p><em>Showing <b>")
          .Text(static_cast<int>(d.Traces.size()))
          .Raw("</b> of <b>")
          .Text(d.Total)
          .Raw("</b> traces.</em> (<a href=\"")
          .Url(d.Args.Link({{"num", -1}}))
          .Raw("\">show all</a>)</p>\n");
    }
    w.Raw("<table class=\"reqs\">\n<caption>");
    w.Raw(d.Args.Active ? platform::HtmlLiteral("Active Requests")
                        : platform::HtmlLiteral("Completed Requests"));
    w.Raw("</caption>\n<tr><th>When</th><th>Elapsed&nbsp;(s)</th><th>Type</th></tr>\n");
    for (trace* t : d.Traces) {
      w.Raw("<tr class=\"first\"><td class=\"when\">")
          .Text(When(*t))
          .Raw("</td><td class=\"elapsed\">")
          .Text(ElapsedTime(*t))
          .Raw("</td><td>")
          .Html(HTMLTitle(*t))
          .Raw("</td></tr>\n");
      if (!d.Args.Expanded) continue;
      for (const Event& e : t->Events()) {
        w.Raw("<tr><td class=\"when\">")
            .Text(WhenString(e))
            .Raw("</td><td class=\"elapsed\">")
            .Text(elapsed(e.Elapsed))
            .Raw("</td><td>");
        // Tested before either form of the value is touched, so redaction covers the markup and
        // the text alike. The row keeps its time and elapsed columns.
        if (e.Sensitive && !d.ShowSensitive) {
          w.Raw("<em>[redacted]</em>");
        } else {
          w.Raw("... ");
          // resolveHTML: a value with a markup form shows it; any other
          // shows its text, escaped.
          if (e.WhatHTML) {
            w.Html(*e.WhatHTML);
          } else {
            w.Text(e.What);
          }
        }
        w.Raw("</td></tr>\n");
      }
    }
    w.Raw("</table>\n");
  } else if (d.SpanAsked) {
    w.Raw("<hr>\n<h3>No trace found with id ")
        .Text(platform::Sprintf("%016x", d.Args.SpanID))
        .Raw("</h3>\n");
  }
  // Filled only for b = 9, 10 or 11, where newData leaves Traces empty.
  if (!d.Histogram.empty()) {
    w.Raw("<h3>Latency (&micro;s) of ")
        .Text(d.Args.Family)
        .Raw(" over ")
        .Text(d.HistogramWindow)
        .Raw("</h3>\n")
        .Html(d.Histogram);
  }
  w.Raw(
      "<hr>\n<address><i>See <a href=\"/logz\">logz</a> for traces of long-running objects such as "
      "RPC "
      "connections.</i></address>\n</body>\n</html>\n");
}

// The parts see the page data through a pointer: the data holds the page's
// trace references and is never copied.
using PagePtr = const requestzData*;

// Registers each part under a name and then the page that calls them in order. The stored lambda
// takes fn by value because it outlives this call; part itself holds t by reference and is used
// only here. A new part needs its registration, its Call and its entry in the dependency list.
platform::Result<platform::HtmlTemplate> ParsePage() {
  platform::HtmlTemplate t;
  auto part = [&t](std::string name, void (*fn)(HtmlWriter&, const requestzData&)) {
    t.Define<PagePtr>(std::move(name), [fn](HtmlWriter& w, const PagePtr& d) {
      fn(w, *d);
      return Error();
    });
  };
  part("Prolog", Prolog);
  part("StatusTable", StatusTable);
  part("Notice", Notice);
  part("Epilog", Epilog);
  t.Define<PagePtr>(
      "requestz",
      [](HtmlWriter& w, const PagePtr& d) {
        // std::any keeps the exact type, const included, so the data must travel as PagePtr. That
        // is why render and StatusTableHTML wrap &d in PagePtr instead of passing a plain
        // requestzData*.
        const std::any data(d);
        w.Call("Prolog", data).Call("StatusTable", data).Call("Notice", data).Call("Epilog", data);
        return Error();
      },
      {"Prolog", "StatusTable", "Notice", "Epilog"});
  if (Error err = t.Prepare()) return err;
  return t;
}

const lazysafehtml::Getter& PageTemplate() {
  static const auto* g = new lazysafehtml::Getter(lazysafehtml::InternalTemplate(ParsePage));
  return *g;
}

int64_t StopNanos(const trace& t) { return absl::ToUnixNanos(t.start() + t.elapsed()); }

}  // namespace

// Returns whether the request chose something to show; if not, newData stops after the family
// table. A value that does not parse leaves its field untouched and does not fail the request.
// Both rid and fam with b may be accepted, in which case newData follows the span.
bool args::parse(const platform::HttpRequest& r) {
  bool selected = false;
  if (std::string rid = r.FormValue("rid"); !rid.empty()) {
    // "0x1f" and "31" give the same id. A bare "0x" is too short to count as hex and then fails as
    // a decimal number.
    const bool hex = rid.size() > 2 && rid[0] == '0' && (rid[1] == 'x' || rid[1] == 'X');
    platform::Result<uint64_t> v =
        platform::ParseUint(hex ? std::string_view(rid).substr(2) : rid, hex ? 16 : 10, 64);
    // newData reads SpanID 0 as "no span asked for", so an id of zero selects nothing.
    if (v.ok() && *v != 0) {
      SpanID = *v;
      selected = true;
    }
  }
  // rexpand is read second, so it wins when both parameters parse.
  for (const char* key : {"exp", "rexpand"}) {
    if (platform::Result<bool> v = platform::ParseBool(r.FormValue(key)); v.ok()) Expanded = *v;
  }
  if (platform::Result<bool> v = platform::ParseBool(r.FormValue("rtraced")); v.ok()) Orvel = *v;
  if (platform::Result<int64_t> v = platform::ParseInt(r.FormValue("num"), 10, 32); v.ok()) {
    Num = static_cast<int>(*v);
  }
  const std::string fam = r.FormValue("fam"), b = r.FormValue("b");
  // A bucket means nothing without its family, so both are required. -1 is the active list and
  // anything lower is refused. There is no upper limit: 12 is accepted, but newData has neither
  // traces nor a histogram for it.
  if (!fam.empty() && !b.empty()) {
    platform::Result<int64_t> v = platform::ParseInt(b, 10, 32);
    if (v.ok() && *v >= -1) {
      Family = fam;
      Bucket = static_cast<int>(*v);
      selected = true;
    }
  }
  return selected;
}

// b and fam are always written, the others only when set: bucket 2 of family x, expanded, gives
// b=2&exp=1&fam=x. rtraced is dropped for the active list, whose lookup does not use it.
std::string args::url() const {
  std::string u = "/requestz?b=" + std::to_string(Bucket);
  if (Expanded) u += "&exp=1";
  u += "&fam=" + platform::QueryEscape(Family);
  if (Num != 0) u += "&num=" + std::to_string(Num);
  if (Orvel && Bucket >= 0) u += "&rtraced=1";
  return u;
}

// Applies the changes to a copy, so the page's own args stay as parsed and the settings not named
// carry over. An unknown key, or a value of the wrong type such as the int 1 for "exp", counts as
// a programming error and is fatal.
std::string args::Link(std::initializer_list<Change> changes) const {
  args a = *this;
  for (const Change& c : changes) {
    // The pointer argument only tells the lambda which type to expect; it is null at each call and
    // never read.
    auto want = [&c]<class T>(const T*) -> const T& {
      const T* v = std::get_if<T>(&c.value);
      if (v == nullptr) log::Fatalf("Link key %s: value of the wrong kind", c.key);
      return *v;
    };
    if (c.key == "b") {
      a.Bucket = want(static_cast<const int*>(nullptr));
    } else if (c.key == "exp" || c.key == "rexpand") {
      a.Expanded = want(static_cast<const bool*>(nullptr));
    } else if (c.key == "rtraced") {
      a.Orvel = want(static_cast<const bool*>(nullptr));
    } else if (c.key == "fam") {
      a.Family = want(static_cast<const std::string*>(nullptr));
    } else if (c.key == "num") {
      a.Num = want(static_cast<const int*>(nullptr));
    } else {
      log::Fatalf("unknown Link key %s", c.key);
    }
  }
  return a.url();
}

// With a null r the access check and the parameters are skipped, and only the family data is
// filled. Otherwise Traces may hold references that the caller must give back through release.
requestzData newData(const platform::HttpRequest* r) {
  requestzData d;
  if (r != nullptr) {
    if (InCluster()) {
      if (Error err = aclreg::LabelACL().CheckAccessHTTP(*r, "debugging")) {
        d.ShowSensitive = false;
        d.RedactReason = err.message();
      }
    }
    // Runs after the access check and can only switch payloads off: any value other than "0"
    // leaves the earlier decision standing. When both apply, this reason replaces the first.
    if (r->FormValue("show_sensitive") == "0") {
      d.ShowSensitive = false;
      d.RedactReason = "the show_sensitive request parameter is set to 0";
    }
  }
  for (const std::string& name : familyNames()) {
    family* f = getFamily(name, false);
    if (f == nullptr) continue;
    renderFamily rf{name, {}};
    for (const auto& b : f->Buckets)
      rf.Buckets.push_back(renderBucket{b->empty(), b->condition().String()});
    d.Families.push_back(std::move(rf));
    if (traceSet* s = activeSet(name)) d.ActiveTraceCount[name] = s->approxLen();
  }
  std::sort(d.Families.begin(), d.Families.end(),
            [](const renderFamily& a, const renderFamily& b) { return a.Name < b.Name; });
  // The family table is complete at this point, so a request without a selection still gets a
  // usable page.
  if (r == nullptr || !d.Args.parse(*r)) return d;

  args& a = d.Args;
  if (a.SpanID != 0) {
    d.SpanAsked = true;
    if (trace* t = lookupSpan(a.SpanID)) {
      d.Traces.push_back(t);
      // The trace's own family fills the heading and the links when the request named only a span.
      if (a.Family.empty()) a.Family = t->family();
    }
  } else if (a.Bucket == -1) {
    a.Active = true;
    traceSet* s = activeSet(a.Family);
    // The count is approximate and taken before the fetch, so traces may come and go in between.
    // Total is therefore set only if the list really is shorter than n.
    const int n = s == nullptr ? 0 : s->approxLen();
    d.Traces = getActiveTraces(a.Family, a.Num);
    if (static_cast<int>(d.Traces.size()) < n) d.Total = n;
  } else if (a.Bucket > 8) {
    if (family* f = getFamily(a.Family, false)) {
      // A histogram has no lock of its own, and html() converts it to the bucket form. Merely
      // showing the all-time histogram thus changes an object the series still uses, so the mutex
      // has to cover html() as well as the lookup.
      std::lock_guard<std::mutex> l(f->LatencyMu);
      std::unique_ptr<histogram> h;
      histogram* shown = nullptr;
      if (a.Bucket == 9) {
        // Sixty steps of level 0 make up the last minute, and sixty of level 1 the last hour.
        h = f->Latency.Latest(0, 60);
        shown = h.get();
        d.HistogramWindow = "last minute";
      } else if (a.Bucket == 10) {
        h = f->Latency.Latest(1, 60);
        shown = h.get();
        d.HistogramWindow = "last hour";
      } else if (a.Bucket == 11) {
        shown = &f->Latency.Total();
        d.HistogramWindow = "all time";
      }
      // Produced under the lock: the all-time histogram is the series' own.
      if (shown != nullptr) d.Histogram = shown->html();
    }
  } else if (traceBucket* b = lookupBucket(a.Family, a.Bucket, a.Orvel)) {
    d.Traces = b->copy();
  }
  // Active traces are listed oldest start first, so the longest-running lead; finished ones are
  // listed latest end first. Equal times keep the order in which the source gave them.
  if (a.Active) {
    std::stable_sort(d.Traces.begin(), d.Traces.end(),
                     [](const trace* x, const trace* y) { return x->start() < y->start(); });
  } else {
    std::stable_sort(d.Traces.begin(), d.Traces.end(),
                     [](const trace* x, const trace* y) { return StopNanos(*x) > StopNanos(*y); });
  }
  return d;
}

// Drops one reference per entry, whichever lookup in newData supplied it, so a new source of
// traces must hand over a reference too. Clearing the list makes a second call harmless.
void release(requestzData& d) {
  for (trace* t : d.Traces) t->unref();
  d.Traces.clear();
}

void render(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  requestzData d = newData(&r);
  // The template renders into memory: no trace lock is held while the
  // response goes out.
  if (Error err = PageTemplate()().Render(w, "requestz", PagePtr(&d))) {
    platform::LogPrint(platform::Sprintf("requestz: %v", err));
  }
  // Reached after a failed render as well, so the references are dropped on both paths. The trace
  // pointers must not be used beyond here.
  release(d);
}

std::string When(const trace& t) { return platform::EventWhenText(t.start(), pageZone()); }

// The date is shown only for an event marked NewDay; the others show just the time of day.
std::string WhenString(const Event& e) {
  return e.NewDay ? platform::EventWhenText(e.When, pageZone())
                  : platform::EventTimeOfDayText(e.When, pageZone());
}

// A zero elapsed time marks a trace that is still running, so its age up to now is shown instead
// and grows with each page load.
std::string ElapsedTime(const trace& t) {
  absl::Duration d = t.elapsed();
  if (d == absl::ZeroDuration()) d = absl::Now() - t.start();
  return platform::Sprintf("%.6f", absl::ToDoubleSeconds(d));
}

std::string elapsed(absl::Duration d) { return platform::BlankedElapsedText(d); }

std::string eventString(const Event& e) {
  return platform::Sprintf("%26s %6.6f %s", WhenString(e), absl::ToDoubleSeconds(e.Elapsed),
                           e.What);
}

// The title may be absent, in which case the method stands alone.
SafeHtml HTMLTitle(const trace& t) {
  const std::optional<SafeHtml> lazy = t.title();
  const SafeHtml title = lazy ? *lazy : SafeHtml();
  const absl::Duration el = t.elapsed();
  // Links to the trace viewer only when the trace has finished and carries a trace id; otherwise
  // the "plain" template gives the same text without a link.
  if (el > absl::ZeroDuration() && t.traceID() != 0) {
    titleData td{t.method(),
                 hostName(),
                 platform::FormatTimeLayout(t.start(), kTitleStartLayout, pageZone()),
                 t.traceID(),
                 t.spanID(),
                 absl::ToDoubleSeconds(el),
                 title};
    SafeHtml out;
    if (Error err = TitleTemplate()().ExecuteHtml(&out, "title", td)) {
      platform::LogPrint(platform::Sprintf(
          "requestz: Failed executing HTML Title template for trace %v : %v", t.id(), err));
      // The failure text takes the place of this one title, so the rest of the page still renders.
      return SafeHtml::FromText("HTMLTitle: executing the title template failed");
    }
    return out;
  }
  SafeHtml out;
  titleData td;
  td.Method = t.method();
  td.Title = title;
  (void)TitleTemplate()().ExecuteHtml(&out, "plain", td);
  return out;
}

absl::TimeZone pageZone() { return State().zone; }
const std::string& hostName() { return State().host; }

// Keeps what comes before the first dot: "host7.cell" gives "host7". A name without a dot, or one
// starting with a dot, is returned whole, so a non-empty name never becomes empty.
std::string shortHostName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

// A zone that cannot be loaded is logged and does not stop start-up; times are then shown at a
// fixed eight hours behind UTC, with no daylight saving.
absl::TimeZone loadPageZone(std::string_view name) {
  absl::TimeZone z;
  if (absl::LoadTimeZone(std::string(name), &z)) return z;
  platform::LogPrint(
      platform::Sprintf("requestz: Failed loading 'Local' timezone, falling back on fixed zone: %v",
                        platform::Sprintf("unknown time zone %s", name)));
  return absl::FixedTimeZone(-8 * 3600);
}

// Calls both getters so that they exist before the first request. Unlike a missing zone, a host
// name that cannot be read ends the process.
void initPage() {
  PageTemplate();
  TitleTemplate();
  State().zone = loadPageZone("localtime");
  platform::Result<std::string> host = platform::Hostname();
  if (!host.ok()) log::Fatalf("%v", host.error());
  State().host = shortHostName(*host);
}

}  // namespace internal

void Handler(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  // Headers must be set before render writes the body.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  internal::render(w, r);
}

// Gives the family table alone, for embedding elsewhere. Without a request no traces are
// collected, so release has nothing to drop here but keeps the pairing with newData. A template
// failure is logged, not reported to the caller.
platform::SafeHtml StatusTableHTML() {
  internal::requestzData d = internal::newData(nullptr);
  platform::SafeHtml out;
  if (platform::Error err =
          internal::PageTemplate()().ExecuteHtml(&out, "StatusTable", internal::PagePtr(&d))) {
    platform::LogPrint(platform::Sprintf("requestz: %v", err));
  }
  internal::release(d);
  return out;
}

}  // namespace zb::requestz
