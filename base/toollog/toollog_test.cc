/*
 * Runs the reporting code against real sockets and files. The fixture gives each test a fresh
 * temporary directory for the stamps and the system log socket, and an abstract collector name
 * holding the process id. The tests call SyslogOnStart directly with this configuration, so the
 * work happens on the test's own thread and its results can be read as soon as it returns.
 */
#include "base/toollog/toollog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/toollog/config_gen.h"
#include "platform/fmt.h"
#include "platform/os.h"

namespace zb::toollog {
namespace {

// A bound local socket; "@name" is abstract.
int Bind(int type, const std::string& path) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  // For an abstract name the length decides which bytes belong to it, so no terminator is counted:
  // "@ab" binds three bytes, a NUL, 'a' and 'b'. A file path counts its closing NUL as well.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    a.sun_path[0] = '\0';
  } else {
    ++len;
  }
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0)
      << path << ": " << std::strerror(errno);
  return fd;
}

// What arrives on `fd` within `ms` (a datagram, or one accepted stream read
// to its end); nullopt when nothing comes.
std::optional<std::string> Receive(int fd, int ms, bool accept_first = false) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return std::nullopt;
  int from = fd;
  if (accept_first) from = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    // Zero is the end of a stream and a negative value an error; both end the reading. A datagram
    // arrives whole in one recv, and a second call would block, hence the break below.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!accept_first) break;
  }
  if (accept_first) ::close(from);
  return out;
}

class ToolLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zb_toollog_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.stamp_parent = dir_;
    // Nothing is ever bound at the first path, so each successful report also shows that a dead
    // path is passed over.
    cfg_.syslog_paths = {dir_ + "/none", dir_ + "/log.sock"};
    cfg_.collector = "@zb-toollog-test-" + std::to_string(::getpid());
    cfg_.office_suffixes = {".office.test", ".desk.test"};
    // This host name has neither office suffix, so a test takes the system log path unless it
    // changes HostName.
    rec_ = EntryAt({"prog", "-x"}, 1700000000, 1234, "h1.elsewhere.test");
    rec_.LogPath = "//tools/x:y.z";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string StampDir() const {
    // Must match the directory name that ShouldLog builds from the same uid.
    return dir_ + "/initzunderby_syslog_dir." + std::to_string(cfg_.uid);
  }

  std::string dir_;
  Config cfg_;
  Log rec_;
};

TEST_F(ToolLogTest, TextForms) {
  Log l = EntryAt({"prog", "a b", "q\"\n"}, 1700000000, 1234, "h1");
  // The build's own values are computed here rather than written out, since they change from build
  // to build.
  const std::string head = platform::Sprintf(
      "host_name: \"h1\" language: %q log_timestamp: 1700000000 uid: 1234 log_path: %q "
      "build_timestamp: %d "
      "version: %q logger: %q os: LINUX_OS tool_type: \"cmdline\"",
      config::kLanguage, build::GetStamps().target,
      std::chrono::duration_cast<std::chrono::seconds>(build::Time().time_since_epoch()).count(),
      std::to_string(build::CL()), config::kLogger);
  EXPECT_EQ(Message(l, false), head);
  // The third argument holds a quote and a real line end; both must come out escaped.
  EXPECT_EQ(Message(l, true), head + " argv: \"prog\" argv: \"a b\" argv: \"q\\\"\\n\"");
  l.Username = "bob";
  l.MetaData = {{"k", "v"}, {"k2", "v 2"}};
  EXPECT_EQ(Message(l, false), head +
                                   " username: \"bob\" meta_data < key: \"k\" value: \"v\" > "
                                   "meta_data < key: \"k2\" value: \"v 2\" >");
  l.Username.clear();
  l.MetaData.clear();
  EXPECT_EQ(SyslogMessage(l), "<38>ToolLogProto brevant_tag=whinmore_initzunderby " + head);
}

TEST_F(ToolLogTest, DailyLimiter) {
  auto [ok, stamp] = ShouldLog("//a/b:c.d", dir_, cfg_);
  ASSERT_TRUE(ok);
  // The stamp path shows the replacement of '/' and '.', while ':' is kept.
  EXPECT_EQ(stamp, StampDir() + "/__a_b:c_d");
  struct stat st;
  ASSERT_EQ(::lstat(StampDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(platform::WriteFile(stamp, ""));
  EXPECT_FALSE(ShouldLog("//a/b:c.d", dir_, cfg_).first);
  // The limit is per name, so a fresh stamp for one program doesn't hold back another.
  EXPECT_TRUE(ShouldLog("//other", dir_, cfg_).first);
  Config later = cfg_;
  // Moving the clock 25 hours ahead ages the stamp past the limit without touching the file.
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(25); };
  EXPECT_TRUE(ShouldLog("//a/b:c.d", dir_, later).first);

  ASSERT_EQ(::chmod(StampDir().c_str(), 0755), 0);
  // This name has no stamp, so the refusal can come only from the directory's mode.
  EXPECT_FALSE(ShouldLog("//other", dir_, cfg_).first);
  ASSERT_EQ(::chmod(StampDir().c_str(), 0700), 0);

  // A stamp directory that is a link, or owned by someone else, stops it.
  Config other = cfg_;
  // ShouldLog creates a directory named for the next uid, but it belongs to the user running the
  // test, so the owner check fails.
  other.uid = cfg_.uid + 1;
  EXPECT_FALSE(ShouldLog("//a", dir_, other).first);
  const std::string real = dir_ + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(),
                      (sub + "/initzunderby_syslog_dir." + std::to_string(cfg_.uid)).c_str()),
            0);
  // The link's target has the right owner and mode; only the lstat check can refuse it.
  EXPECT_FALSE(ShouldLog("//a", sub, cfg_).first);
}

