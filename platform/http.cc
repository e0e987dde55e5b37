/*
 * Routes HTTP requests to handlers and builds their responses without touching a socket.
 * ServeMux::ServeHTTP finds a handler by path, wraps it in the middleware and runs it; the handler
 * reads form values from HttpRequest and writes through HttpResponseWriter, whose subclass
 * supplies SendHeader and SendBody. A response moves one way: headers may change until the status
 * is decided, are then copied, and go out with the first body bytes or at Finish. One shared mutex
 * guards the mux's tables, held exclusively to register and shared to look up or list.
 */
#include "platform/http.h"

#include <algorithm>
#include <mutex>

#include "platform/exit.h"
#include "platform/os.h"

namespace zb::platform {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view v) {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out;
  for (char c : v) out.push_back(Lower(c));
  return out;
}

const char* StatusText(int code) {
  switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

// Escapes a URL path for a Location header: unreserved bytes and the
// sub-delimiters that may stand in a path stay.
std::string EscapePath(std::string_view p) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : p) {
    // The unsigned copy keeps c >> 4 within 0 to 15 for bytes above 0x7F. A space, 0x20, becomes
    // "%20"; a "?" is escaped too, since it would otherwise start the query.
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The canonical form of a request path: rooted, cleaned, keeping a
// trailing slash.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  // The cleaned path has lost its trailing slash, which matters because "/x" and "/x/" are
  // different patterns. The root is left out so that it does not become "//".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

HttpHandler RedirectHandler(std::string url, int code) {
  // The lambda owns its copy of the URL because it runs after Lookup's local strings are gone.
  return [url = std::move(url), code](HttpResponseWriter& w, const HttpRequest& r) {
    Redirect(w, r, url, code);
  };
}

// Spares tab, line feed, form feed, carriage return and escape (0x1B). Bytes from 0x80 up count as
// text, so UTF-8 is not taken for binary.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(key);
  }
  std::string out(key);
  // True at the start and after each "-", so "x-CONTENT-type" becomes "X-Content-Type".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void HttpHeader::Set(std::string_view key, std::string_view value) {
  fields_[CanonicalHeaderKey(key)] = {std::string(value)};
}

void HttpHeader::Add(std::string_view key, std::string_view value) {
  fields_[CanonicalHeaderKey(key)].emplace_back(value);
}

