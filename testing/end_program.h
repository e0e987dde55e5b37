// How the test, benchmark and fuzz-replay mains end: through the process's
// one way out (platform::Exit), as the tool does. Returning from main would
// run exit-time handlers (OpenSSL's cleanup among them) and static
// destructors while the framework's detached threads (dialers, timers,
// writers) still work, and those threads then use what was torn down.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/exit.h"

namespace zb::testutil {

[[noreturn]] inline void EndProgram(int code) {
#if defined(__SANITIZE_ADDRESS__)
  // The leak check that would have run at exit, now that no exit-time
  // handler runs; it ends the process itself when it finds leaks.
  __lsan_do_leak_check();
#endif
  platform::Exit(code);
}

}  // namespace zb::testutil
