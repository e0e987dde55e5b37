// Installed checkpoint policies. A policy can be installed once per process,
// so this binary installs one recording policy for all of its tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/checkpoint.h"
#include "platform/os.h"
#include "testing/testutil.h"

namespace zb::platform {
namespace {

// One file check as the policy saw it. The policy installed by PolicyEnv appends a record for each
// check before it decides, so refused calls are recorded too, and TakeFiles hands the records over
// in call order. The path is an owned string because the policy receives only a string_view.
struct Seen {
  FileOp op;
  std::string path;
  std::vector<std::string> args;
};

// Guards g_files and g_dials. The policies lock it to append and the Take functions lock it to
// drain, so a record cannot slip in between reading a list and clearing it.
std::mutex g_mu;
std::vector<Seen> g_files;
std::vector<std::string> g_dials;

// Built on the first call and never deleted, so the policy and the assertions use one and the same
// error value, and no destructor runs at exit.
const Error& FileRefusal() {
  static const Error* e = new Error(NewError("file policy: refused"));
  return *e;
}
const Error& DialRefusal() {
  static const Error* e = new Error(NewError("dial policy: refused"));
  return *e;
}

// gtest runs SetUp before the first test, so both policies are in force for the whole binary. A
// test picks its outcome by the name it uses: a path containing "forbidden" is refused, and an
// address is allowed only if it begins with "127.".
class PolicyEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    if (installed_) return;  // once per process, also under --gtest_repeat
    installed_ = true;
    // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded. The same
    // convention is used in the tests below.
    ASSERT_FALSE(InstallFileCheck(
        [](FileOp op, std::string_view path, const std::vector<std::string>& args) -> Error {
          std::lock_guard<std::mutex> lock(g_mu);
          g_files.push_back({op, std::string(path), args});
          // Matches anywhere in the path, so both a file in the temporary directory and
          // "/bin/forbidden" are caught.
          if (path.find("forbidden") != std::string_view::npos) return FileRefusal();
          return Error();
        }));
    ASSERT_FALSE(InstallDialCheck([](std::string_view network, std::string_view address) -> Error {
      std::lock_guard<std::mutex> lock(g_mu);
      g_dials.push_back(std::string(network) + " " + std::string(address));
      // This is a plain prefix test on the address text. "[::1]:9" begins with a bracket and a
      // Unix path with a slash or "@", so both are refused.
      if (address.starts_with("127.")) return Error();
      return DialRefusal();
    }));
  }

 private:
  // Kept in the environment object, which outlives a repeat. Without it, the second SetUp would
  // get the "called more than once" error and fail.
  bool installed_ = false;
};
// The initializer runs before main, so the environment is registered before gtest starts the
// tests. gtest owns the object, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PolicyEnv);

// Returns the records and leaves the list empty in one locked step. A second call therefore yields
// only what was recorded after the first.
std::vector<Seen> TakeFiles() {
  std::lock_guard<std::mutex> lock(g_mu);
  return std::exchange(g_files, {});
}
std::vector<std::string> TakeDials() {
  std::lock_guard<std::mutex> lock(g_mu);
  return std::exchange(g_dials, {});
}

class PolicyTest : public ::testing::Test {
 protected:
  // The records are shared by the whole process, so leftovers from an earlier test are dropped
  // before this one counts its own.
  void SetUp() override {
    TakeFiles();
    TakeDials();
  }
  std::string P(std::string_view name) { return dir_.File(name); }
  testutil::TempDir dir_;
};

TEST_F(PolicyTest, RefusedFileOperationsReturnThePolicyError) {
  Result<int> fd = OpenFile(P("forbidden"), O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), FileRefusal());
  EXPECT_EQ(::access(P("forbidden").c_str(), F_OK), -1);  // nothing was created

  // ReadFile and WriteFile must pass the same checkpoint and return the refusal as it is, without
  // adding an "open ..." prefix.
  EXPECT_EQ(ReadFile(P("forbidden")).error(), FileRefusal());
  EXPECT_EQ(WriteFile(P("forbidden"), "x"), FileRefusal());
  EXPECT_EQ(RemoveFile(P("forbidden")), FileRefusal());
  EXPECT_EQ(StartProcess("/bin/forbidden", {"x"}).error(), FileRefusal());
}

