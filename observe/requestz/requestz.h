// The in-process store of request traces: who opened a request (a family
// and a method), when it started, how long it took, whether it failed, and a
// short log of what happened meanwhile.
//
//   requestz::Trace* tr = requestz::New("Sent.LogService", "Tail");
//   tr->LazyPrintf("sent %d bytes", n);   // formatted only when a page shows it
//   ...
//   tr->Finish();                          // tr must not be touched afterwards
//
// Live traces sit in a per-family active set; finished ones are sampled into
// small rings per family and latency class, and each finished trace's
// latency feeds the family's minute/hour series of histograms. Records are
// pooled and reference-counted, so a page can hold finished traces while new
// requests reuse memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "platform/fmt.h"
#include "platform/safehtml.h"

namespace zb::requestz {

// What an event holds: a value whose text is produced only when a page shows
// it. Values shared with a page must stay readable while the page holds its
// reference (the page reads them under the trace's read lock only).
class EventValue {
 public:
  virtual ~EventValue() = default;
  virtual std::string String() const = 0;
  // The markup form, where the value has one.
  virtual std::optional<platform::SafeHtml> HTML() const { return std::nullopt; }
};

// A function that gets recyclable event values back when they leave the
// trace. It must ignore values it did not make (it can be handed the
// counter of discarded events).
using Recycler = std::function<void(std::shared_ptr<EventValue>)>;

// A safe-HTML producer: the title shown after the method.
using LazyTitle = std::function<platform::SafeHtml()>;

// One event as a page sees it: its texts, taken under the trace's read lock.
struct Event {
  absl::Time When;
  // Since the previous event, or since the trace's start for the first.
  absl::Duration Elapsed;
  std::string What;
  std::optional<platform::SafeHtml> WhatHTML;
  // The day of the month of When differs from the previous event's.
  bool NewDay = false;
  bool Recyclable = false;
  bool Sensitive = false;

  std::string String() const { return What; }
};

namespace internal {
// A format and its arguments, held by value and formatted on demand.
template <class... A>
class lazySprintf final : public EventValue {
 public:
  lazySprintf(std::string format, A... a) : format_(std::move(format)), a_(std::move(a)...) {}
  std::string String() const override {
    return std::apply([this](const A&... a) { return platform::Sprintf(format_, a...); }, a_);
  }

 private:
  std::string format_;
  std::tuple<A...> a_;
};
}  // namespace internal

// The producer's handle on one request trace. One producer drives a trace;
// pages read it at the same time.
class Trace {
 public:
  // The events in order, their texts produced under the trace's read lock.
  virtual std::vector<Event> Events() = 0;
  // Ends the trace; the producer's handle is then gone.
  virtual void Finish() = 0;
  // An event whose text is produced when shown; the value goes back to the
  // recycler when it leaves the trace.
  virtual void LazyLog(std::shared_ptr<EventValue> v, bool sensitive) = 0;
  // An event formatted when shown; the arguments are copied.
  template <class... A>
  void LazyPrintf(std::string format, const A&... a) {
    addLazyPrintf(
        std::make_shared<
            internal::lazySprintf<std::decay_t<decltype(platform::NormalizeFormatArg(a))>...>>(
            std::move(format), platform::NormalizeFormatArg(a)...));
  }
  // An event formatted now.
  template <class... A>
  void Printf(std::string_view format, const A&... a) {
    addPrintf(platform::Sprintf(format, a...));
  }
  // The distributed-tracing ids; indexes the trace by span id.
  virtual void SetOrvelInfo(uint64_t trace_id, uint64_t span_id) = 0;
  virtual void SetError() = 0;
  virtual void SetLazyTitle(LazyTitle title) = 0;
  // Only before the first event, and only above 3.
  virtual void SetMaxEvents(int n) = 0;
  virtual void SetRecycler(Recycler r) = 0;

 protected:
  virtual void addLazyPrintf(std::shared_ptr<EventValue> v) = 0;
  virtual void addPrintf(std::string text) = 0;
  ~Trace() = default;
};

// Opens a trace of `family` and `method`.
Trace* New(std::string_view family, std::string_view method);

// Whether the process runs as a cluster task (HIVANE_TASK_HANDLE was set at
// start-up).
bool InCluster();

void Init();

}  // namespace zb::requestz
