/*
 * Performs one HTTP request at a time per call, either through an installed replacement function
 * or through libcurl. Do checks the contexts, then builds the header list and options and drives a
 * multi handle until the transfer ends or a context stops it. During that loop OnHeader and OnBody
 * fill a Transfer on Do's stack, from which the response or a wrapped error is made. Get and
 * PostForm only prepare a request for Do. The replacement function is shared by the process and
 * guarded by a mutex.
 */
#include "platform/httpclient.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/curl_dial.h"
#include "platform/fmt.h"

namespace zb::platform {
namespace {

// libcurl's global setup must precede other use of it; call_once makes threads that arrive
// together wait until it has finished.
void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The operation word of transport errors: "POST" reads "Post".
std::string MethodWord(const std::string& method) {
  // An empty method counts as GET, as it does in Do. Lowering starts at index 1, so "DELETE"
  // becomes "Delete". The unsigned char cast is needed because tolower is undefined for negative
  // values.
  std::string w = method.empty() ? "Get" : method;
  for (size_t i = 1; i < w.size(); ++i)
    w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

std::mutex round_trip_mu;
// Callers must hold round_trip_mu. The object is never deleted, so it stays usable while other
// statics are destroyed at exit.
HttpRoundTrip& RoundTripOverride() {
  static HttpRoundTrip* rt = new HttpRoundTrip();
  return *rt;
}

// Returns a copy so that the lock is not held during a round trip. A replacement installed
// meanwhile affects later requests only.
HttpRoundTrip CurrentRoundTrip() {
  std::lock_guard<std::mutex> lock(round_trip_mu);
  return RoundTripOverride();
}

Error TransportError(const HttpClientRequest& req, const Error& cause) {
  return Errorf("%s %q: %w", MethodWord(req.method), req.url, cause);
}

// State of one transfer, handed to both callbacks as userp. They run inside curl_multi_perform on
// Do's own thread, so it needs no lock.
struct Transfer {
  size_t limit = 0;
  // Set when a callback ends the transfer on purpose; libcurl reports that as a write error, and
  // this flag is how Do tells it from a real one.
  bool limit_hit = false;
  // The final response's header block has ended: a failure from here on
  // is one of reading the body.
  bool headers_complete = false;
  // Whether the latest status line was something other than 1xx; the blank line that ends the
  // block copies it to headers_complete.
  bool final_status = false;
  bool headers_only = false;
  HttpClientResponse resp;
};

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->headers_only) {
    t->limit_hit = true;
    return 0;  // stops the transfer before the first body byte is kept
  }
  // With a limit of 10, 8 bytes held and 5 arriving, 2 are appended and the transfer stops. A body
  // of exactly 10 ends normally. The size held never exceeds the limit, so the subtraction cannot
  // wrap.
  if (t->limit != 0 && t->resp.body.size() + len > t->limit) {
    t->resp.body.append(data, t->limit - t->resp.body.size());
    t->limit_hit = true;
    return 0;  // stops the transfer; the rest stays unread
  }
  t->resp.body.append(data, len);
  return len;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

// libcurl passes one header line per call, without a terminating NUL. Returning anything but the
// full length would abort the transfer, so ignored lines return it too.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: a redirect, an interim answer or a proxy's reply
    // came before; only the last response counts.
    t->resp.headers = HttpHeader();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; a line without a space leaves an empty
    // text, which Do fills in.
    size_t sp = line.find(' ');
    t->resp.status_text = sp == std::string_view::npos ? "" : Trim(line.substr(sp + 1));
    // An interim (1xx) answer is followed by another header block.
    t->final_status = !t->resp.status_text.starts_with('1');
    t->headers_complete = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    t->headers_complete = t->final_status;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    // Header lines may hold a token: wipe them before they go back to the heap.
    for (curl_slist* p = l; p; p = p->next) OPENSSL_cleanse(p->data, std::strlen(p->data));
    curl_slist_free_all(l);
  }
};

}  // namespace

// One shared value, so the error Do wraps is the same one a caller tests for. It is never
// destroyed.
const Error& ErrBodyRead() {
  static const Error* e = new Error(NewError("http: error reading the response body"));
  return *e;
}

std::string HttpStatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void SetHttpRoundTripForTesting(HttpRoundTrip round_trip) {
  std::lock_guard<std::mutex> lock(round_trip_mu);
  RoundTripOverride() = std::move(round_trip);
}