std::string HttpHeader::Get(std::string_view key) const {
  auto it = fields_.find(CanonicalHeaderKey(key));
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> HttpHeader::Values(std::string_view key) const {
  auto it = fields_.find(CanonicalHeaderKey(key));
  if (it == fields_.end()) return {};
  return it->second;
}

bool HttpHeader::Has(std::string_view key) const {
  return fields_.count(CanonicalHeaderKey(key)) != 0;
}

void HttpHeader::Del(std::string_view key) { fields_.erase(CanonicalHeaderKey(key)); }

const UrlValues& HttpRequest::Form() const {
  // The parsed form is kept, so later changes to body or raw_query are not seen. The cache is
  // filled without a lock, hence one thread per request.
  if (form_) return *form_;
  UrlValues form;
  if ((method == "POST" || method == "PUT" || method == "PATCH") &&
      MediaType(headers.Get("Content-Type")) == "application/x-www-form-urlencoded") {
    (void)ParseQuery(body, &form);
  }
  UrlValues query;
  (void)ParseQuery(raw_query, &query);
  // Query values are appended after those of the body, so FormValue prefers the body: body "a=1"
  // with query "a=2" gives {"1", "2"}.
  for (auto& [k, vs] : query) {
    auto& dst = form[k];
    dst.insert(dst.end(), std::make_move_iterator(vs.begin()), std::make_move_iterator(vs.end()));
  }
  form_ = std::move(form);
  return *form_;
}

std::string HttpRequest::FormValue(std::string_view key) const {
  const UrlValues& f = Form();
  auto it = f.find(std::string(key));
  if (it == f.end() || it->second.empty()) return "";
  return it->second.front();
}

bool HttpRequest::HasFormKey(std::string_view key) const {
  return Form().count(std::string(key)) != 0;
}

HttpRequest NewHttpRequest(std::string_view method, std::string_view target, std::string body) {
  HttpRequest r;
  r.method = std::string(method);
  // The target is split before unescaping, so an escaped question mark stays in the path:
  // "/a%3Fb?x=1" gives path "/a?b" and query "x=1".
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  Result<std::string> path = PathUnescape(raw_path);
  r.path = path.ok() ? *path : std::string(raw_path);
  r.body = std::move(body);
  return r;
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() &&
         std::string_view("\t\n\x0c\r ").find(data[ws]) != std::string_view::npos) {
    ++ws;
  }
  std::string_view rest = data.substr(ws);
  // Markup: a known tag or comment opener, case-insensitive, followed by a
  // blank or ">".
  static const char* const kHtml[] = {"<!DOCTYPE HTML",
                                      "<HTML",
                                      "<HEAD",
                                      "<SCRIPT",
                                      "<IFRAME",
                                      "<H1",
                                      "<DIV",
                                      "<FONT",
                                      "<TABLE",
                                      "<A",
                                      "<STYLE",
                                      "<TITLE",
                                      "<B",
                                      "<BODY",
                                      "<BR",
                                      "<P",
                                      "<!--"};
  // The byte after the tag must end it, so "<B" does not match "<BODY>" and the order of the list
  // does not matter. Input that ends right at the tag does not count as markup.
  for (const char* sig : kHtml) {
    std::string_view s(sig);
    if (rest.size() > s.size() && HasPrefixFold(rest, s) &&
        (rest[s.size()] == ' ' || rest[s.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // A UTF-8 byte order mark decides for text before the scan for binary bytes.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") return "text/plain; charset=utf-8";
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void HttpResponseWriter::WriteHeader(int status) {
  // Zero means no status yet; the first call wins and freezes a copy of the headers, which later
  // edits through Header() do not reach.
  if (status_ != 0) return;
  status_ = status;
  frozen_ = header_;
}

Error HttpResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  // An empty write fixes the status but sends nothing, so the type can still be sniffed from the
  // first real bytes.
  if (data.empty()) return Error();
  if (!sent_) Commit(data);
  return SendBody(data);
}

void HttpResponseWriter::Commit(std::string_view first_body) {
  sent_ = true;
  // Statuses 1xx, 204 and 304 have no body, so no type is sniffed for them.
  const bool body_allowed = !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
  if (!first_body.empty() && body_allowed && !frozen_.Has("Content-Type") &&
      !frozen_.Has("Transfer-Encoding")) {
    frozen_.Set("Content-Type", DetectContentType(first_body));
  }
  SendHeader(status_, frozen_);
}

void HttpResponseWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  // Nothing was written, so the header goes out now, with no body to sniff a type from.
  if (!sent_) Commit(std::string_view());
}

const HttpHeader& HttpResponseWriter::EffectiveHeader() const {
  return status_ != 0 ? frozen_ : header_;
}

void HttpError(HttpResponseWriter& w, std::string_view text, int code) {
  // A length set for the intended body would not fit the error text. All header edits come before
  // WriteHeader, which freezes them; if the status was already decided, only the text is still
  // added to the body.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void NotFound(HttpResponseWriter& w, const HttpRequest&) {
  HttpError(w, "404 page not found", 404);
}

void Redirect(HttpResponseWriter& w, const HttpRequest& r, std::string_view url, int code) {
  // Read before this function sets a type of its own. A type set by the caller means the caller
  // supplies the body, so no link is written. HEAD gets the type that GET would have but no body,
  // and other methods get neither.
  const bool had_type = w.Header().Has("Content-Type");
  w.Header().Set("Location", url);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + StatusText(code) + "</a>.\n\n");
  }
}

void ServeMux::Handle(std::string_view pattern, HttpHandler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    Fatal("http: invalid pattern " + std::string(pattern));
  }
  if (!handler) Fatal("http: nil handler");
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (entries_.count(pattern) != 0) {
    Fatal("http: multiple registrations for " + std::string(pattern));
  }
  entries_.emplace(std::string(pattern), std::move(handler));
  if (pattern.back() == '/') {
    // Inserting before the first shorter pattern keeps the list longest first: adding "/c/" to
    // "/a/b/", "/a/", "/" puts it just before "/".
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const std::string& p) { return p.size() < pattern.size(); });
    subtrees_.insert(pos, std::string(pattern));
  }
}

