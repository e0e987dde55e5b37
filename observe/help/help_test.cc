// /helpz over loopback on the process-wide table, and the registry under
// concurrent use.
#include "observe/help/help.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "observe/help/help_internal.h"
#include "platform/http.h"
#include "platform/httpclient.h"
#include "platform/httpserver.h"
#include "testing/logcapture.h"

namespace zb::help {
namespace {

// Serves the process-wide table on a temporary port for a single request. On failure it records
// the error and returns an empty response, so the caller's own checks fail instead of reading a
// missing value.
platform::HttpClientResponse GetHelpz() {
  platform::LoopbackHttpServer srv(platform::DefaultServeMux());
  auto port = srv.Start();
  EXPECT_TRUE(port.ok());
  // The proxy is off so that proxy settings on the test machine cannot divert a loopback request.
  platform::HttpClient c({.use_proxy = false, .connect_timeout = std::chrono::seconds(5)});
  auto r = c.Get(nullptr, "http://127.0.0.1:" + std::to_string(port.ok() ? *port : 0) + "/helpz");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : platform::HttpClientResponse{};
}

// Relies on the page writing each entry on a line of its own that starts with <li>; other lines
// are dropped.
std::vector<std::string> Items(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("<li>", 0) == 0) out.push_back(line);
  }
  return out;
}

// Runs first: the registry is process-wide and only grows.
TEST(Helpz, OwnEntryAlone) {
  platform::HttpClientResponse r = GetHelpz();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(r.body.find("<link rel=\"stylesheet\" href=\"/statusz/style.css\">"),
            std::string::npos);
  EXPECT_NE(r.body.find("<title>Help</title>"), std::string::npos);
  // The whole list is compared, so this also shows that Init added exactly one entry. The
  // apostrophe in the text comes out as &#39;.
  EXPECT_EQ(Items(r.body), std::vector<std::string>{
                               "<li><a href=\"/helpz\">/helpz</a> <span class=\"desc\">describes "
                               "this server&#39;s HTTP endpoints.</span></li>"});
}

TEST(Helpz, SortedByteOrderDuplicatesKeptTextEscaped) {
  Add("/rpcz/server", "lists active server RPC connections");
  Add("/rpcz/client", "lists active client RPC connections");
  Add("/varz?output=text", "text");
  Add("/varz", "html");
  Add("/varz?flag=foo&value=bar", "sets the value of the \"foo\" flag to \"bar\".");
  Add("/dup", "one");
  Add("/dup", "two");
  Add("/zz", "<b>bold</b>");
  std::vector<std::string> items = Items(GetHelpz().body);
  std::vector<std::string> urls;
  // The prefix <li><a href=" is 13 characters long, so the URL runs from there to the next quote:
  // for /dup that quote is at 17, giving 4 characters.
  for (const std::string& it : items) urls.push_back(it.substr(13, it.find('"', 13) - 13));
  // Byte order puts /varz before its longer forms, and "?flag" before "?output". Only URLs are
  // compared here, because the order of the two /dup entries is not fixed.
  EXPECT_EQ(urls, (std::vector<std::string>{"/dup", "/dup", "/helpz", "/rpcz/client",
                                            "/rpcz/server", "/varz", "/varz?flag=foo&amp;value=bar",
                                            "/varz?output=text", "/zz"}));
  // Eight entries added above and the page's own.
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[6],
            "<li><a href=\"/varz?flag=foo&amp;value=bar\">/varz?flag=foo&amp;value=bar</a> "
            "<span class=\"desc\">sets the value of the &#34;foo&#34; flag to "
            "&#34;bar&#34;.</span></li>");
  EXPECT_EQ(items[8],
            "<li><a href=\"/zz\">/zz</a> <span class=\"desc\">&lt;b&gt;bold&lt;/b&gt;</span></li>");
}

// Accepts the header and fails on the body, like a client that has gone away, so the error comes
// back through Render to the handler.
class FailingWriter : public platform::HttpResponseWriter {
 protected:
  void SendHeader(int, const platform::HttpHeader&) override {}
  platform::Error SendBody(std::string_view) override { return platform::NewError("broken pipe"); }
};

TEST(Helpz, RenderFailureIsLogged) {
  testutil::LogCapture logs;
  FailingWriter w;
  internal::handle(w, platform::NewHttpRequest("GET", "/helpz"));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"E server/help: couldn't execute template: broken pipe"});
}

TEST(Helpz, AddWhileServing) {
  // Earlier tests have left entries behind, so the final count is checked against this starting
  // size.
  const size_t before = Entries().size();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Multiplying by 100 keeps the threads' names apart: thread 0 adds 0 to 49, thread 1 adds
      // 100 to 149.
      for (int i = 0; i < 50; ++i) Add("/race/" + std::to_string(t * 100 + i), "x");
    });
  }
  // These readers render while the list grows; /helpz was added at start-up and nothing is ever
  // removed, so every copy must contain it.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        platform::RecordingResponseWriter w;
        internal::handle(w, platform::NewHttpRequest("GET", "/helpz"));
        EXPECT_NE(w.body().find("/helpz"), std::string::npos);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Entry> all = Entries();
  // 8 threads times 50 entries; a smaller number would mean that a concurrent Add was lost.
  EXPECT_EQ(all.size(), before + 400);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const Entry& a, const Entry& b) { return a.URL < b.URL; }));
}

}  // namespace
}  // namespace zb::help
