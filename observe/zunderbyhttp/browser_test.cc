// The debugging pages as a browser shows them: headless Chromium loads them
// from a loopback server, and the test reads the DOM it built and keeps a
// screenshot. Skipped when no Chromium is installed (scripts/setup installs
// Debian's); ZB_CHROMIUM names another binary, and ZB_SCREENSHOT_DIR keeps
// the screenshots for a person to look at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "observe/requestz/requestz.h"
#include "platform/httpserver.h"
#include "platform/os.h"
#include "testing/e2e/browser.h"
#include "testing/e2e/tool_process.h"
#include "testing/testutil.h"

namespace zb::zunderbyhttp {
namespace {

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = e2e::FindChromium();
    if (chromium_.empty())
      GTEST_SKIP() << "no chromium on PATH and ZB_CHROMIUM not set; browser checks skipped";
    // As root (CI) the browser and the server share a network namespace with
    // only loopback up, so the browser cannot reach anything else.
    e2e::EnterPrivateNetwork();
    srv_ = std::make_unique<platform::LoopbackHttpServer>(platform::DefaultServeMux());
    auto port = srv_->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  // Loads `target`; gives the DOM and leaves the screenshot at `*png`.
  std::string Load(const std::string& target, const std::string& name, std::string* png) {
    testutil::TempDir dir;
    *png = dir.File(name + ".png");
    std::vector<std::string> argv = {"--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir.File("profile"),
                                     "--window-size=1000,700",
                                     "--screenshot=" + *png,
                                     "--dump-dom"};
    if (::geteuid() == 0) argv.insert(argv.begin(), "--no-sandbox");
    argv.push_back(base_ + target);
    e2e::ToolResult res = e2e::RunTool(
        chromium_, argv, {{"HOME", dir.path()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}},
        std::chrono::seconds(60));
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, 0) << res.err;
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(*png, ec), 1000u) << "no screenshot\n" << res.err;
    if (std::string keep = platform::Getenv("ZB_SCREENSHOT_DIR"); !keep.empty()) {
      std::filesystem::copy_file(*png, keep + "/" + name + ".png",
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    return res.out;
  }

  std::string chromium_;
  std::unique_ptr<platform::LoopbackHttpServer> srv_;
  std::string base_;
};

TEST_F(Browser, Httpz) {
  std::string png;
  const std::string dom = Load("/httpz", "httpz", &png);
  for (const char* want :
       {"<title>httpz</title>", "<h1>httpz</h1>", "<table id=\"paths\">",
        "<tr><td>/httpz</td><td>internal</td></tr>", "<tr><td>/requestz</td><td>internal</td></tr>",
        "<tr><td>/tracez</td><td>internal</td></tr>"}) {
    EXPECT_NE(dom.find(want), std::string::npos) << want << "\n" << dom;
  }
}

TEST_F(Browser, Requestz) {
  requestz::Trace* tr = requestz::New("Recv.Browser", "Look");
  tr->Printf("a <b>note</b> & more");
  tr->SetOrvelInfo(0x77, 0x99);
  std::string png;
  const std::string dom = Load("/requestz?fam=Recv.Browser&b=-1&exp=1", "requestz", &png);
  tr->Finish();
  for (const char* want :
       {"<title>requestz</title>", "<h1>requestz</h1>", "Family: Recv.Browser", "[1 active]</a>",
        "Active Requests", "... a &lt;b&gt;note&lt;/b&gt; &amp; more",
        "See <a href=\"/logz\">logz</a> for traces"}) {
    EXPECT_NE(dom.find(want), std::string::npos) << want << "\n" << dom;
  }
  EXPECT_EQ(dom.find("<b>note</b>"), std::string::npos);
}

}  // namespace
}  // namespace zb::zunderbyhttp
