/*
 * Drives the HTTP client through real sockets on loopback, except for one test that swaps the
 * round trip for a function inside the process. The usual path is to start a server, send a
 * request through the client, then compare the result with what the handler recorded on the
 * server's own thread. The tests cover the token header, error text, context endings, the body
 * limit, proxy use and the dial check. Environment variables, the replaced round trip and the
 * refused port outlive a single client, so the tests that set them also put them back.
 */
#include "platform/httpclient.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/checkpoint.h"
#include "platform/oauth2_testhelper.h"
#include "platform/os.h"

namespace zb::platform {
namespace {

using testhelper::LoopbackServer;
using namespace std::chrono_literals;

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only the proxy test sets a proxy; nothing here may leave loopback.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      // An Error tests true when it holds a failure, so a variable that could not be cleared stops
      // the test here, before its body runs.
      ASSERT_FALSE(Unsetenv(v));
    }
  }
};

TEST_F(HttpClientTest, CarriesTheBearerTokenAndExposesTheResponse) {
  LoopbackServer srv;
  std::string auth, content_type, body;
  srv.server().Post("/x", [&](const httplib::Request& r, httplib::Response& w) {
    auth = r.get_header_value("Authorization");
    content_type = r.get_header_value("Content-Type");
    body = r.body;
    // A 404 that arrives is still a successful transfer: the result is ok and the status is left
    // for the caller to judge.
    w.status = 404;
    w.set_header("X-Answer", "42");
    w.set_content("{\"no\":1}", "application/json");
  });
  srv.Start();

  Token tok;
  tok.access_token = "at-123";
  tok.token_type = "bearer";
  HttpClient hc = NewOAuth2Client(Background(), StaticTokenSource(tok));
  HttpClientRequest req;
  req.method = "POST";
  req.url = srv.URL("/x");
  req.body = "a=1&b=2";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // The caller's own Authorization value is there to be overridden; the server must see the bearer
  // token in its place.
  req.headers.Set("Authorization", "Basic caller-must-not-win");
  Result<HttpClientResponse> r = hc.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(auth, "Bearer at-123");
  EXPECT_EQ(content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(body, "a=1&b=2");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->status_text, "404 Not Found");
  // The lower-case name checks that header lookup ignores case, since the server sent X-Answer.
  EXPECT_EQ(r->headers.Get("x-answer"), "42");
  EXPECT_EQ(r->body, "{\"no\":1}");
}

TEST_F(HttpClientTest, FailuresNameTheRequestButNeverTheToken) {
  LoopbackServer srv;
  std::atomic<int> hits{0};
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response& w) {
    ++hits;
    w.set_content("ok", "text/plain");
  });
  srv.Start();
  const std::string url = srv.URL("/x");

  // A token source that fails: the request is never sent.
  struct Failing : TokenSource {
    // The return type is written in full because inside this struct the plain name Token means the
    // method.
    Result<zb::platform::Token> Token() override { return NewError("no token today"); }
  };
  Result<HttpClientResponse> r =
      NewOAuth2Client(Background(), std::make_shared<Failing>()).Get(nullptr, url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": no token today");
  // The server is still running here, so a count of zero shows that the token failure came before
  // the request, not that the server was unreachable.
  EXPECT_EQ(hits.load(), 0);

  // A refused connection, with a token in hand: the text has no header.
  srv.Stop();
  // The server is stopped but the URL keeps its old port, so the token is obtained and the
  // connection itself then fails.
  Token tok;
  tok.access_token = "secret-at-9";
  r = NewOAuth2Client(Background(), StaticTokenSource(tok)).Get(nullptr, url);
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().message();
  // A reverse find from position 0 can match only at the very start, so this is a prefix test. The
  // rest of the message depends on the system and is left open.
  EXPECT_EQ(text.rfind("Get \"" + url + "\": ", 0), 0u) << text;
  EXPECT_EQ(text.find("secret-at-9"), std::string::npos) << text;
  EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
}