TEST_F(ToolLogTest, SystemLogOncePerDay) {
  int syslog = Bind(SOCK_DGRAM, dir_ + "/log.sock");
  SyslogOnStart(rec_, cfg_);
  EXPECT_EQ(Receive(syslog, 5000), SyslogMessage(rec_));
  struct stat st;
  ASSERT_EQ(::stat((StampDir() + "/__tools_x:y_z").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SyslogOnStart(rec_, cfg_);
  EXPECT_EQ(Receive(syslog, 200), std::nullopt);
  Config later = cfg_;
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(25); };
  SyslogOnStart(rec_, later);
  // The second report is refused by the stamp, and this one passes with the later clock.
  EXPECT_EQ(Receive(syslog, 5000), SyslogMessage(rec_));
  ::close(syslog);
}

TEST_F(ToolLogTest, NoSystemLogStillTouchesTheStamp) {
  cfg_.syslog_paths = {dir_ + "/none"};
  SyslogOnStart(rec_, cfg_);
  EXPECT_EQ(::access((StampDir() + "/__tools_x:y_z").c_str(), F_OK), 0);
}

TEST_F(ToolLogTest, OfficeMachinesReportToTheCollector) {
  int syslog = Bind(SOCK_DGRAM, dir_ + "/log.sock");
  int collector = Bind(SOCK_STREAM, cfg_.collector);
  // No thread accepts here: the connection waits in the backlog and the text in the socket buffer
  // until Receive picks them up.
  ASSERT_EQ(::listen(collector, 4), 0);
  rec_.HostName = "ws1.office.test";
  SyslogOnStart(rec_, cfg_);
  EXPECT_EQ(Receive(collector, 5000, true), Message(rec_, true));
  EXPECT_EQ(Receive(syslog, 200), std::nullopt);
  // Delivery to the collector returns before the limiter runs, so no stamp directory may exist.
  EXPECT_NE(::access(StampDir().c_str(), F_OK), 0);
  ::close(collector);
  ::close(syslog);
}

TEST_F(ToolLogTest, CollectorOfAnotherUserGetsNothing) {
  int syslog = Bind(SOCK_DGRAM, dir_ + "/log.sock");
  int collector = Bind(SOCK_STREAM, cfg_.collector);
  // The peer's credentials are the listener's at listen(). As root, listen
  // under another effective uid on this thread only (the raw system call,
  // not the process-wide wrapper); otherwise make our own uid look foreign.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Only the effective uid changes. The real and saved ids stay 0, which lets the second call
    // switch back.
    ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, -1), 0);
    const int rc = ::listen(collector, 4);
    ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
    // Checked only after the uid is restored, so a failed listen can't leave the thread running as
    // the other user.
    ASSERT_EQ(rc, 0);
  } else {
    ASSERT_EQ(::listen(collector, 4), 0);
    // The listener runs as our true uid, which then matches neither root nor the configured one.
    cfg_.uid = ::getuid() + 1;
  }
  rec_.HostName = "ws1.office.test";
  // A true Error means the delivery was refused. This call makes the first connection and
  // SyslogOnStart the second.
  EXPECT_TRUE(LogWithPlaskin(rec_, cfg_));
  SyslogOnStart(rec_, cfg_);
  // Two connections, neither with a byte of the command line.
  EXPECT_EQ(Receive(collector, 5000, true), "");
  EXPECT_EQ(Receive(collector, 5000, true), "");
  if (root) {
    // Checked for root alone: in the other branch the altered uid also fails the stamp directory's
    // owner check, so nothing reaches the system log.
    EXPECT_EQ(Receive(syslog, 5000), SyslogMessage(rec_));  // the fallback
  }
  ::close(collector);
  ::close(syslog);
}

TEST(ToolLogFlagTest, Declared) {
  flag::Flag* f = flag::Lookup("syslog_on_start");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "true");
  EXPECT_EQ(f->usage,
            "syslog() on program start-up.  We collect these logs to identify used (vs obsolete) "
            "binaries");
}

}  // namespace
}  // namespace zb::toollog
