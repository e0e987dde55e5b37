// Fault injection in the tool: the switches and the rule schema as the
// tool's start-up leaves them, and the built tool's answer to the
// environment switch ENABLE_RPCINJECTZ.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "base/flag/flag.h"

// Checks the switch from two sides. The start-up tests call this function inside the test process
// and then read the process-wide flag table and descriptor pool. The tool tests go through RunTool
// instead, which starts the built binary with a chosen environment and reports its exit status,
// signal and standard error. They need a child process because a malformed value aborts, and that
// would take the test binary down with it.
void zb_tool_init_roots();

namespace zb::tailwick {
namespace {

// googletest calls SetUp once RUN_ALL_TESTS is under way and before the first test, so start-up
// runs after static initialisation is complete and its effects are visible to each test here.
class StartupEnv : public ::testing::Environment {
 public:
  void SetUp() override { zb_tool_init_roots(); }
};
// The variable exists only so that registration happens during static initialisation, ahead of
// RUN_ALL_TESTS. googletest takes ownership of the object, so it must not be deleted here.
const auto* const kStartupEnv = ::testing::AddGlobalTestEnvironment(new StartupEnv);

TEST(RPCInjectzStartup, SwitchesAreFrameworkFlags) {
  // A variable that is set but empty also skips, since getenv then returns a non-null pointer.
  if (std::getenv("ENABLE_RPCINJECTZ")) GTEST_SKIP() << "the environment sets the shortcut";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"enable_rpcinjectz", "false"},
      {"enable_rpcinjectz2_subsystem", "false"},
      {"enable_rpcinjectz2_fake_responses", "false"},
      {"initial_rpcinjectz2_rules", ""},
      {"initial_rpcinjectz2_rules_path", ""},
      {"enable_rpcinjectz2_server_side_injection", "true"},
  };
  for (const auto& [name, def] : want) {
    flag::Flag* f = flag::Lookup(name);
    // Must be an ASSERT: the next lines dereference f.
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->def_value, def) << name;
    // The default and the current value are compared separately, so a start-up step that changed a
    // switch without touching its declared default still fails.
    EXPECT_EQ(f->value->String(), def) << name;
    EXPECT_NE(f->import_path.find("rpcinjectz2"), std::string::npos) << f->import_path;
  }
}

TEST(RPCInjectzStartup, SchemaIsInTheToolsPool) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The generated pool knows only schemas linked into this binary. Stopping here gives one failure
  // for a missing file instead of one for each name below.
  ASSERT_NE(pool->FindFileByName("net/rpc/contrib/rpcinjectz2/rpcinjectz2.proto"), nullptr);
  for (const char* m : {"Rule",
                        "RequestFieldMatcher",
                        "CompoundRequestFieldMatcher",
                        "HashThreshold",
                        "HashComponentSelector",
                        "TimeSpec",
                        "Action",
                        "RuleStats",
                        "StatefulCreateRulesReq",
                        "CreateRuleReq",
                        "BatchCreateRulesReq",
                        "CreateRuleResp",
                        "BatchCreateRulesResp",
                        "DeleteRuleReq",
                        "DeleteRuleResp",
                        "DeleteAllRulesReq",
                        "DeleteAllRulesResp",
                        "LookupRuleReq",
                        "LookupRuleResp",
                        "LookupAllRulesReq",
                        "LookupAllRulesResp"}) {
    EXPECT_NE(pool->FindMessageTypeByName(std::string("rpcinjectz2.") + m), nullptr) << m;
  }
  for (const char* e : {"RuleType", "CustomMatcherKey", "CompoundType", "ActionType", "Position"}) {
    EXPECT_NE(pool->FindEnumTypeByName(std::string("rpcinjectz2.") + e), nullptr) << e;
  }
}

struct ToolRun {
  // Stays -1 when the child died from a signal, just as term_signal stays 0 when it exited by
  // itself, so a caller can tell the two endings apart.
  int exit_code = -1;
  int term_signal = 0;
  std::string err;
};

