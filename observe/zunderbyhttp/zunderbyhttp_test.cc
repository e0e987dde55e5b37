// The debug-handler registry: /httpz on private and process-wide tables, the
// label check of debugging pages, monitors, and start-up registration.
#include "observe/zunderbyhttp/zunderbyhttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "observe/aclreg/aclreg.h"
#include "observe/help/help.h"
#include "observe/zunderbyhttp/zunderbyhttp_internal.h"
#include "platform/httpclient.h"
#include "platform/httpserver.h"
#include "testing/logcapture.h"

namespace zb::zunderbyhttp {
namespace {

// Echoes method, path, query and body and sets a header and a status of its own, so that anything
// a wrapper changed on the way would show in a comparison.
void Page(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  w.Header().Set("X-Page", "yes");
  // Any non-empty code gives 418, which lets a test tell a status passed through from the default
  // 200.
  w.WriteHeader(r.FormValue("code").empty() ? 200 : 418);
  w.Write("page " + r.method + " " + r.path + "?" + r.raw_query + " " + r.body);
}

platform::RecordingResponseWriter Serve(const platform::ServeMux& mux,
                                        const platform::HttpRequest& r) {
  platform::RecordingResponseWriter w;
  mux.ServeHTTP(w, r);
  return w;
}

// Uses a table of its own, so the exact list of patterns can be checked whatever start-up put on
// the process-wide one.
TEST(Httpz, PrivateTableShowsSubtreesWithEllipsis) {
  platform::ServeMux mux;
  Handler h(mux);
  mux.HandleFunc("/httpz", [&h](platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
    h.HTTPZHandler(w, r);
  });
  h.HandleDebugging("/rpcz/client", Page);
  h.HandleDebugging("/debug/", Page);
  // Registered straight on the table, not through the Handler: the page must list it all the same,
  // and its name holds characters that HTML has to escape.
  mux.HandleFunc("/a<b>&\"c", Page);

  EXPECT_EQ(RegisteredPaths(mux),
            (std::vector<std::string>{"/a<b>&\"c", "/debug/", "/httpz", "/rpcz/client"}));
  // The query carries a tag that the page never writes itself, so finding it in the body below
  // would mean that the request was echoed.
  platform::RecordingResponseWriter w = Serve(mux, platform::NewHttpRequest("GET", "/httpz?x=<i>"));
  EXPECT_EQ(w.status_code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& b = w.body();
  // The last string joins all four rows up to the closing table tag, so it also checks their order
  // and that no further row follows.
  for (const char* want :
       {"<title>httpz</title>", "font-family: sans-serif", "<h1>httpz</h1>", "<table id=\"paths\">",
        "<tr><td>/a&lt;b&gt;&amp;&#34;c</td><td>internal</td></tr>\n"
        "<tr><td>/debug/...</td><td>internal</td></tr>\n"
        "<tr><td>/httpz</td><td>internal</td></tr>\n"
        "<tr><td>/rpcz/client</td><td>internal</td></tr>\n</table>"}) {
    EXPECT_NE(b.find(want), std::string::npos) << want << "\n" << b;
  }
  EXPECT_EQ(b.find("<i>"), std::string::npos);
  EXPECT_EQ(b.find("externally accessible"), std::string::npos);
}

// The suite name ends in DeathTest, which makes googletest run it ahead of the other suites.
TEST(HttpzDeathTest, SecondRegistrationEndsTheProcess) {
  platform::ServeMux mux;
  Handler h(mux);
  h.HandleDebugging("/x", Page);
  // The statement runs in a child process, so the test itself survives; the child's error output
  // has to name the pattern.
  EXPECT_DEATH(h.HandleDebugging("/x", Page), "/x");
}

// Stands in for the label ACL: it answers by the allow flag and records the label of each HTTP
// check, refused ones included.
class DenyNo : public aclreg::LabelACLInterface {
 public:
  platform::Error CheckAccess(const std::string&, const std::string&) override {
    return platform::NewError("no");
  }
  platform::Error CheckAccessHTTP(const platform::HttpRequest&, const std::string& label) override {
    labels.push_back(label);
    return allow ? platform::Error() : platform::NewError("no");
  }
  bool allow = false;
  std::vector<std::string> labels;
};

TEST(LabelCheck, OffAnswersAsThePageOnAnswers403) {
  platform::ServeMux bare, wrapped;
  // Both tables hold copies of the lambda, but the copies share this counter by reference.
  std::atomic<int> calls{0};
  auto page = [&calls](platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
    ++calls;
    Page(w, r);
  };
  bare.HandleFunc("/p", page);
  Handler h(wrapped);
  h.HandleDebugging("/p", page);

  // The second request makes the page answer 418 and the third brings a form body, so the
  // comparison covers more than a plain 200.
  std::vector<platform::HttpRequest> reqs = {
      platform::NewHttpRequest("GET", "/p"),
      platform::NewHttpRequest("GET", "/p?code=1&x=%3Cb%3E"),
      platform::NewHttpRequest("POST", "/p", "a=b"),
  };
  reqs.back().headers.Set("Content-Type", "application/x-www-form-urlencoded");
  for (const platform::HttpRequest& r : reqs) {
    SCOPED_TRACE(r.method + " " + r.raw_query);
    platform::RecordingResponseWriter want = Serve(bare, r), got = Serve(wrapped, r);
    EXPECT_EQ(got.status_code(), want.status_code());
    EXPECT_EQ(got.headers(), want.headers());
    EXPECT_EQ(got.body(), want.body());
  }
  // Three requests, each served once by the bare table and once by the wrapped one.
  EXPECT_EQ(calls.load(), 6);

  DenyNo acl;
  // The ACL goes in before the check is switched on, so no request is checked without it. The page
  // was wrapped earlier and is not registered again: the switch is read per request.
  aclreg::SetLabelACL(&acl);
  internal::SetLabelACLCheckForTest(true);
  platform::RecordingResponseWriter denied = Serve(wrapped, platform::NewHttpRequest("GET", "/p"));
  EXPECT_EQ(denied.status_code(), 403);
  EXPECT_EQ(denied.body(), "no\n");
  EXPECT_EQ(denied.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  // Still 6, so the refused request never reached the page.
  EXPECT_EQ(calls.load(), 6);
  acl.allow = true;
  // The text ends in a space because the page writes one before the body, which is empty here.
  EXPECT_EQ(Serve(wrapped, platform::NewHttpRequest("GET", "/p")).body(), "page GET /p? ");
  EXPECT_EQ(calls.load(), 7);
  // Two labels for the two requests since the switch; the three wrapped requests before it asked
  // the ACL nothing.
  EXPECT_EQ(acl.labels, (std::vector<std::string>{"debugging", "debugging"}));
  // Undone in reverse order: the check goes off before the ACL is taken away, and the ACL must be
  // taken away before acl, a local, is destroyed.
  internal::SetLabelACLCheckForTest(false);
  aclreg::SetLabelACL(nullptr);
}

TEST(Monitors, ToldOfEachRegistrationWithTheCaller) {
  std::vector<HandleMonitorInfo> seen;
  internal::AddMonitorForTest([&seen](const HandleMonitorInfo& i) { seen.push_back(i); });
  platform::ServeMux mux;
  Handler h(mux);
  h.HandleDebugging("/one", Page);
  h.HandleDebugging("/two", Page);
  // The monitor holds a reference to seen, so it has to go before any assertion can leave the
  // test. Registering /three afterwards shows that a cleared monitor hears nothing: the count
  // stays at 2.
  internal::ClearMonitorsForTest();
  h.HandleDebugging("/three", Page);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].API, "HandleDebugging");
  EXPECT_EQ(seen[0].Pattern, "/one");
  EXPECT_EQ(seen[1].Pattern, "/two");
  EXPECT_FALSE(seen[0].DefaultHandler);
  // The stack starts at the registering code, not inside the registry.
  EXPECT_NE(seen[0].CallerText.find("zunderbyhttp_test.cc"), std::string::npos)
      << seen[0].CallerText;
  EXPECT_TRUE(DefaultHandler().mux().Patterns().size() > 0);
}

// Relies on the start-up registration having run before the tests; nothing here calls Init.
TEST(StartUp, RegistersThePagesWithHelpAllInternal) {
  const std::vector<std::string> patterns = platform::DefaultServeMux().Patterns();
  const std::vector<help::Entry> entries = help::Entries();
  struct Want {
    const char* path;
    const char* doc;
  } wants[] = {
      {"/httpz", "shows information about registered HTTP handlers."},
      {"/rateaclz", "prints the RateACL configuration and statistics."},
      {"/tracez", "provides temporary control over tracing behavior at runtime."},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.path);
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), want.path), patterns.end());
    // Exactly one entry must match, so a page whose help was added twice fails as well as one
    // without help.
    EXPECT_EQ(std::count_if(
                  entries.begin(), entries.end(),
                  [&](const help::Entry& e) { return e.URL == want.path && e.Doc == want.doc; }),
              1);
  }
  platform::RecordingResponseWriter w =
      Serve(platform::DefaultServeMux(), platform::NewHttpRequest("GET", "/httpz"));
  for (const std::string& p : patterns) {
    // Built from the pattern as it stands, so this holds while no process-wide pattern ends in a
    // slash or needs escaping.
    const std::string row = "<tr><td>" + p + "</td><td>internal</td></tr>";
    EXPECT_NE(w.body().find(row), std::string::npos) << row << "\n" << w.body();
  }
  // /rateaclz answers through the label wrapper as the bare page does.
  platform::RecordingResponseWriter rate =
      Serve(platform::DefaultServeMux(), platform::NewHttpRequest("GET", "/rateaclz"));
  platform::RecordingResponseWriter bare;
  aclreg::RateACLZ(bare, platform::NewHttpRequest("GET", "/rateaclz"));
  EXPECT_EQ(rate.body(), bare.body());
}

TEST(StartUp, PagesOverLoopback) {
  platform::LoopbackHttpServer srv(platform::DefaultServeMux());
  auto port = srv.Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  // No proxy, so the requests go straight to the loopback port whatever the environment sets.
  platform::HttpClient c({.use_proxy = false, .connect_timeout = std::chrono::seconds(5)});
  auto httpz = c.Get(nullptr, base + "/httpz");
  ASSERT_TRUE(httpz.ok()) << httpz.error().message();
  EXPECT_EQ(httpz->status, 200);
  EXPECT_EQ(httpz->headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(httpz->body.find("<tr><td>/rateaclz</td><td>internal</td></tr>"), std::string::npos)
      << httpz->body;
  auto rate = c.Get(nullptr, base + "/rateaclz");
  ASSERT_TRUE(rate.ok()) << rate.error().message();
  EXPECT_EQ(rate->status, 200);
  // This text is expected while no RateACL is enabled, so a test that enables one must undo it.
  EXPECT_NE(rate->body.find("RateACLs are not enabled; RateACL checks failing open."),
            std::string::npos);
}

}  // namespace
}  // namespace zb::zunderbyhttp