void ServeMux::Use(HttpMiddleware middleware) {
  // An empty function would throw when ServeHTTP calls it.
  if (!middleware) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  middleware_.push_back(std::move(middleware));
}

std::vector<std::string> ServeMux::Patterns() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [p, h] : entries_) out.push_back(p);
  return out;
}

// The caller must hold mu_, and the returned pointer into entries_ is good only while it does. An
// exact entry is tried first; after that the first subtree that is a prefix is also the longest.
// When nothing matches, *pattern is left as it was.
const HttpHandler* ServeMux::Match(std::string_view path, std::string* pattern) const {
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    *pattern = it->first;
    return &it->second;
  }
  for (const std::string& p : subtrees_) {
    if (path.substr(0, p.size()) == p) {
      *pattern = p;
      return &entries_.find(p)->second;
    }
  }
  return nullptr;
}

// Takes no lock itself: the caller holds mu_. The handler is returned by value so that it can
// outlive the lock.
std::pair<HttpHandler, std::string> ServeMux::Lookup(const HttpRequest& r) const {
  std::string query = r.raw_query.empty() ? "" : "?" + r.raw_query;
  if (r.method != "CONNECT") {
    // The slash redirect is tested before the cleaning one, so "//x" with only "/x/" registered
    // reaches "/x/" in one redirect instead of two. It also comes before matching, so a handler on
    // "/" does not catch "/x".
    std::string clean = CleanRequestPath(r.path);
    // "/x" is redirected to "/x/" when only the subtree is registered.
    if (entries_.count(clean) == 0 && clean.back() != '/' && entries_.count(clean + "/") != 0) {
      return {RedirectHandler(EscapePath(clean + "/") + query, 301), clean + "/"};
    }
    if (clean != r.path) {
      std::string pattern;
      // Only the pattern is wanted here. The redirect is sent even when nothing matches, so
      // "//nope" goes to "/nope", which then gets the 404.
      Match(clean, &pattern);
      return {RedirectHandler(EscapePath(clean) + query, 301), pattern};
    }
  }
  std::string pattern;
  if (const HttpHandler* h = Match(r.path, &pattern)) return {*h, pattern};
  return {NotFound, ""};
}

void ServeMux::ServeHTTP(HttpResponseWriter& w, const HttpRequest& r) const {
  HttpHandler h;
  std::vector<HttpMiddleware> wrap;
  {
    // Handler and middleware are copied under the lock and run after it is released, so a handler
    // may register patterns without deadlock and a slow one does not hold up registration.
    std::shared_lock<std::shared_mutex> lock(mu_);
    h = Lookup(r).first;
    wrap = middleware_;
  }
  // Wrapping goes from last to first: with A added before B, the result is A(B(h)). It happens on
  // each request, so middleware also covers handlers registered before it.
  for (auto it = wrap.rbegin(); it != wrap.rend(); ++it) h = (*it)(std::move(h));
  // A middleware may return an empty function, which would throw if called; nothing is written
  // then.
  if (h) h(w, r);
}

ServeMux& DefaultServeMux() {
  // Never deleted, so the table can still be used while other static objects are being destroyed
  // at exit.
  static ServeMux* mux = new ServeMux;
  return *mux;
}

void Handle(std::string_view pattern, HttpHandler handler) {
  DefaultServeMux().Handle(pattern, std::move(handler));
}

void HandleFunc(std::string_view pattern, HttpHandler handler) {
  DefaultServeMux().Handle(pattern, std::move(handler));
}

}  // namespace zb::platform
