#pragma once

#include "platform/http.h"

namespace zb::help::internal {

// The /helpz handler.
void handle(platform::HttpResponseWriter& w, const platform::HttpRequest& r);

}  // namespace zb::help::internal
