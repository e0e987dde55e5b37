// Package start-up, the writer choice at framework start-up, and /tracez.
#include "tracing/trace/trace.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <thread>

#include "base/contextkey/contextkey.h"
#include "base/detach/detach.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/rate/rate.h"
#include "base/zunderby/zunderby.h"
#include "env/envaddr/envaddr.h"
#include "env/zunderbyip/zunderbyip.h"
#include "platform/duration.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "platform/strconv.h"
#include "records/globalpid/globalpid.h"
#include "records/processinfo/processinfo.h"
#include "records/recordio/recordio.h"
#include "tracing/trace/internal.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::trace {

using platform::Error;

namespace internal {
namespace {

// Sets up tracing for the process and serves its control page. Init registers the flags, builds
// the page templates, hooks span handover into detach and queues two start-up tasks. Of these,
// StartTraceWriter stores the process-info record, picks a writer and creates the queue, and the
// existence of that queue is what TracingOn reports. The page handler stores a temporary sampling
// interval and then renders whatever interval is in force. Init has to run first, because the flag
// and template pointers are unset until it does.
Flags& MutableFlags() {
  // Allocated once and not destroyed, so a detached writer thread can still read its flags while
  // the process exits.
  static Flags* f = new Flags();
  return *f;
}

// Hooks that replace the default choices at start-up; mu guards both. An empty function means the
// default applies.
struct StartState {
  std::mutex mu;
  std::function<bool()> caskel_enabled;
  std::function<void(std::function<void()>)> spawn;
};

StartState& St() {
  static StartState* s = new StartState();
  return *s;
}

// The hook is copied under the lock and called after it is released, so a slow hook blocks nobody
// and one that calls SetCaskelTracingEnabled does not deadlock.
bool CaskelTracingEnabled() {
  std::function<bool()> fn;
  {
    std::lock_guard<std::mutex> l(St().mu);
    fn = St().caskel_enabled;
  }
  return fn ? fn() : envaddr::Enabled();
}

// Without a hook the task gets a detached thread that nobody joins, so it must own everything it
// uses. A test hook may drop the task, and then the queue has no reader.
void Spawn(std::function<void()> task) {
  std::function<void(std::function<void()>)> spawn;
  {
    std::lock_guard<std::mutex> l(St().mu);
    spawn = St().spawn;
  }
  if (spawn) {
    spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

// What the page shows.
struct TracezData {
  uint64_t Period = 0;
  // The zero time means that no override is set, and the page then leaves out its notice.
  Time Expiration{};
};

// Local time to the millisecond, with the zone as both offset and abbreviation.
std::string TimeText(Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E3S %z %Z", absl::FromChrono(t), absl::LocalTimeZone());
}

// The template function of the page: the flag's period.
uint64_t DefaultPeriod() { return F().trace_period->load(std::memory_order_relaxed); }

platform::HtmlTemplate* MakePages() {
  using platform::HtmlWriter;
  auto* t = new platform::HtmlTemplate();
  platform::DefineErrorTemplate(*t);
  t->Define<TracezData>("tracezOverride", [](HtmlWriter& w, const TracezData& d) {
    w.Raw("<p><i>Sampling chance currently changed to 1 out of ")
        .Text(d.Period)
        .Raw(" until ")
        .Text(TimeText(d.Expiration))
        .Raw("</i></p>\n");
    return Error();
  });
  t->Define<TracezData>(
      "tracez",
      [](HtmlWriter& w, const TracezData& d) {
        w.Raw(
            "<html>\n<head><title>Tracing Controls</title></head>\n<body>\n"
            "<h1>Short term Tracing Controls</h1>\n"
            "<p>This page changes parameters of <a href=\"/help/orvel\">Orvel</a> distributed "
            "tracing for a short time; see the <a href=\"/help/orvel/sampling\">sampling "
            "guide</a> for what they do.</p>\n");
        // The notice depends on the expiration alone: an interval stored by a reset or at start-up
        // carries Time{} and shows none.
        if (d.Expiration != Time{}) w.Call("tracezOverride", d);
        w.Raw(
             "<form action=\"/tracez\" method=\"GET\">\n"
             "<p>Short Term Changes for the Next "
             "<input type=\"text\" name=\"duration\" value=\"30s\"> (max 600s):</p>\n"
             "<p>Change sampling rate to 1/<input type=\"number\" name=\"samplingperiod\" value=\"")
            .Attr(platform::FormatUint(DefaultPeriod(), 10))
            .Raw(
                "\"></p>\n"
                "<p><input type=\"submit\" name=\"override\" value=\"start\">\n"
                "<input type=\"submit\" name=\"override\" value=\"reset\"></p>\n"
                "</form>\n</body>\n</html>\n");
        return Error();
      },
      {"tracezOverride"});
  return t;
}

// Returns a reference to the pointer so that Init can fill it in. Pages dereferences it without a
// check and so must not be called before Init.
platform::HtmlTemplate*& PagesPtr() {
  static platform::HtmlTemplate* p = nullptr;
  return p;
}

}  // namespace

const Flags& F() { return MutableFlags(); }

const platform::HtmlTemplate& Pages() { return *PagesPtr(); }

// Passing an empty function brings back the envaddr::Enabled() check.
void SetCaskelTracingEnabled(std::function<bool()> fn) {
  std::lock_guard<std::mutex> l(St().mu);
  St().caskel_enabled = std::move(fn);
}

void SetSpawnForTest(std::function<void(std::function<void()>)> spawn) {
  std::lock_guard<std::mutex> l(St().mu);
  St().spawn = std::move(spawn);
}

// An empty value counts as unset and gives def; text that does not parse is an error naming the
// variable, so the caller decides what a bad value means.
Result<bool> EnvBool(std::string_view name, bool def) {
  const std::string v = platform::Getenv(name);
  if (v.empty()) return def;
  Result<bool> b = platform::ParseBool(v);
  if (!b.ok())
    return platform::NewError(
        platform::Sprintf("trace: error parsing %s=%q: %v", name, v, b.error()));
  return *b;
}

bool CanUsePomrand() {
  Result<bool> diskless = EnvBool("ZUNDERBY_DISKLESS_MODE", false);
  if (!diskless.ok()) {
    // A value we cannot read says nothing about the disk: the trace files
    // stay unused rather than the process ending.
    log::Errorf("%v", diskless.error());
    return false;
  }
  // Both conditions are needed to rule the files out: diskless mode true with an empty
  // HIVANE_TASK_HANDLE still gives true.
  return !(*diskless && !platform::Getenv("HIVANE_TASK_HANDLE").empty());
}

// The queue is created only in a branch that also spawns its writer. On the other paths Queue()
// stays null, so records do not pile up with nobody to take them.
void StartTraceWriter() {
  auto [info, problems] = processinfo::New();
  for (const std::string& p : problems) log::Warning(p);
  Result<std::string> rec =
      BuildRecord(ProcessInfo::descriptor()->FindExtensionByName("message_set_extension"), info);
  if (!rec.ok()) {
    log::Errorf("Failed to marshal ProcessInfo to MessageSet; disabling tracing: %v", rec.error());
    return;
  }
  // Must come before Spawn: the writers read this record without a lock.
  SetProcessInfoRecord(std::move(*rec));
  if (F().enable_caskel->load() && CaskelTracingEnabled()) {
    if (log::Verbose v = log::V(1)) v.Infof("Starting caskel orvel tracing");
    std::shared_ptr<RecordQueue> q = CreateQueue();
    // Copies of info and q go into the task, because it outlives this function and its locals.
    Spawn([info = info, q] { CaskelWriter(info, q); });
  } else if (CanUsePomrand()) {
    if (log::Verbose v = log::V(1)) v.Infof("Starting pomrand orvel tracing");
    std::shared_ptr<RecordQueue> q = CreateQueue();
    Spawn([q] { PomrandWriter(q); });
  } else {
    log::Warningf("No pomrand or caskel; disabling tracing");
  }
}

// Seeds the interval from the flag, with the zero expiration that marks it as not being an
// override; a reset stores the same pair.
void InitSamplingOverride() { StoreInterval(Interval{F().trace_period->load(), Time{}}); }

// The interval is stored as the last step of each accepted request, so a refused one leaves the
// current interval as it was. A request without "override" is a plain page view and changes
// nothing.
Error ApplyOverrideRequest(const platform::HttpRequest& r) {
  const std::string v = r.FormValue("override");
  if (v.empty()) return Error();
  if (v == "reset") {
    StoreInterval(Interval{F().trace_period->load(), Time{}});
    return Error();
  }
  if (v != "start") {
    return platform::NewError(platform::Sprintf(
        "unknown override request %s; only \"Start\" and \"Reset\" are supported", v));
  }
  // The flag's period is the fallback when the form's period is blank or does not parse.
  uint64_t period = F().trace_period->load();
  const std::string ds = r.FormValue("duration");
  if (ds.empty()) return platform::NewError("must enter duration to override sampling period");
  Result<Duration> d = platform::ParseDuration(ds);
  if (!d.ok()) return d.error();
  // Out-of-range durations are pulled in, not refused: "5ms" becomes 1s and "1h" becomes 600s.
  const Duration dur = std::clamp<Duration>(*d, std::chrono::seconds(1), std::chrono::seconds(600));
  const std::string s = r.FormValue("samplingperiod");
  if (!s.empty()) {
    // A period of 0 is raised to 1, and text such as "abc" is ignored without an error.
    if (Result<uint64_t> n = platform::ParseUint(s, 10, 64); n.ok()) period = *n == 0 ? 1 : *n;
  }
  // A start at 12:00:00 with "30s" is stored with expiration 12:00:30.
  StoreInterval(Interval{period, Now() + std::chrono::duration_cast<Time::duration>(dur)});
  return Error();
}

}  // namespace internal

bool TracingOn() { return internal::Queue() != nullptr; }

void ZHandler(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  if (Error err = internal::ApplyOverrideRequest(r)) {
    (void)internal::Pages().Render(w, "error", err);
    return;
  }
  // Read after the request was applied, so the page shows the override it has just set.
  const internal::Interval iv = internal::GetInterval();
  if (Error err =
          internal::Pages().Render(w, "tracez", internal::TracezData{iv.period, iv.expiration})) {
    log::Warningf("Couldn't render tracez: %v", err);
  }
}

// The body runs once however often Init is called. The packages it depends on come first, since
// the flag, context-key and detach calls below use them. The writer choice is only registered here
// and runs when the framework starts.
void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    log::Init();
    zunderby::Init();
    contextkey::Init();
    detach::Init();
    rate::Init();
    prototext::Init();
    recordio::Init();
    globalpid::Init();
    processinfo::Init();
    envaddr::Init();
    zunderbyip::Init();
    tracekey::Init();

