// The process-wide HTTP handler table on which status pages register, and
// the request and response types its handlers see.
//
//   platform::HandleFunc("/varz", [](HttpResponseWriter& w, const HttpRequest& r) {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("x " + r.FormValue("var") + "\n");
//   });
//
// Handlers are tested without sockets through RecordingResponseWriter; a
// LoopbackHttpServer (platform/httpserver.h) serves a table on 127.0.0.1 for
// tests and browsers. The tool itself never starts a server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"
#include "platform/url.h"

namespace zb::platform {

// "content-type" -> "Content-Type". A key holding a byte that is not valid
// in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields with case-insensitive keys (stored canonical), each with its
// values in the order they were added.
class HttpHeader {
 public:
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  // The first value, or "".
  std::string Get(std::string_view key) const;
  // Every value of the key, in order (empty when absent).
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  // Canonical key -> values, sorted by key.
  const std::map<std::string, std::vector<std::string>>& fields() const { return fields_; }
  bool operator==(const HttpHeader&) const = default;

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// One request as a handler sees it. A request belongs to the thread that
// serves it; form values are parsed on first use from the query and the body
// as they are then, and kept.
struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";  // the URL path, unescaped
  std::string raw_query;   // without the "?", still escaped
  HttpHeader headers;
  std::string remote_addr;  // "host:port" of the peer
  std::string body;

  // The first form value of `key`, or "". Values of a url-encoded POST, PUT
  // or PATCH body come before those of the query.
  std::string FormValue(std::string_view key) const;
  // Whether `key` occurs in the form at all (possibly with an empty value).
  bool HasFormKey(std::string_view key) const;
  // Every form key with its values in order.
  const UrlValues& Form() const;

 private:
  mutable std::optional<UrlValues> form_;
};

// A request for `target` ("/path?query"); the path part is unescaped (an
// invalid escape leaves it as it stands).
HttpRequest NewHttpRequest(std::string_view method, std::string_view target,
                           std::string body = std::string());

// What a handler writes its response to. The header map may be changed
// until the header is written (by WriteHeader or the first Write); later
// changes have no effect on the response. A second WriteHeader is ignored.
// When no Content-Type is set by the time the first body bytes are written,
// it is sniffed from them (DetectContentType).
class HttpResponseWriter {
 public:
  virtual ~HttpResponseWriter() = default;

  HttpHeader& Header() { return header_; }
  void WriteHeader(int status);
  Error Write(std::string_view data);
  // Whether the status line has been decided.
  bool wrote_header() const { return status_ != 0; }

 protected:
  // Called once with the final status and header, before any body bytes.
  virtual void SendHeader(int status, const HttpHeader& header) = 0;
  virtual Error SendBody(std::string_view data) = 0;
  // Ends the response: a handler that wrote nothing answers 200 with no body.
  void Finish();
  // The header as it stands for the response: the sent one, else the one
  // frozen by WriteHeader, else the live map.
  const HttpHeader& EffectiveHeader() const;
  int status() const { return status_; }

 private:
  void Commit(std::string_view first_body);

  HttpHeader header_;
  HttpHeader frozen_;
  int status_ = 0;
  bool sent_ = false;
};

// Sniffs a content type from the first 512 bytes of `data` for the common
// cases: "text/html; charset=utf-8" for markup, "text/xml; charset=utf-8",
// "text/plain; charset=utf-8" for text and "application/octet-stream" for
// binary data.
std::string DetectContentType(std::string_view data);

// Records a response in memory, for tests of handlers.
class RecordingResponseWriter : public HttpResponseWriter {
 public:
  // 200 until a status is written.
  int status_code() const { return status() == 0 ? 200 : status(); }
  const HttpHeader& headers() const { return EffectiveHeader(); }
  const std::string& body() const { return body_; }
  // Whether the header has been sent (with the first body bytes).
  bool header_sent() const { return header_sent_; }

 protected:
  void SendHeader(int, const HttpHeader&) override { header_sent_ = true; }
  Error SendBody(std::string_view data) override {
    body_ += data;
    return Error();
  }

 private:
  std::string body_;
  bool header_sent_ = false;
};

using HttpHandler = std::function<void(HttpResponseWriter&, const HttpRequest&)>;
using HttpMiddleware = std::function<HttpHandler(HttpHandler)>;

// Replies with `text` and a line end as plain text with status `code`.
void HttpError(HttpResponseWriter& w, std::string_view text, int code);
// Replies "404 page not found".
void NotFound(HttpResponseWriter& w, const HttpRequest& r);
// Redirects to `url` (an absolute path) with `code` (301, 302, ...).
void Redirect(HttpResponseWriter& w, const HttpRequest& r, std::string_view url, int code);

// A table of handlers by pattern. "/x" matches the path "/x" only; "/x/"
// matches "/x/" and every path below it; the longest matching pattern wins.
// A path that is not clean ("/a/../b", "//b") is redirected to its clean
// form, and "/x" to "/x/" when only the subtree pattern exists (301); any
// other unmatched path answers 404 "404 page not found\n".
class ServeMux {
 public:
  ServeMux() = default;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `handler` under `pattern`. An empty pattern or one not
  // starting with "/", a null handler and a second registration of a
  // pattern are programming errors and end the process.
  void Handle(std::string_view pattern, HttpHandler handler);
  void HandleFunc(std::string_view pattern, HttpHandler handler) {
    Handle(pattern, std::move(handler));
  }
  // Wraps every handler this table serves, including its 404 and redirect
  // answers; the first middleware added is the outermost.
  void Use(HttpMiddleware middleware);
  // Every registered pattern, ascending byte order, read under the table's
  // lock.
  std::vector<std::string> Patterns() const;
  // Serves `r` with the matching handler.
  void ServeHTTP(HttpResponseWriter& w, const HttpRequest& r) const;

 private:
  // The handler for `r` and its pattern ("" for the 404 answer).
  std::pair<HttpHandler, std::string> Lookup(const HttpRequest& r) const;
  const HttpHandler* Match(std::string_view path, std::string* pattern) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, HttpHandler, std::less<>> entries_;
  std::vector<std::string> subtrees_;  // patterns ending in "/", longest first
  std::vector<HttpMiddleware> middleware_;
};

// The process-wide table. Created on first use, never destroyed.
ServeMux& DefaultServeMux();
// Registers on DefaultServeMux().
void Handle(std::string_view pattern, HttpHandler handler);
void HandleFunc(std::string_view pattern, HttpHandler handler);

}  // namespace zb::platform
