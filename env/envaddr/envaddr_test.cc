/*
 * Tests the address rule, the monitoring address and the locating of the agent. The first two run
 * in the test process, as they need no located agent. Locating happens once per process and cannot
 * be undone, so those scenarios run in children of EXPECT_EXIT or EXPECT_DEATH. Such a child sets
 * its environment, flags and hooks, starts the framework, and reports through its exit code, with
 * 0 for success, while the parent matches its standard error.
 */
#include "env/envaddr/envaddr.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/zunderby/testinit.h"
#include "platform/exit.h"
#include "platform/os.h"

namespace zb::envaddr {
namespace {

using ::testing::ExitedWithCode;

// Covers both ways to match: the whole address equal to the stored text, or its directory equal to
// the cleaned location, with or without ".d". "/run/agent/boot.d" itself fails, since its
// directory is "/run/agent"; "x" matches "." because an address without a slash has the directory
// ".".
TEST(IsAgentAddress, Rules) {
  struct Case {
    const char* location;
    const char* address;
    bool want;
  } cases[] = {
      {"/run/agent/boot", "/run/agent/boot", true},
      {"/run/agent/boot", "/run/agent/boot/x", true},
      {"/run/agent/boot", "/run/agent/boot.d/x", true},
      {"/run/agent/boot", "/run/agent//boot/./x", true},
      {"/run/agent/boot", "/run/agent/boot/x/y", false},
      {"/run/agent/boot", "/run/agent/bootx", false},
      {"/run/agent/boot", "/run/agent/x", false},
      {"/run/agent/boot", "/run/agent/boot.d", false},
      {"/run/agent/boot", "boot", false},
      // The cleaned location is compared with directories, the stored text
      // with the whole address.
      {"/run/agent/", "/run/agent/x", true},
      {"/run/agent/", "/run/agent", false},
      {"/run/agent/", "/run/agent/", true},
      {"/", "/x", true},
      {"sock", "sock", true},
      {"sock", "sock/x", true},
      {"sock", "x", false},
      {".", "x", true},
      {"", "", false},
      {"", "/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::IsAgentAddress(c.location, c.address), c.want)
        << c.location << " " << c.address;
  }
}

// The name must begin with "caskelmon" in lower case, so neither "Caskelmon-1" nor "caskel"
// counts.
TEST(CaskelMonitorURL, FromTaskPorts) {
  struct Case {
    const char* ports;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"web:8080,caskelmon-1:7000", "caskelmon-1:7000"},
      {"caskelmon:1", "caskelmon:1"},
      {"Caskelmon-1:7000,caskel:7001", ""},
      {"", ""},
      {nullptr, ""},
  };
  // This test changes the environment of the test process itself, so the old value, or its
  // absence, is put back at the end.
  const auto saved = platform::LookupEnv("HIVANE_TASK_HOSTPORTS");
  for (const auto& c : cases) {
    if (c.ports) {
      // The call returns an error that is true on failure, hence the inverted check.
      ASSERT_FALSE(platform::Setenv("HIVANE_TASK_HOSTPORTS", c.ports));
    } else {
      ASSERT_FALSE(platform::Unsetenv("HIVANE_TASK_HOSTPORTS"));
    }
    EXPECT_EQ(CaskelMonitorURL(), c.want) << (c.ports ? c.ports : "(unset)");
  }
  if (saved) {
    (void)platform::Setenv("HIVANE_TASK_HOSTPORTS", *saved);
  } else {
    (void)platform::Unsetenv("HIVANE_TASK_HOSTPORTS");
  }
}

// The agent is located once per process: every scenario runs in a child,
// which sets its environment and hooks and then runs the framework's
// start-up, which locates the agent.
void Env(const char* name, const char* value) {
  if (value) {
    (void)platform::Setenv(name, value);
  } else {
    (void)platform::Unsetenv(name);
  }
}

void StartFramework() {
  // Records of an initialised framework go to standard error only.
  (void)flag::Set("logtostderr", "true");
  (void)flag::Set("syslog_on_start", "false");
  (void)flag::Set("silent_init", "true");
  // Runs last, because start-up locates the agent: environment, flags and hooks set after it would
  // have no effect.
  zunderby::testinit::Start();
}

TEST(Resolution, BeforeFrameworkInitIsFatal) {
  // Each question gets its own child, as the first fatal error ends the process. Neither child
  // starts the framework.
  EXPECT_DEATH(Enabled(), "Cannot locate the caskel before zunderby.Init");
  EXPECT_DEATH(IsCaskelAddress("/x"), "Cannot locate the caskel before zunderby.Init");
  // The monitor address needs no resolution.
  EXPECT_EXIT(
      {
        Env("HIVANE_TASK_HOSTPORTS", "caskelmon:9");
        platform::Exit(CaskelMonitorURL() == "caskelmon:9" ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

// The child asks nothing, so the message can only come from the locating that Init registers with
// the framework.
TEST(Resolution, StartupLocatesEagerly) {
  // The opt-out message comes from the start-up itself, before any question.
  EXPECT_EXIT(
      {
        Env("CASKEL_OPT_OUT", "1");
        StartFramework();
        platform::Exit(0);
      },
      ExitedWithCode(0), "Caskel disabled: CASKEL_OPT_OUT=\"1\"");
}

TEST(Resolution, OptOut) {
  // Only the empty string and "0" leave the agent on; "false" and a lone tab opt out like "1".
  for (const char* value : {"1", "false", "yes", "\t"}) {
    // The text is matched as a regular expression. The log quotes the tab as a backslash and a t,
    // and the pattern needs two backslashes to match one, which makes four in the literal.
    const std::string want =
        std::string("Caskel disabled: CASKEL_OPT_OUT=") +
        (std::string(value) == "\t" ? "\"\\\\t\"" : "\"" + std::string(value) + "\"");
    // A valid socket path is set too, so a negative answer shows that the opt-out takes
    // precedence. The address question must also return rather than wait for a path that will not
    // come.
    EXPECT_EXIT(
        {
          Env("CASKEL_OPT_OUT", value);
          Env("CASKEL_BOOTSTRAP_SOCKET_PATH", "/run/agent/boot");
          StartFramework();
          const bool agent = IsCaskelAddress("/run/agent/boot");
          platform::Exit(!Enabled() && !agent ? 0 : 1);
        },
        ExitedWithCode(0), want);
  }
  // "0" counts as not set.
  EXPECT_EXIT(
      {
        Env("CASKEL_OPT_OUT", "0");
        Env("CASKEL_BOOTSTRAP_SOCKET_PATH", "/run/agent/boot");
        StartFramework();
        platform::Exit(Enabled() && IsCaskelAddress("/run/agent/boot/s") ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

// The opt-out variable is removed first because it is tested before the flag and would log a
// different message.
TEST(Resolution, FlagOff) {
  EXPECT_EXIT(
      {
        Env("CASKEL_OPT_OUT", nullptr);
        Env("CASKEL_BOOTSTRAP_SOCKET_PATH", "/run/agent/boot");
        (void)flag::Set("caskel_enabled", "false");
        StartFramework();
        platform::Exit(!Enabled() && !IsCaskelAddress("/run/agent/boot") ? 0 : 1);
      },
      ExitedWithCode(0), "Caskel disabled: --caskel_enabled=false");
}

// In the first child even the empty address is refused, although it equals the empty location. In
// the second, the hook's path wins over the environment's, and removing the variable afterwards
// changes nothing, since the stored location is used.
TEST(Resolution, SocketPath) {
  // No path: not enabled, never the agent's.
  EXPECT_EXIT(
      {
        Env("CASKEL_OPT_OUT", nullptr);
        Env("CASKEL_BOOTSTRAP_SOCKET_PATH", nullptr);
        StartFramework();
        platform::Exit(!Enabled() && !IsCaskelAddress("") && !IsCaskelAddress("/x") ? 0 : 1);
      },
      ExitedWithCode(0), "");
  // The hook comes before the environment, and the value is read once.
  EXPECT_EXIT(
      {
        Env("CASKEL_OPT_OUT", nullptr);
        Env("CASKEL_BOOTSTRAP_SOCKET_PATH", "/env/boot");
        SetSocketPathHook([] { return std::string("/hook/boot"); });
        StartFramework();
        const bool ok =
            Enabled() && IsCaskelAddress("/hook/boot/a") && !IsCaskelAddress("/env/boot");
        Env("CASKEL_BOOTSTRAP_SOCKET_PATH", nullptr);
        platform::Exit(ok && Enabled() && IsCaskelAddress("/hook/boot") ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

// With no path from the hook or the environment, the launcher is used. The exit code tells
// failures apart in the first child: 1 if the agent is not enabled at once, 2 if an address is
// judged wrongly. In the second, the closed channel yields no path, so Enabled stays true while
// every address is refused.
TEST(Resolution, Launcher) {
  // Enabled at once; the address test waits for the launched agent's path.
  EXPECT_EXIT(
      {
        Env("CASKEL_OPT_OUT", nullptr);
        Env("CASKEL_BOOTSTRAP_SOCKET_PATH", nullptr);
        auto ch = platform::make_chan<std::string>(0);
        SetLauncherHook([ch] { return ch; });
        StartFramework();
        if (!Enabled()) platform::Exit(1);
        std::thread([ch] {
          // Delays the path so that the address question is asked while it is still unknown and
          // has to wait.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ch->Send("/late/boot");
        }).detach();
        platform::Exit(IsCaskelAddress("/late/boot/x") && !IsCaskelAddress("/other") ? 0 : 2);
      },
      ExitedWithCode(0), "");
  // A launcher that closes its channel leaves no path.
  EXPECT_EXIT(
      {
        Env("CASKEL_OPT_OUT", nullptr);
        Env("CASKEL_BOOTSTRAP_SOCKET_PATH", nullptr);
        auto ch = platform::make_chan<std::string>(0);
        ch->Close();
        SetLauncherHook([ch] { return ch; });
        StartFramework();
        platform::Exit(Enabled() && !IsCaskelAddress("/x") ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zb::envaddr
