/*
 * Runs the impersonating token source against a loopback HTTP server whose next answer the test
 * chooses, and checks exact error texts and the resulting tokens. TokenWith stores an answer,
 * builds a new source and asks it for one token. The answer passes from the test thread to the
 * server thread under a mutex, and the request count is atomic. The tests of the time parser need
 * no server and compare against fixed epoch values.
 */
#include "client/transport/impersonate/impersonate.h"

#include <atomic>

#include <gtest/gtest.h>

#include "client/certs/client/testdata/certgen.h"
#include "platform/oauth2_testhelper.h"

namespace zb::impersonate {
namespace {

using platform::Result;
using platform::testhelper::LoopbackServer;

// A fixed token, so authenticating a request needs no exchange of its own.
std::shared_ptr<platform::TokenSource> Base() {
  platform::Token t;
  t.access_token = "base";
  return platform::StaticTokenSource(t);
}

class ImpersonateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings from the outer environment could divert the loopback requests. The guards
    // stay in `envs_` for the life of the fixture.
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      envs_.push_back(std::make_unique<certtest::ScopedEnv>(v, nullptr));
    }
    // Matches any path below /v1/, so the handler does not check the request path; the tests see
    // it in the URL quoted by error texts.
    srv_.server().Post(R"(/v1/.*)", [this](const httplib::Request&, httplib::Response& w) {
      ++hits_;
      // The answer is copied under the lock: the test sets the next one
      // while the server thread may still be sending this one.
      std::string answer;
      bool short_body;
      {
        std::lock_guard<std::mutex> l(mu_);
        w.status = status_;
        answer = answer_;
        short_body = short_body_;
      }
      if (!short_body) {
        w.set_content(answer, "application/json");
        return;
      }
      // Promises more than it sends, then drops the connection.
      w.set_content_provider(answer.size() + 100, "application/json",
                             [answer](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(answer.data(), answer.size());
                               return false;
                             });
    });
    // Started after the route is registered, so no request can arrive before its handler exists.
    srv_.Start();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(srv_.port()); }
  // A new source per call matters: a reused one could answer from its held token, and the new
  // status and body would not be seen.
  Result<platform::Token> TokenWith(int status, std::string answer) {
    Set(status, std::move(answer), short_body_for_next_);
    Result<std::shared_ptr<platform::TokenSource>> ts =
        TokenSource(platform::Background(), Base(), {"t@x", {"s"}, {}}, Endpoint());
    if (!ts.ok()) return ts.error();
    return (*ts)->Token();
  }

  // Declared before the server and so destroyed after it: the environment is restored only once
  // the server is gone.
  std::vector<std::unique_ptr<certtest::ScopedEnv>> envs_;
  LoopbackServer srv_;
  std::atomic<int> hits_{0};
  // Replaces the three values under one lock, so the handler cannot pair a new status with an old
  // body.
  void Set(int status, std::string answer, bool short_body) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
    answer_ = std::move(answer);
    short_body_ = short_body;
  }

  // Guards `status_`, `answer_` and `short_body_`, which the server thread reads.
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
  bool short_body_ = false;
  bool short_body_for_next_ = false;  // test thread only
};

