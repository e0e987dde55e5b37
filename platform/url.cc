/*
 * Converts text to and from percent-encoded form one byte at a time, and escapes text for HTML.
 * Both decoders go through Unescape and differ only in whether a plus becomes a blank. ParseQuery
 * splits the query first and decodes each key and value afterwards, so an escaped separator such
 * as %26 stays inside its value. No state is kept between calls.
 */
#include "platform/url.h"

#include "platform/strconv.h"

namespace zb::platform {

namespace {

int UnHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as -1, so a cut-off escape fails just like a bad digit: "%a"
      // gives hi = 10 and lo = -1.
      int hi = i + 1 < s.size() ? UnHex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? UnHex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return NewError("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // For "%6a" hi is 6 and lo is 10, which makes the byte 0x6a, the letter j.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because a negative char would index before kHex; the byte 0xE2 gives the digits 14
    // and 2, written as "%E2".
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

Error ParseQuery(std::string_view query, UrlValues* out) {
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so the last pair would be parsed
    // again forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Only the first equals sign splits, so "a=b=c" is key a with value "b=c"; "c" and "c=" both
    // give an empty value.
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> key = QueryUnescape(k);
    if (!key.ok()) {
      if (!first) first = key.error();
      continue;
    }
    // Decoded before the map is touched, so a bad value leaves no empty entry under its key.
    Result<std::string> value = QueryUnescape(v);
    if (!value.ok()) {
      if (!first) first = value.error();
      continue;
    }
    (*out)[*key].push_back(std::move(*value));
  }
  return first;
}

}  // namespace zb::platform
