// The /requestz page over a store filled by the test: the family table, each
// kind of selection, redaction, histograms, title links, the query's strict
// parsing and the page's time texts.
#include "observe/requestz/page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "observe/aclreg/aclreg.h"
#include "observe/requestz/page_internal.h"
#include "platform/deployment.h"
#include "platform/httpclient.h"
#include "platform/httpserver.h"
#include "testing/logcapture.h"

namespace zb::requestz {
namespace {

using internal::args;

// Atomic because the concurrent test moves the clock from several producer threads while other
// threads read it through now().
std::atomic<int64_t> fakeNanos{0};
absl::Time fakeNow() { return absl::FromUnixNanos(fakeNanos.load()); }
void advance(absl::Duration d) { fakeNanos.fetch_add(absl::ToInt64Nanoseconds(d)); }

// Runs the store on the fake clock. The store's tables live as long as the process, so families,
// filled buckets and live traces of earlier tests are still there; a test needs its own family
// name and span ids to get exact counts.
class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start times are taken from this value, so a trace's length depends on advance() alone and
    // not on how fast the test runs.
    fakeNanos.store(absl::ToUnixNanos(absl::Now() - absl::Seconds(20)));
    internal::setNowForTest(&fakeNow);
  }
  // Waits until the recycling jobs queued so far are done, then goes back to the wall clock;
  // nullptr selects it.
  void TearDown() override {
    internal::waitRecycledForTest();
    internal::setNowForTest(nullptr);
  }
  // Calls Handler in the process, without a server, and checks the content type of every page
  // fetched this way.
  static std::string Get(const std::string& target) {
    platform::RecordingResponseWriter w;
    Handler(w, platform::NewHttpRequest("GET", target));
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
    return w.body();
  }
  // Opens and finishes a trace that took `took`; the clock moves past it.
  static void Finished(const std::string& fam, const std::string& method, absl::Duration took,
                       uint64_t trace_id = 0, uint64_t span_id = 0, bool error = false) {
    Trace* t = New(fam, method);
    // With span_id 0 the trace_id is ignored as well. A trace id other than 0 makes Finish offer
    // the trace to the family's TracedBuckets in addition to the plain ones.
    if (span_id != 0) t->SetOrvelInfo(trace_id, span_id);
    if (error) t->SetError();
    // The clock has to move while the trace is open: Finish computes now() - Start_, which makes
    // the latency exactly `took`.
    advance(took);
    t->Finish();
    // A bucket takes its next trace 50 to just under 150 ms after the stop time of the last one it
    // took. Without this gap a short trace that follows at once could be left out, and tests that
    // expect it would fail now and then.
    advance(absl::Seconds(1));  // past every bucket's next sample
  }
};

// Goes on one character after each hit, so overlapping matches count too. `part` must not be
// empty, as an empty string matches at every position.
size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

// A bad number or bool leaves its field at zero or false instead of failing the page. A family is
// kept only with a valid bucket: "fam=Recv.S" alone and b=-2 both leave Family empty, while b=-1
// (active traces) and b=11 (total) select. num=-1 is kept, but 99999999999 does not fit an int and
// gives 0.
TEST(Args, ParsesTheQueryStrictly) {
  struct Case {
    const char* query;
    bool selected;
    uint64_t span;
    bool expanded, orvel;
    int num;
    const char* fam;
    int bucket;
  } cases[] = {
      {"", false, 0, false, false, 0, "", 0},
      {"rid=0x1f", true, 31, false, false, 0, "", 0},
      {"rid=31", true, 31, false, false, 0, "", 0},
      {"rid=0", false, 0, false, false, 0, "", 0},
      {"rid=0x", false, 0, false, false, 0, "", 0},
      {"rid=zz&fam=F", false, 0, false, false, 0, "", 0},
      {"rid=-1", false, 0, false, false, 0, "", 0},
      {"exp=1&rexpand=0", false, 0, false, false, 0, "", 0},
      {"exp=0&rexpand=T", false, 0, true, false, 0, "", 0},
      {"exp=yes", false, 0, false, false, 0, "", 0},
      {"rtraced=true", false, 0, false, true, 0, "", 0},
      {"num=abc", false, 0, false, false, 0, "", 0},
      {"num=-1", false, 0, false, false, -1, "", 0},
      {"num=99999999999", false, 0, false, false, 0, "", 0},
      {"fam=Recv.S", false, 0, false, false, 0, "", 0},
      {"b=3", false, 0, false, false, 0, "", 0},
      {"fam=Recv.S&b=-2", false, 0, false, false, 0, "", 0},
      {"fam=Recv.S&b=x", false, 0, false, false, 0, "", 0},
      {"fam=Recv.S&b=-1", true, 0, false, false, 0, "Recv.S", -1},
      {"fam=Recv.S&b=11&exp=t", true, 0, true, false, 0, "Recv.S", 11},
  };
  // Each row starts from a fresh args, since parse results must not carry over from the row
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    args a;
    EXPECT_EQ(a.parse(platform::NewHttpRequest("GET", std::string("/requestz?") + c.query)),
              c.selected);
    EXPECT_EQ(a.SpanID, c.span);
    EXPECT_EQ(a.Expanded, c.expanded);
    EXPECT_EQ(a.Orvel, c.orvel);
    EXPECT_EQ(a.Num, c.num);
    EXPECT_EQ(a.Family, c.fam);
    EXPECT_EQ(a.Bucket, c.bucket);
  }
}