// The rows follow the order of the checks in Token: status, JSON syntax, member type, expiry. The
// row with 201 shows that other 2xx answers are parsed too, and the last row that a missing
// expireTime is parsed as empty text.
TEST_F(ImpersonateTest, ErrorTexts) {
  struct Case {
    int status;
    std::string answer, want;
  } cases[] = {
      {403, R"({"error":"denied"})", R"(impersonate: status code 403: {"error":"denied"})"},
      {199 + 1, "not json", "impersonate: unable to parse response: invalid JSON"},
      {200, "", "impersonate: unable to parse response: unexpected end of JSON input"},
      {201, R"({"accessToken": 5})",
       "impersonate: unable to parse response: json: member \"accessToken\" is not a string"},
      {200, R"({"accessToken":"a","expireTime":"tomorrow"})",
       "impersonate: unable to parse expiry: parsing time \"tomorrow\" as RFC 3339: want "
       "YYYY-MM-DDThh:mm:ss"},
      {200, R"({"accessToken":"a"})",
       "impersonate: unable to parse expiry: parsing time \"\" as RFC 3339: want "
       "YYYY-MM-DDThh:mm:ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Result<platform::Token> tok = TokenWith(c.status, c.answer);
    ASSERT_FALSE(tok.ok());
    EXPECT_EQ(tok.error().message(), c.want);
  }
  // Member names match up to case, an exact name first.
  Result<platform::Token> folded =
      TokenWith(200, R"({"AccessToken":"folded","accesstoken":"other","accessToken":"exact",)"
                     R"("EXPIRETIME":"2100-01-01T00:00:00Z"})");
  ASSERT_TRUE(folded.ok()) << folded.error().message();
  EXPECT_EQ(folded->access_token, "exact");
  // 2100-01-01T00:00:00Z is 4102444800 seconds after the epoch. It was read from "EXPIRETIME",
  // which has no exactly spelled rival in the answer.
  EXPECT_EQ(folded->expiry,
            std::chrono::system_clock::time_point(std::chrono::seconds(4102444800)));
  // Missing scopes are refused at creation, before there is a source to ask.
  EXPECT_EQ(
      TokenSource(platform::Background(), Base(), {"t@x", {}, {}}, Endpoint()).error().message(),
      "impersonate: scopes must be provided");
}

TEST_F(ImpersonateTest, TransportFailuresAndTheCreationContext) {
  // Nothing listens on port 1 of loopback.
  Result<std::shared_ptr<platform::TokenSource>> ts =
      TokenSource(platform::Background(), Base(), {"t@x", {"s"}, {}}, "http://127.0.0.1:1");
  // Creation succeeds although nothing listens, because no request is made until Token is called.
  ASSERT_TRUE(ts.ok());
  std::string msg = (*ts)->Token().error().message();
  // rfind with position 0 tests for a prefix. What follows is the transport's own wording, which
  // is left open.
  EXPECT_EQ(msg.rfind("impersonate: unable to generate access token: Post \"http://127.0.0.1:1/v1/"
                      "projects/-/serviceAccounts/t@x:generateAccessToken\": ",
                      0),
            0u)
      << msg;

  // Headers that arrived whole, then a body cut short: a failure to read
  // the body, not to reach the service.
  short_body_for_next_ = true;
  // The text is 15 bytes long, so the server announces 115 and closes after 15.
  Result<platform::Token> cut = TokenWith(200, R"({"accessToken":)");
  short_body_for_next_ = false;
  ASSERT_FALSE(cut.ok());
  msg = cut.error().message();
  EXPECT_EQ(msg.rfind("impersonate: unable to read body: Post \"" + Endpoint() +
                          "/v1/projects/-/serviceAccounts/t@x:generateAccessToken\": ",
                      0),
            0u)
      << msg;

  // Cancelling the creation context fails every later request.
  hits_ = 0;
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // The expiry in 2000 keeps the reusing wrapper from serving the second call out of its cache,
  // where the cancelled context would go unnoticed.
  Set(200, R"({"accessToken":"a","expireTime":"2000-01-01T00:00:00Z"})", false);  // always stale
  ts = TokenSource(ctx, Base(), {"t@x", {"s"}, {}}, Endpoint());
  ASSERT_TRUE(ts.ok());
  ASSERT_TRUE((*ts)->Token().ok());
  cancel();
  Result<platform::Token> tok = (*ts)->Token();
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(tok.error().message().ends_with(": context canceled")) << tok.error().message();
  // Only the call before the cancel reached the server.
  EXPECT_EQ(hits_.load(), 1);
}

TEST(ParseRFC3339, Forms) {
  using std::chrono::system_clock;
  struct Case {
    std::string in;
    // -1 can stand for an error because no valid row lies before 1970.
    int64_t want_unix_ms;  // -1: error
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:30:15.25Z", 1709209815250},
      {"2024-02-29t12:30:15z", 1709209815000},
      {"2024-02-29T14:30:15+02:00", 1709209815000},
      {"2024-02-29T10:30:15.5-02:00", 1709209815500},
      {"2023-02-29T00:00:00Z", -1},
      {"2024-01-01T00:00:00", -1},
      {"2024-01-01T00:00:00Zjunk", -1},
      {"2024-01-01T24:00:00Z", -1},
      {"2024-01-01T00:00:00.Z", -1},
  };
  // The rows from 2024-02-29 all fall in second 1709209815, written with a fraction, lower-case
  // letters and two offsets: 14:30:15+02:00 and 10:30:15.5-02:00 are both 12:30:15 UTC, the latter
  // plus 500 ms.
  for (const Case& c : cases) {
    Result<system_clock::time_point> t = ParseRFC3339(c.in);
    if (c.want_unix_ms < 0) {
      EXPECT_FALSE(t.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
              c.want_unix_ms)
        << c.in;
  }
}

// The clock holds only the years 1677 to 2262: times beyond saturate at its
// ends, in order, instead of wrapping into the other end of the range; the
// last representable seconds still come out exactly.
TEST(ParseRFC3339, TimesOutsideTheClockSaturate) {
  using std::chrono::system_clock;
  const auto kMin = system_clock::time_point::min(), kMax = system_clock::time_point::max();
  // The rows at 00:12:43 and 23:47:17 lie just past the clock's ends, at -9223372037 and
  // 9223372037 seconds, and those at 00:12:45 and 23:47:15.5 just inside. The -23:59 offset pushes
  // year 9999 almost a day further out, so the offset arithmetic is covered too.
  struct Case {
    const char* in;
    system_clock::time_point want;
  } cases[] = {
      {"1000-01-01T00:00:00Z", kMin},
      {"0000-01-01T00:00:00Z", kMin},
      {"1677-09-21T00:12:43Z", kMin},
      {"2262-04-11T23:47:17Z", kMax},
      {"9999-12-31T23:59:59.999999999-23:59", kMax},
      {"1677-09-21T00:12:45Z", system_clock::time_point(std::chrono::seconds(-9223372035))},
      {"2262-04-11T23:47:15.5Z",
       system_clock::time_point(std::chrono::seconds(9223372035) + std::chrono::milliseconds(500))},
  };
  for (const Case& c : cases) {
    Result<system_clock::time_point> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    // Compares raw tick counts, so a result one tick off fails and the message shows both numbers.
    EXPECT_EQ(t->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
  }
}

// An answer whose expiry lies in year 1000 gives a token that is expired,
// never one kept for centuries.
TEST_F(ImpersonateTest, AnExpiryBeforeTheClockIsExpired) {
  Result<platform::Token> t =
      TokenWith(200, R"({"accessToken":"it","expireTime":"1000-01-01T00:00:00Z"})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  // A newly fetched token is returned even if it has already expired; Valid is what tells them
  // apart.
  EXPECT_FALSE(t->Valid());
  // Year 9999 becomes the clock's maximum, so the token counts as current instead of wrapping into
  // the past.
  t = TokenWith(200, R"({"accessToken":"it","expireTime":"9999-01-01T00:00:00Z"})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_TRUE(t->Valid());
}

}  // namespace
}  // namespace zb::impersonate
