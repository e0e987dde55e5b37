/*
 * Checks when and how often a lazy template is parsed, using parse functions that count their
 * calls. With TEST_SRCDIR unset, parsing waits for the first use and a failure turns into an error
 * page; with it set, parsing happens at creation and a failure ends the process.
 */
#include "observe/lazysafehtml/lazysafehtml.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http.h"
#include "platform/httpclient.h"
#include "platform/httpserver.h"
#include "testing/testutil.h"

namespace zb::lazysafehtml {
namespace {

using platform::Error;
using platform::HtmlTemplate;
using platform::Result;

// The counter is shared by pointer and must outlive the getter. It is atomic because the first use
// may come from any of several threads. The angle brackets in the message show whether the error
// page escapes it.
ParseFunc Failing(std::atomic<int>* calls) {
  return [calls]() -> Result<HtmlTemplate> {
    ++*calls;
    return platform::NewError("bad <x>");
  };
}

ParseFunc Good(std::atomic<int>* calls) {
  return [calls]() -> Result<HtmlTemplate> {
    ++*calls;
    HtmlTemplate t;
    t.Define<std::string>("page", [](platform::HtmlWriter& w, const std::string& v) {
      w.Raw("<p>").Text(v).Raw("</p>");
      return Error();
    });
    if (Error err = t.Prepare()) return err;
    return t;
  };
}

TEST(LazyTemplate, FailedParseShowsErrorPageOnEveryCallParsingOnce) {
  // Null removes the variable, which a test runner may have set and which would make
  // InternalTemplate parse at once.
  testutil::ScopedEnv env("TEST_SRCDIR", nullptr);
  std::atomic<int> calls{0};
  Getter get = InternalTemplate(Failing(&calls));
  EXPECT_EQ(calls, 0);  // nothing until first use

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Sized before the threads write, so each one fills its own element without a lock.
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Execute reports success even though the parse failed, because the error page is itself a
      // valid template.
      EXPECT_FALSE(get().Execute(&outs[i], "page", std::string("x")));
    });
  }
  // Releases the waiting threads together, so that their first calls are likely to collide.
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  for (const std::string& o : outs) EXPECT_EQ(o, "Template parse error: bad &lt;x&gt;");

  // Over loopback, whatever template the page asks for.
  platform::ServeMux mux;
  mux.HandleFunc("/p", [&](platform::HttpResponseWriter& w, const platform::HttpRequest&) {
    (void)get().Render(w, "anyname", 7);
  });
  platform::LoopbackHttpServer srv(mux);
  auto port = srv.Start();
  ASSERT_TRUE(port.ok());
  platform::HttpClient c({.use_proxy = false, .connect_timeout = std::chrono::seconds(5)});
  for (int i = 0; i < 2; ++i) {
    auto r = c.Get(nullptr, "http://127.0.0.1:" + std::to_string(*port) + "/p");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "Template parse error: bad &lt;x&gt;");
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/html; charset=utf-8");
  }
  // Still one parse after eight direct uses and two requests.
  EXPECT_EQ(calls, 1);
}

TEST(LazyTemplate, GoodParseIsLazyAndKept) {
  testutil::ScopedEnv env("TEST_SRCDIR", nullptr);
  std::atomic<int> calls{0};
  Getter get = InternalTemplate(Good(&calls));
  EXPECT_EQ(calls, 0);
  std::string out;
  ASSERT_FALSE(get().Execute(&out, "page", std::string("<a>")));
  EXPECT_EQ(out, "<p>&lt;a&gt;</p>");
  EXPECT_TRUE(get().Execute(&out, "other", std::string("x")));  // the real set has no fallback
  EXPECT_EQ(calls, 1);
}

TEST(LazyTemplate, UnderTestRunnerParsesAtOnce) {
  // An empty value still counts as present.
  testutil::ScopedEnv env("TEST_SRCDIR", "");
  std::atomic<int> calls{0};
  Getter get = InternalTemplate(Good(&calls));
  EXPECT_EQ(calls, 1);
  get();
  EXPECT_EQ(calls, 1);
}

TEST(LazyTemplateDeathTest, UnderTestRunnerFailureEndsTheProcessAtCreation) {
  // This style runs the death test in a freshly started process, which avoids forking one that may
  // already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::ScopedEnv env("TEST_SRCDIR", "");
  std::atomic<int> calls{0};
  EXPECT_DEATH((void)InternalTemplate(Failing(&calls)), "bad <x>");
}

}  // namespace
}  // namespace zb::lazysafehtml