// Keys come out in alphabetical order, and settings that are zero or false are left out, so equal
// settings give the same address. Text is query-escaped: the space becomes "+" and "&" becomes
// "%26".
TEST(Args, UrlAndLink) {
  args a;
  a.Family = "Recv.a b&c";
  a.Bucket = 3;
  EXPECT_EQ(a.url(), "/requestz?b=3&fam=Recv.a+b%26c");
  a.Expanded = a.Orvel = true;
  a.Num = 5;
  a.SpanID = 9;  // never carried
  EXPECT_EQ(a.url(), "/requestz?b=3&exp=1&fam=Recv.a+b%26c&num=5&rtraced=1");
  // Link changes a copy, so the next call still starts from b=3 with rtraced set.
  EXPECT_EQ(a.Link({{"b", -1}}),
            "/requestz?b=-1&exp=1&fam=Recv.a+b%26c&num=5");  // rtraced only for buckets
  // A change to false or 0 removes the key from the address: exp and num disappear here, while
  // rtraced stays because b is still 3.
  EXPECT_EQ(a.Link({{"rexpand", false}, {"fam", std::string("X")}, {"num", 0}}),
            "/requestz?b=3&fam=X&rtraced=1");
  // The death tests cover both mistakes a caller can make: a key that does not exist, and a known
  // key with a value of the wrong type.
  EXPECT_DEATH(a.Link({{"bogus", 1}}), "unknown Link key bogus");
  EXPECT_DEATH(a.Link({{"b", std::string("1")}}), "Link key b");
}

TEST(Display, TimesAndDurations) {
  // Leading zeros become spaces so that short times stand out in a column: 1234 microseconds is
  // 0.001234 s and shows as " .  1234". From one second on, all six decimals are printed.
  EXPECT_EQ(internal::elapsed(absl::Microseconds(1234)), " .  1234");
  EXPECT_EQ(internal::elapsed(absl::Microseconds(250000)), " .250000");
  EXPECT_EQ(internal::elapsed(absl::ZeroDuration()), " .      ");
  EXPECT_EQ(internal::elapsed(absl::Milliseconds(1500)), "1.500000");
  EXPECT_EQ(internal::elapsed(absl::Seconds(12)), "12.000000");

  // Built in the page's own zone, so the expected texts hold whatever the zone of the machine is.
  const absl::Time t =
      absl::FromCivil(absl::CivilSecond(2026, 3, 1, 9, 5, 7), internal::pageZone()) +
      absl::Microseconds(42);
  Event e;
  e.When = t;
  e.Elapsed = absl::Microseconds(1500);
  e.What = "sent";
  EXPECT_EQ(internal::WhenString(e), "09:05:07.000042");
  // Without a date the text is indented by 11 spaces, the width of "2026/03/01 ", so that lines
  // with and without a date line up. The elapsed time keeps its zeros here, unlike in elapsed().
  EXPECT_EQ(internal::eventString(e), "           09:05:07.000042 0.001500 sent");
  e.NewDay = true;
  EXPECT_EQ(internal::WhenString(e), "2026/03/01 09:05:07.000042");
}

