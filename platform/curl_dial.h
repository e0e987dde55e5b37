// Routes the sockets of a libcurl transfer through the dial checkpoint
// (checkpoint.h), so that HTTP clients built on libcurl obey the same
// outgoing-connection policy as DialTCP.
//
//   Error refused;
//   RouteCurlDialsThroughCheckpoint(easy, &refused);
//   CURLcode rc = curl_easy_perform(easy);
//   if (rc != CURLE_OK && refused) return refused;   // the checkpoint said no
#pragma once

#include <curl/curl.h>

#include "platform/error.h"

namespace zb::platform {

// Installs an open-socket callback on `easy` that asks CheckDial("tcp",
// "host:port") with the numeric address libcurl is about to connect to (the
// proxy's, when a proxy is used) and refuses the socket when the check fails.
// When `refused` is given, the refusal is stored there; it must outlive the
// transfer. Sockets are made close-on-exec.
void RouteCurlDialsThroughCheckpoint(CURL* easy, Error* refused = nullptr);

}  // namespace zb::platform
