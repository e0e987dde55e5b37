// How debugging pages are put on the HTTP handler table: behind the label
// check "debugging", told to registration monitors, and listed on /httpz.
//
//   zunderbyhttp::DefaultHandler().HandleDebugging("/logz", logz::Handler);
//
// Nothing in this program installs a monitor or turns the label check on;
// a program that serves these pages must install a label ACL that fails
// closed and switch the check on first (docs/ARCHITECTURE.md).
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/http.h"

namespace zb::zunderbyhttp {

// What a registration monitor is told of each registration.
struct HandleMonitorInfo {
  std::string API;  // the registering operation: "HandleDebugging"
  std::string Pattern;
  bool DefaultHandler = false;  // registered through the process-wide Handler
  std::string CallerText;       // the registering code's stack
};

class Handler {
 public:
  // Registers on `mux`, which must outlive the Handler. `is_default` marks
  // the process-wide one for monitors.
  explicit Handler(platform::ServeMux& mux, bool is_default = false)
      : mux_(mux), default_(is_default) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers `handler` under `pattern` behind the label check "debugging".
  // A second registration of a pattern ends the process (the table's rule).
  void HandleDebugging(const std::string& pattern, platform::HttpHandler handler);
  // The /httpz page: every pattern of the table.
  void HTTPZHandler(platform::HttpResponseWriter& w, const platform::HttpRequest& r) const;

  platform::ServeMux& mux() const { return mux_; }

 private:
  platform::ServeMux& mux_;
  const bool default_;
  mutable std::shared_mutex mu_;
  std::map<std::string, bool> allowExternal_;  // pattern -> externally accessible
};

// Every pattern registered on `mux`, ascending byte order.
std::vector<std::string> RegisteredPaths(const platform::ServeMux& mux);

// The process-wide Handler, over the process-wide handler table.
Handler& DefaultHandler();

void Init();

}  // namespace zb::zunderbyhttp
