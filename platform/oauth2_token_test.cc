/*
 * Checks token validity and type text against tables of cases, then drives ReuseTokenSource with a
 * source that counts its calls. In those later tests the source and the wrapper's clock read one
 * atomic number of seconds, so a test moves time by adding to it and expiry needs no real waiting.
 * Numbered token texts and the call counter tell a reused token from a newly fetched one.
 */
#include "platform/oauth2_token.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed instant away from the zero time point, because zero as an expiry means the token never
// expires.
const system_clock::time_point kT0 = system_clock::time_point(seconds(1'700'000'000));

TEST(Token, ValidityHonoursTheExpiryDelta) {
  struct Case {
    const char* name;
    std::string access;
    system_clock::time_point expiry;
    bool valid;
  } cases[] = {
      {"no access token", "", kT0 + seconds(3600), false},
      {"never expires", "a", system_clock::time_point{}, true},
      {"far from expiry", "a", kT0 + seconds(3600), true},
      {"exactly the delta left", "a", kT0 + seconds(10), true},
      {"inside the delta", "a", kT0 + seconds(9), false},
      {"expired", "a", kT0 - seconds(1), false},
  };
  for (const Case& c : cases) {
    Token t;
    t.access_token = c.access;
    t.expiry = c.expiry;
    EXPECT_EQ(t.Valid(kT0), c.valid) << c.name;
  }
}

TEST(Token, TypeCapitalisesKnownSchemes) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "Bearer"}, {"bearer", "Bearer"}, {"BEARER", "Bearer"},
               {"mac", "MAC"}, {"basic", "Basic"},   {"DPoP", "DPoP"}};
  for (const Case& c : cases) {
    Token t;
    t.token_type = c.in;
    EXPECT_EQ(t.Type(), c.out) << c.in;
  }
}

// Hands out "tok-N" tokens that live 100 s on the shared fake clock; can be
// told to fail.
class CountingSource : public TokenSource {
 public:
  explicit CountingSource(std::atomic<int64_t>* now) : now_(now) {}
  Result<zb::platform::Token> Token() override {
    // Counted before the failure check, so failed calls use up a number too: after tok-1 and two
    // failures the next token is tok-4.
    int n = ++calls;
    if (fail) return NewError("boom");
    // Holds the fetch open so that other callers can arrive while it is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    zb::platform::Token t;
    t.access_token = "tok-" + std::to_string(n);
    t.expiry = system_clock::time_point(seconds(now_->load() + 100));
    return t;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  int sleep_ms = 0;

 private:
  // Not owned: the test's counter must outlive the source.
  std::atomic<int64_t>* now_;
};

TEST(ReuseTokenSource, RefreshesShortlyBeforeExpiryAndNeverCachesErrors) {
  std::atomic<int64_t> now{1'700'000'000};
  auto src = std::make_shared<CountingSource>(&now);
  Token initial;
  initial.access_token = "initial";
  initial.expiry = system_clock::time_point(seconds(now.load() + 50));
  auto ts =
      ReuseTokenSource(initial, src, [&] { return system_clock::time_point(seconds(now.load())); });

  EXPECT_EQ(ts->Token()->access_token, "initial");
  EXPECT_EQ(src->calls.load(), 0);
  now += 40;  // exactly the delta left on the initial token
  EXPECT_EQ(ts->Token()->access_token, "initial");
  now += 1;  // inside the delta: fetch
  EXPECT_EQ(ts->Token()->access_token, "tok-1");
  now += 89;  // tok-1 expires at +100 from its fetch: 11 s left
  EXPECT_EQ(ts->Token()->access_token, "tok-1");

  // The clock is now 132 s past the start and tok-1 expires at 141 s, so 9 s are left and the
  // source is asked again.
  now += 2;
  src->fail = true;
  Result<Token> r = ts->Token();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_FALSE(ts->Token().ok());  // the failure is asked again, not remembered
  EXPECT_EQ(src->calls.load(), 3);
  src->fail = false;
  EXPECT_EQ(ts->Token()->access_token, "tok-4");
}

TEST(ReuseTokenSource, ConcurrentCallersShareOneFetch) {
  std::atomic<int64_t> now{1'700'000'000};
  auto src = std::make_shared<CountingSource>(&now);
  src->sleep_ms = 50;
  auto ts = ReuseTokenSource(std::nullopt, src,
                             [&] { return system_clock::time_point(seconds(now.load())); });
  // One call to the source and tok-1 in each of the 8 threads show that callers who waited take
  // the fetched token instead of starting a fetch of their own.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Result<Token> t = ts->Token();
      if (t.ok() && t->access_token == "tok-1") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(src->calls.load(), 1);
}

}  // namespace
}  // namespace zb::platform
