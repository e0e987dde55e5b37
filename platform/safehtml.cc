/*
 * Builds status pages from escaped pieces and supplies the text helpers they use for URLs, inline
 * styles, instants and durations. Templates are registered in an HtmlTemplate, Prepare checks and
 * closes the set, and Execute then runs one by name on a fresh HtmlWriter. The writer escapes
 * values for the place they land in and can Call other templates of its set, which append to the
 * same output. Its first error sticks and turns later writes into no-ops, so templates may chain
 * calls unchecked; Execute returns that error beside the partial output. ExecuteHtml and Render
 * wrap Execute for other destinations.
 */
#include "platform/safehtml.h"

#include <array>
#include <cctype>
#include <cstdlib>

#include "absl/time/civil_time.h"

#include "platform/http.h"
#include "platform/url.h"

namespace zb::platform {
namespace {

// Templates calling templates: deep enough for any page, shallow enough to
// stop a template that calls itself.
constexpr int kMaxCallDepth = 64;

// The cast is needed because isxdigit is undefined for negative values, which bytes above 127 are
// where char is signed.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes that may stand in a URL as they are (RFC 3986 unreserved, reserved
// and '%' for escapes).
bool URLByteOK(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    // '%' ends here as well: it is no plain byte, and HtmlEscapeURL decides for itself whether it
    // starts a valid escape.
    default: return false;
  }
}

// "/a:b" stops at the slash and counts as relative; "javascript:x" yields the scheme "javascript"
// and is refused. Case is ignored, so "HTTPS:" passes, but a leading blank belongs to the scheme,
// so " http:" is refused, as is the empty scheme of ":x".
bool SafeScheme(std::string_view url) {
  // The scheme ends at the first ':' that comes before any '/', '?' or '#';
  // without one the URL is relative and safe.
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '/' || c == '?' || c == '#') return true;
    if (c == ':') {
      std::string scheme;
      for (char s : url.substr(0, i))
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      return scheme == "http" || scheme == "https" || scheme == "mailto";
    }
  }
  return true;
}

// Properties the status pages style with; a page that needs another adds it
// here, after checking it cannot load anything.
constexpr std::array<std::string_view, 22> kStyleProperties = {
    "background-color", "border",         "border-collapse", "color",
    "display",          "float",          "font-family",     "font-size",
    "font-style",       "font-weight",    "height",          "margin",
    "max-width",        "min-width",      "padding",         "text-align",
    "text-decoration",  "vertical-align", "white-space",     "width",
    "line-height",      "overflow",
};

// Quotes, ':', ';', '(' and '/' are outside the set, so a value cannot end its declaration or call
// a CSS function. The comma is outside too: a font-family may name one family, not a list.
bool StyleValueOK(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == ' ' || c == '.' || c == '#' || c == '%' || c == '-'))
      return false;
  }
  return true;
}

constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Index into kLongDays, where Sunday is 0. The cases are spelled out because absl::Weekday counts
// from Monday, so a plain cast would pick the wrong name.
int Weekday(const absl::CivilDay& d) {
  switch (absl::GetWeekday(d)) {
    case absl::Weekday::sunday: return 0;
    case absl::Weekday::monday: return 1;
    case absl::Weekday::tuesday: return 2;
    case absl::Weekday::wednesday: return 3;
    case absl::Weekday::thursday: return 4;
    case absl::Weekday::friday: return 5;
    case absl::Weekday::saturday: return 6;
  }
  return 0;
}

// `width` counts digits only and the sign comes on top: -5 at width 2 gives "-05". A longer number
// is never cut.
void AppendPadded(std::string* out, int64_t v, int width, char pad = '0') {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) *out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) *out += pad;
  *out += digits;
}

// "-0700", "-07:00" or "-07" forms of a zone offset in seconds; with `z`, a
// zero offset is "Z".
void AppendOffset(std::string* out, int offset, bool colon, bool hours_only, bool z) {
  if (z && offset == 0) {
    *out += 'Z';
    return;
  }
  *out += offset < 0 ? '-' : '+';
  // The sign is already written, so the rest works on whole minutes: -12600 seconds become 210,
  // then "03" and "30", for "-03:30". Odd seconds of an offset are dropped.
  const int abs = std::abs(offset) / 60;
  AppendPadded(out, abs / 60, 2);
  if (hours_only) return;
  if (colon) *out += ':';
  AppendPadded(out, abs % 60, 2);
}

}  // namespace

