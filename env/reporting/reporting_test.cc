#include "env/reporting/reporting.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/zunderby/zunderby.h"
#include "platform/exit.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "testing/testutil.h"

namespace zb::reporting {
namespace {

using ::zb::testutil::TempDir;

using std::chrono::milliseconds;

// Rewrites the four bytes in place, in native byte order. There is no O_TRUNC, so a limit already
// mapped from this file sees the new value and the file never shrinks under the mapping.
void WriteWord(const std::string& path, uint32_t v) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) std::abort();
  if (::pwrite(fd, &v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) std::abort();
  ::close(fd);
}

// The node agent's end: a bound datagram socket in a temporary directory.
class Agent {
 public:
  // Binding creates the socket file, so the directory must exist first: tests declare the TempDir
  // before the Agent. Once bound, the kernel queues datagrams, so a test may send first and call
  // Next afterwards.
  explicit Agent(std::string path) : path(std::move(path)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, this->path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~Agent() { ::close(fd); }

  // The next datagram within `wait`, decoded.
  std::optional<hivane::UserspaceData> Next(milliseconds wait = milliseconds(10000)) {
    pollfd p{fd, POLLIN, 0};
    // Zero means the wait ran out and -1 an error; both count as no datagram.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::string buf(1 << 16, '\0');
    // One recv takes exactly one datagram, so two records can never be read as one.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    hivane::UserspaceData d;
    // A true result is an error, so bytes that do not decode look the same to the caller as
    // silence.
    if (prototext::Unmarshal(std::string_view(buf.data(), static_cast<size_t>(n)), &d))
      return std::nullopt;
    return d;
  }
  // The payload is itself a serialized message, hence a second decoding step after Next.
  static ProdHostnameUsage Usage(const hivane::UserspaceData& d) {
    ProdHostnameUsage u;
    (void)prototext::Unmarshal(d.payload(), &u);
    return u;
  }

  std::string path;
  int fd = -1;
};

// Without a newline, find gives npos and substr returns the whole string.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Holds every record until released.
class Gate : public ProdHostnameUsageReporter {
 public:
  // Notes the arrival before blocking, so WaitFor and Count also see calls that are stuck here.
  // The wait releases mu, which lets further callers arrive; after Open, calls pass straight
  // through.
  void ReportUsage(const ProdHostnameUsage& r) override {
    std::unique_lock<std::mutex> l(mu);
    arrived.push_back(r.parsing_hostname());
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  // True once n records have arrived, released or not; false after 20 seconds, so a lost record
  // fails the test rather than hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return arrived.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return arrived.size();
  }
  // Guards arrived and open.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> arrived;
  bool open = false;
};

class Names : public ProdHostnameParseReporter {
 public:
  // Takes no lock, so it suits a stage that calls it on the reporting thread.
  void ReportParsed(std::string_view name) override { got.emplace_back(name); }
  std::vector<std::string> got;
};

TEST(Chain, OneDatagramNamesTheCaller) {
  TempDir dir;
  Agent agent(dir.File("agent.sock"));
  auto fd = userspacemonitor::OpenSocket(agent.path);
  ASSERT_TRUE(fd.ok());
  // Compared below in whole seconds, since the record may carry the same second as this reading.
  const auto before = std::chrono::system_clock::now();
  {
    // Leaving this scope destroys the builder first, which waits for its background task, then the
    // queue, whose consumers still deliver what it holds. The record may therefore arrive after
    // the scope has ended, which is why the descriptor stays open until the end of the test.
    auto sender = std::make_shared<HivaneletReporter>(*fd, "3.job.alice.77", agent.path);
    NonBlockingParseReporter builder(NewNonBlockingUsageReporter(sender));
    builder.ReportParsed("abc1-u1f3e.prod");
  }
  auto d = agent.Next();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->task_handle(), "3.job.alice.77");
  const ProdHostnameUsage u = Agent::Usage(*d);
  EXPECT_EQ(u.parsing_hostname(), "abc1-u1f3e.prod");
  EXPECT_GE(u.timestamp().seconds(),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_TRUE(u.build_id().empty() && u.target_name().empty() && u.symbolize_url().empty());
  // Innermost first, starting at the code that reported.
  EXPECT_THAT(FirstLine(u.stack_trace()),
              testing::MatchesRegex(".*env/reporting/reporting_test\\.cc:[0-9]+\\("
                                    ".*Chain_OneDatagramNamesTheCaller_Test::TestBody\\(\\)\\)"));
  // Every line "<file>:<line>(<function>)".
  int lines = 0;
  std::string_view rest = u.stack_trace();
  // The final newline also guarantees that every find below succeeds; with npos, remove_prefix(end
  // + 1) would remove nothing and the loop would not end.
  ASSERT_TRUE(!rest.empty() && rest.back() == '\n');
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    EXPECT_THAT(std::string(rest.substr(0, end)), testing::MatchesRegex("[^:]+:[0-9]+\\(.+\\)"));
    rest.remove_prefix(end + 1);
    ++lines;
  }
  // The test body and at least one caller above it.
  EXPECT_GE(lines, 2);
  // A short silence shows that one parse gave one datagram.
  EXPECT_FALSE(agent.Next(milliseconds(100)).has_value());
  ::close(*fd);
}

// The pattern is anchored at both ends and admits no newline inside the payload, so a second line
// of output would fail it. OpenSocket ignores its argument; the destination that fails is the
// reporter's socket path.
TEST(Chain, SendFailureIsOneLineOnStandardError) {
  EXPECT_EXIT(
      {
        HivaneletReporter r(*userspacemonitor::OpenSocket(""), "h", "/nonexistent/agent.sock");
        ProdHostnameUsage u;
        u.set_parsing_hostname("abc1-u1f3e");
        r.ReportUsage(u);
        platform::Exit(0);
      },
      testing::ExitedWithCode(0),
      "^userspacemonitor\\.SendMessages\\([0-9]+, task_handle:\"h\"  payload:\"[^\n]*\", "
      "\"/nonexistent/agent.sock\"\\): sendto /nonexistent/agent.sock: no such file or "
      "directory\n$");
}

TEST(LimitedReporter, FollowsTheLimitWord) {
  TempDir dir;
  const std::string path = dir.File("limit");
  WriteWord(path, 1);
  // Mapped once; the later writes to the file reach the reporter through this mapping.
  auto limit = userspacemonitor::CreateLimit(path);
  ASSERT_TRUE(limit.ok());
  auto names = std::make_shared<Names>();
  LimitedReporter r(*limit, names);
  r.ReportParsed("a");
  WriteWord(path, 0);
  r.ReportParsed("b");
  // Only the top bit is set, so a test of the sign or of the low bits would wrongly stop "c".
  WriteWord(path, 0x80000000u);
  r.ReportParsed("c");
  EXPECT_EQ(names->got, (std::vector<std::string>{"a", "c"}));
}

TEST(NonBlockingParseReporter, BoundsRecordsInFlight) {
  auto gate = std::make_shared<Gate>();
  {
    NonBlockingParseReporter r(gate);
    EXPECT_EQ(r.MaxInFlight, 64);
    for (int i = 0; i < 64; ++i) r.ReportParsed("n" + std::to_string(i));
    // Once all 64 are stuck at the gate no slot can come free, so the next report is certain to
    // meet a full count.
    ASSERT_TRUE(gate->WaitFor(64));
    EXPECT_EQ(r.InFlight(), 64);
    r.ReportParsed("dropped");  // returns at once
    EXPECT_EQ(r.InFlight(), 64);
    // Must come before the scope ends: the destructor waits for the 64 tasks, and they wait for
    // the gate.
    gate->Open();
  }  // waits for the 64
  EXPECT_EQ(gate->Count(), 64u);
  EXPECT_THAT(gate->arrived, testing::Not(testing::Contains("dropped")));

  // Many parsing tasks at once never exceed the bound.
  auto gate2 = std::make_shared<Gate>();
  // With the gate shut no slot is given back, so of the 8 * 20 = 160 calls exactly 8 get in and
  // 152 are dropped.
  NonBlockingParseReporter r(gate2, 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 20; ++i) r.ReportParsed("x");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(r.InFlight(), 8);
  ASSERT_TRUE(gate2->WaitFor(8));
  EXPECT_EQ(r.InFlight(), 8);
  // Lets the 8 tasks finish, or the destructor of r would wait for ever.
  gate2->Open();
}

TEST(NonBlockingUsageReporter, FullQueueDropsAndCounts) {
  auto gate = std::make_shared<Gate>();
  constexpr size_t kCap = 16;
  constexpr unsigned kConsumers = 2;
  constexpr size_t kSent = 40;
  auto q = std::make_shared<NonBlockingUsageReporter>(gate, kCap, kConsumers);
  ProdHostnameUsage u;
  for (size_t i = 0; i < kSent; ++i) {
    u.set_parsing_hostname(std::to_string(i));
    q->ReportUsage(u);  // the consumers are stuck: must not wait
  }
  const uint64_t dropped = q->Dropped();
  // Each of the 2 stuck consumers may or may not have taken a record while the 40 were sent, so 16
  // to 18 are accepted and 22 to 24 dropped.
  EXPECT_GE(dropped, kSent - kCap - kConsumers);
  EXPECT_LE(dropped, kSent - kCap);
  gate->Open();
  ASSERT_TRUE(gate->WaitFor(kSent - dropped));
  // Gives a surplus delivery time to show up before the exact count.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(gate->Count(), kSent - dropped);
}

// The set-up in a child of its own, since it installs the parser's reporter
// once per process. Returns the child's exit status.
int SetUpScenario(uint32_t limit_at_setup) {
  TempDir dir;
  Agent agent(dir.File("agent.sock"));
  const std::string limit = dir.File("limit");
  WriteWord(limit, limit_at_setup);
  SetUp("7.job.bob.99", agent.path, limit);
  auto received = [&]() -> std::string {
    // A long wait where a datagram is due, a short one where silence is the expected result.
    auto d = agent.Next(milliseconds(limit_at_setup ? 10000 : 200));
    return d ? d->task_handle() + " " + Agent::Usage(*d).parsing_hostname() : "";
  };
  (void)prodhostname::NewProdHostname("abc1-U1F3E.prod");
  if (limit_at_setup == 0) {
    WriteWord(limit, 1);  // too late: nothing was installed
    (void)prodhostname::NewProdHostname("abc1-u1f3e");
    return received().empty() ? 0 : 1;
  }
  // Each failing step has its own exit status: 2 for the first report, 3 for an unwanted datagram,
  // 4 for the report after the limit is back on. The name must arrive with its letter case
  // unchanged.
  if (received() != "7.job.bob.99 abc1-U1F3E.prod") return 2;
  (void)prodhostname::NewProdHostname("abc1");      // no namespace suffix
  (void)prodhostname::NewProdHostname("abc1-abc");  // not one either
  WriteWord(limit, 0);
  (void)prodhostname::NewProdHostname("abc1-u0000");  // past the limit
  // One wait covers all three parses above, none of which may send.
  if (agent.Next(milliseconds(300))) return 3;
  WriteWord(limit, 1);
  (void)prodhostname::NewProdHostname("abc1-0123456789abcdef0123456789ABCDEF");
  if (received() != "7.job.bob.99 abc1-0123456789abcdef0123456789ABCDEF") return 4;
  return 0;
}

// The empty pattern also demands that a working set-up prints nothing on standard error.
TEST(SetUp, InstallsTheChainWhileTheLimitIsOn) {
  EXPECT_EXIT(platform::Exit(SetUpScenario(1)), testing::ExitedWithCode(0), "^$");
}

TEST(SetUp, LimitOffAtSetUpInstallsNothing) {
  EXPECT_EXIT(platform::Exit(SetUpScenario(0)), testing::ExitedWithCode(0), "^$");
}

TEST(SetUp, MissingOrShortLimitFileLeavesReportingOff) {
  EXPECT_EXIT(
      {
        reporting::SetUp("h", "/nonexistent/agent.sock", "/nonexistent/limit");
        platform::Exit(0);
      },
      testing::ExitedWithCode(0),
      "^userspacemonitor\\.CreateLimit\\(\"/nonexistent/limit\"\\): open /nonexistent/limit: no "
      "such "
      "file or directory\n$");
  // Both bytes of the short file are non-zero, so it is refused for its length and not for a zero
  // limit. The inner block lets the directory and socket be cleaned up before Exit ends the child.
  EXPECT_EXIT(
      {
        int code;
        {
          TempDir dir;
          Agent agent(dir.File("agent.sock"));
          const std::string limit = dir.File("limit");
          (void)platform::WriteFile(limit, "\x01\x01");
          reporting::SetUp("h", agent.path, limit);
          (void)prodhostname::NewProdHostname("abc1-u1f3e");
          code = agent.Next(milliseconds(200)) ? 1 : 0;
        }
        platform::Exit(code);
      },
      testing::ExitedWithCode(0),
      "^userspacemonitor\\.CreateLimit\\(\"[^\"]*/limit\"\\): limit file [^ ]*/limit holds 2 "
      "bytes, "
      "fewer than 4\n$");
}

// Finds the start-up entry by the source file that queued it.
bool QueuedByReporting() {
  for (const auto& e : zunderby::internal::InitQueue()) {
    if (e.caller_file.find("env/reporting/reporting.cc") != std::string::npos) return true;
  }
  return false;
}

TEST(Startup, QueuedOnlyForAClusterTask) {
  // Children run the package start-up afresh with the environment set here.
  const auto saved = platform::LookupEnv("HIVANE_TASK_HANDLE");
  // A null handle means the variable is unset, as distinct from set but empty; neither may queue
  // the set-up.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false}, {"3.job.alice.77", true}};
  for (const auto& [handle, want] : cases) {
    if (handle) {
      ASSERT_FALSE(platform::Setenv("HIVANE_TASK_HANDLE", handle));
    } else {
      ASSERT_FALSE(platform::Unsetenv("HIVANE_TASK_HANDLE"));
    }
    EXPECT_EXIT(platform::Exit(QueuedByReporting() == want ? 0 : 1), testing::ExitedWithCode(0), "")
        << (handle ? handle : "(unset)");
  }
  // The variable was changed in the test process itself, so later tests need the old state back,
  // including unset.
  if (saved) {
    (void)platform::Setenv("HIVANE_TASK_HANDLE", *saved);
  } else {
    (void)platform::Unsetenv("HIVANE_TASK_HANDLE");
  }
}

}  // namespace
}  // namespace zb::reporting
