// The request-trace page /requestz: the family table with each family's
// active traces, latency and error buckets and latency histograms, and on
// request one list of traces (active, a bucket, or one found by span id) or
// one family's latency distribution.
//
// Registered by the debug-handler registry behind its "debugging" label
// check. Sensitive event values (call payloads) are shown unless the request
// asks otherwise with show_sensitive=0 or, in a cluster task, the label ACL
// refuses the request the label "debugging".
#pragma once

#include "platform/http.h"
#include "platform/safehtml.h"

namespace zb::requestz {

// Serves /requestz.
void Handler(platform::HttpResponseWriter& w, const platform::HttpRequest& r);

// The family table alone, for embedding in another page.
platform::SafeHtml StatusTableHTML();

}  // namespace zb::requestz