bool SafeStyleProperty(std::string_view name) {
  for (std::string_view p : kStyleProperties) {
    if (p == name) return true;
  }
  return false;
}

// {"width", "50%"} adds "width:50%;". The first refused pair ends the loop with an error and the
// style built so far is discarded; an empty list gives an empty style.
Result<SafeStyle> SafeStyle::Make(
    std::initializer_list<std::pair<std::string_view, std::string_view>> properties) {
  SafeStyle s;
  for (const auto& [name, value] : properties) {
    if (!SafeStyleProperty(name))
      return NewError(Sprintf("safe style: property %q not allowed", name));
    if (!StyleValueOK(value)) {
      return NewError(Sprintf("safe style: value %q of %s not allowed", value, name));
    }
    s.s_ += name;
    s.s_ += ':';
    s.s_ += value;
    s.s_ += ';';
  }
  return s;
}

std::string InstantText(absl::Time t, absl::TimeZone zone) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, zone);
}

std::string EventWhenText(absl::Time t, absl::TimeZone zone) {
  return FormatTimeLayout(t, "2006/01/02 15:04:05.000000", zone);
}

std::string EventTimeOfDayText(absl::Time t, absl::TimeZone zone) {
  return FormatTimeLayout(t, "15:04:05.000000", zone);
}

std::string BlankedElapsedText(absl::Duration d) {
  std::string s = Sprintf("%.6f", absl::ToDoubleSeconds(d));
  if (d >= absl::Seconds(1)) return s;
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return s;
  for (size_t i = 0; i < dot; ++i) s[i] = ' ';
  for (size_t i = dot + 1; i < s.size() && s[i] == '0'; ++i) s[i] = ' ';
  return s;
}