// The round-trip replacement gets the request as it would go out, token
// header included, while the client keeps its own rules: an ended context
// never reaches it, the body bound holds, the status text is filled in, and
// its failure reads as a transport failure.
TEST_F(HttpClientTest, ReplacedRoundTripKeepsTheClientsRules) {
  std::vector<std::string> auths;
  int calls = 0;
  // The lambda refers to this test's locals, so it has to be taken out again before they go away.
  SetHttpRoundTripForTesting([&](const HttpClientRequest& req) -> Result<HttpClientResponse> {
    ++calls;
    auths.push_back(req.headers.Get("Authorization"));
    if (req.url.find("/fail") != std::string::npos) return NewError("boom");
    HttpClientResponse r;
    r.status = 404;
    r.body = "0123456789";
    return r;
  });
  Token tok;
  tok.access_token = "secret";
  HttpClientOptions o;
  // The replacement returns ten bytes, and with a bound of 4 the client must hand back only
  // "0123", without an error.
  o.max_body_bytes = 4;
  HttpClient hc(Background(), StaticTokenSource(tok), o);

  Result<HttpClientResponse> r = hc.Get(nullptr, "https://127.0.0.1:1/x");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status_text, "404 Not Found");
  EXPECT_EQ(r->body, "0123");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0], "Bearer secret");

  r = hc.Get(nullptr, "https://127.0.0.1:1/fail");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"https://127.0.0.1:1/fail\": boom");

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(hc.Get(ctx, "https://127.0.0.1:1/x").ok());
  // The first two requests reached the replacement, the second of them failing there; the request
  // with the ended context must not have raised the count to 3.
  EXPECT_EQ(calls, 2);
  SetHttpRoundTripForTesting(nullptr);
}

