// The tracing test environment for other packages' tests: the framework's
// start-up as the tracing tests run it (Start, an INIT of the test), and
// tracing switched on for a scope.
#pragma once

#include <memory>

namespace zb::trace::testenv {

void Start();

// Tracing on while the object lives: finished sampled spans become records
// on a queue that nobody drains. Not nested.
class TracingOnScope {
 public:
  TracingOnScope();
  ~TracingOnScope();
  TracingOnScope(const TracingOnScope&) = delete;
  TracingOnScope& operator=(const TracingOnScope&) = delete;

 private:
  std::shared_ptr<void> queue_;
};

}  // namespace zb::trace::testenv