// Scans the layout left to right, and the first matching branch wins, so the order of the branches
// is part of the format. Two-digit and longer tokens are tried before the single digits at the
// end; otherwise "15" would be read as a month followed by a minute.
std::string FormatTimeLayout(absl::Time t, std::string_view layout, absl::TimeZone zone) {
  const absl::TimeZone::CivilInfo ci = zone.At(t);
  const absl::CivilSecond& cs = ci.cs;
  const int64_t nanos = absl::ToInt64Nanoseconds(ci.subsecond);
  std::string out;
  auto starts = [&](size_t i, std::string_view tok) { return layout.substr(i, tok.size()) == tok; };
  size_t i = 0;
  while (i < layout.size()) {
    const char c = layout[i];
    // Longest tokens first where one is a prefix of another.
    if (starts(i, "January")) {
      out += kLongMonths[cs.month() - 1];
      i += 7;
    } else if (starts(i, "Jan")) {
      out += kLongMonths[cs.month() - 1].substr(0, 3);
      i += 3;
    } else if (starts(i, "Monday")) {
      out += kLongDays[Weekday(absl::CivilDay(cs))];
      i += 6;
    } else if (starts(i, "Mon")) {
      out += kLongDays[Weekday(absl::CivilDay(cs))].substr(0, 3);
      i += 3;
    } else if (starts(i, "MST")) {
      out += ci.zone_abbr;
      i += 3;
    } else if (starts(i, "2006")) {
      AppendPadded(&out, cs.year(), 4);
      i += 4;
    } else if (starts(i, "06")) {
      AppendPadded(&out, cs.year() % 100, 2);
      i += 2;
    } else if (starts(i, "01")) {
      AppendPadded(&out, cs.month(), 2);
      i += 2;
    } else if (starts(i, "02")) {
      AppendPadded(&out, cs.day(), 2);
      i += 2;
    } else if (starts(i, "_2")) {
      AppendPadded(&out, cs.day(), 2, ' ');
      i += 2;
    } else if (starts(i, "15")) {
      AppendPadded(&out, cs.hour(), 2);
      i += 2;
    } else if (starts(i, "03")) {
      // Twelve-hour clock: hours 0 and 12 both show as 12, and 13 shows as 01.
      AppendPadded(&out, cs.hour() % 12 == 0 ? 12 : cs.hour() % 12, 2);
      i += 2;
    } else if (starts(i, "04")) {
      AppendPadded(&out, cs.minute(), 2);
      i += 2;
    } else if (starts(i, "05")) {
      AppendPadded(&out, cs.second(), 2);
      i += 2;
    } else if (starts(i, "-07:00")) {
      AppendOffset(&out, ci.offset, true, false, false);
      i += 6;
    } else if (starts(i, "-0700")) {
      AppendOffset(&out, ci.offset, false, false, false);
      i += 5;
    } else if (starts(i, "-07")) {
      AppendOffset(&out, ci.offset, false, true, false);
      i += 3;
    } else if (starts(i, "Z07:00")) {
      AppendOffset(&out, ci.offset, true, false, true);
      i += 6;
    } else if (starts(i, "Z0700")) {
      AppendOffset(&out, ci.offset, false, false, true);
      i += 5;
    } else if (starts(i, "PM")) {
      out += cs.hour() >= 12 ? "PM" : "AM";
      i += 2;
    } else if (starts(i, "pm")) {
      out += cs.hour() >= 12 ? "pm" : "am";
      i += 2;
    } else if ((c == '.' || c == ',') && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      // A fraction: a run of one digit kind not followed by another digit.
      const char d = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == d) ++j;
      // In "15.04.05" the '0' after a dot is followed by another digit, so it is no fraction. Only
      // the separator is copied, and the next round reads "04" as the minute.
      if (j < layout.size() && std::isdigit(static_cast<unsigned char>(layout[j]))) {
        out += c;
        ++i;
        continue;
      }
      // The nanoseconds are padded to nine digits and then cut, never rounded: 120000000 gives
      // ".120" for ".000" and ".12" for ".999". With nines and no digits left, the separator goes
      // too.
      const size_t n = std::min<size_t>(j - i - 1, 9);
      std::string digits;
      AppendPadded(&digits, nanos, 9);
      digits.resize(n);
      if (d == '9') {
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        if (!digits.empty()) out += c + digits;
      } else {
        out += c + digits;
      }
      i = j;
    } else if (c == '1') {
      out += std::to_string(cs.month());
      ++i;
    } else if (c == '2') {
      out += std::to_string(cs.day());
      ++i;
    } else if (c == '3') {
      out += std::to_string(cs.hour() % 12 == 0 ? 12 : cs.hour() % 12);
      ++i;
    } else if (c == '4') {
      out += std::to_string(cs.minute());
      ++i;
    } else if (c == '5') {
      out += std::to_string(cs.second());
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string HtmlEscapeText(std::string_view s) { return HtmlEscape(s); }

// Percent-encoding comes first and HTML escaping last, since '&' and '\'' are legal in a URL but
// must still be escaped inside an attribute.
std::string HtmlEscapeURL(std::string_view url) {
  if (!SafeScheme(url)) return "#unsafe-url";
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // Only the '%' is copied here; its two hex digits pass as ordinary bytes in the next rounds. A
    // '%' without them becomes "%25".
    if (c == '%' && i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2])) {
      out += '%';
      continue;
    }
    if (c != '%' && URLByteOK(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return HtmlEscape(out);
}

HtmlWriter& HtmlWriter::Raw(HtmlLiteral markup) {
  if (!err_) out_ += markup.view();
  return *this;
}

HtmlWriter& HtmlWriter::Text(std::string_view v) {
  if (!err_) out_ += HtmlEscapeText(v);
  return *this;
}

HtmlWriter& HtmlWriter::Attr(std::string_view v) {
  if (!err_) out_ += HtmlEscapeText(v);
  return *this;
}

HtmlWriter& HtmlWriter::Url(std::string_view v) {
  if (!err_) out_ += HtmlEscapeURL(v);
  return *this;
}

// There is no scheme check here, so the value must follow a URL already begun, as after a literal
// ending in "?q=".
HtmlWriter& HtmlWriter::UrlQueryValue(std::string_view v) {
  if (!err_) out_ += HtmlEscape(QueryEscape(v));
  return *this;
}

HtmlWriter& HtmlWriter::Html(const SafeHtml& v) {
  if (!err_) out_ += v.str();
  return *this;
}

HtmlWriter& HtmlWriter::Style(const SafeStyle& v) {
  // The character set leaves nothing to escape; escaping anyway keeps the
  // attribute closed should the set ever grow.
  if (!err_) out_ += HtmlEscapeText(v.str());
  return *this;
}

// The callee gets this same writer, so its output lands in place. Should it ignore a failed nested
// Call and return no error, err_ still holds the failure.
HtmlWriter& HtmlWriter::Call(std::string_view name, const std::any& data) {
  if (err_) return *this;
  const HtmlTemplate::Entry* e = set_ ? set_->Find(name) : nullptr;
  if (e == nullptr) {
    Fail(NewError(Sprintf("template: no template %q", name)));
    return *this;
  }
  // depth_ counts the calls now open on this writer, so a template that calls itself ends in an
  // error rather than a stack overflow.
  if (depth_ >= kMaxCallDepth) {
    Fail(NewError(Sprintf("template %s: calls nested too deep", name)));
    return *this;
  }
  ++depth_;
  Error err = e->fn(*this, data);
  --depth_;
  if (err) Fail(std::move(err));
  return *this;
}

// Mistakes are collected instead of returned, so set-up code can define everything and check once
// in Prepare. A refused definition leaves the set unchanged; of two with the same name the first
// stays.
void HtmlTemplate::DefineAny(std::string name, Func fn, std::vector<std::string> calls) {
  if (prepared_) {
    problems_.push_back(Sprintf("template %q defined after Prepare", name));
    return;
  }
  if (name.empty()) {
    problems_.push_back("template with an empty name");
    return;
  }
  if (!fn) {
    problems_.push_back(Sprintf("template %q has no function", name));
    return;
  }
  if (entries_.count(name) != 0) {
    problems_.push_back(Sprintf("template %q defined twice", name));
    return;
  }
  entries_.emplace(std::move(name), Entry{std::move(fn), std::move(calls)});
}

// Unlike DefineAny, a second call before Prepare replaces the earlier function.
void HtmlTemplate::DefineFallback(Func fn) {
  if (prepared_) {
    problems_.push_back("fallback template defined after Prepare");
    return;
  }
  if (!fn) {
    problems_.push_back("fallback template has no function");
    return;
  }
  fallback_.fn = std::move(fn);
}

Error HtmlTemplate::Prepare() {
  for (const auto& [name, e] : entries_) {
    for (const std::string& c : e.calls) {
      // Looks in entries_ directly rather than through Find, so a fallback does not excuse an
      // undefined name. The declared calls are read only here; HtmlWriter::Call does not consult
      // them.
      if (entries_.count(c) == 0)
        problems_.push_back(Sprintf("template %q calls undefined %q", name, c));
    }
  }
  // All problems are joined into one message. They are never cleared, so a set that failed once
  // keeps failing and Execute keeps refusing it.
  if (!problems_.empty()) {
    std::string text = "template: " + problems_[0];
    for (size_t i = 1; i < problems_.size(); ++i) text += "; " + problems_[i];
    return NewError(std::move(text));
  }
  prepared_ = true;
  return Error();
}

// The pointer stays good while templates run, because the entries no longer change after Prepare.
const HtmlTemplate::Entry* HtmlTemplate::Find(std::string_view name) const {
  auto it = entries_.find(name);
  if (it != entries_.end()) return &it->second;
  return fallback_.fn ? &fallback_ : nullptr;
}

// Each run has its own writer and only reads the set, which is what lets requests share it. `*out`
// is cleared first, so an unprepared set leaves no stale text behind.
Error HtmlTemplate::Execute(std::string* out, std::string_view name, const std::any& data) const {
  out->clear();
  if (!prepared_) return NewError(Sprintf("template %s: not prepared", name));
  HtmlWriter w(this);
  w.Call(name, data);
  *out = w.str();
  return w.error();
}

// The text may be wrapped as SafeHtml because it came through an HtmlWriter. After a failure it
// can stop in the middle of an element, so check the error before embedding it.
Error HtmlTemplate::ExecuteHtml(SafeHtml* out, std::string_view name, const std::any& data) const {
  std::string s;
  Error err = Execute(&s, name, data);
  *out = SafeHtml(std::move(s));
  return err;
}

// The page is built in memory before anything reaches `w`. A template error takes precedence over
// a write error, and an empty body skips the write.
Error HtmlTemplate::Render(HttpResponseWriter& w, std::string_view name,
                           const std::any& data) const {
  std::string body;
  Error err = Execute(&body, name, data);
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  if (!body.empty()) {
    Error werr = w.Write(body);
    if (!err) err = werr;
  }
  return err;
}

void DefineErrorTemplate(HtmlTemplate& set, std::string name) {
  set.DefineAny(std::move(name), [](HtmlWriter& w, const std::any& data) -> Error {
    w.Raw("<html>");
    if (const Error* e = std::any_cast<Error>(&data)) {
      w.Text(e->message());
    } else if (const std::string* s = std::any_cast<std::string>(&data)) {
      w.Text(*s);
    } else {
      // The data must hold exactly an Error or a std::string; a string literal put into std::any
      // is a const char* and ends here, with the opening tag already written.
      return NewError("template error: wrong type of data");
    }
    w.Raw("</html>");
    return Error();
  });
}

}  // namespace zb::platform
