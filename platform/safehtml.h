// A small kit for status pages that cannot inject markup.
//
// A page template is a C++ function that writes to an HtmlWriter. Markup
// comes only from string literals (HtmlLiteral is consteval, so a run-time
// text does not compile as markup); every run-time value goes through an
// operation that escapes it for where it lands:
//
//   HtmlTemplate pages;
//   pages.Define<Row>("row", [](HtmlWriter& w, const Row& r) {
//     w.Raw("<tr><td>").Text(r.name).Raw("</td><td><a href=\"").Url(r.link)
//         .Raw("\" title=\"").Attr(r.note).Raw("\">more</a></td></tr>");
//     return Error();
//   });
//   pages.Define<Table>("table", [](HtmlWriter& w, const Table& t) {
//     w.Raw("<table>");
//     for (const Row& r : t.rows) w.Call("row", r);
//     w.Raw("</table>");
//     return Error();
//   }, {"row"});
//   DefineErrorTemplate(pages);
//   if (Error err = pages.Prepare()) ...          // once, at package start-up
//   pages.Render(w, "table", table);               // per request
//
// Attribute values must be quoted in the literal around them; Attr and Url
// escape quotes, so a value never leaves its attribute.
#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "platform/error.h"
#include "platform/fmt.h"
#include "platform/result.h"

namespace zb::platform {

class HttpResponseWriter;
class HtmlTemplate;

// Markup that was written in the program: only a compile-time constant
// converts to it.
class HtmlLiteral {
 public:
  consteval HtmlLiteral(const char* s) : s_(s) {}  // NOLINT: implicit by design
  std::string_view view() const { return s_; }

 private:
  const char* s_;
};

// Text escaped for HTML element content and quoted attribute values.
std::string HtmlEscapeText(std::string_view s);
// A URL for an href, src or action attribute: a URL whose scheme is not
// http, https or mailto becomes "#unsafe-url"; bytes not allowed in a URL
// are percent-encoded (valid escapes are kept) and the result is escaped
// for the attribute.
std::string HtmlEscapeURL(std::string_view url);

// Markup the kit vouches for: the output of a kit template, a literal, or
// escaped text. HtmlWriter inserts it as it stands, so a fragment rendered by
// one template (a histogram, a title) can be embedded in another page.
class SafeHtml {
 public:
  SafeHtml() = default;
  static SafeHtml FromLiteral(HtmlLiteral markup) { return SafeHtml(std::string(markup.view())); }
  static SafeHtml FromText(std::string_view text) { return SafeHtml(HtmlEscapeText(text)); }
  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  bool operator==(const SafeHtml&) const = default;