Result<HttpClientResponse> HttpClient::Do(const ContextPtr& ctx,
                                          const HttpClientRequest& req) const {
  // Checked before anything else, so an ended context costs neither a token nor a connection. The
  // caller's context comes first, and its error is the one reported if both have ended.
  for (const ContextPtr* c : {&ctx, &ctx_}) {
    if (*c) {
      if (Error err = (*c)->Err()) return TransportError(req, err);
    }
  }
  if (HttpRoundTrip rt = CurrentRoundTrip()) {
    // A copy, because the token header is added to it and the caller's request must stay
    // unchanged.
    HttpClientRequest sent = req;
    if (ts_) {
      Result<Token> tok = ts_->Token();
      if (!tok.ok()) return TransportError(req, tok.error());
      sent.headers.Set("Authorization", tok->Type() + " " + tok->access_token);
    }
    Result<HttpClientResponse> r = rt(sent);
    if (!r.ok()) return TransportError(req, r.error());
    if (opts_.max_body_bytes > 0 && r->body.size() > opts_.max_body_bytes)
      r->body.resize(opts_.max_body_bytes);
    // Status 404 becomes "404 Not Found"; a status with no known phrase is left as the bare
    // number.
    if (r->status_text.empty()) {
      std::string reason = HttpStatusText(r->status);
      r->status_text = std::to_string(r->status) + (reason.empty() ? "" : " " + reason);
    }
    return r;
  }
  EnsureCurlGlobal();

  // Declared before the easy handle and so destroyed after it: libcurl does not copy the list and
  // needs it for the whole transfer.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // Appending returns the head of the list, usually the pointer already owned. Without release,
    // reset would free the very list it is about to hold. On failure the old list stays owned.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      headers.release();
      headers.reset(l);
    }
  };
  for (const auto& [key, values] : req.headers.fields()) {
    if (ts_ && key == "Authorization") continue;  // the token source decides
    for (const std::string& v : values) add_header(key + ": " + v);
  }
  if (ts_) {
    Result<Token> tok = ts_->Token();
    if (!tok.ok()) return TransportError(req, tok.error());
    std::string line = "Authorization: " + tok->Type() + " " + tok->access_token;
    add_header(line);
    // The list has its own copy of the line, so this one can be wiped now; SlistDeleter wipes the
    // other.
    OPENSSL_cleanse(line.data(), line.size());
  }
  // A name with nothing after the colon makes libcurl leave out the header it would otherwise add
  // itself.
  add_header("Expect:");  // no 100-continue round trip for small bodies

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return TransportError(req, NewError("cannot start a transfer"));
  CURL* e = easy.get();

  Transfer t;
  t.limit = opts_.max_body_bytes;
  t.headers_only = opts_.headers_only;
  // Both this and errbuf are written through pointers during the transfer, so they must outlive
  // it. The zeroed buffer lets the first byte show whether libcurl left a message.
  Error refused;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (opts_.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect fails the transfer.
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  if (!opts_.use_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (opts_.connect_timeout.count() > 0) {
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(opts_.connect_timeout).count());
    // A timeout of 500 microseconds truncates to 0, which libcurl would read as its long default,
    // so the minimum is 1.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms < 1 ? 1L : ms);
  }
  if (opts_.keepalive.count() > 0) {
    long secs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(opts_.keepalive).count());
    if (secs < 1) secs = 1;
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (req.method == "GET" || req.method.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells libcurl that no body follows; merely renaming the method to HEAD would leave it
    // waiting for one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS already implies POST, so other methods change only the word sent and still carry
    // the body.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl keeps this pointer without copying, which works because Do blocks until the transfer
    // is over. The explicit size lets a body contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  RouteCurlDialsThroughCheckpoint(e, &refused);

  curl_multi_add_handle(multi.get(), e);
  std::atomic<bool> stop{false};
  CURLM* m = multi.get();
  std::vector<CallbackHandle> watches;
  for (const ContextPtr* c : {&ctx, &ctx_}) {
    if (*c) {
      // May run on another thread. The flag is set before the wakeup so that the loop sees it on
      // waking; a wakeup sent before the poll starts makes that poll return at once.
      watches.push_back((*c)->OnDone([&stop, m] {
        stop.store(true);
        curl_multi_wakeup(m);
      }));
    }
  }

  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (!stop.load()) {
    int running = 0;
    // Does what it can without blocking; the header and body callbacks run in here.
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      finished = true;
      break;
    }
    // The multi handle holds a single transfer, so zero running means it is over. Its result comes
    // from the completion message, not from perform's return value.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      finished = true;
      break;
    }
    // Returns early on socket activity or a wakeup; otherwise the stop flag is looked at again
    // after at most a second.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  // The callbacks use `m` and `stop`: make sure none runs any more.
  for (CallbackHandle& h : watches) h.Remove();
  curl_multi_remove_handle(m, e);

  // Reached only when a context stopped the loop. A transfer that finished first keeps its result
  // even if a context ended just then.
  if (!finished) {
    for (const ContextPtr* c : {&ctx, &ctx_}) {
      if (*c) {
        if (Error err = (*c)->Err()) return TransportError(req, err);
      }
    }
    return TransportError(req, ErrCanceled());
  }
  // A write error after a deliberate stop is a success with a shortened or empty body. Any other
  // code is a failure, even when the limit was hit.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.limit_hit)) {
    // The refusal recorded during dialling is more exact than libcurl's text for the failed
    // connection, so it goes first.
    if (refused) return TransportError(req, refused);
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A proxy's answer to CONNECT is a header block too, but leaves the
    // server's response code unset.
    long server_code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &server_code);
    if (t.headers_complete && server_code != 0) {
      return TransportError(req, WrapError(std::move(text), ErrBodyRead()));
    }
    return TransportError(req, NewError(text));
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  std::string phrase = t.resp.status_text;
  // "200 OK" is kept as sent, while "200" or an empty text is rebuilt from the numeric status.
  if (phrase.size() <= 3) {  // "200" alone: HTTP/2 carries no reason phrase
    std::string reason = HttpStatusText(t.resp.status);
    t.resp.status_text = std::to_string(t.resp.status) + (reason.empty() ? "" : " " + reason);
  }
  // The response is a member of t, so without the move it would be copied, body included.
  return std::move(t.resp);
}

Result<HttpClientResponse> HttpClient::Get(const ContextPtr& ctx, const std::string& url) const {
  HttpClientRequest req;
  req.url = url;
  return Do(ctx, req);
}

Result<HttpClientResponse> HttpClient::PostForm(const ContextPtr& ctx, const std::string& url,
                                                std::string form) const {
  HttpClientRequest req;
  req.method = "POST";
  req.url = url;
  // Sent as it stands, so the caller must have url-encoded it already.
  req.body = std::move(form);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  return Do(ctx, req);
}

HttpClient NewOAuth2Client(ContextPtr ctx, std::shared_ptr<TokenSource> ts) {
  return HttpClient(std::move(ctx), std::move(ts));
}

}  // namespace zb::platform