// Runs the built tool with exactly `env` (duplicates kept, in order) and
// standard error captured; killed after 30 s.
ToolRun RunTool(const std::vector<std::string>& args, std::vector<std::string> env) {
  // mkstemp overwrites the X characters in place, so this has to be a writable array. A file also
  // lets the parent wait without reading, where a full pipe would block the child.
  char path[] = "/tmp/rpcinjectz_tool_XXXXXX";
  const int fd = mkstemp(path);
  std::string tool = ZB_TAILWICK_BIN;
  std::vector<char*> argv = {tool.data()};
  // execve wants char*, which a const string does not give, hence the copy. The copy must not
  // change once its pointers are in argv.
  std::vector<std::string> a = args;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Goes in before the pointers are collected below, because a later push_back could move the
  // strings and leave envp dangling.
  env.push_back("HOME=/nonexistent");
  env.push_back("https_proxy=http://127.0.0.1:9");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  // The child makes only async-signal-safe calls; all the allocation was done before the fork.
  if (pid == 0) {
    dup2(fd, 2);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stream flushing inherited
    // from the test process, and the parent sees exit code 127.
    _exit(127);
  }
  ToolRun r;
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child and refreshes st, so a timeout shows up as term_signal SIGKILL and
      // not as a normal exit.
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.term_signal = WTERMSIG(st);
  // Opened again by path because fd shares its file offset with the child's standard error, and
  // reading through it would start where the child stopped writing.
  std::ifstream in(path);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  close(fd);
  unlink(path);
  return r;
}

// The standard-error line holding `text`, or "".
std::string LineWith(const std::string& err, const std::string& text) {
  const size_t at = err.find(text);
  if (at == std::string::npos) return "";
  // No newline before the match means it is on the first line, no newline after it means the last.
  // With err "a\nbc\n" and text "c", at is 3, start is 1 and end is 4, so substr(2, 2) gives "bc".
  const size_t start = err.rfind('\n', at);
  const size_t end = err.find('\n', at);
  return err.substr(start == std::string::npos ? 0 : start + 1,
                    end == std::string::npos ? std::string::npos
                                             : end - (start == std::string::npos ? 0 : start + 1));
}

TEST(RPCInjectzTool, AcceptedValues) {
  struct Case {
    std::vector<std::string> env;
    // The value is expected in lower case but otherwise as given: TRUE is logged as true, while t
    // is not expanded.
    std::string logged;
  } cases[] = {
      {{"ENABLE_RPCINJECTZ=TRUE"}, "environment Variable being set: ENABLE_RPCINJECTZ=true"},
      {{"ENABLE_RPCINJECTZ=t"}, "environment Variable being set: ENABLE_RPCINJECTZ=t"},
      {{"ENABLE_RPCINJECTZ=False"}, "environment Variable being set: ENABLE_RPCINJECTZ=false"},
      // The first entry counts.
      {{"ENABLE_RPCINJECTZ=1", "ENABLE_RPCINJECTZ=yes"},
       "environment Variable being set: ENABLE_RPCINJECTZ=1"},
  };
  for (const Case& c : cases) {
    ToolRun r = RunTool({"-h"}, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.env[0] << "\n" << r.err;
    // The usage text shows that the tool got past start-up and as far as handling -h.
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
    EXPECT_NE(LineWith(r.err, c.logged), "") << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("init(): error"), std::string::npos) << r.err;
  }
}

TEST(RPCInjectzTool, MalformedValueEndsStartUp) {
  struct Case {
    std::vector<std::string> env;
    // The value as the parser quotes it, after lower-casing: YES is reported as "yes". A variable
    // set to nothing counts as malformed, not as unset, and a valid second entry does not rescue a
    // bad first one.
    std::string quoted;
  } cases[] = {
      {{"ENABLE_RPCINJECTZ=yes"}, "\"yes\""},
      {{"ENABLE_RPCINJECTZ="}, "\"\""},
      {{"ENABLE_RPCINJECTZ=YES", "ENABLE_RPCINJECTZ=true"}, "\"yes\""},
  };
  for (const Case& c : cases) {
    ToolRun r = RunTool({"-h"}, c.env);
    // The fatal path aborts the process.
    EXPECT_EQ(r.term_signal, SIGABRT) << c.env[0] << " exit " << r.exit_code << "\n" << r.err;
    const std::string want = "init(): error strconv.ParseBool: parsing " + c.quoted +
                             ": invalid syntax while getting the value of the environment "
                             "variable `ENABLE_RPCINJECTZ`.";
    const std::string line = LineWith(r.err, want);
    ASSERT_NE(line, "") << r.err;
    // A FATAL record: its severity letter opens the record, after the prefix
    // of logging before the framework is initialised.
    const std::string prefix = "ERROR: logging before zunderby.Init: ";
    // rfind with position 0 can match only at the start, so this is a starts-with test. The prefix
    // is optional and is dropped before the severity letter is read.
    const std::string record = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
    EXPECT_EQ(record.substr(0, 1), "F") << line;
    EXPECT_EQ(r.err.find("Usage of "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zb::tailwick