 private:
  friend class HtmlTemplate;
  explicit SafeHtml(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// An inline style whose property names come from a fixed set and whose
// values hold only letters, digits, blanks and ".#%-", so it can neither
// leave its quoted attribute nor open a URL, an expression or another rule.
class SafeStyle {
 public:
  SafeStyle() = default;
  // "name:value;" per property, in order. Refuses an unknown property or a
  // value outside the character set (an empty value included).
  static Result<SafeStyle> Make(
      std::initializer_list<std::pair<std::string_view, std::string_view>> properties);
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// Whether `name` is a property SafeStyle accepts.
bool SafeStyleProperty(std::string_view name);

// The platform's text of an instant: "2006-01-02 15:04:05.999999999 -0700 MST"
// (the fraction without trailing zeros, left out when zero), in `zone`.
std::string InstantText(absl::Time t, absl::TimeZone zone);
// `t` in `zone` after a layout written as the reference instant
// Mon Jan 2 15:04:05 MST 2006 would be: "2006" "06" "January" "Jan" "01"
// "1" "Monday" "Mon" "02" "_2" "2" "15" "03" "3" "04" "4" "05" "5" "PM" "pm"
// "MST" "-0700" "-07:00" "-07" "Z0700" "Z07:00", and a fraction ".000" (fixed
// digits) or ".999" (trailing zeros dropped) after the seconds; every other
// byte stands for itself.
std::string FormatTimeLayout(absl::Time t, std::string_view layout, absl::TimeZone zone);

// The texts of the status pages' event tables, in `zone`: an instant as
// "2006/01/02 15:04:05.000000", and the time of day alone,
// "15:04:05.000000", for an event on the day of the one before it.
std::string EventWhenText(absl::Time t, absl::TimeZone zone);
std::string EventTimeOfDayText(absl::Time t, absl::TimeZone zone);
// A duration in seconds, "%.6f"; under a second its integer part and the
// fraction's leading zeros are blanks (" .   123"), so that a column of
// them reads by magnitude.
std::string BlankedElapsedText(absl::Duration d);

// Where a template writes. Errors stick: after the first, nothing more is
// written and error() reports it.
class HtmlWriter {
 public:
  explicit HtmlWriter(const HtmlTemplate* set = nullptr) : set_(set) {}

  HtmlWriter& Raw(HtmlLiteral markup);
  // A value inside an element.
  HtmlWriter& Text(std::string_view v);
  // A value inside a quoted attribute.
  HtmlWriter& Attr(std::string_view v);
  // A whole URL inside a quoted href, src or action attribute.
  HtmlWriter& Url(std::string_view v);
  // A value inside the query part of a URL in a quoted attribute.
  HtmlWriter& UrlQueryValue(std::string_view v);
  // Any value with a default text form (numbers, errors, durations, ...),
  // as Text.
  template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view>) HtmlWriter& Text(const T& v) {
    return Text(std::string_view(Sprintf("%v", v)));
  }

  // Markup the kit already vouches for, as it stands.
  HtmlWriter& Html(const SafeHtml& v);
  // A style inside a quoted style attribute.
  HtmlWriter& Style(const SafeStyle& v);

  // Runs the named template of the set with `data`.
  HtmlWriter& Call(std::string_view name, const std::any& data);

  const std::string& str() const { return out_; }
  const Error& error() const { return err_; }
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }

 private:
  const HtmlTemplate* set_;
  std::string out_;
  Error err_;
  int depth_ = 0;
};

// A set of named templates, prepared once and then used by many requests at
// once (after Prepare the set is only read).
class HtmlTemplate {
 public:
  using Func = std::function<Error(HtmlWriter&, const std::any&)>;

  // Adds a template; `calls` names the templates it may Call, checked by
  // Prepare. Only before Prepare.
  void DefineAny(std::string name, Func fn, std::vector<std::string> calls = {});
  template <class T>
  void Define(std::string name, std::function<Error(HtmlWriter&, const T&)> fn,
              std::vector<std::string> calls = {}) {
    std::string n = name;
    DefineAny(
        std::move(name),
        [fn = std::move(fn), n](HtmlWriter& w, const std::any& data) -> Error {
          const T* v = std::any_cast<T>(&data);
          if (v == nullptr) return NewError("template " + n + ": wrong type of data");
          return fn(w, *v);
        },
        std::move(calls));
  }

  // Runs for every name the set does not define (a set that stands in for a
  // page it could not build). Only before Prepare.
  void DefineFallback(Func fn);

  // Checks the set: names not empty and defined once, every called name
  // defined, nothing defined after Prepare. A failure names the problem.
  Error Prepare();
  bool prepared() const { return prepared_; }

  // Runs the named template; the output so far (also on failure) is in
  // `*out`.
  Error Execute(std::string* out, std::string_view name, const std::any& data) const;
  // Executes into safe HTML for embedding; `*out` holds the output so far
  // also on failure.
  Error ExecuteHtml(SafeHtml* out, std::string_view name, const std::any& data) const;
  // Executes and writes the output, as HTML unless the handler set a
  // Content-Type, to `w`; on a template failure the output up to the
  // failure is written. The first error.
  Error Render(HttpResponseWriter& w, std::string_view name, const std::any& data) const;

 private:
  friend class HtmlWriter;
  struct Entry {
    Func fn;
    std::vector<std::string> calls;
  };
  const Entry* Find(std::string_view name) const;

  std::map<std::string, Entry, std::less<>> entries_;
  Entry fallback_;
  std::vector<std::string> problems_;
  bool prepared_ = false;
};

// Defines "error" (or `name`): an html element whose only content is the
// text of the value given (an Error or a text).
void DefineErrorTemplate(HtmlTemplate& set, std::string name = "error");

}  // namespace zb::platform
