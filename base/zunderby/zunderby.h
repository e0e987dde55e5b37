// The framework's process registry: work queued for the framework's start-up
// (RegisterInit), functions that push buffered output out (OnFlush, Flush),
// and whether the framework has been initialised.
//
// The framework's start-up routine is not part of this system: in the tool
// the queue never runs and Initialized() stays false. Tests that need the
// initialised state link base_zunderby_testinit (testinit.h).
//
//   zunderby::RegisterInit([] { StartWriter(); });   // during package Init
//   zunderby::OnFlush([] { writer->Flush(); });
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

#include "platform/duration.h"

namespace zb::zunderby {

// One queued start-up function and who queued it.
struct InitEntry {
  std::function<void()> f;
  std::string caller_function;
  std::string caller_file;
  int caller_line = 0;
};

// Queues `f` for the framework's start-up. Called only during package
// start-up, on one thread.
void RegisterInit(std::function<void()> f,
                  const std::source_location& caller = std::source_location::current());

// Whether the framework's start-up routine has run.
bool Initialized();

// Adds a flush function. Flush functions must be quick: the exit path waits
// for them with a time limit.
void OnFlush(std::function<void()> f);

// Runs the flush functions registered so far, last registered first, on the
// calling thread. Two Flush calls never overlap: the second waits for the
// first. Functions registered while a flush runs wait for the next one.
void Flush();

// The time the fatal and exit paths give Flush.
inline constexpr platform::Duration kFlushLimit = std::chrono::seconds(10);

// Runs Flush on a thread of its own and waits at most `limit` for it. On the
// limit it writes "log: zunderby.Flush took longer than <limit>" and a line
// end to standard error and gives false; the flush keeps running.
bool FlushWithin(platform::Duration limit);

namespace internal {
// A copy of the start-up queue, in registration order.
std::vector<InitEntry> InitQueue();
// Marks the framework initialised; the test initialiser then runs the
// queue itself.
void MarkInitialized();
// Tests only: replace the flush list, returning the previous one.
std::vector<std::function<void()>> ReplaceFlushFuncsForTest(std::vector<std::function<void()>> fns);
}  // namespace internal

void Init();

}  // namespace zb::zunderby
