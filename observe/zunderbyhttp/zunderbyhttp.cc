/*
 * Puts debugging pages on an HTTP handler table and serves the page that lists that table.
 * HandleDebugging first tells the monitors of a pattern, then registers the page wrapped in
 * labelACLHandler, which reads one process-wide switch on each request before it lets the page
 * run. HTTPZHandler goes the other way: it reads the patterns back from the table, marks each as
 * internal or external and renders them through a template. Init has to run before /httpz is
 * served, since it prepares that template as well as registering the pages.
 */
#include "observe/zunderbyhttp/zunderbyhttp.h"

#include <atomic>
#include <mutex>

#include "base/log/log.h"
#include "base/stackdump/stackdump.h"
#include "observe/aclreg/aclreg.h"
#include "observe/help/help.h"
#include "observe/lazysafehtml/lazysafehtml.h"
#include "observe/requestz/page.h"
#include "observe/requestz/requestz.h"
#include "observe/zunderbyhttp/zunderbyhttp_internal.h"
#include "platform/init.h"
#include "platform/safehtml.h"
#include "tracing/trace/trace.h"

namespace zb::zunderbyhttp {
namespace {

using platform::Error;
using platform::HtmlWriter;

struct httpzPathInfo {
  std::string Path;
  bool External = false;
};

struct httpzData {
  std::vector<httpzPathInfo> Paths;
};

struct Monitors {
  std::shared_mutex mu;
  std::vector<internal::Monitor> list;
};

Monitors& TheMonitors() {
  static auto* m = new Monitors();
  return *m;
}

// Set, if ever, during start-up; atomic so that a switch after the server
// started is still a clean read.
std::atomic<bool>& LabelACLCheck() {
  static std::atomic<bool> on{false};
  return on;
}

lazysafehtml::StartupTemplate page;

void DefinePage(platform::HtmlTemplate& t) {
  t.Define<httpzData>("httpz", [](HtmlWriter& w, const httpzData& d) {
    w.Raw(
        "<!DOCTYPE html>\n<html>\n<head>\n<title>httpz</title>\n<style>\n"
        "body { font-family: sans-serif; }\n"
        "#paths { margin: 1em; }\n"
        "#paths td { padding-right: 1em; }\n"
        "</style>\n</head>\n<body>\n<h1>httpz</h1>\n<table id=\"paths\">\n");
    for (const httpzPathInfo& p : d.Paths) {
      // Text escapes the pattern while Raw writes markup as it stands, so a pattern holding angle
      // brackets or quotes cannot add a tag of its own.
      w.Raw("<tr><td>").Text(p.Path).Raw("</td><td>");
      if (p.External) {
        w.Raw("<b>externally accessible</b>");
      } else {
        w.Raw("internal");
      }
      w.Raw("</td></tr>\n");
    }
    w.Raw("</table>\n</body>\n</html>\n");
    return Error();
  });
}

}  // namespace

namespace internal {

void labelACLHandler::operator()(platform::HttpResponseWriter& w,
                                 const platform::HttpRequest& r) const {
  // Read anew for each request, so a switch also reaches pages registered earlier. Acquire pairs
  // with the release store in SetLabelACLCheck: a request that sees true also sees what was
  // written before the switch.
  if (LabelACLCheck().load(std::memory_order_acquire)) {
    if (Error err = aclreg::LabelACL().CheckAccessHTTP(r, label)) {
      platform::HttpError(w, err.message(), 403);
      return;
    }
  }
  h(w, r);
}

void AddMonitorForTest(Monitor m) {
  std::unique_lock l(TheMonitors().mu);
  TheMonitors().list.push_back(std::move(m));
}

void ClearMonitorsForTest() {
  std::unique_lock l(TheMonitors().mu);
  TheMonitors().list.clear();
}

}  // namespace internal

void Handler::HandleDebugging(const std::string& pattern, platform::HttpHandler handler) {
  Monitors& m = TheMonitors();
  {
    std::unique_lock l(m.mu);
    if (!m.list.empty()) {
      // A stack walk is dear and only monitors read it: none runs in this
      // program, so registration at start-up stays cheap.
      const HandleMonitorInfo info{"HandleDebugging", pattern, default_, stackdump::CallerText(1)};
      // Monitors run with the list locked exclusively, so one that registers a page or changes the
      // list would block on itself. They hear of a pattern before the table accepts it, a
      // duplicate included.
      for (const internal::Monitor& fn : m.list) fn(info);
    }
  }
  mux_.Handle(pattern, internal::labelACLHandler{"debugging", std::move(handler)});
}

void Handler::HTTPZHandler(platform::HttpResponseWriter& w, const platform::HttpRequest&) const {
  // The table's lock and ours are taken one after the other, never nested.
  const std::vector<std::string> patterns = RegisteredPaths(mux_);
  httpzData data;
  {
    std::shared_lock l(mu_);
    for (const std::string& p : patterns) {
      auto it = allowExternal_.find(p);
      // A trailing slash gets an ellipsis, /debug/ becoming /debug/..., and the empty test keeps
      // back() off an empty string. A pattern missing from allowExternal_ counts as internal.
      data.Paths.push_back(httpzPathInfo{!p.empty() && p.back() == '/' ? p + "..." : p,
                                         it != allowExternal_.end() && it->second});
    }
  }
  if (Error err = page->Render(w, "httpz", data)) {
    log::Errorf("httpz: Failed executing template: %v", err);
  }
}

void SetLabelACLCheck(bool on) { LabelACLCheck().store(on, std::memory_order_release); }

std::vector<std::string> RegisteredPaths(const platform::ServeMux& mux) { return mux.Patterns(); }

Handler& DefaultHandler() {
  static auto* h = new Handler(platform::DefaultServeMux(), true);
  return *h;
}

void Init() {
  // The body must run once, as registering the same patterns again ends the process. The template
  // is prepared before /httpz goes on the table, so no request can reach it unprepared.
  ZB_INIT_ONCE({
    zb::log::Init();
    zb::stackdump::Init();
    zb::help::Init();
    zb::aclreg::Init();
    zb::requestz::Init();
    zb::trace::Init();
    Handler& h = DefaultHandler();
    page.Prepare(DefinePage);

    platform::HandleFunc("/httpz", [&h](platform::HttpResponseWriter& w,
                                        const platform::HttpRequest& r) { h.HTTPZHandler(w, r); });
    help::Add("/httpz", "shows information about registered HTTP handlers.");
    h.HandleDebugging("/rateaclz", aclreg::RateACLZ);
    help::Add("/rateaclz", "prints the RateACL configuration and statistics.");
    h.HandleDebugging("/requestz", requestz::Handler);
    help::Add("/requestz",
              "prints traces for Plinket RPCs and other requests involving this server.");
    h.HandleDebugging("/tracez", trace::ZHandler);
    help::Add("/tracez", "provides temporary control over tracing behavior at runtime.");
  });
}

}  // namespace zb::zunderbyhttp
