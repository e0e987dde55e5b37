/*
 * Locates the local agent once per process and answers questions about it from the stored result.
 * The first question, or the framework's start-up, runs Locate, which weighs the opt-outs, the
 * path hook, the environment and the launcher. Enabled needs only that step, while IsCaskelAddress
 * also waits for the `resolved` event, because a launched agent's path arrives later on a thread.
 * Hooks must therefore be installed before the agent is located.
 */
#include "env/envaddr/envaddr.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/zunderby/zunderby.h"
#include "env/hivaneletlib/hivaneletlib.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::envaddr {

namespace {

struct State {
  std::once_flag once;
  platform::Event resolved;
  std::mutex mu;  // guards location across the late store of the launcher wait
  std::string location;
  std::atomic<bool> enabled{false};
  SocketPathHook socket_path_hook = [] { return std::string(); };
  LauncherHook launcher_hook;
  std::atomic<bool>* caskel_enabled = nullptr;
};

State& S() {
  // Never freed, so the detached launcher thread can use it however late it runs.
  static State* s = new State;
  return *s;
}

struct Located {
  std::string path;
  bool enabled = false;
};

Located Locate() {
  State& s = S();
  if (!zunderby::Initialized()) {
    log::Fatalf("Cannot locate the caskel before zunderby.Init");
  }
  const std::string opt_out = platform::Getenv("CASKEL_OPT_OUT");
  // Any value but empty and "0" opts out, even "false".
  if (!opt_out.empty() && opt_out != "0") {
    log::Infof("Caskel disabled: CASKEL_OPT_OUT=%q", opt_out);
    return {};
  }
  if (s.caskel_enabled != nullptr && !s.caskel_enabled->load()) {
    log::Infof("Caskel disabled: --caskel_enabled=false");
    return {};
  }
  std::string path = s.socket_path_hook ? s.socket_path_hook() : std::string();
  if (path.empty()) path = platform::Getenv("CASKEL_BOOTSTRAP_SOCKET_PATH");
  // A launcher alone is enough to be enabled, with the path still empty.
  const bool enabled = !path.empty() || static_cast<bool>(s.launcher_hook);
  return {std::move(path), enabled};
}

void Resolve() {
  State& s = S();
  Located loc = Locate();
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.location = loc.path;
  }
  s.enabled.store(loc.enabled);
  if (!loc.enabled || !loc.path.empty()) {
    s.resolved.Notify();
    return;
  }
  // Enabled without a path: only with a launcher, whose path comes later.
  std::shared_ptr<platform::Chan<std::string>> ch = s.launcher_hook();
  std::thread([ch] {
    State& st = S();
    // A closed or absent channel gives no value. The location then stays empty and matches no
    // address, though Enabled remains true.
    std::optional<std::string> path = ch ? ch->Recv() : std::nullopt;
    {
      std::lock_guard<std::mutex> l(st.mu);
      st.location = path.value_or("");
    }
    // Comes after the store, so that a released waiter reads the final path.
    st.resolved.Notify();
  }).detach();
}

void EnsureResolved() { std::call_once(S().once, Resolve); }

std::string DirPart(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeps the slash, so that "/x" yields the root directory and not an empty path.
  return platform::CleanPath(p.substr(0, slash + 1));
}

}  // namespace

bool Enabled() {
  EnsureResolved();
  return S().enabled.load();
}

bool IsCaskelAddress(std::string_view address) {
  EnsureResolved();
  // Can block for as long as the launcher takes to deliver its path.
  S().resolved.Wait();
  std::string location;
  {
    std::lock_guard<std::mutex> l(S().mu);
    location = S().location;
  }
  return internal::IsAgentAddress(location, address);
}

std::string CaskelMonitorURL() {
  for (const auto& [name, port] : hivaneletlib::TaskHostPorts()) {
    if (name.rfind("caskelmon", 0) == 0) return platform::Sprintf("%s:%d", name, port);
  }
  return "";
}

void SetSocketPathHook(SocketPathHook hook) { S().socket_path_hook = std::move(hook); }
void SetLauncherHook(LauncherHook hook) { S().launcher_hook = std::move(hook); }

namespace internal {

bool IsAgentAddress(std::string_view location, std::string_view address) {
  // Must come first: an empty address would otherwise equal an empty location.
  if (location.empty()) return false;
  if (address == location) return true;
  const std::string dir = DirPart(address);
  const std::string clean = platform::CleanPath(location);
  // For "/run/agent/boot", the address "/run/agent/boot.d/x" has directory "/run/agent/boot.d" and
  // matches; "/run/agent/boot/x/y" lies one level too deep.
  return dir == clean || dir == clean + ".d";
}

}  // namespace internal

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    log::Init();
    hivaneletlib::Init();
    zunderby::Init();
    State& s = S();
    s.caskel_enabled = flag::Bool("caskel_enabled", true,
                                  "Setting to false will cause the application to opt out of "
                                  "Caskel, regardless of whether it is already "
                                  "running.");
    flag::Bool("use_cpp_caskel", true,
               "Whether to use the built-in Caskel implementation (if available) in app-first mode "
               "instead of "
               "launching the program's own.");
    // A framework start-up locates the agent eagerly.
    zunderby::RegisterInit(EnsureResolved);
  });
}

}  // namespace zb::envaddr
