/*
 * Converts integers, floats and booleans to and from text, decodes and encodes UTF-8, and quotes
 * text with escapes. Integer parsing funnels into ParseUintImpl, with ParseIntImpl adding the
 * sign; failures become a NumError that carries the function name, the input and a cause. Float
 * parsing checks the syntax itself and then hands cleaned text to the C library, while float
 * formatting takes digits from to_chars and lays them out by its own rules. The quoting functions
 * walk the input with DecodeRune and consult IsPrint to choose between a literal rune and an
 * escape.
 */
#include "platform/strconv.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace zb::platform {

// The object is allocated once and not deleted, so the reference stays valid even while other
// static objects are being destroyed. ErrRange works the same way.
const Error& ErrSyntax() {
  static const Error* e = new Error(NewError("invalid syntax"));
  return *e;
}

const Error& ErrRange() {
  static const Error* e = new Error(NewError("value out of range"));
  return *e;
}

// The number is quoted, so control characters and broken UTF-8 in the input appear as escapes.
// Atoi on "x" gives: strconv.Atoi: parsing "x": invalid syntax.
std::string NumError::Message() const {
  return "strconv." + func + ": parsing " + Quote(num) + ": " + err.message();
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Folds ASCII letters by setting one bit. Other bytes may change too, so callers compare the
// result with a letter or a letter range.
char Lower(char c) { return static_cast<char>(c | 0x20); }

Error SyntaxError(const char* fn, std::string_view s) {
  return MakeError<NumError>(fn, std::string(s), ErrSyntax());
}
Error RangeError(const char* fn, std::string_view s) {
  return MakeError<NumError>(fn, std::string(s), ErrRange());
}

// Underscores may stand only between digits, or between a base prefix and a
// digit. The sign and prefix are skipped first.
bool UnderscoreOK(std::string_view s) {
  // Tracks the class of the previous character. An underscore is accepted only after '0', and
  // whatever follows it must set '0' again, so "0x_1f" passes while "1__2", "_1" and "1_" fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // Hex digits count as digits only after an x prefix. In a decimal float the e is therefore an
    // "other" character, and "1_e5" is refused.
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Parses digits without a sign. Syntax and argument errors leave 0 in *out, while a range error
// leaves the largest value for bitSize: "256" with 8 bits stores 255. Base 0 takes the base from
// the prefix and permits underscores; an explicit base accepts neither, so "0x1f" with base 16
// fails at the x.
Error ParseUintImpl(const char* fn, std::string_view s, int base, int bitSize, uint64_t* out) {
  *out = 0;
  if (s.empty()) return SyntaxError(fn, s);
  // Kept whole because the prefix is stripped from s below, and errors and the underscore check
  // need the full text.
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // The size test requires something after the prefix. A bare "0x" falls to the octal branch,
      // where x is no octal digit and gives a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // Dropping the leading zero can leave nothing to read, so a lone "0" skips the loop and
        // yields 0.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return MakeError<NumError>(fn, std::string(s0), NewError("invalid base " + Itoa(base)));
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return MakeError<NumError>(fn, std::string(s0), NewError("invalid bit size " + Itoa(bitSize)));
  }
  // 64 is handled apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t maxVal = bitSize == 64 ? ~uint64_t{0} : (uint64_t{1} << bitSize) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, so the multiplication below cannot wrap once n has passed this test.
  const uint64_t cutoff = ~uint64_t{0} / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return SyntaxError(fn, s0);
    }
    if (d >= static_cast<unsigned>(base)) {
      *out = 0;
      return SyntaxError(fn, s0);
    }
    if (n >= cutoff) {
      *out = maxVal;
      return RangeError(fn, s0);
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The first half catches wraparound from adding the digit, the second catches values too large
    // for a narrower bitSize.
    if (n1 < n || n1 > maxVal) {
      *out = maxVal;
      return RangeError(fn, s0);
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return SyntaxError(fn, s0);
  *out = n;
  return Error();
}

// Strips one sign, parses the magnitude and then applies signed limits. Out-of-range input stores
// the nearest limit: with 8 bits, "128" stores 127 and "-129" stores -128. "-128" is accepted
// because the negative side reaches one further.
Error ParseIntImpl(const char* fn, std::string_view s, int base, int bitSize, int64_t* out) {
  *out = 0;
  if (s.empty()) return SyntaxError(fn, s);
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  Error err = ParseUintImpl(fn, s, base, bitSize, &un);
  // A range error is let through on purpose: un then holds the unsigned maximum, which exceeds the
  // signed cutoff, so the checks below clamp it with the right sign and report the full text.
  if (err && !err.Is(ErrRange())) {
    // Name the whole text, sign included.
    const auto* ne = err.As<NumError>();
    return MakeError<NumError>(fn, std::string(s0), ne->err);
  }
  if (bitSize == 0) bitSize = 64;
  // The magnitude of the lowest value, 2 to the power bitSize - 1. This needs bitSize to have been
  // replaced by 64 when it was 0.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && un >= cutoff) {
    *out = static_cast<int64_t>(cutoff - 1);
    return RangeError(fn, s0);
  }
  if (neg && un > cutoff) {
    *out = static_cast<int64_t>(-static_cast<__int128>(cutoff));
    return RangeError(fn, s0);
  }
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return Error();
}

// Folds only A to Z, unlike Lower, so unrelated bytes that differ in one bit do not compare equal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Checks the float syntax; on success `clean` holds the text without
// underscores, ready for the C library's exact conversion.
bool ScanFloat(std::string_view s, std::string* clean) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  clean->clear();
  for (char c : s) {
    if (c != '_') clean->push_back(c);
  }
  return true;
}

