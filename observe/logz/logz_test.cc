// Object traces: the event cap, error-age buckets, reference counts and the
// free list, the creation stack, and the page's selection and rendering.
#include "observe/logz/logz.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "base/stackdump/stackdump.h"
#include "observe/logz/logz_internal.h"
#include "platform/http.h"
#include "testing/logcapture.h"

namespace zb::logz {
namespace {

using namespace internal;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Calls the handler directly with a chosen clock, so tests can fix the age of every error exactly.
std::string Page(const std::string& target, Time now = Clock::now()) {
  platform::RecordingResponseWriter w;
  handleLogz(w, platform::NewHttpRequest("GET", target), now);
  EXPECT_EQ(w.status_code(), 200);
  return w.body();
}

// The free list is shared by the whole process. Emptying it first lets a test know which record
// newTrace will use and what TryRecv will find.
void DrainFreeList() {
  while (FreeList().TryRecv()) {
  }
}

TEST(Trace, CapKeepsMarkerAndNewest) {
  trace* t = newTrace("cap", "t", Clock::now());
  const Time t0 = Clock::now();
  // Exactly kMaxEvents events, which fills the list without discarding any; the next one is the
  // first to overflow.
  for (int i = 0; i < 100; ++i) t->printf(t0 + milliseconds(i), {}, false, std::to_string(i));
  t->printf(t0 + milliseconds(100), {}, false, "100");
  std::vector<event> ev = t->Events();
  ASSERT_EQ(ev.size(), 100u);
  EXPECT_EQ(ev[0].What, "(2 events discarded)");
  EXPECT_EQ(ev[0].When, t0 + milliseconds(1));  // the old event 1's time
  EXPECT_EQ(ev[1].What, "2");
  EXPECT_EQ(ev[99].What, "100");
  // Now only event 2, right behind the marker, is dropped, so the count rises by one and event 3
  // moves up to index 1.
  t->printf(t0 + milliseconds(101), {}, false, "101");
  ev = t->Events();
  ASSERT_EQ(ev.size(), 100u);
  EXPECT_EQ(ev[0].What, "(3 events discarded)");
  EXPECT_EQ(ev[1].What, "3");
  EXPECT_EQ(ev[99].What, "101");
  t->Finish();
}

TEST(Trace, ElapsedAndNewDay) {
  const Time start = Clock::now() - std::chrono::hours(72);
  trace* t = newTrace("days", "t", start);
  t->printf(Clock::now(), {}, false, "first");
  t->printf(Clock::now() + milliseconds(5), {}, false, "second");
  const std::vector<event> ev = t->Events();
  EXPECT_FALSE(ev[0].NewDay);  // even though the trace started days before
  // With no earlier event the gap runs from the start of the trace, three days back.
  EXPECT_GE(ev[0].Elapsed, std::chrono::hours(72));
  EXPECT_FALSE(ev[1].NewDay);
  EXPECT_EQ(ev[1].Elapsed, ev[1].When - ev[0].When);
  // Twenty-five hours always reach the next calendar day, even on a day lengthened by a clock
  // change.
  t->printf(ev[1].When + std::chrono::hours(25), {}, false, "later");
  EXPECT_TRUE(t->Events()[2].NewDay);
  t->Finish();
}

// The error is 11 s old, so it misses the 10 s bucket and falls into each wider one. The trace
// without an error shows up in the total alone, giving 2, 0 and then ones.
TEST(Trace, ErrorBuckets) {
  const Time now = Clock::now();
  trace* err = newTrace("buckets", "err", now - seconds(20));
  trace* ok = newTrace("buckets", "ok", now - seconds(20));
  err->printf(now - seconds(11), {}, true, "failed");
  ok->printf(now - seconds(11), {}, false, "fine");
  EXPECT_FALSE(ok->LastErrorTime.has_value());
  const std::shared_ptr<family> f = getFamily("buckets");
  const int want[] = {2, 0, 1, 1, 1, 1, 1};
  for (int b = 0; b < 7; ++b) EXPECT_EQ(f->Count(now, Buckets()[b].MaxErrAge), want[b]) << b;
  // Uses the same now as the counts above; a later clock could move the error into another bucket.
  const std::string page = Page("/logz", now);
  EXPECT_NE(page.find("<td class=\"active\"><a href=\"?fam=buckets&amp;b=0\">[2 total]</a></td>"),
            std::string::npos)
      << page;
  // A zero count is plain text, without a link.
  EXPECT_NE(page.find("<td class=\"empty\">[0 errs&lt;10s]</td>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"?fam=buckets&amp;b=2\">[1 errs&lt;1m]</a>"), std::string::npos);
  ok->Finish();
  err->Finish();
  // The family outlives its traces, so f can still be asked after both have finished.
  EXPECT_EQ(f->Count(now, Duration::zero()), 0);
}

// Follows the reference count: 1 after newTrace, 2 after Copy, 1 after Finish and 0 after Free.
// Only the last step may clear the record.
TEST(Trace, FinishedWhilePageHoldsACopy) {
  DrainFreeList();
  trace* t = newTrace("copy", "held", Clock::now());
  t->printf(Clock::now(), {}, false, "event");
  traceList copy = getFamily("copy")->Copy(Clock::now(), Duration::zero());
  ASSERT_EQ(copy.size(), 1u);
  t->Finish();
  EXPECT_EQ(getFamily("copy")->Count(Clock::now(), Duration::zero()), 0);
  EXPECT_EQ(t->Title, "held");  // intact until the page lets go
  EXPECT_EQ(t->Events().size(), 1u);
  // The copy still holds a reference, so the record must not be up for reuse yet.
  EXPECT_FALSE(FreeList().TryRecv().has_value());
  Free(copy);
  // Reading t is still valid here: the drained free list had room, so the record was put there and
  // not deleted.
  EXPECT_EQ(t->Title, "");
  EXPECT_TRUE(t->Events().empty());
  EXPECT_EQ(t->refs.load(), 0);
  EXPECT_EQ(FreeList().TryRecv(), std::optional<trace*>(t));
  EXPECT_FALSE(FreeList().TryRecv().has_value());
  // TryRecv took the record off the free list, so the test owns it now and has to delete it.
  delete t;
}

// After draining, the record of a is the only one on the free list, so New must hand out the same
// address with fresh fields and a single reference.
TEST(Trace, RecordsAreReused) {
  DrainFreeList();
  Trace* a = New("reuse", "a");
  a->Finish();
  Trace* b = New("reuse", "b");
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<trace*>(b)->Title, "b");
  EXPECT_EQ(static_cast<trace*>(b)->refs.load(), 1);
  b->Finish();
}

TEST(Trace, StackNamesTheCreator) {
  trace* t = static_cast<trace*>(New("stack", "s"));
  // Stack returns its own string, so the trace can finish before the checks, and a failed
  // assertion leaves no trace behind in the family.
  const std::string stack = t->Stack();
  t->Finish();
  ASSERT_FALSE(stack.empty());
  EXPECT_NE(stack.find("StackNamesTheCreator"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("zb::stackdump::"), std::string::npos) << stack;
  // New captures the stack with one frame skipped, so the list begins at its caller.
  EXPECT_EQ(stack.find("zb::logz::New"), std::string::npos) << stack;
  // Accepts several tabs between function and file, because alignment pads short names with more
  // of them.
  const std::regex line("#   [^\t]+\t+[^\t]*:[0-9]+");
  size_t start = 0;
  while (start < stack.size()) {
    const size_t end = stack.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(stack.substr(start, end - start), line)) << stack;
    start = end + 1;
  }
}

TEST(Trace, LogLines) {
  testutil::LogCapture logs;
  Trace* t = New("logged", "title");
  t->Printf("quiet %d", 1);
  t->Errorf("broke: %s", "reason");
  t->Finish();
  // Compares the whole list, so a line from the Printf above would fail the test too: ordinary
  // events need verbose level 1.
  EXPECT_EQ(logs.Matching("logged("), std::vector<std::string>{"E logged(title): broke: reason"});
}

TEST(Elapsed, Format) {
  EXPECT_EQ(elapsed(milliseconds(1500)), "1.500000");
  // Below one second the zero before the point turns blank; in the next case the zeros after it do
  // as well, up to the first other digit.
  EXPECT_EQ(elapsed(milliseconds(250)), " .250000");
  EXPECT_EQ(elapsed(std::chrono::microseconds(123)), " .   123");
  EXPECT_EQ(elapsed(seconds(12)), "12.000000");
  EXPECT_EQ(trimSpace(" \t a b \n"), "a b");
}

TEST(Page, Selection) {
  const Time now = Clock::now();
  trace* older = newTrace("page", "older<x>", now - seconds(30));
  trace* newer = newTrace("page", "newer", now - seconds(10), stackdump::CallerPC(0));
  newer->printf(now - seconds(5), {}, true, "bad & worse");
  // Each target fails in its own way: index too high, negative, not a number, b missing, fam
  // missing, and an unknown family, which yields an empty list.
  for (const char* target : {"/logz?fam=page&b=7", "/logz?fam=page&b=-1", "/logz?fam=page&b=x",
                             "/logz?fam=page", "/logz?b=0", "/logz?fam=nosuch&b=0"}) {
    EXPECT_EQ(Page(target, now).find("Family: "), std::string::npos) << target;
  }
  // "yes" does not parse as a boolean, so the page falls back to the summary.
  const std::string summary = Page("/logz?fam=page&b=0&exp=yes", now);
  EXPECT_NE(summary.find("<h3>Family: page</h3>"), std::string::npos) << summary;
  EXPECT_NE(summary.find("[Summary] <a href=\"?fam=page&amp;b=0&amp;exp=1\">[Expanded]</a>"),
            std::string::npos);
  EXPECT_LT(summary.find("newer"), summary.find("older&lt;x&gt;"));  // newest first
  EXPECT_EQ(summary.find("bad &amp; worse"), std::string::npos);
  EXPECT_NE(summary.find(older->When()), std::string::npos);

  // Bucket 1 is "errs<10s": the error of newer is 5 s old and qualifies, while older has none.
  const std::string expanded = Page("/logz?fam=page&b=1&exp=1", now);
  EXPECT_NE(expanded.find("<a href=\"?fam=page&amp;b=1\">[Summary]</a> [Expanded]"),
            std::string::npos)
      << expanded;
  EXPECT_NE(expanded.find(".E. bad &amp; worse"), std::string::npos);
  EXPECT_EQ(expanded.find("older"), std::string::npos);  // no error in 10 s
  // Only newer was given a creation stack; older uses the empty default.
  EXPECT_NE(expanded.find("<pre>#   "), std::string::npos);
  // Counts link on in the expanded mode.
  EXPECT_NE(expanded.find("href=\"?fam=page&amp;b=0&amp;exp=1\""), std::string::npos);
  older->Finish();
  newer->Finish();
  // A family in the registry whose bucket is empty shows no section.
  EXPECT_EQ(Page("/logz?fam=page&b=0", now).find("Family: "), std::string::npos);
}

// Goes through the default mux instead of the handler, so it depends on Init having registered the
// page.
TEST(Page, RegisteredBehindDebugging) {
  const std::vector<std::string> patterns = platform::DefaultServeMux().Patterns();
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), "/logz"), patterns.end());
  platform::RecordingResponseWriter w;
  platform::DefaultServeMux().ServeHTTP(w, platform::NewHttpRequest("GET", "/logz"));
  EXPECT_EQ(w.status_code(), 200);
  EXPECT_NE(w.body().find("<title>logz</title>"), std::string::npos);
}

// Two owner threads share each family name while four others render busy0 expanded. Traces
// therefore finish and get recycled while pages still hold references to them.
TEST(Page, ConcurrentOwnersAndPages) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int n = 0; n < 50; ++n) {
        Trace* t = New("busy" + std::to_string(i % 2), "t");
        t->Printf("event %d", n);
        if (n % 3 == 0) t->Errorf("error %d", n);
        t->Finish();
      }
    });
    threads.emplace_back([] {
      for (int n = 0; n < 50; ++n) Page("/logz?fam=busy0&b=0&exp=1");
    });
  }
  for (auto& t : threads) t.join();
  // All owners have finished by now, so a remaining trace would mean Finish failed to unlist it.
  EXPECT_EQ(getFamily("busy0")->Count(Clock::now(), Duration::zero()), 0);
}

}  // namespace
}  // namespace zb::logz
