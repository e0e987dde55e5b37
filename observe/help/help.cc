/*
 * Keeps a process-wide, sorted list of page descriptions and serves it as HTML. Start-up code
 * calls Add, which changes the list under an exclusive lock; each request takes a copy through
 * Entries and renders it with a template that is prepared once. Init must run before the handler
 * is used, because the template ends the process if it is read unprepared.
 */
#include "observe/help/help.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/log/log.h"
#include "observe/help/help_internal.h"
#include "observe/lazysafehtml/lazysafehtml.h"
#include "platform/http.h"
#include "platform/init.h"
#include "platform/safehtml.h"

namespace zb::help {
namespace {

using platform::Error;
using platform::HtmlWriter;

struct Registry {
  std::shared_mutex mu;
  std::vector<Entry> entries;
};

Registry& TheRegistry() {
  // Never destroyed, so threads that still serve or add entries while the process exits do not
  // touch a dead object.
  static Registry* r = new Registry();
  return *r;
}

struct HelpzData {
  std::vector<Entry> Entries;
};

lazysafehtml::StartupTemplate page;

void DefinePage(platform::HtmlTemplate& t) {
  t.Define<HelpzData>("helpz", [](HtmlWriter& w, const HelpzData& d) {
    w.Raw(
        "<!DOCTYPE html>\n<html>\n<head>\n"
        "<link rel=\"stylesheet\" href=\"/statusz/style.css\">\n"
        "<title>Help</title>\n</head>\n<body>\n<ul>\n");
    for (const Entry& e : d.Entries) {
      w.Raw("<li><a href=\"")
          .Url(e.URL)
          .Raw("\">")
          .Text(e.URL)
          .Raw("</a> <span class=\"desc\">")
          .Text(e.Doc)
          .Raw("</span></li>\n");
    }
    w.Raw("</ul>\n</body>\n</html>\n");
    return Error();
  });
}

}  // namespace

void Add(std::string url, std::string doc) {
  Registry& r = TheRegistry();
  std::unique_lock l(r.mu);
  r.entries.push_back(Entry{std::move(url), std::move(doc)});
  // Sorting under the same lock means readers never see a half-ordered list. The sort is not
  // stable, so entries with equal URLs may come out in any order.
  std::sort(r.entries.begin(), r.entries.end(),
            [](const Entry& a, const Entry& b) { return a.URL < b.URL; });
}

std::vector<Entry> Entries() {
  Registry& r = TheRegistry();
  std::shared_lock l(r.mu);
  return r.entries;
}

namespace internal {

void handle(platform::HttpResponseWriter& w, const platform::HttpRequest&) {
  // Copied under the lock and rendered outside it: a slow client never holds
  // up a page registering at start-up.
  HelpzData data{Entries()};
  if (Error err = page->Render(w, "helpz", data)) {
    log::Errorf("server/help: couldn't execute template: %v", err);
  }
}

}  // namespace internal

// The page is prepared before its handler is registered, so no request can reach an unprepared
// template.
void Init() {
  ZB_INIT_ONCE({
    zb::log::Init();
    page.Prepare(DefinePage);
    platform::HandleFunc("/helpz", internal::handle);
    Add("/helpz", "describes this server's HTTP endpoints.");
  });
}

}  // namespace zb::help
