// Page templates parsed once, on first use, with a fallback page when the
// parse fails:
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

#include "platform/error.h"
#include "platform/result.h"
#include "platform/safehtml.h"

namespace zb::lazysafehtml {

// Gives a prepared template set or the reason it could not be built.
using ParseFunc = std::function<platform::Result<platform::HtmlTemplate>()>;
// Gives the parsed set, or the error page; safe to call from many threads.
using Getter = std::function<const platform::HtmlTemplate&()>;

Getter InternalTemplate(ParseFunc parse);

void Init();

}  // namespace zb::lazysafehtml