    internal::Flags& f = internal::MutableFlags();
    f.trace_period =
        flag::Uint64("orvel_trace_period", 131072,
                     "inverse probability of an RPC being traced. zero means no tracing");
    f.config_file =
        flag::String("trace_log_config_file", "/export/hda3/trace_data/trace_config.proto",
                     "the file holding a serialized TraceConfig");
    f.enable_caskel =
        flag::Bool("enable_caskel_trace_logging", true,
                   "send trace logs to the task's caskel, which carries them to a remote "
                   "logging service");
    f.disable_forced = flag::Bool("disable_forced_tracing", false,
                                  "emergency flag to make Span.AlwaysSample() a no-op");
    f.speculative_probability = flag::Float64(
        "orvel_experimental_speculative_tracing_probability", 0,
        "probability of an RPC being speculatively traced. Experimental: speculative traces are "
        "recorded like sampled ones");
    internal::InitSpanTables();
    internal::InitLockDescription();
    internal::PagesPtr() = internal::MakePages();
    if (Error err = internal::PagesPtr()->Prepare()) log::Fatalf("trace: page templates: %v", err);
    const tracekey::SpanKey& key = tracekey::TraceContextKey();
    detach::RegisterPreserveFunc(
        static_cast<const void*>(&key),
        [&key](const std::any& v) -> std::pair<std::any, std::function<void()>> {
          // The pointer form of any_cast gives null on a type mismatch instead of throwing, which
          // lets the next line end the process with the key's name.
          const auto* span = std::any_cast<std::shared_ptr<Span>>(&v);
          if (span == nullptr) log::Fatalf("trace: %s holds a value of another type", key.String());
          // Detached work gets the child in place of the caller's span, and end goes back to
          // detach along with it.
          auto [child, end] = internal::PreserveSpanOnDetach(*span);
          return {std::any(*child), std::move(end)};
        });
    zunderby::RegisterInit(internal::StartTraceWriter);
    zunderby::RegisterInit(internal::InitSamplingOverride);
  });
}

}  // namespace zb::trace
