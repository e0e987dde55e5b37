// Headless Chromium for tests that look at status pages the way a person
// does: a fresh profile per load, loopback only, the rendered DOM back.
#pragma once

#include <string>

namespace zb::e2e {

// The Chromium binary: $ZB_CHROMIUM, else chromium or chromium-browser on
// PATH; "" when there is none (the caller skips its browser checks).
std::string FindChromium();

struct BrowserPage {
  std::string dom;    // the DOM after the page has loaded
  std::string error;  // why the load failed; "" when it did not
};

// Loads `url` in headless `chromium` with a profile of its own (removed
// afterwards) and no background traffic, bounded to 90 s.
BrowserPage LoadInBrowser(const std::string& chromium, const std::string& url);

}  // namespace zb::e2e
