// How the test, benchmark and fuzz-replay mains end: through the process's
// one way out (platform::Exit), as the tool does. Returning from main would
// run exit-time handlers (OpenSSL's cleanup among them) and static
// destructors while the framework's detached threads (dialers, timers,
// writers) still work, and those threads then use what was torn down.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/exit.h"

namespace zb::testutil {

namespace internal {
struct endActions {
  std::mutex mu;
  std::vector<std::function<void()>> fns;
};
inline endActions& EndActions() {
  static endActions* a = new endActions;
  return *a;
}
}  // namespace internal

// Runs `fn` when the program ends through EndProgram, newest first: the
// removal of what tests, benchmarks and fuzz targets leave in temporary
// directories, which exit-time handlers can no longer do.
inline void AtProgramEnd(std::function<void()> fn) {
  internal::endActions& a = internal::EndActions();
  std::lock_guard<std::mutex> l(a.mu);
  a.fns.push_back(std::move(fn));
}

[[noreturn]] inline void EndProgram(int code) {
  std::vector<std::function<void()>> fns;
  {
    internal::endActions& a = internal::EndActions();
    std::lock_guard<std::mutex> l(a.mu);
    fns.swap(a.fns);
  }
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
#if defined(__SANITIZE_ADDRESS__)
  // The leak check that would have run at exit, now that no exit-time
  // handler runs; it ends the process itself when it finds leaks.
  __lsan_do_leak_check();
#endif
  platform::Exit(code);
}

}  // namespace zb::testutil
