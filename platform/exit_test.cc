#include "platform/exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

std::atomic<int> g_hook_runs{0};

void CountingHook() {
  int n = ++g_hook_runs;
  std::string line = "hook " + std::to_string(n) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  // Keep the other callers waiting while the hook works.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Several threads exit at once: the hook runs once, the process ends with
// the code, and text still buffered in stdio reaches the descriptor.
void ExitFromManyThreads() {
  static char buf[256];
  setvbuf(stderr, buf, _IOFBF, sizeof buf);
  std::fputs("buffered", stderr);  // written only by Exit's flush
  SetExitHook(CountingHook);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      Exit(3);
    });
  }
  go = true;
  Exit(3);
}

void HookThatExits() {
  SetExitHook([] {
    (void)!write(STDERR_FILENO, "inner\n", 6);
    Exit(7);  // from inside the hook: ends at once, no second run
  });
  Exit(4);
}

void InstallTwice() {
  SetExitHook([] {});
  SetExitHook([] {});
}

TEST(ExitDeathTest, HookRunsOnceWithConcurrentCallers) {
  EXPECT_EXIT(ExitFromManyThreads(), testing::ExitedWithCode(3), "^hook 1\nbuffered$");
}

TEST(ExitDeathTest, ExitInsideTheHookEndsAtOnce) {
  EXPECT_EXIT(HookThatExits(), testing::ExitedWithCode(7), "^inner\n$");
}

TEST(ExitDeathTest, WithoutHook) {
  EXPECT_EXIT(Exit(0), testing::ExitedWithCode(0), "^$");
}

TEST(ExitDeathTest, SecondHookIsFatal) {
  EXPECT_EXIT(InstallTwice(), testing::KilledBySignal(SIGABRT),
              "^fatal error: ZunderbyRegisterExitFunction called more than once\n$");
}

TEST(ExitDeathTest, FatalWritesOneLineAndAborts) {
  EXPECT_EXIT(Fatal("bad state"), testing::KilledBySignal(SIGABRT), "^fatal error: bad state\n$");
}

}  // namespace
}  // namespace zb::platform