TEST_F(PolicyTest, EveryWrapperAsksWithItsOperation) {
  // From here to the process start, the order of calls must match the rows of `want`, because
  // records are compared by index. A call added here needs a row there.
  ASSERT_FALSE(WriteFile(P("a"), "x"));
  Result<int> ro = OpenFile(P("a"), O_RDONLY);
  Result<int> rw = OpenFile(P("a"), O_RDWR);
  ASSERT_TRUE(ro.ok() && rw.ok());
  ::close(*ro);
  ::close(*rw);
  ASSERT_FALSE(LinkFile(P("a"), P("b")));
  ASSERT_FALSE(Symlink("a", P("c")));
  // The policy is shown the old name, b, although the file ends up as d, which the next call
  // removes.
  ASSERT_FALSE(RenameFile(P("b"), P("d")));
  ASSERT_FALSE(RemoveFile(P("d")));
  Result<Process> p = StartProcess("/bin/true", {"true", "--ignored", "arg"});
  ASSERT_TRUE(p.ok());
  ::close(p->in_fd);
  ::close(p->out_fd);
  ASSERT_TRUE(WaitProcess(p->pid).ok());

  struct Want {
    FileOp op;
    std::string path;
    int code;
    std::vector<std::string> args = {};
  };
  const std::vector<Want> want = {
      {FileOp::kCreate, P("a"), 2},
      {FileOp::kOpen, P("a"), 1},
      {FileOp::kOpenReadWrite, P("a"), 3},
      {FileOp::kLink, P("b"), 2},
      {FileOp::kSymlink, P("c"), 2},
      {FileOp::kRename, P("b"), 2},
      {FileOp::kRemove, P("d"), 4},
      // A process start shows the policy the whole command.
      {FileOp::kExec, "/bin/true", 8, {"true", "--ignored", "arg"}},
  };
  std::vector<Seen> seen = TakeFiles();
  // Must be an ASSERT: with fewer records than rows, the loop below would index past the end of
  // `seen`.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].op, want[i].op) << i;
    EXPECT_EQ(seen[i].path, want[i].path) << i;
    EXPECT_EQ(FileOpCode(seen[i].op), want[i].code) << i;
    EXPECT_EQ(seen[i].args, want[i].args) << i;
  }
}

TEST_F(PolicyTest, RefusedDialReturnsThePolicyErrorAndConnectsNothing) {
  // The policy refuses everything but 127.x, so nothing leaves loopback.
  Result<int> fd = DialTCP("::1", 9, std::chrono::seconds(1));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), DialRefusal());
  Result<int> fd2 = DialTCP("10.0.0.1", 80, std::chrono::seconds(1));
  EXPECT_EQ(fd2.error(), DialRefusal());
  // The IPv6 host is recorded in brackets, as JoinHostPort writes it. Taking the list also empties
  // it, so the check at the end of the test sees only the allowed dial.
  EXPECT_EQ(TakeDials(), (std::vector<std::string>{"tcp [::1]:9", "tcp 10.0.0.1:80"}));

  // Every dial is checked anew: an allowed one reaches the listener.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero from the initializer, so bind picks a free one, and getsockname reads it
  // back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  // No accept is needed: the kernel completes the handshake as soon as there is room in the listen
  // queue.
  Result<int> ok = DialTCP("127.0.0.1", port, std::chrono::seconds(5));
  EXPECT_TRUE(ok.ok());
  if (ok.ok()) ::close(*ok);
  ::close(lfd);
  EXPECT_EQ(TakeDials(), (std::vector<std::string>{"tcp 127.0.0.1:" + std::to_string(port)}));
}

TEST_F(PolicyTest, UnixDialsAskTheDialCheckpoint) {
  // The policy allows only 127.x: a local socket is refused before any
  // socket is made.
  const std::string path = P("agent.sock");
  // Nothing is bound at this path, so a dial that skipped the checkpoint would fail with a connect
  // error instead of the refusal.
  Result<int> fd = DialUnix(SOCK_DGRAM, path);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), DialRefusal());
  // The SOCK_NONBLOCK bit must not affect the network name: the dial is recorded as "unix
  // @abstract".
  EXPECT_EQ(DialUnix(SOCK_STREAM | SOCK_NONBLOCK, "@abstract").error(), DialRefusal());
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(SendToUnix(s, "x", path), DialRefusal());
  ::close(s);
  EXPECT_EQ(TakeDials(),
            (std::vector<std::string>{"unixgram " + path, "unix @abstract", "unixgram " + path}));
}

TEST_F(PolicyTest, SecondInstallationIsRefused) {
  Error f = InstallFileCheck(
      [](FileOp, std::string_view, const std::vector<std::string>&) { return Error(); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f.message(), "SetFileHook called more than once");
  Error d = InstallDialCheck([](std::string_view, std::string_view) { return Error(); });
  ASSERT_TRUE(d);
  EXPECT_EQ(d.message(), "SetDialHook called more than once");
  // The slot is already full here, yet the null function is what gets reported, so that test comes
  // before the one for a second installation.
  EXPECT_EQ(InstallFileCheck(nullptr).message(), "SetFileHook: nil hook");
  // The first policies stay in force.
  EXPECT_EQ(CheckFile(FileOp::kOpen, "forbidden"), FileRefusal());
  EXPECT_EQ(CheckDial("tcp", "10.1.1.1:1"), DialRefusal());
}

}  // namespace
}  // namespace zb::platform