// A fixed "C" locale keeps '.' as the decimal point whatever locale the process has set. It is
// created on first use and kept.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

}  // namespace

Error ParseUintValue(std::string_view s, int base, int bitSize, uint64_t* out) {
  return ParseUintImpl("ParseUint", s, base, bitSize, out);
}

Error ParseIntValue(std::string_view s, int base, int bitSize, int64_t* out) {
  return ParseIntImpl("ParseInt", s, base, bitSize, out);
}

// Returns either a value or an error, so the clamped number of a range error is lost here. Callers
// that need it use ParseIntValue.
Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  int64_t v;
  if (Error err = ParseIntValue(s, base, bitSize, &v)) return err;
  return v;
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  uint64_t v;
  if (Error err = ParseUintValue(s, base, bitSize, &v)) return err;
  return v;
}

Result<int64_t> Atoi(std::string_view s) {
  int64_t v;
  if (Error err = ParseIntImpl("Atoi", s, 10, 0, &v)) return err;
  return v;
}

Error ParseFloatValue(std::string_view s, int bitSize, double* out) {
  static constexpr char fn[] = "ParseFloat";
  *out = 0;
  if (s.empty()) return SyntaxError(fn, s);
  // Infinities and NaN.
  {
    std::string_view rest = s;
    double sign = 1;
    bool signed_ = false;
    if (rest[0] == '+' || rest[0] == '-') {
      sign = rest[0] == '-' ? -1 : 1;
      signed_ = true;
      rest.remove_prefix(1);
    }
    if (EqualFoldASCII(rest, "inf") || EqualFoldASCII(rest, "infinity")) {
      *out = sign * std::numeric_limits<double>::infinity();
      return Error();
    }
    // NaN is accepted only without a sign; "+nan" goes on to ScanFloat and is a syntax error.
    if (!signed_ && EqualFoldASCII(rest, "nan")) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return Error();
    }
  }
  std::string clean;
  if (!ScanFloat(s, &clean)) return SyntaxError(fn, s);
  double v;
  if (bitSize == 32) {
    // Converting straight to float rounds once. Going through double first could round twice and
    // give a neighbouring float.
    v = strtof_l(clean.c_str(), nullptr, CLocale());
  } else {
    v = strtod_l(clean.c_str(), nullptr, CLocale());
  }
  *out = v;
  // The spelled-out infinities have returned already, so an infinity here means overflow, and it
  // stays in *out beside the error. Text that rounds to zero is not an error.
  if (std::isinf(v)) return RangeError(fn, s);
  return Error();
}

Result<double> ParseFloat(std::string_view s, int bitSize) {
  double v;
  if (Error err = ParseFloatValue(s, bitSize, &v)) return err;
  return v;
}

