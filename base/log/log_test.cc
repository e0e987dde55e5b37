// The logging front end in a process whose framework is not initialised,
// the state of the tool: every record goes to standard error behind the
// not-initialised prefix and no log file is made.
#include "base/log/log.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/zunderby/zunderby.h"
#include "platform/chan.h"
#include "platform/exit.h"
#include "platform/os.h"
#include "platform/write.h"

namespace zb::log {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Runs `fn` with standard error captured.
template <class F>
std::string Stderr(F fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// The message part of one captured line (after "] ").
std::string MessageOf(const std::string& line) {
  // The first "] " ends the header, so a later one stays in the message.
  size_t i = line.find("] ");
  return i == std::string::npos ? "<no header>" : line.substr(i + 2);
}

TEST(FrontEndTest, RecordBeforeInitGoesToStderrWithPrefix) {
  ASSERT_FALSE(zunderby::Initialized());
  ASSERT_FALSE(LogToStderr());
  // The number of the next line, where Infof captures its site; the two lines have to stay
  // together.
  const int line = __LINE__ + 1;
  const std::string out = Stderr([] { Infof("hi"); });
  // "I0302 07:08:09.123456    4711 log_test.cc:N] hi"
  const std::string prefix(internal::kNotInitializedPrefix);
  ASSERT_EQ(out.substr(0, prefix.size() + 1), prefix + "I") << out;
  const std::string header = out.substr(prefix.size());
  ASSERT_GE(header.size(), 30u) << out;
  // In "I0302 07:08:09.123456" the digits are at 1 to 4 for the date, 6 to 13 for the time without
  // its colons, and 15 to 20 for the microseconds.
  for (size_t i : {1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 17, 18, 19, 20}) {
    EXPECT_TRUE(header[i] >= '0' && header[i] <= '9') << i << ": " << out;
  }
  EXPECT_EQ(header.substr(5, 1) + header.substr(8, 1) + header.substr(11, 1) + header.substr(14, 1),
            " ::.");
  // The process id is right-aligned in seven columns after one blank: 4711 gets three blanks of
  // padding, so four stand before it.
  EXPECT_EQ(header.substr(21),
            std::string(1, ' ') + std::string(7 - std::to_string(::getpid()).size(), ' ') +
                std::to_string(::getpid()) + " log_test.cc:" + std::to_string(line) + "] hi\n");
}

TEST(FrontEndTest, DefaultFormatOfValues) {
  struct Case {
    std::string got;
    const char* want;
  };
  // A blank goes only between two neighbours that are both not texts. An error value is no text,
  // which puts the blank between "denied" and 3. A record without values still ends its line.
  const Case cases[] = {
      {Stderr([] { Error("a", 1, 2, "b"); }), "a1 2b\n"},
      {Stderr([] { Info(); }), "\n"},
      {Stderr([] { Info(7); }), "7\n"},
      {Stderr([] { Warning(1, 2.5, true); }), "1 2.5 true\n"},
      {Stderr([] { Warning("x", std::string("y"), std::string_view("z")); }), "xyz\n"},
      {Stderr([] { Error("open /x: ", platform::NewError("denied"), 3); }), "open /x: denied 3\n"},
      {Stderr([] { Errorf("%d-%q", 4, "q"); }), "4-\"q\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageOf(c.got), c.want) << c.got;
  EXPECT_EQ(internal::DefaultFormat<>(), "");
  EXPECT_EQ((internal::DefaultFormat<std::string_view, int, int, std::string_view>()), "%v%v %v%v");
}

// A helper that logs on behalf of its caller.
void Helper(const Site& site = Site::current()) { WarningDepth(site, "from helper"); }

// Helper's default argument is evaluated where Helper is called, so the record names the line
// inside the lambda and not the WarningDepth line.
TEST(FrontEndTest, DepthAttributesToTheGivenSite) {
  const int line = __LINE__ + 1;
  const std::string out = Stderr([] { Helper(); });
  EXPECT_NE(out.find("log_test.cc:" + std::to_string(line) + "] from helper\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.substr(std::string(internal::kNotInitializedPrefix).size(), 1), "W");
}

TEST(FrontEndTest, BacktraceAtAppendsTheStack) {
  // Three lines down is the first Infof; only that one matches the backtrace location.
  const int line = __LINE__ + 3;
  ASSERT_FALSE(flag::Set("log_backtrace_at", "log_test.cc:" + std::to_string(line)));
  const std::string out = Stderr([] {
    Infof("traced");
    Infof("not traced");
  });
  // Cleared before the checks, so that a failed one does not leave the location set for later
  // tests.
  ASSERT_FALSE(flag::Set("log_backtrace_at", ""));
  const size_t at = out.find("] traced\n\nthread ");
  ASSERT_NE(at, std::string::npos) << out;
  const size_t next = out.find(internal::kNotInitializedPrefix, at);
  ASSERT_NE(next, std::string::npos);
  // The stack ends in its own line end and the record's.
  EXPECT_EQ(out.substr(next - 2, 2), "\n\n");
  EXPECT_EQ(out.substr(out.find("] not traced")), "] not traced\n");
}

TEST(FrontEndTest, VerbosityGate) {
  ASSERT_FALSE(flag::Set("v", "2"));
  const std::string out = Stderr([] {
    V(2).Infof("level %d", 2);
    V(3).Infof("level %d", 3);
    if (auto v = V(1)) v.Info("level ", 1);
  });
  ASSERT_FALSE(flag::Set("v", "0"));
  EXPECT_NE(out.find("] level 2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("level 3"), std::string::npos) << out;
  EXPECT_NE(out.find("] level 1\n"), std::string::npos) << out;
  // The flag v is back at 0 here; a closed gate writes nothing, not even a header.
  EXPECT_EQ(Stderr([] { V(1).Info("off"); }), "");
}

// Both verbose operations name the line of their own call, not the V call's,
// and so does the backtrace-at match.
TEST(FrontEndTest, VerboseRecordsTakeTheirOwnCallSite) {
  ASSERT_FALSE(flag::Set("v", "1"));
  // Four lines down is v.Info, one line below the V call, so a record or a backtrace match that
  // took V's line would fail the checks.
  const int line = __LINE__ + 4;
  ASSERT_FALSE(flag::Set("log_backtrace_at", "log_test.cc:" + std::to_string(line)));
  const std::string out = Stderr([] {
    if (auto v = V(1)) {
      v.Info("values ", 1);
      v.Infof("format %d", 2);
    }
  });
  ASSERT_FALSE(flag::Set("log_backtrace_at", ""));
  ASSERT_FALSE(flag::Set("v", "0"));
  EXPECT_NE(out.find("log_test.cc:" + std::to_string(line) + "] values 1\n\nthread "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("log_test.cc:" + std::to_string(line + 1) + "] format 2\n"), std::string::npos)
      << out;
}

TEST(FrontEndTest, StandardLoggerBridge) {
  auto logger = NewStandardLogger("warning");
  const int line = __LINE__ + 1;
  // The logger puts its caller's file and line before the text and BridgeWrite reads them back, so
  // the record names this line.
  std::string out = Stderr([&] { logger->Print("via bridge"); });
  EXPECT_NE(out.find(": W"), std::string::npos) << out;
  EXPECT_NE(out.find(" log_test.cc:" + std::to_string(line) + "] via bridge\n"), std::string::npos)
      << out;

  struct Case {
    const char* in;
    const char* site;
    const char* msg;
  };
  const Case cases[] = {
      {"no colons here\n", "???:1", "bad log format: no colons here\n"},
      {":12: empty file\n", "???:1", "bad log format: :12: empty file\n"},
      {"a.cc:12:\n", "a.cc:12", "\n"},
      {"a.cc:xx: msg\n", "a.cc:1", "bad line number: a.cc:xx: msg\n"},
      {"a.cc:7: with: more: colons\n", "a.cc:7", "with: more: colons\n"},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    out = Stderr([&] { n = internal::BridgeWrite(Severity::INFO, c.in); });
    EXPECT_EQ(n, std::string_view(c.in).size());
    EXPECT_NE(out.find(std::string(" ") + c.site + "] "), std::string::npos)
        << c.in << " -> " << out;
    EXPECT_EQ(MessageOf(out), c.msg) << c.in;
  }
}

TEST(FrontEndTest, CreateFailsBeforeInit) {
  auto r = Create("INFO", std::chrono::system_clock::now(), "/tmp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "log: Create called before zunderby.Init");
}

TEST(MaxSizeTest, Parse) {
  constexpr uint64_t kMiB = 1048576;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* in;
    uint64_t want;
  };
  // The text is a count of MiB, its base read from the prefix: 0x10 is 16, 010 is 8, 0b11 is 3.
  // The largest count that fits is 2^44 - 1, as 2^44 times 2^20 is 2^64, one more than 64 bits
  // hold; from there on the result is the maximum.
  const Case cases[] = {
      {"", 200 * kMiB},
      {"1", kMiB},
      {"0x10", 16 * kMiB},
      {"0o10", 8 * kMiB},
      {"010", 8 * kMiB},
      // 0 is no limit of zero bytes (a file per record) but the default.
      {"0b11", 3 * kMiB},
      {"0", 200 * kMiB},
      {"0x0", 200 * kMiB},
      // The largest count that still fits, and the first that would wrap.
      {"17592186044415", 17592186044415ull * kMiB},
      {"17592186044416", kMax},
      {"18446744073709551615", kMax},
  };
  for (const Case& c : cases) {
    auto r = internal::ParseMaxSize(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  auto bad = internal::ParseMaxSize("-1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(internal::MaxSize(), 200 * kMiB);
}

using FrontEndDeathTest = ::testing::Test;

TEST_F(FrontEndDeathTest, ExitfFlushesAndExitsOne) {
  // The flush line follows the FATAL record directly, which shows the order and that Exitf adds no
  // stack. The flush function is registered in the child only.
  EXPECT_EXIT(
      {
        zunderby::OnFlush([] { (void)platform::WriteAll(2, "flushed\n"); });
        Exitf("bye %d", 3);
      },
      ExitedWithCode(1), "^ERROR: logging before zunderby\\.Init: F[^\n]*\\] bye 3\nflushed\n");
}

TEST_F(FrontEndDeathTest, FatalFlushesDumpsTheStackAndAborts) {
  // The stack stands between the message and the flush line: it is part of the record, which is
  // written before AbortProcess flushes.
  EXPECT_EXIT(
      {
        zunderby::OnFlush([] { (void)platform::WriteAll(2, "flushed\n"); });
        Fatalf("boom %s", "now");
      },
      KilledBySignal(SIGABRT),
      "F[^\n]*\\] boom now\n\nthread [0-9]+ \\[running\\]:\n(.|\n)*\nflushed\n");
  EXPECT_EXIT(Fatal("value ", 42), KilledBySignal(SIGABRT), "\\] value 42\n\nthread ");
}

TEST_F(FrontEndDeathTest, FatalWhoseAbortDoesNotEndTheProcessExitsTwo) {
  // An ignored SIGABRT lets pthread_kill return 0, so AbortProcess goes on to its ERROR record
  // with the text for that case, and then to status 2.
  EXPECT_EXIT(
      {
        ::signal(SIGABRT, SIG_IGN);
        Fatalf("boom");
      },
      ExitedWithCode(2),
      "\\] boom\n(.|\n)*E[^\n]*\\] abortProcess returned unexpectedly: log: killed current thread "
      "with "
      "SIGABRT, but still running\n");
}

TEST_F(FrontEndDeathTest, FatalFallbackListsEveryThread) {
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) pause();
        }).detach();
        ::signal(SIGABRT, SIG_IGN);
        Fatalf("boom");
      },
      ExitedWithCode(2),
      "abortProcess returned unexpectedly(.|\n)*\nthread [0-9]+ \\[running\\]:\n(.|\n)*"
      "\n\nthread [0-9]+ \\[stack not captured\\]:\n");
}

TEST_F(FrontEndDeathTest, SinkErrorEndsTheProcess) {
  struct Failing : logsink::Text {
    logsink::WriteResult Emit(const logsink::Meta&, std::string_view line) override {
      (void)platform::WriteAll(2, line);
      return {0, platform::NewError("disk full")};
    }
    bool Enabled(const logsink::Meta&) override { return true; }
  };
  // The first record's error makes Sinkf log the reason through the same sink, whose second
  // failure is ignored. That record reuses the first one's Meta, hence its severity letter I.
  EXPECT_EXIT(
      {
        static Failing failing;
        logsink::ReplaceTextSinksForTest({&failing});
        Infof("first");
      },
      ExitedWithCode(2), "\\] first\nI[^\n]*\\] log: exiting because of error: disk full\n");
}

TEST_F(FrontEndDeathTest, BadStandardLoggerSeverityIsFatal) {
  EXPECT_DEATH(
      NewStandardLogger("loud"),
      "fatal error: log\\.NewStandardLogger\\(\"loud\"\\): logsink: invalid severity \"LOUD\"");
}

TEST_F(FrontEndDeathTest, BadMaxSizeEnvironmentIsFatalAtStartUp) {
  // The child re-runs the binary, whose start-up reads the variable.
  ASSERT_FALSE(platform::Setenv("ZUNDERBY_MAX_LOG_MB", "12x"));
  EXPECT_EXIT(
      {}, KilledBySignal(SIGABRT),
      "fatal error: log: error parsing ZUNDERBY_MAX_LOG_MB=\"12x\": strconv\\.ParseUint: parsing "
      "\"12x\": invalid syntax\n");
  // Left set, it would end the children of later death tests in the same way.
  ASSERT_FALSE(platform::Unsetenv("ZUNDERBY_MAX_LOG_MB"));
}

using ExitHookDeathTest = ::testing::Test;

TEST_F(ExitHookDeathTest, ExitRunsTheFlushRegistryWithoutLogFiles) {
  // The anchors make the line the whole output, so the registry ran exactly once, and status 3
  // comes through unchanged.
  EXPECT_EXIT(
      {
        zunderby::OnFlush([] { (void)platform::WriteAll(2, "registry flushed\n"); });
        platform::Exit(3);
      },
      ExitedWithCode(3), "^registry flushed\n$");
}

TEST_F(ExitHookDeathTest, OnlyTheFirstCallFlushes) {
  // Status 0 needs a first call that flushed and a second that gave false in under 5 seconds; had
  // it waited for the first flush, it would have used up its limit of 20.
  EXPECT_EXIT(
      {
        auto entered = std::make_shared<platform::Event>();
        auto release = std::make_shared<platform::Event>();
        zunderby::OnFlush([entered, release] {
          // Tells the main thread that the first flush is under way and then holds it there, so
          // the second call surely overlaps it.
          entered->Notify();
          release->Wait();
        });
        std::atomic<bool> first{false};
        std::thread t([&] { first = internal::FlushAtExit(std::chrono::seconds(20)); });
        entered->Wait();
        const auto start = std::chrono::steady_clock::now();
        const bool second = internal::FlushAtExit(std::chrono::seconds(20));
        const bool quick = std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
        release->Notify();
        t.join();
        _exit(first && !second && quick ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

TEST_F(ExitHookDeathTest, BlockingFlushHitsTheLimit) {
  EXPECT_EXIT(
      {
        zunderby::OnFlush([] {
          // Never returns, so only the limit of 100 ms can end the wait; the false result becomes
          // status 0. _exit ends the process although the flush is still stuck.
          for (;;) pause();
        });
        _exit(internal::FlushAtExit(std::chrono::milliseconds(100)) ? 1 : 0);
      },
      ExitedWithCode(0), "");
}

TEST_F(ExitHookDeathTest, SecondInstallationIsFatal) {
  // The hook is in place by the time tests run, so this single call is already the second.
  EXPECT_DEATH(platform::SetExitHook([] {}),
               "fatal error: ZunderbyRegisterExitFunction called more than once");
}

}  // namespace
}  // namespace zb::log
