#include "base/zunderby/zunderby.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/zunderby/testinit.h"
#include "platform/chan.h"
#include "platform/os.h"

namespace zb::zunderby {
namespace {

// Each test starts from an empty flush list and puts the process's back.
class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = internal::ReplaceFlushFuncsForTest({}); }
  void TearDown() override { internal::ReplaceFlushFuncsForTest(std::move(saved_)); }

 private:
  std::vector<std::function<void()>> saved_;
};

TEST_F(FlushTest, RunsLastRegisteredFirst) {
  std::string order;
  OnFlush([&] { order += "A"; });
  OnFlush([&] { order += "B"; });
  OnFlush([&] { order += "C"; });
  Flush();
  EXPECT_EQ(order, "CBA");
  Flush();
  EXPECT_EQ(order, "CBACBA");
}

TEST_F(FlushTest, ConcurrentFlushesNeverInterleave) {
  // Each function records entry and exit; an overlap shows as two entries in
  // a row. The sleep widens the window in which a second flush could enter.
  std::mutex mu;
  std::string trace;
  auto rec = [&](char c) {
    std::lock_guard<std::mutex> l(mu);
    trace.push_back(c);
  };
  OnFlush([&] {
    rec('<');
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rec('>');
  });
  OnFlush([&] {
    rec('(');
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rec(')');
  });
  std::thread a(Flush), b(Flush);
  a.join();
  b.join();
  EXPECT_EQ(trace, "()<>()<>");
}

TEST_F(FlushTest, RegisteredDuringFlushWaitsForTheNextOne) {
  int late = 0;
  OnFlush([&] { OnFlush([&] { ++late; }); });
  Flush();
  EXPECT_EQ(late, 0);
  Flush();
  EXPECT_EQ(late, 1);
}

TEST_F(FlushTest, BoundedFlushGivesUpWithItsMessage) {
  auto release = std::make_shared<platform::Event>();
  OnFlush([release] { release->Wait(); });
  ::testing::internal::CaptureStderr();
  const bool finished = FlushWithin(std::chrono::milliseconds(50));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(finished);
  EXPECT_EQ(err, "log: zunderby.Flush took longer than 50ms\n");
  // The fatal and exit paths' limit prints as "10s".
  EXPECT_EQ(platform::DurationString(kFlushLimit), "10s");

  // The abandoned flush still holds the flush lock: a later bounded flush
  // waits behind it and finishes once it is released.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([done] { *done = FlushWithin(std::chrono::seconds(10)); });
  release->Notify();
  t.join();
  EXPECT_TRUE(*done);
}

TEST_F(FlushTest, BoundedFlushWithinLimitIsQuiet) {
  int n = 0;
  OnFlush([&] { ++n; });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(FlushWithin(std::chrono::seconds(10)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(n, 1);
}

// Must run before any test starts the framework: the state of the tool.
TEST(StartupTest, AQueueStaysUnrunUntilStartUp) {
  static int runs = 0;
  static int nested = 0;
  const size_t before = internal::InitQueue().size();
  RegisterInit([] {
    ++runs;
    // Queued by a queued function: runs in the same start-up.
    RegisterInit([] { ++nested; });
  });
  auto q = internal::InitQueue();
  ASSERT_EQ(q.size(), before + 1);
  EXPECT_NE(q.back().caller_function.find("AQueueStaysUnrunUntilStartUp"), std::string::npos)
      << q.back().caller_function;
  EXPECT_NE(q.back().caller_file.find("zunderby_test.cc"), std::string::npos);
  EXPECT_FALSE(Initialized());
  EXPECT_EQ(runs, 0);
  // The package queues the start-up flusher and tool usage logging.
  EXPECT_GE(before, 2u);

  ASSERT_EQ(flag::Lookup("syslog_on_start")->value->String(), "true");
  testinit::Start();
  EXPECT_EQ(flag::Lookup("syslog_on_start")->value->String(), "false");
  EXPECT_TRUE(Initialized());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(nested, 1);
  testinit::Start();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(nested, 1);
}

// The start-up runner belongs to the test initialiser: the library the tool
// links cannot run the queue behind the framework's back.
TEST(StartupTest, OnlyTheTestInitialiserRunsTheQueue) {
  auto production = platform::ReadFile(ZB_ZUNDERBY_ARCHIVE);
  auto testonly = platform::ReadFile(ZB_ZUNDERBY_TESTINIT_ARCHIVE);
  ASSERT_TRUE(production.ok()) << production.error().message();
  ASSERT_TRUE(testonly.ok()) << testonly.error().message();
  EXPECT_EQ(production->find("RunStartup"), std::string::npos);
  EXPECT_EQ(production->find("testinit"), std::string::npos);
  EXPECT_NE(testonly->find("testinit"), std::string::npos);
}

}  // namespace
}  // namespace zb::zunderby
