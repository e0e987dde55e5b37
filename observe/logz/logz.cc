/*
 * Keeps a process-wide registry of named families, each listing the traces whose owners have not
 * finished them, and renders it as an HTML page. New files a trace under its family with one
 * reference, events go into its bounded list and to the log, and Finish unlists it and drops that
 * reference. A page request takes its own references to the traces it shows, so they can finish
 * meanwhile. The last reference to go recycles the record through a free list. Registry, family
 * and trace each have a mutex; where two are held together, they are taken in that order.
 */
#include "observe/logz/logz.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/stackdump/stackdump.h"
#include "observe/help/help.h"
#include "observe/lazysafehtml/lazysafehtml.h"
#include "observe/logz/logz_internal.h"
#include "observe/zunderbyhttp/zunderbyhttp.h"
#include "platform/init.h"
#include "platform/safehtml.h"
#include "platform/strconv.h"
#include "platform/tabwriter.h"

namespace zb::logz {
namespace internal {
namespace {

// mu guards only the map; the list inside a family is under that family's own mutex. Entries are
// not erased, so a name stays on the page with zero counts after its last trace finishes.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<family>, std::less<>> families;
};

// Built on first use and not destroyed, so it stays valid while static destructors run at exit.
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

struct tm LocalTm(Time t) {
  const time_t secs = Clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

std::string DateTime(Time t) {
  return platform::EventWhenText(absl::FromChrono(t), absl::LocalTimeZone());
}

std::string TimeOfDay(Time t) {
  return platform::EventTimeOfDayText(absl::FromChrono(t), absl::LocalTimeZone());
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Frames of the capture itself and of the C runtime's start carry nothing
// about who created the trace.
bool SkipFrame(const std::string& fn) {
  return fn.empty() || fn.starts_with("zb::stackdump::") || fn.starts_with("__libc_start") ||
         fn == "_start";
}

}  // namespace

// Stores the event under mu but logs after releasing it, so log output does not hold up a page
// reading the events. The log lines read Family and Title without the lock, which relies on the
// caller still holding its reference.
void trace::printf(Time now, const std::source_location& site, bool is_err, std::string text) {
  {
    std::unique_lock l(mu);
    event e;
    e.When = now;
    if (events.empty()) {
      // The first event has no predecessor, so its gap is measured from the start of the trace and
      // NewDay stays false.
      e.Elapsed = now - Start;
    } else {
      const Time last = events.back().When;
      e.Elapsed = now - last;
      e.NewDay = LocalTm(last).tm_mday != LocalTm(now).tm_mday;
    }
    // Copied, not moved, because the log calls below still need text.
    e.What = text;
    e.IsErr = is_err;
    if (events.size() >= kMaxEvents) {
      // The first overflow turns event 0 into the marker and drops event 1, hence 2. Each later
      // one drops just the event behind the marker, hence one more: with 100 stored, the 101st
      // event gives 2 and the 102nd gives 3.
      discarded = discarded == 0 ? 2 : discarded + 1;
      events[0].What = platform::Sprintf("(%d events discarded)", discarded);
      // The marker takes the time of the newest event it stands for. This must be read before the
      // shift below overwrites slot 1.
      events[0].When = events[1].When;
      // Closes the gap at index 1 and frees the last slot for the new event, so the size stays at
      // kMaxEvents.
      std::move(events.begin() + 2, events.end(), events.begin() + 1);
      events.back() = std::move(e);
    } else {
      events.push_back(std::move(e));
    }
    if (is_err) LastErrorTime = now;
  }
  if (is_err) {
    log::ErrorDepthf(site, "%s(%s): %s", Family, Title, text);
  } else if (log::VerboseEnabled(1, site)) {
    log::VDepth(site, 1).InfoDepthf(site, "%s(%s): %s", Family, Title, text);
  }
}

// Unlisting comes before dropping the reference: a listed trace thus still has its owner's
// reference, and Copy relies on that when it adds one.
void trace::Finish() {
  if (std::shared_ptr<family> f = getFamily(Family)) {
    std::unique_lock l(f->mu);
    auto it = std::find(f->traces.begin(), f->traces.end(), this);
    if (it != f->traces.end()) f->traces.erase(it);
  }
  // This may clear or delete the object, so no member may be touched after it.
  unref(this);
}

std::string trace::When() const { return DateTime(Start); }

std::string trace::ElapsedTime(Time now) const {
  return platform::Sprintf("%.6f", Seconds(now - Start));
}

// Frames are turned into text only when a page asks, so creating a trace stores no more than the
// raw program counters.
std::string trace::Stack() const {
  std::string text;
  for (const stackdump::Frame& f : stackdump::Frames(stack)) {
    if (SkipFrame(f.function)) continue;
    text += platform::Sprintf("#   %s\t%s:%d\n", f.function, f.file, f.line);
  }
  return platform::AlignTabs(text, 1, 8, 1, '\t');
}

// Returns a snapshot, so the page can walk it while the owner keeps adding events.
std::vector<event> trace::Events() const {
  std::shared_lock l(mu);
  return events;
}

// A zero max_age means no filter and also accepts traces without an error. Otherwise the limit is
// exclusive: an error exactly 10 s old is not within 10 s.
bool trace::hasRecentError(Time now, Duration max_age) const {
  if (max_age == Duration::zero()) return true;
  std::shared_lock l(mu);
  return LastErrorTime.has_value() && now - *LastErrorTime < max_age;
}

void Sort(traceList& l) {
  std::sort(l.begin(), l.end(), [](const trace* a, const trace* b) { return a->Start > b->Start; });
}

// Gives back the references taken by Copy. The list is emptied because its pointers may now be
// recycled or deleted.
void Free(traceList& l) {
  for (trace* t : l) unref(t);
  l.clear();
}

void unref(trace* t) {
  // fetch_sub returns the value before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes the other holders' writes visible before the record is cleared.
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    std::unique_lock l(t->mu);
    t->Family.clear();
    t->Title.clear();
    t->Start = Time();
    // clear keeps the vector's capacity, so a recycled trace can refill it without allocating
    // again.
    t->events.clear();
    t->LastErrorTime.reset();
    t->discarded = 0;
  }
  // Once the list is full the record is deleted instead, which bounds the memory kept for reuse.
  if (!FreeList().TrySend(t)) delete t;
}

int family::Count(Time now, Duration max_age) const {
  std::shared_lock l(mu);
  int n = 0;
  for (const trace* t : traces) n += t->hasRecentError(now, max_age);
  return n;
}

traceList family::Copy(Time now, Duration max_age) const {
  std::shared_lock l(mu);
  traceList out;
  for (trace* t : traces) {
    if (!t->hasRecentError(now, max_age)) continue;
    // Relaxed is enough here: Finish needs this family's lock exclusively to unlist the trace, so
    // the owner's reference cannot go away during the loop.
    t->refs.fetch_add(1, std::memory_order_relaxed);
    out.push_back(t);
  }
  return out;
}

// An unknown name gets a fresh family without being inserted, so page requests with made-up names
// do not grow the registry and callers need no null check.
std::shared_ptr<family> getFamily(const std::string& name) {
  Registry& reg = TheRegistry();
  std::unique_lock l(reg.mu);
  auto it = reg.families.find(name);
  if (it != reg.families.end()) return it->second;
  return std::make_shared<family>();
}

// The index is both the column on the page and the b parameter in its links. The age limits nest:
// an error 30 s old counts in "errs<1m" and every later bucket, as well as in "total". The last
// limit is 1000 days.
const std::array<bucket, 7>& Buckets() {
  using std::chrono::seconds;
  static const auto* b = new std::array<bucket, 7>{{
      {Duration::zero(), "total"},
      {seconds(10), "errs<10s"},
      {seconds(60), "errs<1m"},
      {seconds(600), "errs<10m"},
      {seconds(3600), "errs<1h"},
      {seconds(36000), "errs<10h"},
      {seconds(86400000), "errors"},
  }};
  return *b;
}

platform::Chan<trace*>& FreeList() {
  static auto* c = new platform::Chan<trace*>(kFreeListSize);
  return *c;
}

std::string elapsed(Duration d) { return platform::BlankedElapsedText(absl::FromChrono(d)); }

std::string trimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

trace* newTrace(std::string_view family_name, std::string_view title, Time start,
                std::vector<uintptr_t> stack) {
  trace* t = nullptr;
  // unref has already emptied a recycled record's events, error time and discard count, so only
  // the fields below need setting.
  if (std::optional<trace*> reused = FreeList().TryRecv()) t = *reused;
  if (t == nullptr) t = new trace();
  t->Family = std::string(family_name);
  t->Title = std::string(title);
  t->Start = start;
  t->stack = std::move(stack);
  t->refs.store(1, std::memory_order_relaxed);
  Registry& reg = TheRegistry();
  std::shared_ptr<family> f;
  {
    std::unique_lock l(reg.mu);
    // operator[] inserts a null pointer for a new name; it is filled under the same lock, so no
    // other thread sees it null.
    std::shared_ptr<family>& slot = reg.families[t->Family];
    if (slot == nullptr) slot = std::make_shared<family>();
    f = slot;
  }
  // Pushing under the family lock publishes the trace, so its fields and its reference must be set
  // before this.
  std::unique_lock l(f->mu);
  f->traces.push_back(t);
  return t;
}

namespace {

// Counts[i] belongs to Families[i]. Traces holds references that handleLogz must give back.
struct logzData {
  std::vector<std::string> Families;
  const std::array<bucket, 7>* Buckets = nullptr;
  std::vector<std::array<int, 7>> Counts;
  std::string Family;
  int Bucket = 0;
  traceList Traces;
  bool Expanded = false;
  Time Now;
};

void Link(platform::HtmlWriter& w, const std::string& fam, int b, bool exp) {
  w.Raw("?fam=").UrlQueryValue(fam).Raw("&amp;b=").Text(b);
  if (exp) w.Raw("&amp;exp=1");
}

platform::Error Page(platform::HtmlWriter& w, const logzData& d) {
  w.Raw(
      "<!DOCTYPE html>\n<html>\n<head>\n<title>logz</title>\n<style>\n"
      "body { font-family: sans-serif; }\n"
      "table#req-status td.family { padding-right: 2em; }\n"
      "table#req-status td.active { padding-right: 1em; }\n"
      "table#req-status td.empty { color: #aaa; }\n"
      "table#reqs { margin-top: 1em; }\n"
      "table#reqs td { font-family: monospace; }\n"
      "td.when { text-align: right; white-space: nowrap; }\n"
      "td.elapsed { text-align: right; width: 10em; white-space: pre; padding: 0 0.5em; }\n"
      "</style>\n</head>\n<body>\n<h1>logz</h1>\n<table id=\"req-status\">\n");
  for (size_t i = 0; i < d.Families.size(); ++i) {
    const std::string& fam = d.Families[i];
    w.Raw("<tr>\n<td class=\"family\">").Text(fam).Raw("</td>\n");
    for (int b = 0; b < 7; ++b) {
      const bucket& bk = (*d.Buckets)[b];
      const int n = d.Counts[i][b];
      const bool active = bk.MaxErrAge == Duration::zero();
      w.Raw("<td");
      if (active && n == 0) {
        w.Raw(" class=\"active empty\"");
      } else if (active) {
        w.Raw(" class=\"active\"");
      } else if (n == 0) {
        w.Raw(" class=\"empty\"");
      }
      w.Raw(">");
      // A zero count gets no link, as its bucket would list nothing.
      if (n != 0) {
        w.Raw("<a href=\"");
        Link(w, fam, b, d.Expanded);
        w.Raw("\">");
      }
      w.Raw("[").Text(n).Raw(" ").Text(bk.String).Raw("]");
      if (n != 0) w.Raw("</a>");
      w.Raw("</td>\n");
    }
    w.Raw("</tr>\n");
  }
  w.Raw("</table>\n");
  // Empty when nothing valid was selected and also when the selected bucket has no traces; both
  // leave the section out.
  if (!d.Traces.empty()) {
    w.Raw("<hr>\n<h3>Family: ").Text(d.Family).Raw("</h3>\n<p>\n");
    if (d.Expanded) {
      w.Raw("<a href=\"");
      Link(w, d.Family, d.Bucket, false);
      w.Raw("\">[Summary]</a> [Expanded]\n");
    } else {
      w.Raw("[Summary] <a href=\"");
      Link(w, d.Family, d.Bucket, true);
      w.Raw("\">[Expanded]</a>\n");
    }
    w.Raw("</p>\n<table id=\"reqs\">\n<tr><th>When</th><th>Elapsed</th><th></th></tr>\n");
    for (const trace* t : d.Traces) {
      if (d.Expanded) {
        w.Raw("<tr style=\"font-weight: bold\">");
      } else {
        w.Raw("<tr>");
      }
      w.Raw("<td class=\"when\">")
          .Text(t->When())
          .Raw("</td><td class=\"elapsed\">")
          .Text(t->ElapsedTime(d.Now))
          .Raw("</td><td>")
          .Text(t->Title)
          .Raw("</td></tr>\n");
      if (!d.Expanded) continue;
      w.Raw("<tr><td></td><td></td><td><pre>")
          .Text(trimSpace(t->Stack()))
          .Raw("</pre></td></tr>\n");
      for (const event& e : t->Events()) {
        w.Raw("<tr><td class=\"when\">")
            .Text(e.NewDay ? DateTime(e.When) : TimeOfDay(e.When))
            .Raw("</td><td class=\"elapsed\">")
            .Text(elapsed(e.Elapsed))
            .Raw("</td><td>")
            .Text(e.IsErr ? ".E. " : "... ")
            .Text(e.What)
            .Raw("</td></tr>\n");
      }
    }
    w.Raw("</table>\n");
  }
  w.Raw("</body>\n</html>\n");
  return w.error();
}

lazysafehtml::StartupTemplate page;

}  // namespace

// One now serves the counts, the selection and the elapsed times, so they agree within a page.
void handleLogz(platform::HttpResponseWriter& w, const platform::HttpRequest& r, Time now) {
  Registry& reg = TheRegistry();
  logzData d;
  d.Now = now;
  d.Buckets = &Buckets();
  {
    std::shared_lock l(reg.mu);
    for (const auto& [name, f] : reg.families) d.Families.push_back(name);
  }
  std::sort(d.Families.begin(), d.Families.end());
  for (const std::string& name : d.Families) {
    // getFamily locks the registry exclusively, so the shared lock above has to be released first.
    std::shared_ptr<family> f = getFamily(name);
    std::array<int, 7> counts{};
    for (int b = 0; b < 7; ++b) counts[b] = f->Count(now, Buckets()[b].MaxErrAge);
    d.Counts.push_back(counts);
  }
  const std::string fam = r.FormValue("fam");
  const std::string b = r.FormValue("b");
  if (!fam.empty() && !b.empty()) {
    const auto n = platform::Atoi(b);
    // Checked before it indexes Buckets; other values leave Traces empty.
    if (n.ok() && *n >= 0 && *n <= 6) {
      d.Family = fam;
      d.Bucket = static_cast<int>(*n);
      d.Traces = getFamily(fam)->Copy(now, Buckets()[d.Bucket].MaxErrAge);
      Sort(d.Traces);
    }
  }
  const platform::Result<bool> exp = platform::ParseBool(r.FormValue("exp"));
  d.Expanded = exp.ok() && *exp;
  {
    // Rendering takes just the traces' own locks under this one. Calling getFamily or newTrace
    // from Page would deadlock, since both want reg.mu exclusively.
    std::shared_lock l(reg.mu);
    if (platform::Error err = page->Render(w, "logz", d)) {
      log::Errorf("logz: Failed executing template: %v", err);
    }
  }
  Free(d.Traces);
}

}  // namespace internal

Trace* New(std::string_view family, std::string_view title) {
  // Captured here, not deeper: the constructor's own call may be a tail
  // call without a frame of its own.
  std::vector<uintptr_t> stack = stackdump::CallerPC(1);
  return internal::newTrace(family, title, internal::Clock::now(), std::move(stack));
}

void HandleLogz(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  internal::handleLogz(w, r, internal::Clock::now());
}

// The template is prepared before the handler is registered, because the handler renders through
// page.
void Init() {
  ZB_INIT_ONCE({
    log::Init();
    stackdump::Init();
    help::Init();
    zunderbyhttp::Init();
    internal::FreeList();
    internal::page.Prepare(
        [](platform::HtmlTemplate& t) { t.Define<internal::logzData>("logz", internal::Page); });
    zunderbyhttp::DefaultHandler().HandleDebugging("/logz", HandleLogz);
    help::Add("/logz", "prints traces for long-lived objects, like RPC and Morrant clients.");
  });
}

}  // namespace zb::logz
