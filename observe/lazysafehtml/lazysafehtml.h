// Page templates: a status page's set prepared once at its package's
// start-up (StartupTemplate), or parsed once, on first use, with a fallback
// page when the parse fails (InternalTemplate):
//
//   lazysafehtml::StartupTemplate page;            // beside the page's handler
//   page.Prepare([](platform::HtmlTemplate& t) { t.Define<Data>("page", ...); });  // in Init
//   page->Render(w, "page", data);                 // per request
//
//
//   static const lazysafehtml::Getter pages = lazysafehtml::InternalTemplate(ParsePages);
//   pages().Render(w, "page", data);
//
// A template that does not parse costs nothing until first use and then
// shows its parse error instead of the page. Under a test runner
// (TEST_SRCDIR present, even empty) the parse runs at once and a failure
// ends the process, so a broken template fails the test that links it.
#pragma once

#include <functional>
#include <string_view>

#include "platform/error.h"
#include "platform/result.h"
#include "platform/safehtml.h"

namespace zb::lazysafehtml {

// Gives a prepared template set or the reason it could not be built.
using ParseFunc = std::function<platform::Result<platform::HtmlTemplate>()>;
// Gives the parsed set, or the error page; safe to call from many threads.
using Getter = std::function<const platform::HtmlTemplate&()>;

Getter InternalTemplate(ParseFunc parse);

// A template set made and prepared once, at start-up, and only read after
// (so requests read it without a lock). A set that does not prepare is a
// fault of the program: it ends the process with "<what>: <error>" (just the
// error when `what` is empty); so does a use before Prepare.
class StartupTemplate {
 public:
  explicit constexpr StartupTemplate(const char* what = "") : what_(what) {}
  StartupTemplate(const StartupTemplate&) = delete;
  StartupTemplate& operator=(const StartupTemplate&) = delete;

  // Makes the set with `define` and prepares it. Once, from an Init.
  void Prepare(const std::function<void(platform::HtmlTemplate&)>& define);

  const platform::HtmlTemplate& operator*() const;
  const platform::HtmlTemplate* operator->() const { return &**this; }

 private:
  const char* what_;
  // Never destroyed: threads may still render while the process exits.
  const platform::HtmlTemplate* set_ = nullptr;
};

void Init();

}  // namespace zb::lazysafehtml
