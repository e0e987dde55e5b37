// The pieces of the text form that both of its printers (over reflection,
// and straight from wire bytes) write with; not for use outside the
// package.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace zb::prototext::internal {

// `Any` values nest through bytes, so decoding does not bound their depth the
// way it bounds nested messages. Past this many expanded levels an `Any` is
// printed plainly, which keeps the printer's stack bounded on hostile input.
constexpr int kMaxAnyDepth = 64;

template <class T>
void AppendInt(std::string* out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// Lower-case hexadecimal digits, no prefix.
void AppendHex(std::string* out, uint64_t v);

// The shortest form of `v` at `bits` of precision; nan, inf and -inf by name.
void AppendFloat(std::string* out, double v, int bits);

// A string or bytes value between double quotes, escaped as the text form
// escapes it.
void AppendQuoted(std::string* out, std::string_view s);

// The most room the quoted form of `n` bytes takes: four for each byte
// (\xHH) and the two quotes.
constexpr size_t QuotedBound(size_t n) { return 4 * n + 2; }
// Writes the quoted form of `s` at `p`, which has QuotedBound(s.size())
// bytes of room; returns the end of what it wrote.
char* QuoteTo(char* p, std::string_view s);
// The same, telling in `*high` whether `s` holds any byte past ASCII (the
// only bytes whose UTF-8 is left to check).
char* QuoteTo(char* p, std::string_view s, bool* high);

}  // namespace zb::prototext::internal
