/*
 * Finds a Chromium binary and runs it headless on one URL, returning the DOM it prints. Each load
 * gets a new temporary directory as home and profile, removed once the tool has returned.
 */
#include "testing/e2e/browser.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/os.h"
#include "testing/e2e/tool_process.h"

namespace zb::e2e {

std::string FindChromium() {
  if (std::string set = platform::Getenv("ZB_CHROMIUM"); !set.empty()) return set;
  std::string path = platform::Getenv("PATH");
  if (path.empty()) path = "/usr/bin:/bin";
  size_t from = 0;
  // The bound is inclusive so that an empty last entry counts: for "a:", from reaches 2, equal to
  // the size, and the entry is read as the current directory.
  while (from <= path.size()) {
    size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    const std::string dir = path.substr(from, to - from);
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string p = (dir.empty() ? "." : dir) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    from = to + 1;
  }
  return "";
}

BrowserPage LoadInBrowser(const std::string& chromium, const std::string& url) {
  BrowserPage page;
  std::string base = platform::Getenv("TMPDIR");
  std::string tmpl = (base.empty() ? std::string("/tmp") : base) + "/zbbrowser.XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl names the real directory from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    page.error = "cannot make a profile directory";
    return page;
  }
  std::vector<std::string> argv = {"--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--user-data-dir=" + tmpl + "/profile",
                                   "--dump-dom"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) argv.insert(argv.begin(), "--no-sandbox");
  argv.push_back(url);
  ToolResult res =
      RunTool(chromium, argv, {{"HOME", tmpl}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}},
              std::chrono::seconds(90));
  std::error_code ec;
  // With an error code, a failed cleanup does not throw and leaves the result as it is.
  std::filesystem::remove_all(tmpl, ec);
  if (res.timed_out) {
    page.error = "chromium timed out on " + url;
  } else if (res.exit_code != 0) {
    page.error = "chromium failed on " + url + ":\n" + res.err;
  }
  // The output is handed over even after a failure, so callers should look at error first.
  page.dom = std::move(res.out);
  return page;
}

}  // namespace zb::e2e
