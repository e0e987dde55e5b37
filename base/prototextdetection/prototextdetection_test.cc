/*
 * Sends marker reports to real Unix datagram sockets in temporary directories and checks what
 * arrives. ReportStackTrace is tested directly with lists of socket paths, its outcome coming back
 * through a callback and a promise. Config is tested with an injected clock, so report intervals
 * pass without real waiting. A missing report shows as a receive that times out, so those waits
 * are kept short, while expected reports get several seconds.
 */
#include "base/prototextdetection/prototextdetection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace zb::prototextdetection {
namespace {

using namespace std::chrono_literals;

// A system-log socket in a temporary directory.
class SyslogServer {
 public:
  SyslogServer() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/zb_syslog_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above, so the copied path stays null-terminated. It has 25 characters
    // ("/tmp/zb_syslog_", six random ones and "/log"), which fit in sun_path.
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SyslogServer() {
    close(fd_);
    // Closing a bound socket leaves its file behind, and rmdir needs an empty directory, so the
    // file goes first.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // A path in the same directory where nothing is bound, so connecting to it fails.
  std::string missing() const { return dir_ + "/absent"; }

  // One datagram, or nothing within `wait`.
  std::optional<std::string> Receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both count as nothing received.
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Detection, ReportGoesToTheFirstSocketThatAccepts) {
  SyslogServer server;
  ASSERT_TRUE(server.bound());
  std::promise<platform::Error> done;
  ReportStackTrace({server.missing(), server.path()}, "pkg.Msg", "field",
                   [&](platform::Error e) { done.set_value(e); });
  // The promise keeps its value, so the future may be taken even after the callback has run.
  auto outcome = done.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(outcome.get());

  auto line = server.Receive(5000ms);
  ASSERT_TRUE(line.has_value());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(line->rfind("<37>", 0), 0u) << *line;
  const std::string head = "]: PROTOTEXT_DEBUG_MARKER: language=C++ mt=pkg.Msg fn=field st=thread ";
  EXPECT_NE(line->find(head), std::string::npos) << *line;
  EXPECT_EQ(line->back(), '\n');
}

TEST(Detection, NoSocketNoReport) {
  SyslogServer server;
  std::promise<platform::Error> done;
  // Capturing starts before the report, so anything it prints on the way to the callback is
  // caught.
  testing::internal::CaptureStderr();
  ReportStackTrace({server.missing(), server.missing() + "2"}, "pkg.Msg", "f",
                   [&](platform::Error e) { done.set_value(e); });
  auto outcome = done.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(outcome.get().message(), "cannot connect to the syslog server");
}

TEST(Detection, OneReportPerInterval) {
  SyslogServer server;
  ASSERT_TRUE(server.bound());
  Clock::time_point now = Clock::now();
  // The clock reads `now` by reference, so the test moves time by changing the variable.
  Config config({server.path()}, [&] { return now; });

  config.ReportSilentMarker("pkg.Msg", "a");
  auto first = server.Receive(5000ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("fn=a "), std::string::npos);

  now += 4s;
  config.ReportSilentMarker("pkg.Msg", "b");
  // Only 4 s have passed on the injected clock; the 300 ms are real time, in which a wrong report
  // could arrive.
  EXPECT_FALSE(server.Receive(300ms).has_value());

  now += 1s;  // 5 s after the report
  config.ReportSilentMarker("pkg.Msg", "c");
  auto third = server.Receive(5000ms);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->find("fn=c "), std::string::npos);
  // The suppressed request "b" is counted too.
  EXPECT_EQ(config.requests(), 3);
}

TEST(Detection, ConcurrentRequestsMakeOneReport) {
  SyslogServer server;
  ASSERT_TRUE(server.bound());
  // With the clock standing still the interval cannot pass while the threads run, so one of the 80
  // requests reports and the others are suppressed.
  const Clock::time_point now = Clock::now();
  Config config({server.path()}, [&] { return now; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) config.ReportSilentMarker("pkg.Msg", "f");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(config.requests(), 80);
  EXPECT_TRUE(server.Receive(5000ms).has_value());
  EXPECT_FALSE(server.Receive(300ms).has_value());
}

TEST(Detection, DefaultsAndMarkerSlot) {
  EXPECT_EQ(DefaultConfig().paths(),
            (std::vector<std::string>{"/dev/log", "/var/run/syslog", "/var/run/log"}));
  MarkerFound("pkg.Msg", "f");  // no handler installed: nothing happens
  // The handler captures nothing, so its counter needs static storage.
  static int calls = 0;
  SetMarkerHandler([](std::string_view type, std::string_view field) {
    EXPECT_EQ(type, "pkg.Msg");
    EXPECT_EQ(field, "f");
    ++calls;
  });
  MarkerFound("pkg.Msg", "f");
  // Empties the process-wide slot so that later tests do not meet this handler.
  SetMarkerHandler(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ReportMessage("T", "f", "st"), "PROTOTEXT_DEBUG_MARKER: language=C++ mt=T fn=f st=st");
}

}  // namespace
}  // namespace zb::prototextdetection