TEST_F(HttpClientTest, EndingEitherContextAbortsATransfer) {
  // Declared before the server, so they outlive its handler threads.
  std::atomic<bool> release{false};
  // Counts requests that have reached the handler, so the cancelling thread can tell that a
  // transfer is under way. It is set back to 0 after each case.
  std::atomic<int> arrived{0};
  LoopbackServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    ++arrived;
    // The handler holds its answer for about 10 seconds (1000 waits of 10 ms) unless released.
    // That is far above the 3-second limit checked below, so a quick return can only come from the
    // context.
    for (int i = 0; i < 1000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    w.set_content("late", "text/plain");
  });
  srv.Start();

  struct Case {
    const char* name;
    bool bound;     // end the client's own context rather than the call's
    bool deadline;  // end it by deadline rather than by cancel
  } cases[] = {
      {"call cancel", false, false}, {"call deadline", false, true}, {"bound cancel", true, false}};
  for (const Case& c : cases) {
    // In the deadline case the context ends by itself after 300 ms and no helper thread is
    // started.
    auto [ctx, cancel] = c.deadline ? WithTimeout(Background(), 300ms) : WithCancel(Background());
    HttpClient hc = c.bound ? HttpClient(ctx, nullptr) : HttpClient();
    std::thread canceller;
    if (!c.deadline) {
      // The init-capture gives the thread its own copy of cancel; before C++20 a lambda could not
      // capture a structured binding directly.
      canceller = std::thread([&, cancel = cancel] {
        while (arrived.load() == 0) std::this_thread::sleep_for(5ms);
        // The pause after the request has arrived lets the client settle into waiting for the
        // response, so the cancel lands in the middle of the transfer.
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    Result<HttpClientResponse> r =
        c.bound ? hc.Get(nullptr, srv.URL("/slow")) : hc.Get(ctx, srv.URL("/slow"));
    auto took = std::chrono::steady_clock::now() - start;
    // The join has to come before the assertions: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    if (canceller.joinable()) canceller.join();
    arrived = 0;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(c.deadline ? ErrDeadlineExceeded() : ErrCanceled()))
        << r.error().message();
    EXPECT_EQ(r.error().message(),
              "Get \"" + srv.URL("/slow") +
                  "\": " + (c.deadline ? "context deadline exceeded" : "context canceled"));
    EXPECT_LT(took, 3s) << c.name;
    // Ends the context in the deadline case too; in the cancel cases this is a second call.
    cancel();
  }
  // An already ended context never starts a transfer.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(HttpClient().Get(done, srv.URL("/slow")).error().Is(ErrCanceled()));
  // Lets handlers still waiting in their loop return at once, so that shutting the server down
  // need not sit out their 10 seconds.
  release = true;
}

TEST_F(HttpClientTest, ReadsAtMostTheBodyLimit) {
  LoopbackServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(std::string(100000, 'x'), "text/plain");
  });
  srv.Start();
  HttpClientOptions o;
  o.max_body_bytes = 1000;
  Result<HttpClientResponse> r = HttpClient(o).Get(nullptr, srv.URL("/big"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The server sends 100000 bytes; the client keeps the first 1000 and still reports success, so a
  // cut body is not an error.
  EXPECT_EQ(r->body, std::string(1000, 'x'));
}

// A one-shot plain HTTP proxy on loopback: records the request line it gets
// and answers "via proxy".
class FakeProxy {
 public:
  FakeProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back which port it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // On failure port_ stays 0 and no thread is started. The test checks for a port above 0 before
    // it uses the proxy.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the descriptor is listening and port_ is set, because Serve() uses the
    // descriptor at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeProxy() {
    // The flag goes first, then the join, then the close. Closing earlier would pull the
    // descriptor away from a thread that may still be polling it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string request_line() {
    std::lock_guard<std::mutex> l(mu_);
    return line_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the loop can sleep before it looks at stop_ again.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      // A read may deliver only part of the request, so pieces are gathered until the blank line
      // that ends the headers, or until the peer closes or fails.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
      }
      {
        // The line is stored before the answer is written, so a client that has its response can
        // rely on request_line() being up to date.
        std::lock_guard<std::mutex> l(mu_);
        line_ = in.substr(0, in.find("\r\n"));
      }
      // Content-Length is 9, the length of "via proxy". The write below sends one byte less than
      // the array's size, to leave out the terminating NUL.
      const char resp[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy";
      (void)!write(c, resp, sizeof resp - 1);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string line_;
};

TEST_F(HttpClientTest, HonoursTheProxyEnvironmentUnlessSwitchedOff) {
  LoopbackServer srv;
  srv.server().Get("/t", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content("direct", "text/plain");
  });
  srv.Start();
  FakeProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  // Set before the client is made. The target is itself on loopback, so the test also shows that
  // such addresses are not exempt from the proxy.
  ASSERT_FALSE(Setenv("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())));

  Result<HttpClientResponse> r = HttpClient().Get(nullptr, srv.URL("/t"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  // A request to a proxy carries the whole URL in its first line, where a direct one carries just
  // the path.
  EXPECT_EQ(proxy.request_line(), "GET " + srv.URL("/t") + " HTTP/1.1");

  // The variable is still set here, so the "direct" answer shows that the option overrides the
  // environment.
  HttpClientOptions o;
  o.use_proxy = false;
  r = HttpClient(o).Get(nullptr, srv.URL("/t"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "direct");
  ASSERT_FALSE(Unsetenv("http_proxy"));
}

// The port the dial check refuses; 0 refuses nothing. It lives outside the test because the
// installed check captures no state and may still be called after the test ends.
std::atomic<int> g_refused_port{0};

TEST_F(HttpClientTest, EveryConnectionPassesTheDialCheckpoint) {
  ASSERT_FALSE(InstallDialCheck([](std::string_view network, std::string_view address) -> Error {
    int port = g_refused_port.load();
    if (port != 0 && network == "tcp" && address == "127.0.0.1:" + std::to_string(port)) {
      return NewError("dial refused by policy");
    }
    return Error();
  }));
  LoopbackServer srv;
  std::atomic<int> hits{0};
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response& w) {
    ++hits;
    w.set_content("ok", "text/plain");
  });
  srv.Start();
  // The port is known only once the server has started, so the refusal is switched on here.
  g_refused_port = srv.port();
  Result<HttpClientResponse> r = HttpClient().Get(nullptr, srv.URL("/x"));
  // Switched off before the assertions, so that a failing ASSERT cannot leave the port refused.
  g_refused_port = 0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/x") + "\": dial refused by policy");
  EXPECT_EQ(hits.load(), 0);
  // The same server now answers, which shows that the refusal came from the check and not from the
  // server.
  EXPECT_TRUE(HttpClient().Get(nullptr, srv.URL("/x")).ok());
}

}  // namespace
}  // namespace zb::platform
