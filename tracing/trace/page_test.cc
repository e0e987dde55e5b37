// The /tracez page over loopback, its override requests, and the writer
// choice of trace start-up.
#include <gtest/gtest.h>

#include <atomic>

#include "base/flag/flag.h"
#include "base/zunderby/zunderby.h"
#include "platform/http.h"
#include "platform/httpclient.h"
#include "platform/httpserver.h"
#include "platform/os.h"
#include "tracing/trace/internal.h"
#include "tracing/trace/testutil.h"
#include "tracing/trace/trace.h"

namespace zb::trace {
namespace testenv {
// The start-up test needs this at exactly 1 before its loop and afterwards compares differences,
// because each case that starts a writer adds one.
extern std::atomic<int> spawned;
extern bool queue_after_startup;
}  // namespace testenv

namespace {

using internal::Interval;
using platform::Error;
using testutil::LogCapture;

// A whole number of seconds, so an expected expiration can be written as kNow plus the seconds of
// a case and compared for equality.
const Time kNow = Time(std::chrono::seconds(1700000000));

// Pins the trace clock to a value the test moves by hand. The hook captures this object, so the
// destructor has to unhook it while the now member still exists. Both ends store an interval
// without expiration, which keeps an override of one test from leaking into the next.
class FixedClock {
 public:
  FixedClock() {
    internal::SetClockForTest([this] { return now.load(); });
    internal::StoreInterval(Interval{131072, Time{}});
  }
  ~FixedClock() {
    internal::SetClockForTest(nullptr);
    internal::StoreInterval(Interval{131072, Time{}});
  }
  // Atomic because the clock hook is read while a request to the loopback server is handled, not
  // just by the test body that moves it.
  std::atomic<Time> now{kNow};
};

// Runs the request parser directly, without a server, and reads its effect back through
// GetInterval.
TEST(Tracez, OverrideRequests) {
  FixedClock clock;
  // The rows fix the limits: 20m is 1200 seconds and is cut to 600, 500ms comes out as one full
  // second, and a period of 0 becomes 1. A missing, non-numeric or negative period falls back to
  // 131072 instead of failing, while a missing or malformed duration is an error.
  struct Case {
    const char* query;
    const char* error;  // "" for success
    uint64_t period;
    int64_t seconds;  // expiration - now; 0: no expiration
  } cases[] = {
      {"", "", 131072, 0},
      {"override=start&duration=30s&samplingperiod=100", "", 100, 30},
      {"override=start&duration=500ms", "", 131072, 1},
      {"override=start&duration=20m&samplingperiod=7", "", 7, 600},
      {"override=start&duration=1m30s&samplingperiod=0", "", 1, 90},
      {"override=start&duration=30s&samplingperiod=abc", "", 131072, 30},
      {"override=start&duration=30s&samplingperiod=-5", "", 131072, 30},
      {"override=start", "must enter duration to override sampling period", 0, 0},
      {"override=start&duration=soon", "time: invalid duration \"soon\"", 0, 0},
      {"override=Start&duration=30s",
       "unknown override request Start; only \"Start\" and \"Reset\" are supported", 0, 0},
      {"override=reset", "", 131072, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case starts from a running override with period 42, a value no row asks for, so a
    // request that changed nothing can be told from one that stored the flag's period.
    internal::StoreInterval(Interval{42, kNow + std::chrono::seconds(5)});
    platform::HttpRequest r = platform::NewHttpRequest("GET", std::string("/tracez?") + c.query);
    Error err = internal::ApplyOverrideRequest(r);
    Interval iv = internal::GetInterval();
    if (*c.error) {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(iv.period, 42u);  // unchanged
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // Without an override parameter the request is a plain page view: the running override must
    // survive, so the period and seconds of this row are not compared.
    if (std::string(c.query).empty()) {
      EXPECT_EQ(iv.period, 42u);
      continue;
    }
    EXPECT_EQ(iv.period, c.period);
    // Time{} stands for "no expiration"; a reset has to store that and not merely the old period.
    EXPECT_EQ(iv.expiration, c.seconds ? kNow + std::chrono::seconds(c.seconds) : Time{});
  }
  // A form body counts as well as the query.
  platform::HttpRequest post =
      platform::NewHttpRequest("POST", "/tracez", "override=start&duration=10s");
  post.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  ASSERT_FALSE(internal::ApplyOverrideRequest(post));
  EXPECT_EQ(internal::GetInterval().expiration, kNow + std::chrono::seconds(10));
}

// Serves the page on a loopback port for the life of the object. mux_ is declared before srv_
// because srv_ is constructed from it, and the reverse order of destruction takes the server down
// first. If Start fails, the failure is recorded and the port becomes 0, so later requests fail as
// well instead of reading an absent port.
class Server {
 public:
  Server() : srv_(mux_) {
    // Registered before Start, so that no request can arrive while the path is still unknown.
    mux_.HandleFunc("/tracez", ZHandler);
    auto port = srv_.Start();
    EXPECT_TRUE(port.ok());
    base_ = "http://127.0.0.1:" + std::to_string(port.ok() ? *port : 0);
  }
  // A failed request is recorded as a test failure and yields an empty response, so the caller's
  // checks go on and fail without touching a missing result. The proxy is switched off to keep
  // loopback traffic from being routed through one.
  platform::HttpClientResponse Get(const std::string& target) {
    platform::HttpClient c({.use_proxy = false, .connect_timeout = std::chrono::seconds(5)});
    auto r = c.Get(nullptr, base_ + target);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : platform::HttpClientResponse{};
  }

 private:
  platform::ServeMux mux_;
  platform::LoopbackHttpServer srv_;
  std::string base_;
};

// Follows one override from the form through its expiry, then checks how errors are shown. The
// steps share the stored interval and the clock, so their order matters.
TEST(Tracez, PageOverLoopback) {
  FixedClock clock;
  // Declared after the clock, so it is destroyed first and no request can be handled once the
  // clock hook is gone.
  Server s;
  platform::HttpClientResponse plain = s.Get("/tracez");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.Get("Content-Type"), "text/html; charset=utf-8");
  for (const char* want :
       {"<title>Tracing Controls</title>", "<h1>Short term Tracing Controls</h1>",
        "<form action=\"/tracez\" method=\"GET\">", "Short Term Changes for the Next",
        "<input type=\"text\" name=\"duration\" value=\"30s\"> (max 600s):",
        "Change sampling rate to 1/<input type=\"number\" name=\"samplingperiod\" "
        "value=\"131072\">",
        "<input type=\"submit\" name=\"override\" value=\"start\">",
        "<input type=\"submit\" name=\"override\" value=\"reset\">"}) {
    EXPECT_NE(plain.body.find(want), std::string::npos) << want << "\n" << plain.body;
  }
  // The italic line is shown just while an override runs; its absence is used here and after
  // expiry as the sign that none does.
  EXPECT_EQ(plain.body.find("<i>"), std::string::npos);

  platform::HttpClientResponse started =
      s.Get("/tracez?override=start&duration=30s&samplingperiod=100");
  EXPECT_NE(started.body.find("<p><i>Sampling chance currently changed to 1 out of 100 until "),
            std::string::npos)
      << started.body;
  EXPECT_NE(started.body.find("value=\"131072\""),
            std::string::npos);  // the form shows the flag's period

  // Thirty seconds later the override still holds; one more and the next
  // span start goes back to the flag's period.
  clock.now = kNow + std::chrono::seconds(30);
  // The expiration itself still belongs to the override: at +30s the comparison is equal and 100
  // stays.
  EXPECT_EQ(internal::GetInterval().period, 100u);
  clock.now = kNow + std::chrono::seconds(31);
  Span sp;
  sp.Start(nullptr, kLocal, "after");
  // At +31s the stored override is replaced, not just ignored: the period is the flag's again and
  // the expiration is cleared.
  EXPECT_EQ(internal::GetInterval().period, 131072u);
  EXPECT_EQ(internal::GetInterval().expiration, Time{});
  EXPECT_EQ(s.Get("/tracez").body.find("<i>"), std::string::npos);

  // A refused request still answers 200; the body is the error alone, without the form, and its
  // quotes arrive as &#34;.
  platform::HttpClientResponse bad = s.Get("/tracez?override=Start&duration=30s");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body,
            "<html>unknown override request Start; only &#34;Start&#34; and &#34;Reset&#34; are "
            "supported</html>");
  // The error repeats the override word from the query. Once decoded it is a script tag, so it
  // must come back with its angle brackets escaped.
  platform::HttpClientResponse hostile =
      s.Get("/tracez?override=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  EXPECT_EQ(hostile.body.find("<script>"), std::string::npos) << hostile.body;
  EXPECT_NE(hostile.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(
      s.Get("/tracez?override=start").body.find("must enter duration to override sampling period"),
      std::string::npos);
}

// Environment changes undone at the end of a scope.
class Env {
 public:
  // Saves before changing, since the destructor can restore only what was recorded first.
  void Set(const std::string& k, const std::string& v) {
    Save(k);
    ASSERT_FALSE(platform::Setenv(k, v));
  }
  void Unset(const std::string& k) {
    Save(k);
    ASSERT_FALSE(platform::Unsetenv(k));
  }
  ~Env() {
    // An empty optional means the variable was unset before, so it is removed again and not set to
    // an empty string.
    for (auto& [k, v] : saved_) v ? (void)platform::Setenv(k, *v) : (void)platform::Unsetenv(k);
  }

 private:
  void Save(const std::string& k) {
    // Only the first save of a name counts; a second change in the same scope would otherwise
    // record the test's own value as the original.
    if (!saved_.count(k)) saved_[k] = platform::LookupEnv(k);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Checks what start-up left behind, then reruns the writer choice for several environments. The
// first part must come before the loop, which replaces the queue and starts three more writers.
TEST(StartUp, RegistersAndChoosesTheWriter) {
  // Package start-up queued both functions, the writer first; the test
  // start-up ran them and chose the trace files.
  std::vector<std::string> queued;
  for (const auto& e : zunderby::internal::InitQueue()) {
    if (e.caller_file.find("tracing/trace/") != std::string::npos) queued.push_back(e.caller_file);
  }
  EXPECT_EQ(queued.size(), 2u);
  EXPECT_TRUE(testenv::queue_after_startup);
  EXPECT_EQ(testenv::spawned.load(), 1);
  EXPECT_FALSE(internal::ProcessInfoRecord().empty());

  ASSERT_FALSE(flag::Set("v", "1"));
  // In these rows pomrand is refused when diskless mode and a task handle are both present, and
  // caskel, when enabled, wins even then. The value "yes" is no valid boolean, yet it ends like
  // "1", with an extra error line.
  struct Case {
    const char* diskless;  // nullptr: unset
    const char* task;
    bool caskel;
    const char* want;
  } cases[] = {
      {"1", "3.job.user.7", false, "W No pomrand or caskel; disabling tracing"},
      {"1", nullptr, false, "I Starting pomrand orvel tracing"},
      {nullptr, "3.job.user.7", false, "I Starting pomrand orvel tracing"},
      {"1", "3.job.user.7", true, "I Starting caskel orvel tracing"},
      {"yes", "3.job.user.7", false, "W No pomrand or caskel; disabling tracing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.diskless ? c.diskless : "-") << " "
                                    << (c.task ? c.task : "-") << " " << c.caskel);
    Env env;
    c.diskless ? env.Set("ZUNDERBY_DISKLESS_MODE", c.diskless)
               : env.Unset("ZUNDERBY_DISKLESS_MODE");
    c.task ? env.Set("HIVANE_TASK_HANDLE", c.task) : env.Unset("HIVANE_TASK_HANDLE");
    // The hook says yes in every case, which leaves the flag below as the one input that decides
    // about caskel.
    internal::SetCaskelTracingEnabled([] { return true; });
    ASSERT_FALSE(flag::Set("enable_caskel_trace_logging", c.caskel ? "true" : "false"));
    // Drops the queue of the previous case; otherwise TracingOn could still report that one after
    // a refusal.
    internal::SetQueueForTest(nullptr);
    const int before = testenv::spawned.load();
    LogCapture cap;
    internal::StartTraceWriter();
    EXPECT_EQ(cap.Matching("tracing").back(), c.want);
    // A match at position 0 makes this a prefix test: the "I Starting" rows expect a new writer,
    // the "W" rows none.
    const bool started = std::string(c.want).rfind("I Starting", 0) == 0;
    EXPECT_EQ(testenv::spawned.load() - before, started ? 1 : 0);
    EXPECT_EQ(TracingOn(), started);
    if (std::string(c.diskless ? c.diskless : "") == "yes") {
      EXPECT_EQ(cap.Matching("error parsing"),
                std::vector<std::string>{"E trace: error parsing ZUNDERBY_DISKLESS_MODE=\"yes\": "
                                         "strconv.ParseBool: parsing \"yes\": invalid syntax"});
    }
  }
  internal::SetCaskelTracingEnabled(nullptr);
  ASSERT_FALSE(flag::Set("enable_caskel_trace_logging", "false"));
  ASSERT_FALSE(flag::Set("v", "0"));
  internal::SetQueueForTest(nullptr);

  // initSamplingOverride stores the flag's period without expiration.
  ASSERT_FALSE(flag::Set("orvel_trace_period", "64"));
  // Setting the flag alone would not show, because GetInterval returns the stored interval as long
  // as there is one. The same pair of steps puts 131072 back at the end.
  internal::InitSamplingOverride();
  EXPECT_EQ(internal::GetInterval().period, 64u);
  ASSERT_FALSE(flag::Set("orvel_trace_period", "131072"));
  internal::InitSamplingOverride();
}

}  // namespace
}  // namespace zb::trace
