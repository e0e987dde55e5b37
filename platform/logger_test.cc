/*
 * Checks the logger's line layout, its setters, its locking under several threads and the standard
 * logger's default target. The fixture makes loggers with a fixed clock whose writer appends to a
 * vector, so whole lines can be compared as text. The last test works on the process-wide logger
 * instead, and puts its writer, flags and prefix back.
 */
#include "platform/logger.h"

#include <ctime>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.h"

namespace zb::platform {
namespace {

using std::chrono::system_clock;

// 2009-11-10 23:00:00.012345 UTC.
system_clock::time_point Fixed() {
  // The microsecond part has only five digits, so the expected ".012345" also proves the zero
  // padding.
  return system_clock::from_time_t(1257894000) + std::chrono::microseconds(12345);
}

// Whether `s` starts with "dddd/dd/dd dd:dd:dd ".
bool HasDateTimePrefix(std::string_view s) {
  // A '0' stands for any digit and every other character must match itself. The shape is 20
  // characters long, which is the offset the standard logger test cuts at.
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == '0' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

class LoggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A zone three hours east of UTC, so local time visibly differs.
    ASSERT_FALSE(Setenv("TZ", "XYZ-3"));
    // POSIX writes the offset with the sign reversed, so "XYZ-3" is UTC+3 and 23:00 becomes 02:00
    // of the next day. localtime_r need not read TZ itself, hence the explicit tzset.
    tzset();
  }
  std::unique_ptr<Logger> MakeLogger(std::string prefix, int flags) {
    // The writer captures the fixture, so the logger must not outlive it.
    auto l = std::make_unique<Logger>([this](std::string_view line) { lines_.emplace_back(line); },
                                      std::move(prefix), flags);
    l->SetClock(Fixed);
    return l;
  }
  // Has no lock of its own: the logger calls the writer under its mutex, and the tests read the
  // lines after joining the threads.
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, LineFormats) {
  struct Case {
    const char* prefix;
    int flags;
    const char* msg;
    const char* want;
  };
  const Case cases[] = {
      {"", kLstdFlags, "message", "2009/11/11 02:00:00 message\n"},
      {"", kLstdFlags, "has newline\n", "2009/11/11 02:00:00 has newline\n"},
      {"", kLstdFlags, "", "2009/11/11 02:00:00 \n"},
      {"", kLstdFlags | kLUTC, "utc", "2009/11/10 23:00:00 utc\n"},
      {"", kLdate, "d", "2009/11/11 d\n"},
      {"", kLmicroseconds, "m", "02:00:00.012345 m\n"},
      {"p: ", kLstdFlags, "x", "p: 2009/11/11 02:00:00 x\n"},
      {"p: ", kLstdFlags | kLmsgprefix, "x", "2009/11/11 02:00:00 p: x\n"},
      {"", 0, "bare", "bare\n"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    MakeLogger(c.prefix, c.flags)->Print(c.msg);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.want) << "flags=" << c.flags << " msg=" << c.msg;
  }

  // The call site: base name and line; the short form wins over the long.
  lines_.clear();
  // Taken once and passed in, so the expected line number is that of this statement and not of the
  // Print call.
  auto loc = std::source_location::current();
  MakeLogger("", kLshortfile | kLlongfile | kLtime)->Print("s", loc);
  EXPECT_EQ(lines_.at(0), "02:00:00 logger_test.cc:" + std::to_string(loc.line()) + ": s\n");
}

TEST_F(LoggerTest, LongFileAndSetters) {
  auto owned = MakeLogger("", kLlongfile);
  Logger& l = *owned;
  l.Print("x");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].find("/platform/logger_test.cc:") != std::string::npos) << lines_[0];
  EXPECT_FALSE(lines_[0].starts_with("logger_test.cc")) << lines_[0];

  l.SetFlags(0);
  l.SetPrefix("[a] ");
  EXPECT_EQ(l.Flags(), 0);
  EXPECT_EQ(l.Prefix(), "[a] ");
  l.Print("y");
  EXPECT_EQ(lines_.back(), "[a] y\n");

  // SetOutput hands back the previous writer; a null writer discards.
  LogWriter prev = l.SetOutput(nullptr);
  l.Print("dropped");
  // Still the two lines "x" and "y".
  EXPECT_EQ(lines_.size(), 2u);
  l.SetOutput(prev);
  l.Print("z");
  EXPECT_EQ(lines_.back(), "[a] z\n");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  auto owned = MakeLogger("", kLstdFlags);
  Logger& l = *owned;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < kEach; ++i)
        l.Print("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), static_cast<size_t>(kThreads * kEach));
  // The order between threads is not fixed, so lines are looked up in a set. Equal sizes show that
  // no line came twice.
  std::set<std::string> distinct(lines_.begin(), lines_.end());
  EXPECT_EQ(distinct.size(), lines_.size());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string want =
          "2009/11/11 02:00:00 thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
      ASSERT_TRUE(distinct.count(want)) << want;
    }
  }
}

TEST(StandardLoggerTest, WritesToStandardErrorByDefault) {
  testing::internal::CaptureStderr();
  LogPrint("to stderr");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(HasDateTimePrefix(err)) << err;
  EXPECT_EQ(err.substr(20), "to stderr\n");

  std::vector<std::string> got;
  LogWriter prev = SetLoggerOutput([&](std::string_view line) { got.emplace_back(line); });
  SetLoggerFlags(0);
  SetLoggerPrefix("std: ");
  LogPrint("captured");
  EXPECT_EQ(LoggerFlags(), 0);
  // Restored before the assertion below, which may leave the test early: the writer refers to the
  // local vector and must not stay installed after it is gone.
  SetLoggerOutput(prev);
  SetLoggerFlags(kLstdFlags);
  SetLoggerPrefix("");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "std: captured\n");
}

}  // namespace
}  // namespace zb::platform
