/*
 * Exercises the checkpoints directly and through the platform's dial, open and remove wrappers.
 * The wrapper tests need the checkpoints to be installed already, and the death test relies on the
 * same thing. Policies are process-wide, so the fixture clears them after each test, along with
 * its temporary file.
 */
#include "base/securityhook/securityhook.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/checkpoint.h"
#include "platform/os.h"

namespace zb::securityhook {
namespace {

// A listening loopback socket that accepts nothing; connects still succeed
// through the backlog.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, so the kernel picks a free one; getsockname below reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SecurityHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp overwrites the X's in place.
    char tmpl[] = "/tmp/zb_securityhook_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/f";
    ASSERT_FALSE(platform::WriteFile(file_, "x"));
  }
  void TearDown() override {
    // The tests' policies capture local variables by reference, so they must not stay installed
    // once the test body has returned.
    internal::SetDialPolicy(nullptr);
    internal::SetFilePolicy(nullptr);
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, file_;
};

TEST_F(SecurityHookTest, NoPolicyAllowsEverything) {
  EXPECT_FALSE(CheckNetConnection("tcp", "10.0.0.1:80"));
  EXPECT_FALSE(CheckNetConnection("", ""));
  // Odd arguments are fine here: without a policy nothing looks at the code, path or count.
  EXPECT_FALSE(CheckFileOperation(8, "/bin/sh", -1, {"sh", "-c", "true"}));
  EXPECT_FALSE(CheckFileOperation(0, "", 0, {}));
  // And through the platform's wrappers, which the checkpoints now guard.
  Listener l;
  auto fd = platform::DialTCP("127.0.0.1", l.port(), std::chrono::seconds(5));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ::close(*fd);
  auto f = platform::OpenFile(file_, O_RDONLY);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ::close(*f);
}

// Dials twice to show that a refusal isn't remembered: the policy is asked each time, so the count
// reaches 2. Removing it lets the same address through again.
TEST_F(SecurityHookTest, DialPolicyRefusesEveryDialAnew) {
  Listener l;
  std::atomic<int> asked{0};
  std::string seen;
  const platform::Error refusal = platform::NewError("dial refused by policy");
  internal::SetDialPolicy([&](std::string_view network, std::string_view address) {
    ++asked;
    seen = std::string(network) + " " + std::string(address);
    return refusal;
  });
  for (int i = 0; i < 2; ++i) {
    auto fd = platform::DialTCP("127.0.0.1", l.port(), std::chrono::seconds(5));
    ASSERT_FALSE(fd.ok());
    // The policy's own error must come back, not a new one wrapped around it.
    EXPECT_EQ(fd.error(), refusal);
  }
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(seen, "tcp 127.0.0.1:" + std::to_string(l.port()));

  internal::SetDialPolicy(nullptr);
  auto fd = platform::DialTCP("127.0.0.1", l.port(), std::chrono::seconds(5));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ::close(*fd);
}

TEST_F(SecurityHookTest, FilePolicySeesCodesAndRefusesOpen) {
  std::vector<std::pair<int, std::string>> seen;
  internal::SetFilePolicy(
      [&](int op, std::string_view path, int64_t, const std::vector<std::string>&) {
        // Recorded before the decision, so the refused open shows up in the list too.
        seen.emplace_back(op, std::string(path));
        // Only code 1 is refused. The write, read-write and remove steps go ahead, which gives the
        // sequence 1, 2, 3, 4 expected at the end.
        if (op == 1) return platform::NewError("read refused by policy");
        return platform::Error();
      });
  auto r = platform::OpenFile(file_, O_RDONLY);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read refused by policy");
  auto w = platform::OpenFile(file_, O_WRONLY);
  ASSERT_TRUE(w.ok()) << w.error().message();
  ::close(*w);
  auto rw = platform::OpenFile(file_, O_RDWR);
  ASSERT_TRUE(rw.ok());
  ::close(*rw);
  EXPECT_FALSE(platform::RemoveFile(file_));
  const std::vector<std::pair<int, std::string>> want = {
      {1, file_}, {2, file_}, {3, file_}, {4, file_}};
  EXPECT_EQ(seen, want);
}

// The slots are already filled, so a further installation must end the process. Each attempt runs
// in its own child process, which leaves this one able to try the second.
TEST(SecurityHookDeathTest, SecondInstallationIsFatal) {
  EXPECT_DEATH(internal::InstallDialCheckpoint(), "fatal error: SetDialHook called more than once");
  EXPECT_DEATH(internal::InstallFileCheckpoint(), "fatal error: SetFileHook called more than once");
}

}  // namespace
}  // namespace zb::securityhook
