// The switches and the start-up hooks. Each scenario runs in a child
// process started with its environment, because the hooks fix switches for
// the life of the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/status/status.h"
#include "base/zunderby/testinit.h"
#include "base/zunderby/zunderby.h"
#include "platform/os.h"
#include "rpc/rpcinjectz2/rpcinjectz2.h"
#include "rpc/rpcinjectz2/rpcinjectz2_internal.h"
#include "rpc/rpcinjectz2/server/server.h"
#include "testing/logcapture.h"
#include "testing/testutil.h"

namespace zb::rpcinjectz2 {
namespace {

using internal::fakeResponsesEnabled;
using internal::subsystemEnabled;
using server::internal::serverSideInjectionEnabled;

// Unset in the parent run, where the HookChild tests therefore skip; in a child only the test
// whose scenario matches goes on.
bool InChild(const char* scenario) {
  const char* c = std::getenv("ZB_RPCINJECTZ_CHILD");
  return c != nullptr && std::string(c) == scenario;
}

// The framework's start-up routine: flags are set, then the queue runs.
std::vector<std::string> RunStartup() {
  testutil::LogCapture logs;
  zunderby::testinit::Start();
  std::vector<std::string> errors;
  for (const std::string& l : logs.Lines()) {
    if (l.rfind("E ", 0) == 0) errors.push_back(l);
  }
  return errors;
}

// Joins the side's rules in list order as description#ID, so "file#2,flag#1" shows both which rule
// is in front and which was inserted first.
std::string Descriptions(RuleType side) {
  std::string out;
  for (const auto& r : *internal::Store().deriveRulesList(side)) {
    out += (out.empty() ? "" : ",") + r->Description + "#" + std::to_string(r->ID);
  }
  return out;
}

Rule OneAction() {
  Rule r;
  r.Actions.emplace_back();
  return r;
}

std::string Scratch(const std::string& content) {
  std::string path = zb::testutil::TempBase() + "/rpcinjectz_rule_XXXXXX";
  // mkstemp writes the chosen name over the X's in path, hence data(); the file is then filled by
  // name, and the caller unlinks it.
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(platform::WriteFile(path, content));
  return path;
}

TEST(Declarations, FlagsBeforeTheHooks) {
  struct Want {
    const char* name;
    const char* def;
    const char* usage;
  } wants[] = {
      {"enable_rpcinjectz", "false",
       "Enable the RPCInjectz2 subsystem and fake responses. It's a shortcut to "
       "--enable_rpcinjectz2_subsystem and --enable_rpcinjectz2_fake_responses."},
      {"enable_rpcinjectz2_subsystem", "false", "Enable the RPCInjectz2 subsystem, see "},
      {"enable_rpcinjectz2_fake_responses", "false", "Enable RPCInjectz2 fake responses"},
      {"initial_rpcinjectz2_rules", "", "Enable RPCInjectz2 initialization with injected rule."},
      {"initial_rpcinjectz2_rules_path", "",
       "path for RPCInjectz2 initialization with injected rule."},
      {"enable_rpcinjectz2_server_side_injection", "true",
       "Enable RPCInjectz2 server-side injection"},
  };
  // The variable changes the default itself, so the "false" expected for enable_rpcinjectz would
  // not hold.
  if (std::getenv("ENABLE_RPCINJECTZ")) GTEST_SKIP() << "the environment sets the shortcut";
  for (const Want& w : wants) {
    flag::Flag* f = flag::Lookup(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->def_value, w.def) << w.name;
    EXPECT_EQ(f->usage.rfind(w.usage, 0), 0u) << w.name << ": " << f->usage;
  }
  // Two hooks queued, the rule manager's first.
  int seen = 0;
  for (const zunderby::InitEntry& e : zunderby::internal::InitQueue()) {
    if (e.caller_file.find("rpcinjectz2/common.cc") != std::string::npos) {
      // The counter checks order and number at once: server.cc's entry ahead of this one would
      // find 0 instead of 1, and a repeated entry would fail its comparison too.
      EXPECT_EQ(seen++, 0);
    }
    if (e.caller_file.find("rpcinjectz2/server/server.cc") != std::string::npos) {
      EXPECT_EQ(seen++, 1);
    }
  }
  EXPECT_EQ(seen, 2);
  // Until the hooks run the switches follow their flags.
  EXPECT_FALSE(subsystemEnabled->load());
  // A false load could also come from a switch already fixed off; Detached tells the two apart.
  EXPECT_FALSE(subsystemEnabled->Detached());
  EXPECT_TRUE(serverSideInjectionEnabled->load());
}

// The subsystem flag keeps its default of false while fake responses are turned on, so one
// start-up shows both outcomes: the first switch is detached, the second goes on following its
// flag.
TEST(HookChild, OffStaysOff) {
  if (!InChild("off")) GTEST_SKIP() << "run by Hooks.Scenarios";
  ASSERT_FALSE(flag::Set("enable_rpcinjectz2_fake_responses", "true"));
  ASSERT_FALSE(flag::Set("initial_rpcinjectz2_rules", "actions {}"));
  std::vector<std::string> errors = RunStartup();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "E Failed to insert the rule : actions {} , error : generic::permission_denied: "
            "RPCInjectz2 subsystem is disabled");
  EXPECT_TRUE(subsystemEnabled->Detached());
  EXPECT_FALSE(fakeResponsesEnabled->Detached());

