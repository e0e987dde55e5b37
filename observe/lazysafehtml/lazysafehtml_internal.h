#pragma once

#include "platform/error.h"
#include "platform/safehtml.h"

namespace zb::lazysafehtml::internal {

// The fallback set: every template name renders "Template parse error: "
// and the escaped error.
platform::HtmlTemplate errorTemplate(const platform::Error& parse_error);

}  // namespace zb::lazysafehtml::internal
