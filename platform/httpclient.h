// An HTTP client over libcurl, for the few requests the client runtime makes
// itself (token exchanges, impersonation, the metadata server).
//
//   HttpClient hc = NewOAuth2Client(ctx, token_source);
//   HttpClientRequest req{.method = "POST", .url = url, .body = json};
//   req.headers.Set("Content-Type", "application/json");
//   Result<HttpClientResponse> r = hc.Do(req);
//   if (r.ok() && r->status == 200) use(r->body);
//
// Every transfer passes the dial checkpoint, honours the proxy environment
// variables the way libcurl reads them (unless switched off), speaks only
// http and https (redirects included), and ends early when one of its
// contexts ends. Transport failures read like the platform's
// `Post "https://host/path": <cause>`, wrapping the cause (a context error
// stays testable with Is). A response with any status is a success here;
// callers judge the status. The Authorization header never appears in an
// error text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/duration.h"
#include "platform/http.h"
#include "platform/oauth2_token.h"
#include "platform/result.h"

namespace zb::platform {

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HttpHeader headers;
  std::string body;
};

struct HttpClientResponse {
  int status = 0;
  // "400 Bad Request": the server's status line after the protocol, or the
  // usual reason phrase when the server sent none (HTTP/2).
  std::string status_text;
  HttpHeader headers;
  std::string body;
};

struct HttpClientOptions {
  // Use the proxy that http_proxy, https_proxy, all_proxy and no_proxy name.
  bool use_proxy = true;
  // Zero keeps libcurl's default.
  Duration connect_timeout{0};
  // TCP keep-alive period; zero leaves keep-alive off.
  Duration keepalive{0};
  // Read at most this much of a body and leave the rest unread; zero reads
  // it all.
  size_t max_body_bytes = 0;
  bool follow_redirects = true;
  // End the transfer once the final header block is in, leaving the body
  // unread (the response's body is empty).
  bool headers_only = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {}) : opts_(opts) {}
  // Requests also run under `ctx` and, when `ts` is set, carry
  // "Authorization: <type> <token>" with a token taken from `ts` for each
  // request (a token error fails the request).
  HttpClient(ContextPtr ctx, std::shared_ptr<TokenSource> ts, HttpClientOptions opts = {})
      : opts_(opts), ctx_(std::move(ctx)), ts_(std::move(ts)) {}

  // Runs one request under `ctx` (may be null) and the client's own context.
  Result<HttpClientResponse> Do(const ContextPtr& ctx, const HttpClientRequest& req) const;
  Result<HttpClientResponse> Do(const HttpClientRequest& req) const { return Do(nullptr, req); }

  Result<HttpClientResponse> Get(const ContextPtr& ctx, const std::string& url) const;
  // POST with Content-Type "application/x-www-form-urlencoded".
  Result<HttpClientResponse> PostForm(const ContextPtr& ctx, const std::string& url,
                                      std::string form) const;

  const HttpClientOptions& options() const { return opts_; }

 private:
  HttpClientOptions opts_;
  ContextPtr ctx_;
  std::shared_ptr<TokenSource> ts_;
};

// What replaces libcurl's round trip in every HttpClient of the process, so
// that fuzzers and tests can feed the decoders of answers any bytes without a
// network. It sees the request as it would go out (the token header
// included) and gives the response; the client still applies its context
// checks and the body bound. An empty function restores libcurl.
using HttpRoundTrip = std::function<Result<HttpClientResponse>(const HttpClientRequest&)>;
void SetHttpRoundTripForTesting(HttpRoundTrip round_trip);

// A client whose requests carry a bearer token from `ts`, bound to `ctx`.
HttpClient NewOAuth2Client(ContextPtr ctx, std::shared_ptr<TokenSource> ts);

// Wrapped by the cause of a transport error that came after the response's
// complete header block, while its body was read (test with Is); the error's
// text stays the transfer's own.
const Error& ErrBodyRead();

// The usual reason phrase of an HTTP status ("Not Found"), "" when unknown.
std::string HttpStatusText(int status);

}  // namespace zb::platform
