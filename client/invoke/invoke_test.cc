/*
 * Drives the attempt loop with scripted failures and checks how many attempts, pauses and retryers
 * result and which error comes back. Script stands in for the remote call, and most loop tests
 * that expect pauses pass InvokeLoop a fake wait that records or counts them, so no time goes by.
 * Where real waiting is the point, the tests use short delays and generous upper limits. Pauses
 * are random, so checks compare them with the ceiling in force rather than with exact values. The
 * last tests take Sleep, Backoff, the generator and the header text by themselves.
 */
#include "client/invoke/invoke.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/invoke/apierror/apierror.h"

namespace zb::invoke {
namespace {

using namespace std::chrono_literals;
using rpcstack::Code;

// The logging client's backoff.
Backoff LoggingBackoff() { return Backoff{.Initial = 100ms, .Max = 60s, .Multiplier = 1.3}; }

// Fails with the given codes in turn, then succeeds.
struct Script {
  std::vector<platform::Error> errs;
  int calls = 0;
  // The returned function captures this, so the Script must stay alive and in place while the call
  // can still run. The counter includes the attempt that succeeds: three errors give four calls.
  APICall Call() {
    return [this](const platform::ContextPtr&, CallSettings&) {
      const int i = calls++;
      return i < static_cast<int>(errs.size()) ? errs[i] : platform::Error();
    };
  }
};

platform::Error Unavailable() { return rpcstack::NewStatusError(Code::kUnavailable, "down"); }

TEST(Invoke, FirstSuccessMakesOneCallAndNoRetryer) {
  Script s;
  int factories = 0;
  platform::Error err = Invoke(platform::Background(), s.Call(), {WithRetry([&] {
                                 ++factories;
                                 return OnCodes({Code::kUnavailable}, LoggingBackoff());
                               })});
  EXPECT_FALSE(err);
  EXPECT_EQ(s.calls, 1);
  // The factory runs at the first failure that may be retried, so an immediate success leaves it
  // untouched.
  EXPECT_EQ(factories, 0);
}

TEST(Invoke, ThreeUnavailableThenSuccessPausesWithinGrowingCeilings) {
  Script s{{Unavailable(), Unavailable(), Unavailable()}};
  int factories = 0;
  CallSettings settings;
  // The option is a temporary that is gone after this statement; settings keeps its own copy of
  // the factory, which still refers to the local counter.
  WithRetry([&] {
    ++factories;
    return OnCodes({Code::kDeadlineExceeded, Code::kInternal, Code::kUnavailable},
                   LoggingBackoff());
  })->Resolve(&settings);
  std::vector<Duration> pauses;
  platform::Error err = InvokeLoop(platform::Background(), s.Call(), settings,
                                   [&](const platform::ContextPtr&, Duration d) {
                                     pauses.push_back(d);
                                     return platform::Error();
                                   });
  EXPECT_FALSE(err);
  EXPECT_EQ(s.calls, 4);
  // One retryer serves all three failures. A new one per failure would restart at 100 ms, and the
  // growing ceilings would be lost.
  EXPECT_EQ(factories, 1);
  ASSERT_EQ(pauses.size(), 3u);
  // 100 ms * 1.3 = 130 ms, and 130 ms * 1.3 = 169 ms. These are upper limits, as a draw may be as
  // short as 1 ns.
  const Duration ceilings[] = {100ms, 130ms, 169ms};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(pauses[i], 1ns) << i;
    EXPECT_LE(pauses[i], ceilings[i]) << i;
  }
}

TEST(Invoke, RealSleepBetweenAttempts) {
  Script s{{Unavailable(), Unavailable()}};
  const auto start = std::chrono::steady_clock::now();
  platform::Error err = Invoke(platform::Background(), s.Call(), {WithRetry([] {
                                 // Initial and Max are equal and the multiplier is 1, so the
                                 // ceiling stays at 20 ms and the two pauses ask for at most 40 ms
                                 // together. The 5 s limit below leaves room for a slow machine.
                                 return OnCodes({Code::kUnavailable},
                                                {.Initial = 20ms, .Max = 20ms, .Multiplier = 1});
                               })});
  EXPECT_FALSE(err);
  EXPECT_EQ(s.calls, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Invoke, WhichErrorsAreRetried) {
  struct Case {
    Code code;
    bool retried;
  };
  const Case cases[] = {
      {Code::kDeadlineExceeded, true},   {Code::kInternal, true},
      {Code::kUnavailable, true},        {Code::kCanceled, false},
      {Code::kUnknown, false},           {Code::kInvalidArgument, false},
      {Code::kNotFound, false},          {Code::kPermissionDenied, false},
      {Code::kResourceExhausted, false}, {Code::kUnauthenticated, false},
  };
  for (const Case& c : cases) {
    platform::Error first = rpcstack::NewStatusError(c.code, "boom");
    // One failure and then success: a retried code ends with no error after two calls and one
    // pause, while any other code returns its error after the first call.
    Script s{{first}};
    CallSettings settings;
    WithRetry([] {
      return OnCodes({Code::kDeadlineExceeded, Code::kInternal, Code::kUnavailable},
                     LoggingBackoff());
    })->Resolve(&settings);
    int sleeps = 0;
    platform::Error err = InvokeLoop(platform::Background(), s.Call(), settings,
                                     [&](const platform::ContextPtr&, Duration) {
                                       ++sleeps;
                                       return platform::Error();
                                     });
    const int code = static_cast<int>(c.code);
    if (c.retried) {
      EXPECT_FALSE(err) << code;
      EXPECT_EQ(s.calls, 2) << code;
      EXPECT_EQ(sleeps, 1) << code;
    } else {
      EXPECT_EQ(s.calls, 1) << code;
      EXPECT_EQ(sleeps, 0) << code;
      // The API error wrapping the status error.
      ASSERT_NE(err.As<apierror::APIError>(), nullptr) << code;
      // The wrapper keeps the original as its cause and, having no details to add, the same text.
      EXPECT_EQ(err.cause(), first) << code;
      EXPECT_EQ(err.message(), first.message()) << code;
      EXPECT_EQ(rpcstack::CodeOf(err), c.code) << code;
    }
  }
}

TEST(Invoke, UnknownAuthorityIsNeverRetriedNorWrapped) {
  for (const char* msg :
       {"connection error: desc = \"transport: x509: certificate signed by unknown authority\"",
        "failed to connect: SSL routines::certificate verify failed"}) {
    platform::Error first = rpcstack::NewStatusError(Code::kUnavailable, msg);
    // Unavailable is on the retry list and the error is scripted twice, so a retry would show up
    // as a second call. Comparing with first also shows that no API error was put around it.
    Script s{{first, first}};
    platform::Error err =
        Invoke(platform::Background(), s.Call(),
               {WithRetry([] { return OnCodes({Code::kUnavailable}, LoggingBackoff()); })});
    EXPECT_EQ(err, first) << msg;
    EXPECT_EQ(s.calls, 1) << msg;
  }
}

TEST(Invoke, ErrorsWithoutRetryOrStatusReturnAsTheyAre) {
  // No status: the very error, without retry.
  platform::Error plain = platform::NewError("disk on fire");
  Script s{{plain}};
  // The list contains kUnknown on purpose: an error without an RPC status must not pass for one
  // with that code.
  EXPECT_EQ(Invoke(platform::Background(), s.Call(),
                   {WithRetry([] { return OnCodes({Code::kUnknown}, LoggingBackoff()); })}),
            plain);
  EXPECT_EQ(s.calls, 1);

  // No retryer factory: the API error at once.
  Script s2{{Unavailable()}};
  platform::Error err = Invoke(platform::Background(), s2.Call(), {});
  EXPECT_NE(err.As<apierror::APIError>(), nullptr);
  EXPECT_EQ(s2.calls, 1);

  // A factory that yields no retryer.
  Script s3{{Unavailable()}};
  // A null retryer ends the call like a missing factory, and the failure still comes back as the
  // API error.
  err = Invoke(platform::Background(), s3.Call(), {WithRetry([] { return nullptr; })});
  EXPECT_EQ(err.message(), "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(s3.calls, 1);

  // A later retry option replaces an earlier one.
  Script s4{{Unavailable()}};
  // Were the first option still in force, Unavailable would be retried and the second call would
  // succeed, leaving no error.
  err = Invoke(platform::Background(), s4.Call(),
               {WithRetry([] { return OnCodes({Code::kUnavailable}, LoggingBackoff()); }),
                WithRetry([] { return OnCodes({Code::kInternal}, LoggingBackoff()); })});
  EXPECT_TRUE(err);
  EXPECT_EQ(s4.calls, 1);
}

// Always asks for a long pause.
class LongPause final : public Retryer {
 public:
  // An hour is far beyond the test's limit, so the call can finish in time only if the end of the
  // context interrupts the pause.
  std::pair<Duration, bool> Retry(const platform::Error&) override { return {1h, true}; }
};

TEST(Invoke, ContextEndingDuringAPauseEndsTheCall) {
  {
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    std::atomic<int> calls{0};
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    platform::Error err = Invoke(ctx,
                                 [&](const platform::ContextPtr&, CallSettings&) {
                                   ++calls;
                                   return Unavailable();
                                 },
                                 {WithRetry([] { return std::make_unique<LongPause>(); })});
    // Joined before the block ends, since destroying a std::thread that is still joinable
    // terminates the process.
    canceller.join();
    // The result is the context's error, not the Unavailable of the attempt before the pause.
    EXPECT_EQ(err.message(), "context canceled");
    EXPECT_TRUE(err.Is(platform::ErrCanceled()));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 50ms);
    platform::Error err =
        Invoke(ctx, [](const platform::ContextPtr&, CallSettings&) { return Unavailable(); },
               {WithRetry([] { return std::make_unique<LongPause>(); })});
    EXPECT_EQ(err.message(), "context deadline exceeded");
    cancel();
  }
}

TEST(Sleep, Outcomes) {
  EXPECT_FALSE(Sleep(platform::Background(), 0ns));
  EXPECT_FALSE(Sleep(platform::Background(), -1s));
  EXPECT_FALSE(Sleep(platform::Background(), 1ms));
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  // The context has ended before the wait begins, so the hour is not waited out.
  EXPECT_EQ(Sleep(ctx, 1h), platform::ErrCanceled());
}

TEST(Backoff, LoggingClientCeilings) {
  Backoff bo = LoggingBackoff();
  // The ceiling after each pause, as the pause after it will use it.
  const Duration want[] = {100ms, 130ms, 169ms, 219700000ns, 285610000ns};
  for (size_t i = 0; i < 5; ++i) {
    if (i > 0) {
      // Skipped for the first round because cur is zero until the first pause sets it from
      // Initial.
      EXPECT_EQ(bo.cur, want[i]) << i;
    }
    const Duration d = bo.Pause();
    EXPECT_GE(d, 1ns);
    EXPECT_LE(d, want[i]);
  }
  // Pauses 6 to 24. After 24 growths the ceiling is 100 ms * 1.3^24, about 54.3 s; one more would
  // make it about 70.6 s, which is cut to 60 s.
  for (int i = 5; i < 24; ++i) bo.Pause();
  EXPECT_LT(bo.cur, 60s);  // the 25th pause still draws below the cap
  bo.Pause();
  EXPECT_EQ(bo.cur, 60s);  // from the 26th pause on, the ceiling is 60 s
  for (int i = 0; i < 100; ++i) EXPECT_LE(bo.Pause(), 60s);
}

TEST(Backoff, DefaultsAndMendedRanges) {
  Backoff zero;
  EXPECT_LE(zero.Pause(), 1s);
  EXPECT_EQ(zero.Initial, 1s);
  EXPECT_EQ(zero.Max, 30s);
  EXPECT_EQ(zero.Multiplier, 2);
  // Doubling from 1 s gives 2, 4, 8 and 16 s; the next step, 32 s, passes the default Max and
  // becomes 30 s, where it stays.
  const Duration ceilings[] = {2s, 4s, 8s, 16s, 30s, 30s};
  for (Duration c : ceilings) {
    EXPECT_EQ(zero.cur, c);
    EXPECT_LE(zero.Pause(), c);
  }

  // A negative first ceiling draws from 1 ns to 1 ns instead of an empty range.
  Backoff neg{.Initial = -5s, .Max = 10s, .Multiplier = 1.5};
  // The ceiling goes from -5 s to -7.5 s and on downwards, so it stays below zero and each draw
  // range is raised to 1 ns.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(neg.Pause(), 1ns);

  // A step whose product passes the 64-bit range is capped, not wrapped.
  Backoff big{.Initial = Duration(INT64_MAX / 2 + 1), .Max = Duration(INT64_MAX), .Multiplier = 3};
  big.Pause();
  EXPECT_EQ(big.cur, Duration(INT64_MAX));
  EXPECT_GE(big.Pause(), 1ns);
  EXPECT_EQ(big.cur, Duration(INT64_MAX));

  // A multiplier below 1 (or not a number) becomes 2.
  Backoff nan{.Initial = 1ms, .Max = 1s, .Multiplier = std::nan("")};
  nan.Pause();
  // 1 ms times the replacement multiplier 2. With NaN left in place the product would be NaN,
  // which has no valid integer conversion.
  EXPECT_EQ(nan.cur, 2ms);
}

TEST(RandInt63n, ConcurrentDrawsStayInRange) {
  std::vector<std::thread> ts;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const int64_t v = RandInt63n(10);
        // The threads share one flag, an atomic, and the check is made once after all of them have
        // joined.
        if (v < 0 || v >= 10) bad = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
}

TEST(XZundHeader, Texts) {
  EXPECT_EQ(XZundHeader({}), "");
  EXPECT_EQ(XZundHeader({"a", "1", "b", "2"}), "a/1 b/2");
  // An empty value keeps its slash, so the pair is still recognisable as "gapic/".
  EXPECT_EQ(XZundHeader({"gl-c++", "20", "gapic", ""}), "gl-c++/20 gapic/");
  EXPECT_EQ(XZundHeader({"k y", "v/w"}), "k y/v/w");  // written as they are
  // Runs in a child process, because the odd count ends the process before the missing value would
  // be read.
  EXPECT_DEATH(XZundHeader({"a", "1", "b"}), "tevix.Header: odd argument count");
}

}  // namespace
}  // namespace zb::invoke