  // Turning the flag on later does not enable insertion, and draws no id.
  ASSERT_FALSE(flag::Set("enable_rpcinjectz2_subsystem", "true"));
  EXPECT_FALSE(subsystemEnabled->load());
  platform::Result<int64_t> id = InsertRule(OneAction());
  ASSERT_FALSE(id.ok());
  auto [s, ok] = status::FromError(id.error());
  ASSERT_TRUE(ok);
  EXPECT_EQ(status::CanonicalCode(s.get()), 7);
  EXPECT_EQ(s->msg, "RPCInjectz2 subsystem is disabled");
  // Two insertions have been refused by now, the start-up rule and this one, yet the first id is
  // still free.
  EXPECT_EQ(internal::Store().NextID(), 1);

  // Switches that were on still follow their flags, also off.
  EXPECT_TRUE(fakeResponsesEnabled->load());
  ASSERT_FALSE(flag::Set("enable_rpcinjectz2_fake_responses", "false"));
  EXPECT_FALSE(fakeResponsesEnabled->load());
  EXPECT_TRUE(serverSideInjectionEnabled->load());
  ASSERT_FALSE(flag::Set("enable_rpcinjectz2_server_side_injection", "false"));
  EXPECT_FALSE(serverSideInjectionEnabled->load());
}

// enable_rpcinjectz is not set here: the variable passed by Hooks.Scenarios makes its default
// true, and that alone has to turn on the two flags it stands for.
TEST(HookChild, ShortcutFromEnvironment) {
  if (!InChild("shortcut")) GTEST_SKIP() << "run by Hooks.Scenarios";
  EXPECT_EQ(flag::Lookup("enable_rpcinjectz")->def_value, "true");
  const std::string file = Scratch("description: \"file\" actions {}");
  ASSERT_FALSE(flag::Set("initial_rpcinjectz2_rules", "description: \"flag\" actions {}"));
  ASSERT_FALSE(flag::Set("initial_rpcinjectz2_rules_path", file));
  ASSERT_FALSE(flag::Set("enable_rpcinjectz2_server_side_injection", "false"));
  std::vector<std::string> errors = RunStartup();
  unlink(file.c_str());
  // errors[0] is evaluated only when the check fails, that is, when there is an element to show.
  EXPECT_TRUE(errors.empty()) << errors[0];

  EXPECT_TRUE(enable_rpcinjectz2_subsystem->load());
  EXPECT_TRUE(enable_rpcinjectz2_fake_responses->load());
  EXPECT_TRUE(subsystemEnabled->load());
  EXPECT_TRUE(fakeResponsesEnabled->load());
  // Both loaded, the flag's first; each went to the front.
  EXPECT_EQ(Descriptions(kClientSide), "file#2,flag#1");
  EXPECT_EQ(*InsertRule(OneAction()), 3);

  // The server-side switch was off when its hook ran.
  EXPECT_TRUE(serverSideInjectionEnabled->Detached());
  ASSERT_FALSE(flag::Set("enable_rpcinjectz2_server_side_injection", "true"));
  EXPECT_FALSE(serverSideInjectionEnabled->load());
}

// Two failures at different stages: the flag's text parses but asks for a custom error without
// giving one, so conversion fails; the file's text does not parse at all. Getting both errors
// shows that the first failure does not keep the path from being tried.
TEST(HookChild, BadInitialRules) {
  if (!InChild("bad")) GTEST_SKIP() << "run by Hooks.Scenarios";
  const std::string file = Scratch("bogus: 1");
  ASSERT_FALSE(flag::Set("enable_rpcinjectz2_subsystem", "true"));
  ASSERT_FALSE(flag::Set("initial_rpcinjectz2_rules", "actions { type: RETURN_CUSTOM_ERROR }"));
  ASSERT_FALSE(flag::Set("initial_rpcinjectz2_rules_path", file));
  std::vector<std::string> errors = RunStartup();
  unlink(file.c_str());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "E Failed to convert rule proto to rule");
  EXPECT_EQ(errors[1].rfind("E Failed to parse the rule : bogus: 1 , error : Invalid proto: 1:", 0),
            0u)
      << errors[1];
  EXPECT_NE(errors[1].find("no field named \"bogus\""), std::string::npos) << errors[1];
  EXPECT_TRUE(internal::Store().deriveRulesList(kClientSide)->empty());
  EXPECT_EQ(internal::Store().NextID(), 1);
}

