// The process's one way out.
//
// Exit runs the exit hook (the logging package installs one at start-up that
// flushes log files and the flush registry), flushes stdout and stderr and
// ends the process with _exit, so that no static destructor runs while other
// threads still work.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace zb::platform {

// Installs the exit hook. A second installation is a programming error and
// ends the process through Fatal.
void SetExitHook(std::function<void()> hook);

// Runs the exit hook (unless a fatal path already ran it), flushes stdout and stderr and ends the
// process with `code`. When several threads call Exit at once, the first
// one runs the hook and ends the process; the others block until it does.
// Exit called again from inside the hook skips the hook and ends at once.
[[noreturn]] void Exit(int code);

// Ends the process after a programming error: writes "fatal error: <msg>\n"
// to standard error in one write, runs the exit hook (bounded, see
// kFatalHookLimit) so that buffered logs reach their files, and aborts.
[[noreturn]] void Fatal(std::string_view msg);

// How long the fatal paths wait for the exit hook. A hook that blocks (on a
// lock the failing thread holds, say) is abandoned after it.
inline constexpr std::chrono::seconds kFatalHookLimit{10};

// Runs the exit hook unless it already ran or is running, waiting at most
// `limit`. True when it finished in time. For the process's fatal paths.
bool RunExitHookWithin(std::chrono::milliseconds limit);

// Installs the function the terminate handler prints the current thread's
// stack with; the stack printer lives above this layer.
void SetStackPrinter(std::string (*printer)());

// The handler platform::Init installs with std::set_terminate: writes the
// C++ runtime's own message ("terminate called after throwing an instance of
// 'T'", then "  what():  <text>" for a standard exception; "terminate called
// without an active exception" otherwise), the stack, runs the exit hook
// (bounded) and ends the process with code 2.
[[noreturn]] void TerminateHandler();

}  // namespace zb::platform
