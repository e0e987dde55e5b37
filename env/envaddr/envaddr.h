// The task's local agent (Caskel): whether it is to be used, whether a dial
// address is the agent's own socket, and the agent's monitoring address.
// The agent is located once per process, at the first question (or at the
// framework's start-up); locating it before the framework is initialised
// ends the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/chan.h"

namespace zb::envaddr {

// Whether the agent is to be used. Locates it first if needed.
bool Enabled();
// Whether `address` is the agent's socket, a path directly inside the
// agent's directory, or directly inside that directory with ".d" appended.
// Locates the agent first if needed and waits until its path is known.
bool IsCaskelAddress(std::string_view address);
// "<name>:<port>" of the first task port whose name begins with
// "caskelmon", or "" when there is none.
std::string CaskelMonitorURL();

// A source of the socket path ahead of CASKEL_BOOTSTRAP_SOCKET_PATH; the
// default gives "". Set during start-up, before the agent is located.
using SocketPathHook = std::function<std::string()>;
void SetSocketPathHook(SocketPathHook hook);
// Starts an agent and gives a channel on which its path arrives; used when
// installed and no path was found. Empty by default.
using LauncherHook = std::function<std::shared_ptr<platform::Chan<std::string>>()>;
void SetLauncherHook(LauncherHook hook);

// Declares the flags caskel_enabled and use_cpp_caskel.
void Init();

namespace internal {
// The address test against a located path (empty: never the agent's).
bool IsAgentAddress(std::string_view location, std::string_view address);
}  // namespace internal

}  // namespace zb::envaddr