TEST(Display, HostNameAndZone) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"box.example.com", "box"},
               {"box", "box"},
               {".hidden.x", ".hidden.x"},
               {"a.", "a"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(internal::shortHostName(c.in), c.want) << c.in;
  EXPECT_FALSE(internal::hostName().empty());

  testutil::PlatformLogCapture logs;
  // An unknown zone name forces the fallback. It must leave exactly one log line and a fixed
  // offset of -28800 s, which is 8 hours behind UTC.
  const absl::TimeZone z = internal::loadPageZone("No/Such_Zone");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find(
                "requestz: Failed loading 'Local' timezone, falling back on fixed zone: "),
            std::string::npos)
      << logs.Lines()[0];
  EXPECT_EQ(z.At(absl::Now()).offset, -28800);
}

TEST_F(Page, FamilyTableOnly) {
  const std::string fam = "Recv.Table";
  // With the family made beforehand, New finds it and starts no background thread to create it.
  internal::getFamily(fam, true);
  // 60 ms meets the conditions from 0 s and from 0.05 s but not the one from 0.1 s, so buckets 0
  // and 1 become links and the later ones stay plain cells.
  Finished(fam, "Fast", absl::Milliseconds(60));
  // Stays open while the page is built, which gives the "[1 active]" link, and is finished right
  // after.
  Trace* live = New(fam, "Live");
  const std::string body = Get("/requestz");
  live->Finish();

  EXPECT_EQ(body.rfind("<html>", 0), 0u) << "no doctype line";
  EXPECT_NE(body.find("<title>requestz</title>"), std::string::npos);
  const size_t row = body.find("<td class=\"family\">Recv.Table</td>");
  ASSERT_NE(row, std::string::npos) << body;
  // Cuts out this family's row, because the table also lists families that other tests left in the
  // store.
  const std::string r = body.substr(row, body.find("</tr>", row) - row);
  for (const char* want : {
           "<a href=\"/requestz?b=-1&amp;fam=Recv.Table\">[1 active]</a>",
           "<a href=\"/requestz?b=0&amp;fam=Recv.Table\">[≥0s]</a>",
           "<a href=\"/requestz?b=1&amp;fam=Recv.Table\">[≥0.05s]</a>",
           "<td class=\"empty\">[≥0.1s]</td>",
           "<td class=\"empty\">[≥100s]</td>",
           "<td class=\"empty\">[errors]</td>",
           "<a href=\"/requestz?fam=Recv.Table&amp;b=9\">[minute]</a>",
           "<a href=\"/requestz?fam=Recv.Table&amp;b=10\">[hour]</a>",
           "<a href=\"/requestz?fam=Recv.Table&amp;b=11\">[total]</a>",
       }) {
    EXPECT_NE(r.find(want), std::string::npos) << want << "\n" << r;
  }
  EXPECT_NE(
      body.find("<i>See <a href=\"/logz\">logz</a> for traces of long-running objects such as RPC "
                "connections.</i>"),
      std::string::npos);
  EXPECT_EQ(body.find("Family: "), std::string::npos);
  EXPECT_EQ(body.find("RPC payloads will not be shown"), std::string::npos);
  EXPECT_EQ(body.find("Latency"), std::string::npos);
  // Nothing selected: what the query asks is ignored but never echoed raw.
  for (const char* q :
       {"/requestz?fam=Recv.Table", "/requestz?fam=Recv.Table&b=-2", "/requestz?b=3"}) {
    // A family without a bucket, a bucket out of range and a bucket without a family each give the
    // plain table.
    EXPECT_EQ(Get(q).find("Family: "), std::string::npos) << q;
  }
  // The same table, alone, for other pages.
  const std::string table = StatusTableHTML().str();
  EXPECT_EQ(table.rfind("<table class=\"tr-status\">", 0), 0u) << table;
  EXPECT_NE(table.find("[errors]"), std::string::npos);
}