// Drops the fraction and clamps to the int64_t range; NaN gives 0. The limits are tested first
// because converting an out-of-range double to an integer is undefined. The literal is 2 to the
// power 63 as a double.
int64_t TruncateInt64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return SyntaxError("ParseBool", s);
}

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) std::abort();  // a caller bug, as the platform panics
  // Base 2 needs at most 64 digits. The buffer is filled from its end because digits come out
  // lowest first, and the do loop makes zero print as "0".
  char buf[65];
  char* p = buf + sizeof buf;
  do {
    *--p = kDigits[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

std::string FormatInt(int64_t v, int base) {
  if (v >= 0) return FormatUint(static_cast<uint64_t>(v), base);
  // Negating after the cast to unsigned also works for the lowest int64_t, whose magnitude has no
  // int64_t form.
  return "-" + FormatUint(0 - static_cast<uint64_t>(v), base);
}

std::string FormatBool(bool b) { return b ? "true" : "false"; }

namespace {

// A decimal mantissa without trailing zeros: the value is 0.d * 10^dp. Zero
// has no digits.
struct Digits {
  std::string d;
  // Position of the decimal point relative to the start of d. 150 is d "15" with dp 3, and 0.05 is
  // d "5" with dp -1.
  int dp = 0;
};

// Reads "d.ddde+XX" as written by to_chars in scientific form.
Digits FromScientific(const char* b, const char* e) {
  Digits out;
  const char* p = b;
  for (; p != e && *p != 'e'; ++p) {
    if (*p != '.') out.d.push_back(*p);
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  if (p != e) std::from_chars(p + 1 + (p[1] == '+'), e, exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // Leading zeros only occur for zero itself.
  if (out.d.empty()) return Digits{};
  out.dp = exp + 1;
  return out;
}

// The fewest digits that read back as the same value at the given width. With 32 bits, 0.1f gives
// "1" and not the longer tail its double form would show.
Digits ShortestDigits(double v, int bitSize) {
  char buf[64];
  std::to_chars_result r =
      bitSize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                    std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(buf, r.ptr);
}

// `n` significant digits, correctly rounded (n >= 1).
Digits FixedDigits(double v, int n) {
  // The 16 spare characters cover the point and the exponent around the n digits.
  std::string buf(static_cast<size_t>(n) + 16, '\0');
  std::to_chars_result r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, n - 1);
  return FromScientific(buf.data(), r.ptr);
}

// Writes one digit, prec more padded with zeros, and an exponent of at least two digits. Digits
// "15" with dp 3 and prec 1 give "1.5e+02". The digits must already be rounded to prec, as extra
// ones are cut off.
void FmtE(std::string* dst, const Digits& d, int prec, char fmt) {
  dst->push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    dst->push_back('.');
    int i = 1;
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      dst->append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) dst->push_back('0');
  }
  dst->push_back(fmt);
  int exp = d.d.empty() ? 0 : d.dp - 1;
  if (exp < 0) {
    dst->push_back('-');
    exp = -exp;
  } else {
    dst->push_back('+');
  }
  if (exp < 10) {
    dst->push_back('0');
    dst->push_back(static_cast<char>('0' + exp));
  } else {
    dst->append(std::to_string(exp));
  }
}

void FmtF(std::string* dst, const Digits& d, int prec) {
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    dst->append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) dst->push_back('0');
  } else {
    dst->push_back('0');
  }
  if (prec > 0) {
    dst->push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index into d of the i-th digit after the point; outside d it stands for a zero. For 0.05
      // with prec 2, j is -1 and then 0, which writes "0.05".
      int j = d.dp + i - 1;
      dst->push_back(j >= 0 && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

}  // namespace

// A negative prec asks for the shortest digits that read back unchanged. For 'e' and 'f' prec
// counts digits after the point, for 'g' it counts significant digits. An unknown fmt returns '%'
// followed by that character.
std::string FormatFloat(double v, char fmt, int prec, int bitSize) {
  // Narrowing comes first so that the infinity test and the digits see the 32-bit value; a double
  // too large for float prints as an infinity.
  if (bitSize == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches negative zero, which prints as "-0".
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  const bool shortest = prec < 0;

  if (fmt == 'f' && !shortest) {
    // The largest double has 309 digits before the point, so 330 extra characters leave room for
    // them and the point.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    std::to_chars_result r =
        std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
    out.append(buf.data(), r.ptr);
    return out;
  }

  Digits d;
  if (shortest) {
    d = ShortestDigits(a, bitSize);
    const int nd = static_cast<int>(d.d.size());
    switch (fmt) {
      case 'e':
      case 'E': prec = std::max(nd - 1, 0); break;
      case 'f': prec = std::max(nd - d.dp, 0); break;
      case 'g':
      case 'G': prec = nd; break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E': d = FixedDigits(a, prec + 1); break;
      case 'g':
      case 'G':
        if (prec == 0) prec = 1;
        d = FixedDigits(a, prec);
        break;
      default: break;
    }
  }

  const int nd = static_cast<int>(d.d.size());
  switch (fmt) {
    case 'e':
    case 'E': FmtE(&out, d, prec, fmt); return out;
    case 'f': FmtF(&out, d, prec); return out;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // The shortest form decides as if six digits had been asked for.
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      // Small or large exponents switch to 'e' form. In shortest form 1000000 has exponent 6 and
      // prints "1e+06", while 0.0001 has exponent -4 and stays as "0.0001".
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(&out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Limits the precision to the digits that exist, so 'g' writes no padding zeros after the
      // point.
      if (prec > d.dp) prec = nd;
      FmtF(&out, d, std::max(prec - d.dp, 0));
      return out;
    }
    default: return std::string("%") + fmt;
  }
}

// ---- UTF-8 ----

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Decodes the first rune and its byte count. Broken or cut-off input gives kRuneError with width
// 1, so callers can step one byte and go on; empty input gives width 0, so a loop has to test for
// empty itself.
char32_t DecodeRune(std::string_view s, int* width) {
  if (s.empty()) {
    *width = 0;
    return kRuneError;
  }
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned c0 = b(0);
  if (c0 < 0x80) {
    *width = 1;
    return c0;
  }
  int n;
  // Bounds for the second byte. They are narrowed for four lead bytes to refuse overlong forms,
  // surrogates and values above 0x10FFFF, then reset for the remaining bytes.
  unsigned lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    *width = 1;
    return kRuneError;
  }
  if (s.size() < static_cast<size_t>(n)) {
    *width = 1;
    return kRuneError;
  }
  for (int i = 1; i < n; ++i) {
    unsigned c = b(static_cast<size_t>(i));
    if (c < lo || c > hi) {
      *width = 1;
      return kRuneError;
    }
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 0xE9.
    r = (r << 6) | (c & 0x3F);
  }
  *width = n;
  return r;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    int w;
    char32_t r = DecodeRune(s, &w);
    // Width 1 separates a broken byte from a correctly encoded kRuneError, which is valid text.
    if (r == kRuneError && w == 1) return false;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Invalid runes are replaced by kRuneError, so surrogates are not encoded. 0x20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendRune(std::string* dst, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    dst->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    dst->push_back(static_cast<char>(0xC0 | (r >> 6)));
    dst->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    dst->push_back(static_cast<char>(0xE0 | (r >> 12)));
    dst->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    dst->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    dst->push_back(static_cast<char>(0xF0 | (r >> 18)));
    dst->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    dst->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    dst->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// ---- quoting ----

namespace {

struct RuneRange {
  char32_t lo, hi;
};

// IsPrint does a binary search here, so the ranges must be in ascending order and must not
// overlap.
constexpr RuneRange kPrintRanges[] = {
#include "platform/strconv_print_table.inc"
};

void AppendEscapedRune(std::string* buf, char32_t r, char quote, bool asciiOnly) {
  // Comes before the printable test, since the quote and the backslash are printable and would
  // otherwise go out unescaped. The other kind of quote is left as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    buf->push_back('\\');
    buf->push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      buf->push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(buf, r);
    return;
  }
  switch (r) {
    case '\a': buf->append("\\a"); return;
    case '\b': buf->append("\\b"); return;
    case '\f': buf->append("\\f"); return;
    case '\n': buf->append("\\n"); return;
    case '\r': buf->append("\\r"); return;
    case '\t': buf->append("\\t"); return;
    case '\v': buf->append("\\v"); return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    buf->append("\\x");
    buf->push_back(kLowerHex[(r >> 4) & 0xF]);
    buf->push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    buf->append("\\u");
    for (int s = 12; s >= 0; s -= 4) buf->push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    buf->append("\\U");
    for (int s = 28; s >= 0; s -= 4) buf->push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string buf;
  buf.reserve(s.size() + 2);
  buf.push_back(quote);
  while (!s.empty()) {
    int width = 1;
    char32_t r = static_cast<unsigned char>(s[0]);
    if (r >= 0x80) r = DecodeRune(s, &width);
    // A broken byte is written as its own \x escape, which keeps its value; passing it on would
    // turn it into kRuneError and lose it.
    if (width == 1 && r == kRuneError) {
      buf.append("\\x");
      buf.push_back(kLowerHex[static_cast<unsigned char>(s[0]) >> 4]);
      buf.push_back(kLowerHex[static_cast<unsigned char>(s[0]) & 0xF]);
    } else {
      AppendEscapedRune(&buf, r, quote, asciiOnly);
    }
    s.remove_prefix(static_cast<size_t>(width));
  }
  buf.push_back(quote);
  return buf;
}

std::string QuoteRuneWith(char32_t r, bool asciiOnly) {
  if (!ValidRune(r)) r = kRuneError;
  std::string buf = "'";
  AppendEscapedRune(&buf, r, '\'', asciiOnly);
  buf.push_back('\'');
  return buf;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts above r, so the one before it is the only range that can
  // hold r. If there is none before it, r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const RuneRange& g) { return v < g.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }
std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

// Tells whether the text can stand unchanged between backquotes. Since no escapes work there, a
// backquote, a control character other than tab, broken UTF-8 and the byte order mark 0xFEFF each
// rule it out. Empty text passes.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    int w;
    char32_t r = DecodeRune(s, &w);
    s.remove_prefix(static_cast<size_t>(w));
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace zb::platform
