#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "observe/logz/logz.h"
#include "platform/chan.h"

namespace zb::logz::internal {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr size_t kMaxEvents = 100;
inline constexpr size_t kFreeListSize = 1000;

struct event {
  Time When;
  Duration Elapsed{0};
  bool NewDay = false;
  std::string What;
  bool IsErr = false;
};

class trace final : public Trace {
 public:
  std::string Family;
  std::string Title;
  Time Start;  // shown in the local zone
  std::vector<uintptr_t> stack;
  mutable std::shared_mutex mu;
  std::vector<event> events;
  // Empty while the trace has had no error.
  std::optional<Time> LastErrorTime;
  int discarded = 0;
  std::atomic<int32_t> refs{0};

  void Finish() override;
  // Start as "2006/01/02 15:04:05.000000".
  std::string When() const;
  // Seconds since Start, "%.6f".
  std::string ElapsedTime(Time now) const;
  // The creation stack, "#   function<tabs>file:line" per frame.
  std::string Stack() const;
  std::vector<event> Events() const;
  bool hasRecentError(Time now, Duration max_age) const;
  // Adds an event taken at `now`; the log line goes to `site`.
  void printf(Time now, const std::source_location& site, bool is_err, std::string text);

 protected:
  void AddEvent(const std::source_location& site, bool is_err, std::string text) override {
    printf(Clock::now(), site, is_err, std::move(text));
  }
};

using traceList = std::vector<trace*>;
// Newest first.
void Sort(traceList& l);
void Free(traceList& l);
void unref(trace* t);

struct family {
  mutable std::shared_mutex mu;
  traceList traces;  // in the order they were added

  int Count(Time now, Duration max_age) const;
  traceList Copy(Time now, Duration max_age) const;
};

// The registered family, or an empty one that is not registered.
std::shared_ptr<family> getFamily(const std::string& name);

struct bucket {
  Duration MaxErrAge;
  std::string String;
};
const std::array<bucket, 7>& Buckets();

platform::Chan<trace*>& FreeList();

// "%.6f" seconds; below one second the leading zeros become blanks.
std::string elapsed(Duration d);
std::string trimSpace(std::string_view s);

// The trace constructor at a given time (tests start traces in the past).
trace* newTrace(std::string_view family, std::string_view title, Time start,
                std::vector<uintptr_t> stack = {});

// The page with an injectable clock.
void handleLogz(platform::HttpResponseWriter& w, const platform::HttpRequest& r, Time now);

}  // namespace zb::logz::internal
