/*
 * Exercises the mux, request form parsing, header map and recording writer in process, with no
 * socket. Serve builds a request, passes it through ServeMux::ServeHTTP and returns the recorder.
 * Handlers made by Answer write a name, usually their own pattern, so the body reveals which
 * registration the mux picked. Routing tests build their own mux, while the last test registers in
 * the process-wide table, whose entries outlast it.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

// A handler that answers with the pattern it was registered under.
HttpHandler Answer(std::string name) {
  // The name is captured by value because the handler is stored in the mux and runs long after
  // this call has returned.
  return [name](HttpResponseWriter& w, const HttpRequest&) { w.Write(name); };
}

// The handlers from Answer set no status, so a 200 seen through this helper is the one implied by
// the first Write.
RecordingResponseWriter Serve(const ServeMux& mux, std::string_view target,
                              std::string_view method = "GET") {
  RecordingResponseWriter w;
  mux.ServeHTTP(w, NewHttpRequest(method, target));
  return w;
}

TEST(ServeMuxTest, ExactSubtreeAndLongestMatch) {
  ServeMux mux;
  // A pattern ending in a slash covers its subtree, others match only the exact path, and the
  // longest match wins. "/x/yz" goes to "/x/" because "/x/y/" is not its prefix; "/exact/more"
  // falls back to "/". The query takes no part in matching.
  for (const char* p : {"/", "/x", "/x/", "/x/y/", "/exact", "/a/b"}) mux.Handle(p, Answer(p));
  struct Case {
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"/", "/"},           {"/x", "/x"},       {"/x/", "/x/"},        {"/x/z", "/x/"},
      {"/x/yz", "/x/"},     {"/x/y/", "/x/y/"}, {"/x/y/z/w", "/x/y/"}, {"/exact", "/exact"},
      {"/exact/more", "/"}, {"/exactly", "/"},  {"/a/b?q=1", "/a/b"},  {"/a", "/"},
  };
  for (const auto& c : cases) {
    RecordingResponseWriter w = Serve(mux, c.target);
    EXPECT_EQ(w.status_code(), 200) << c.target;
    EXPECT_EQ(w.body(), c.want) << c.target;
  }
}

TEST(ServeMuxTest, UnknownPathIsNotFound) {
  ServeMux mux;
  mux.Handle("/only", Answer("only"));
  mux.Handle("/dir/", Answer("dir"));
  // With no "/" pattern nothing catches the leftovers. "/only/" differs from the exact "/only" by
  // its slash, and "/di" is merely a prefix of "/dir/". "/dir" is left out because it would be
  // redirected, as the next test shows for "/tree".
  for (const char* target : {"/", "/other", "/only/", "/onlyx", "/di"}) {
    RecordingResponseWriter w = Serve(mux, target);
    EXPECT_EQ(w.status_code(), 404) << target;
    EXPECT_EQ(w.body(), "404 page not found\n") << target;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(ServeMuxTest, Redirects) {
  ServeMux mux;
  // Only the subtree form is registered, so "/tree" is sent to "/tree/". In the first test "/x"
  // and "/x/" both exist, and "/x" is answered directly.
  mux.Handle("/tree/", Answer("tree"));
  mux.Handle("/x", Answer("x"));
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/tree", "/tree/"},
      {"GET", "/tree?a=1&b", "/tree/?a=1&b"},
      {"GET", "/tree/../x", "/x"},
      {"GET", "//x", "/x"},
      {"GET", "/tree/./sub/", "/tree/sub/"},
      {"HEAD", "/tree", "/tree/"},
  };
  for (const auto& c : cases) {
    // The path is cleaned before matching: "/tree/../x" and "//x" both lead to "/x". A query is
    // carried over unchanged.
    RecordingResponseWriter w = Serve(mux, c.target, c.method);
    EXPECT_EQ(w.status_code(), 301) << c.target;
    EXPECT_EQ(w.headers().Get("Location"), c.location) << c.target;
  }
  // The query lands inside an HTML attribute, so its angle brackets must come out escaped. Only
  // GET gets this explanatory body; HEAD and POST get none.
  RecordingResponseWriter get = Serve(mux, "/tree?a=<b>");
  EXPECT_EQ(get.body(), "<a href=\"/tree/?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Serve(mux, "/tree", "HEAD").body(), "");
  EXPECT_EQ(Serve(mux, "/tree", "POST").body(), "");
}

TEST(ServeMuxTest, PatternsSorted) {
  ServeMux mux;
  // Registered out of order on purpose. Sorting is by byte, so "/Z" precedes "/debug/", and
  // "/rpcz" precedes the longer "/rpcz/client".
  for (const char* p : {"/varz", "/rpcz/client", "/", "/rpcz", "/Z", "/debug/"}) {
    mux.Handle(p, Answer(p));
  }
  EXPECT_EQ(mux.Patterns(),
            (std::vector<std::string>{"/", "/Z", "/debug/", "/rpcz", "/rpcz/client", "/varz"}));
}

TEST(ServeMuxDeathTest, ProgrammingErrorsAreFatal) {
  // The statement runs in a child process, so the abort leaves this one running. The text is a
  // pattern matched against what the child prints to stderr.
  EXPECT_DEATH(
      {
        ServeMux mux;
        mux.Handle("/dup", Answer("a"));
        mux.Handle("/dup", Answer("b"));
      },
      "http: multiple registrations for /dup");
  // An empty pattern and a null handler are refused at registration, not at the first request.
  EXPECT_DEATH({ ServeMux().Handle("", Answer("a")); }, "http: invalid pattern");
  EXPECT_DEATH({ ServeMux().Handle("/n", nullptr); }, "http: nil handler");
}

TEST(ServeMuxTest, MiddlewareWrapsEveryHandlerInOrder) {
  ServeMux mux;
  // The page and both middlewares append here by reference, so requests must be served while this
  // vector is in scope.
  std::vector<std::string> calls;
  mux.Handle("/p", [&](HttpResponseWriter& w, const HttpRequest&) {
    calls.push_back("page");
    w.Write("ok");
  });
  // Three layers: tag(name) yields a middleware, which takes the next handler and yields the
  // wrapping one. The inner lambdas copy name and next, since the calls that supplied them have
  // returned by the time a request arrives.
  auto tag = [&](std::string name) -> HttpMiddleware {
    return [&calls, name](HttpHandler next) -> HttpHandler {
      return [&calls, name, next](HttpResponseWriter& w, const HttpRequest& r) {
        calls.push_back(name);
        // Added before next runs, because the page's Write freezes the headers and a later
        // addition would be lost.
        w.Header().Add("X-Wrapped", name);
        next(w, r);
      };
    };
  };
  // Use comes after Handle and still wraps "/p". The first middleware added is the outermost.
  mux.Use(tag("outer"));
  mux.Use(tag("inner"));
  RecordingResponseWriter w = Serve(mux, "/p");
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner", "page"}));
  EXPECT_EQ(w.headers().Values("X-Wrapped"), (std::vector<std::string>{"outer", "inner"}));
  calls.clear();
  // The mux's own 404 answer passes through the middleware too, though no registered handler runs.
  RecordingResponseWriter nf = Serve(mux, "/missing");
  EXPECT_EQ(nf.status_code(), 404);
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner"}));
}

TEST(HttpRequestTest, FormValues) {
  // Covers repeated keys, an empty value, a key without "=", and decoding: "+" becomes a space and
  // "%21" becomes "!". FormValue returns "" for both an empty and an absent key, so only
  // HasFormKey tells them apart.
  HttpRequest r = NewHttpRequest("GET", "/p?a=1&a=2&empty=&flag&sp=x+y%21");
  EXPECT_EQ(r.path, "/p");
  EXPECT_EQ(r.raw_query, "a=1&a=2&empty=&flag&sp=x+y%21");
  EXPECT_EQ(r.FormValue("a"), "1");
  EXPECT_EQ(r.FormValue("sp"), "x y!");
  EXPECT_TRUE(r.HasFormKey("empty"));
  EXPECT_TRUE(r.HasFormKey("flag"));
  EXPECT_EQ(r.FormValue("flag"), "");
  EXPECT_FALSE(r.HasFormKey("missing"));
  EXPECT_EQ(r.FormValue("missing"), "");
  EXPECT_EQ(r.Form().at("a"), (std::vector<std::string>{"1", "2"}));

  // A url-encoded body counts for POST, before the query's values.
  HttpRequest post = NewHttpRequest("POST", "/p?a=query&q=1", "a=body&b=2");
  // The lower-case key and the charset parameter must not stop the body from being recognised as a
  // form.
  post.headers.Set("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(post.FormValue("a"), "body");
  EXPECT_EQ(post.Form().at("a"), (std::vector<std::string>{"body", "query"}));
  EXPECT_EQ(post.FormValue("b"), "2");
  EXPECT_EQ(post.FormValue("q"), "1");

  // Other bodies and methods leave the body alone.
  HttpRequest json = NewHttpRequest("POST", "/p", "a=body");
  json.headers.Set("Content-Type", "application/json");
  EXPECT_FALSE(json.HasFormKey("a"));
  HttpRequest get = NewHttpRequest("GET", "/p", "a=body");
  // The type is right here, so it is the GET method alone that keeps the body out of the form.
  get.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_FALSE(get.HasFormKey("a"));

  // The query is cut off and the path percent-decoded, so "%2F" becomes a slash like any other.
  EXPECT_EQ(NewHttpRequest("GET", "/a%20b%2Fc?x").path, "/a b/c");
}

TEST(HttpHeaderTest, CaseInsensitiveKeys) {
  const std::pair<const char*, const char*> canon[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"a", "A"},
      {"bad key", "bad key"},
      {"", ""},
  };
  // A key containing a space comes back untouched instead of being recased.
  for (auto [in, want] : canon) EXPECT_EQ(CanonicalHeaderKey(in), want);
  HttpHeader h;
  // Each call spells the key differently. Add appends to the values, Set replaces the whole list,
  // and Get returns the first.
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string>{"3"}));
  h.Del("x-a");
  EXPECT_FALSE(h.Has("X-A"));
}

TEST(ResponseWriterTest, HeaderFrozenAtFirstWrite) {
  RecordingResponseWriter w;
  w.Header().Set("X-Before", "1");
  // The first Write fixes status 200 and the headers as they stand. Header() can still be changed
  // afterwards, but headers() keeps showing the frozen set.
  w.Write("body");
  w.Header().Set("X-After", "1");
  w.WriteHeader(500);  // too late: ignored
  EXPECT_EQ(w.status_code(), 200);
  EXPECT_TRUE(w.headers().Has("X-Before"));
  EXPECT_FALSE(w.headers().Has("X-After"));

  RecordingResponseWriter w2;
  // An explicit status freezes the headers as well, and the first status wins over the later 404.
  w2.WriteHeader(201);
  w2.Header().Set("X-Late", "1");
  w2.WriteHeader(404);
  EXPECT_EQ(w2.status_code(), 201);
  EXPECT_FALSE(w2.headers().Has("X-Late"));
  EXPECT_FALSE(w2.header_sent());  // no body yet
}

TEST(ResponseWriterTest, ContentTypeSniffing) {
  struct Case {
    // A std::string and not a char pointer, because some bodies contain NUL bytes.
    std::string body;
    const char* want;
  };
  // Leading whitespace and letter case do not hide an HTML tag. Form feed, escape and UTF-8 bytes
  // count as text, while NUL or 0x0e makes the body binary. The last case puts its NUL at offset
  // 600, beyond the 512 bytes examined.
  const Case cases[] = {
      {"<html><body>x</body></html>", "text/html; charset=utf-8"},
      {" \n\t<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"<TABLE id=t>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // <p> must end the tag name
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"plain text\n", "text/plain; charset=utf-8"},
      {"tab\tand\r\nbreaks\x0c", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"text then \x0e shift", "application/octet-stream"},
      {"escape \x1b is text", "text/plain; charset=utf-8"},
      {std::string(600, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},  // past 512
  };
  for (const auto& c : cases) {
    RecordingResponseWriter w;
    w.Write(c.body);
    EXPECT_EQ(w.headers().Get("Content-Type"), c.want) << c.body;
  }

  // A type set by the page wins; sniffing also follows an explicit status;
  // an empty write decides nothing.
  RecordingResponseWriter set;
  set.Header().Set("Content-Type", "application/json");
  set.Write("<html>");
  EXPECT_EQ(set.headers().Get("Content-Type"), "application/json");
  RecordingResponseWriter after;
  after.WriteHeader(404);
  // If this empty write settled the type, the HTML in the next one would go unnoticed.
  after.Write("");
  after.Write("<b>gone</b>");
  EXPECT_EQ(after.status_code(), 404);
  EXPECT_EQ(after.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(after.body(), "<b>gone</b>");
  RecordingResponseWriter none;
  none.WriteHeader(204);
  EXPECT_FALSE(none.headers().Has("Content-Type"));
}

TEST(DefaultServeMuxTest, ProcessWideTable) {
  EXPECT_EQ(&DefaultServeMux(), &DefaultServeMux());
  // The table lives as long as the process: fresh patterns on each run.
  static int run = 0;
  const std::string page = "/zb_http_test_page" + std::to_string(run);
  // The increment comes after both names are built, so they share a number. A repeated run gets
  // new names; registering the same ones again would be fatal.
  const std::string dir = "/zb_http_test_dir" + std::to_string(run++) + "/";
  HandleFunc(page, Answer("page"));
  Handle(dir, Answer("dir"));
  auto patterns = DefaultServeMux().Patterns();
  // Other code in the process may have registered patterns too, so this looks for one entry and
  // does not compare the whole list.
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), page), patterns.end());
  EXPECT_EQ(Serve(DefaultServeMux(), dir + "x").body(), "dir");
}

}  // namespace
}  // namespace zb::platform
