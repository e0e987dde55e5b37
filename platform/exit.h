// The process's one way out.
//
// Exit runs the exit hook (the logging package installs one at start-up that
// flushes log files and the flush registry), flushes stdout and stderr and
// ends the process with _exit, so that no static destructor runs while other
// threads still work.
#pragma once

#include <functional>
#include <string_view>

namespace zb::platform {

// Installs the exit hook. A second installation is a programming error and
// ends the process through Fatal.
void SetExitHook(std::function<void()> hook);

// Runs the exit hook exactly once, flushes stdout and stderr and ends the
// process with `code`. When several threads call Exit at once, the first
// one runs the hook and ends the process; the others block until it does.
// Exit called again from inside the hook skips the hook and ends at once.
[[noreturn]] void Exit(int code);

// Ends the process after a programming error: writes "fatal error: <msg>\n"
// to standard error in one write and aborts. Runs no hook.
[[noreturn]] void Fatal(std::string_view msg);

}  // namespace zb::platform