// The shortcut is set as a flag this time, not through the environment. With the subsystem on, the
// negative delay gets past the switch and is refused by the check of the rule itself.
TEST(HookChild, UnreadableFileAndRefusedRule) {
  if (!InChild("unreadable")) GTEST_SKIP() << "run by Hooks.Scenarios";
  ASSERT_FALSE(flag::Set("enable_rpcinjectz", "true"));
  ASSERT_FALSE(flag::Set("initial_rpcinjectz2_rules", "actions { delay_ms: -5 }"));
  ASSERT_FALSE(flag::Set("initial_rpcinjectz2_rules_path", "/nonexistent/rule"));
  std::vector<std::string> errors = RunStartup();
  ASSERT_EQ(errors.size(), 2u);
  // The delay is reported in nanoseconds: -5 ms is -5 * 1,000,000 = -5000000.
  EXPECT_EQ(errors[0],
            "E Failed to insert the rule : actions { delay_ms: -5 } , error : "
            "generic::invalid_argument: rule.Actions[0].Delay: must not be negative, got "
            "-5000000");
  EXPECT_EQ(errors[1],
            "E Failed to read the path : /nonexistent/rule , error : open /nonexistent/rule: no "
            "such file or directory");
  // The store is on, and the refused rule drew no id.
  EXPECT_EQ(*InsertRule(OneAction()), 1);
}

struct ChildRun {
  // Stays -1 for a child that did not exit normally, for instance one killed by a signal.
  int status = -1;
  std::string out;
};

// Runs this same binary again with only the HookChild tests and the scenario in its environment,
// so whatever start-up fixes stays in the child.
ChildRun RunChild(const std::string& scenario, const std::vector<std::string>& extraEnv) {
  std::string path = zb::testutil::TempBase() + "/rpcinjectz_child_XXXXXX";
  const int fd = mkstemp(path.data());
  std::vector<std::string> env = platform::Environ();
  env.push_back("ZB_RPCINJECTZ_CHILD=" + scenario);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  // envp points into the strings of env, so env must be complete before this loop and unchanged
  // until execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=HookChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    // Both descriptors share one open file and so one offset, which makes stdout and stderr follow
    // each other instead of overwriting. The strings and arrays were built before fork, leaving
    // only system calls to the child.
    dup2(fd, 1);
    dup2(fd, 2);
    execve(argv[0], argv, envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and buffered output copied
    // from the parent, and 127 fails the caller's check for 0.
    _exit(127);
  }
  ChildRun r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Opened anew by name because fd shares its offset with the child and stands at the end of the
  // output.
  std::ifstream in(path);
  r.out.assign(std::istreambuf_iterator<char>(in), {});
  close(fd);
  unlink(path.c_str());
  return r;
}

TEST(Hooks, Scenarios) {
  if (std::getenv("ZB_RPCINJECTZ_CHILD")) GTEST_SKIP() << "a child";
  struct Case {
    const char* scenario;
    std::vector<std::string> env;
  } cases[] = {
      {"off", {}},
      {"shortcut", {"ENABLE_RPCINJECTZ=True"}},
      {"bad", {}},
      {"unreadable", {}},
  };
  for (const Case& c : cases) {
    ChildRun r = RunChild(c.scenario, c.env);
    // A child whose tests all skip also exits with 0, so the status alone is not enough. Of the
    // four HookChild tests one passes and three skip, hence the count of 1 below.
    EXPECT_EQ(r.status, 0) << c.scenario << "\n" << r.out;
    // The child ran its scenario rather than skipping it.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace zb::rpcinjectz2