TEST_F(Page, ActiveListShowsTheOldestTwenty) {
  const std::string fam = "Recv.S";
  std::vector<Trace*> live;
  for (int i = 0; i < 25; ++i) {
    live.push_back(New(fam, "M" + std::to_string(i)));
    // One millisecond between starts gives every trace its own start time, so the oldest-first
    // order is certain.
    advance(absl::Milliseconds(1));
  }
  // num is 0 in both queries, as "abc" does not parse, and getActiveTraces turns 0 into 20. Of the
  // 25 live traces the page then shows M0 to M19 and offers num=-1 for the rest.
  for (const char* q : {"/requestz?fam=Recv.S&b=-1", "/requestz?fam=Recv.S&b=-1&num=abc"}) {
    SCOPED_TRACE(q);
    const std::string body = Get(q);
    EXPECT_NE(body.find("<em>Showing <b>20</b> of <b>25</b> traces.</em> (<a "
                        "href=\"/requestz?b=-1&amp;fam=Recv.S&amp;num=-1\">show all</a>)"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<caption>Active Requests</caption>"), std::string::npos);
    EXPECT_NE(body.find("<td>M0</td>"), std::string::npos);
    EXPECT_NE(body.find("<td>M19</td>"), std::string::npos);
    EXPECT_EQ(body.find("<td>M20</td>"), std::string::npos);
    EXPECT_LT(body.find("<td>M3</td>"), body.find("<td>M4</td>"));  // oldest first
    EXPECT_EQ(body.find("Orvel/"), std::string::npos);  // no traced views of live traces
  }
  const std::string all = Get("/requestz?fam=Recv.S&b=-1&num=-1");
  // Each listed trace has one row of class "first", so counting those rows counts traces.
  EXPECT_EQ(Count(all, "<tr class=\"first\">"), 25u);
  EXPECT_EQ(all.find("Showing"), std::string::npos);
  // Traces left open would stay in the active set of Recv.S for the rest of the process.
  for (Trace* t : live) t->Finish();
}

TEST_F(Page, TracedBucketNewestFirstWithViewLinks) {
  const std::string fam = "Recv.Traced";
  // 300 and 250 ms both reach the 200 ms limit of bucket 3 and miss the 500 ms limit of bucket 4,
  // so one page lists them all.
  Finished(fam, "Old", absl::Milliseconds(300), 0xabc, 0x1001);
  Finished(fam, "Plain", absl::Milliseconds(300));  // no trace id: not in the traced buckets
  Finished(fam, "New", absl::Milliseconds(250), 0xdef, 0x1002);
  const std::string body = Get("/requestz?fam=Recv.Traced&b=3&rtraced=1");
  EXPECT_NE(body.find("<h3>Family: Recv.Traced</h3>"), std::string::npos) << body;
  // The view being shown, Orvel/Summary, is plain text, and the other three are links that keep
  // the family and the bucket.
  for (const char* want :
       {"<a href=\"/requestz?b=3&amp;fam=Recv.Traced\">[Normal/Summary]</a>",
        "<a href=\"/requestz?b=3&amp;exp=1&amp;fam=Recv.Traced\">[Normal/Expanded]</a>",
        "\n[Orvel/Summary]\n",
        "<a "
        "href=\"/requestz?b=3&amp;exp=1&amp;fam=Recv.Traced&amp;rtraced=1\">[Orvel/Expanded]</a>",
        "<caption>Completed Requests</caption>"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  }
  EXPECT_EQ(body.find(">Plain<"), std::string::npos);
  const size_t newer = body.find(">New</a>"), older = body.find(">Old</a>");
  ASSERT_NE(newer, std::string::npos) << body;
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older);

  // A trace with a trace id links to the viewer; one without is plain text.
  const std::regex link(
      "<a href=\"http://" + std::string(platform::deployment::kTraceViewerHost) +
      "/trace\\?host=[^&\"]+&amp;trace_id=0x0000000000000def&amp;id=0x0000000000001002&amp;start="
      "\\d{4}-\\d\\d-\\d\\d_\\d\\d%3A\\d\\d%3A\\d\\d&amp;rpc_duration=0\\.250000\">New</a>");
  // Ids are padded to 16 hex digits, the colons of the start time are escaped as %3A, and the 250
  // ms latency appears as 0.250000 seconds.
  EXPECT_TRUE(std::regex_search(body, link)) << body;
  const std::string plain = Get("/requestz?fam=Recv.Traced&b=3");
  EXPECT_NE(plain.find("<td>Plain</td>"), std::string::npos) << plain;
}

TEST_F(Page, TraceBySpanIdAndEscaping) {
  const std::string fam = "Recv.Span";
  Trace* t = New(fam, "<script>x</script>");
  // Trace id 0 keeps the trace out of the traced buckets and its title free of a viewer link, yet
  // the span id still makes it findable with rid.
  t->SetOrvelInfo(0, 0x1f);
  t->Printf("first <b>");
  t->LazyPrintf("lazy %d", 7);
  advance(absl::Milliseconds(5));
  // The finished trace can still be found because the family's bucket took it and holds a
  // reference; once the last reference goes, the span entry goes too.
  t->Finish();

  const std::string body = Get("/requestz?rid=0x1f&exp=1");
  EXPECT_NE(body.find("<h3>Family: Recv.Span</h3>"), std::string::npos) << body;
  EXPECT_EQ(Count(body, "<tr class=\"first\">"), 1u);
  // Method names and event texts come from callers, so both must reach the page escaped.
  EXPECT_NE(body.find("<td>&lt;script&gt;x&lt;/script&gt;</td>"), std::string::npos) << body;
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_NE(body.find("... first &lt;b&gt;"), std::string::npos);
  EXPECT_NE(body.find("... lazy 7"), std::string::npos);
  EXPECT_EQ(Get("/requestz?rid=0").find("Family: "), std::string::npos);

  const std::string none = Get("/requestz?rid=0x20");
  EXPECT_NE(none.find("<h3>No trace found with id 0000000000000020</h3>"), std::string::npos)
      << none;
}

TEST_F(Page, SensitiveEventsRedactedOnRequest) {
  const std::string fam = "Recv.Sens";
  Trace* t = New(fam, "Call");
  t->SetOrvelInfo(0, 0x5e5);
  class Payload final : public EventValue {
   public:
    std::string String() const override { return "secret payload"; }
  };
  // The second argument marks the event as sensitive. Printf below has no such mark, so its text
  // must survive the redaction.
  t->LazyLog(std::make_shared<Payload>(), true);
  t->Printf("summary");
  advance(absl::Milliseconds(5));
  t->Finish();

  const std::string shown = Get("/requestz?rid=0x5e5&exp=1");
  EXPECT_NE(shown.find("... secret payload"), std::string::npos) << shown;
  for (const char* q : {"/requestz?rid=0x5e5&exp=1&show_sensitive=0"}) {
    const std::string body = Get(q);
    EXPECT_EQ(body.find("secret payload"), std::string::npos) << body;
    // The event's row stays and only its value is replaced, so times and order remain readable.
    EXPECT_NE(body.find("<em>[redacted]</em>"), std::string::npos);
    EXPECT_NE(body.find("... summary"), std::string::npos);
    EXPECT_NE(
        body.find(
            "<p class=\"warning\">RPC payloads will not be shown:<br>\nthe show_sensitive request "
            "parameter is set to 0.</p>"),
        std::string::npos)
        << body;
  }
  // Only the exact "0" counts.
  EXPECT_NE(Get("/requestz?rid=0x5e5&exp=1&show_sensitive=false").find("secret payload"),
            std::string::npos);
}

TEST_F(Page, LatencyHistograms) {
  const std::string fam = "Recv.Hist";
  // A single measurement of 700 microseconds is its own median, so the numbers on the page are
  // exact.
  Finished(fam, "M", absl::Microseconds(700));
  const std::string body = Get("/requestz?fam=Recv.Hist&b=9");
  EXPECT_NE(body.find("<h3>Latency (&micro;s) of Recv.Hist over last minute</h3>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("Count: 1<"), std::string::npos);
  EXPECT_NE(body.find("Median: 700<"), std::string::npos);
  EXPECT_NE(Get("/requestz?fam=Recv.Hist&b=10").find("over last hour"), std::string::npos);
  EXPECT_NE(Get("/requestz?fam=Recv.Hist&b=11").find("over all time"), std::string::npos);

  // A family with no finished trace still gets its distribution page, with count 0 and no bars.
  internal::getFamily("Recv.Idle", true);
  const std::string idle = Get("/requestz?fam=Recv.Idle&b=9");
  EXPECT_NE(idle.find("Count: 0<"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("<div style="), std::string::npos);

  // A bucket past 11 and an unknown family must yield a page without a histogram and without a log
  // line.
  testutil::PlatformLogCapture logs;
  const std::string b12 = Get("/requestz?fam=Recv.Hist&b=12");
  EXPECT_EQ(b12.find("Latency"), std::string::npos);
  EXPECT_EQ(Get("/requestz?fam=Recv.Missing&b=9").find("Latency"), std::string::npos);
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(internal::getFamily("Recv.Missing", false), nullptr);  // a page makes no family
}

// Refuses every request, so ShowSensitive can only stay true where the ACL was not asked.
class Deny : public aclreg::LabelACLInterface {
 public:
  platform::Error CheckAccess(const std::string&, const std::string&) override {
    return platform::NewError("no");
  }
  platform::Error CheckAccessHTTP(const platform::HttpRequest&, const std::string& label) override {
    return platform::NewError("label " + label + " refused");
  }
};

TEST_F(Page, ClusterTaskAsksTheLabelACL) {
  // Outside a cluster task the ACL is not consulted for redaction.
  Deny deny;
  aclreg::SetLabelACL(&deny);
  // Without a request there is nothing to check, so the data keeps its default even with a
  // refusing ACL.
  EXPECT_TRUE(internal::newData(nullptr).ShowSensitive);
  platform::HttpRequest r = platform::NewHttpRequest("GET", "/requestz");
  internal::requestzData d = internal::newData(&r);
  // Written against InCluster() so that the test holds both inside and outside a cluster task.
  EXPECT_EQ(d.ShowSensitive, !InCluster());
  // The ACL is a local variable, so it must be taken out before the test returns.
  aclreg::SetLabelACL(nullptr);
}

// Renders pages while records are finished, evicted and reused. Its checks are few: each page must
// be complete, and no thread may crash or hang.
TEST_F(Page, ConcurrentRendersAndProducers) {
  const std::string fam = "Recv.Busy";
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 300 && !stop; ++i) {
        Trace* t = New(fam, "M");
        // Every trace of a producer reuses the same span id, so entries in the span index are
        // replaced while older traces with that id are being let go.
        t->SetOrvelInfo(1, 0x7000 + p);
        for (int e = 0; e < 15; ++e) t->Printf("e%d", e);
        // Every third trace fails, which feeds the error bucket that the b=8 query reads.
        if (i % 3 == 0) t->SetError();
        advance(absl::Milliseconds(120));
        t->Finish();
      }
    });
  }
  std::vector<std::thread> pages;
  for (int p = 0; p < 3; ++p) {
    pages.emplace_back([&, p] {
      const char* qs[] = {"/requestz?fam=Recv.Busy&b=-1&exp=1", "/requestz?fam=Recv.Busy&b=0&exp=1",
                          "/requestz?rid=0x7001&exp=1",
                          "/requestz?fam=Recv.Busy&b=8&rtraced=1&exp=1",
                          "/requestz?fam=Recv.Busy&b=11"};
      for (int i = 0; i < 60; ++i) {
        // Starting at offset p makes the threads ask for different pages at the same time.
        const std::string body = Get(qs[(i + p) % 5]);
        EXPECT_NE(body.find("</html>"), std::string::npos);
      }
    });
  }
  // The pages end first, and only then are producers that still run told to stop.
  for (auto& t : pages) t.join();
  stop = true;
  for (auto& t : producers) t.join();
}

TEST_F(Page, OverLoopback) {
  Finished("Recv.Loop", "Once", absl::Milliseconds(2));
  platform::ServeMux mux;
  mux.HandleFunc("/requestz", Handler);
  platform::LoopbackHttpServer srv(mux);
  auto port = srv.Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  // No proxy, so the request goes straight to the loopback address.
  platform::HttpClient c({.use_proxy = false, .connect_timeout = std::chrono::seconds(5)});
  auto r =
      c.Get(nullptr, "http://127.0.0.1:" + std::to_string(*port) + "/requestz?fam=Recv.Loop&b=0");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("<td>Once</td>"), std::string::npos) << r->body;
}

}  // namespace
}  // namespace zb::requestz
