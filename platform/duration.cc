/*
 * Converts between duration text and signed nanosecond counts. Both directions work on an unsigned
 * magnitude and handle the sign separately, because the most negative count has no positive
 * counterpart in 64 signed bits. Parsing consumes number and unit pairs from the front of the view
 * and sums them; printing builds its text from the last unit backwards by inserting at the front.
 */
#include "platform/duration.h"

#include <cstdint>

#include "platform/strconv.h"

namespace zb::platform {

namespace {

// This is 9223372036854775808, one more than INT64_MAX. The helpers let it through so that
// "-9223372036854775808ns" parses; ParseDuration refuses it at the end when there is no minus
// sign.
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

Error InvalidDuration(std::string_view orig) {
  return NewError("time: invalid duration " + Quote(orig));
}

// Consumes leading decimal digits; false when the value passes kLimit.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  *x = 0;
  size_t i = 0;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Tested before multiplying so the product cannot wrap: at most 922337203685477580 * 10 + 9,
    // which fits in 64 unsigned bits and is then caught by the check below.
    if (*x > kLimit / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(c - '0');
    if (*x > kLimit) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction. Digits beyond what 63 bits hold are
// dropped; they lie far below a nanosecond.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  *x = 0;
  *scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Surplus digits are still consumed, or they would be taken for the start of the next number.
    // Neither x nor scale changes, so their ratio stays right.
    if (overflow) continue;
    if (*x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

// Matches the whole name, case included, and leaves *unit unset when it returns false.
bool UnitValue(std::string_view u, uint64_t* unit) {
  static constexpr struct {
    std::string_view name;
    uint64_t ns;
  } kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const auto& e : kUnits) {
    if (e.name == u) {
      *unit = e.ns;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a lone zero may omit its unit; "00" goes on into the loop and fails there for want of
  // one.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    const size_t before = s.size();
    uint64_t v;
    if (!LeadingInt(&s, &v)) return InvalidDuration(orig);
    // Digits may be absent on one side of the point but not on both: "5.s" and ".5s" pass, ".s"
    // does not.
    const bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);  // ".s", "-.s"

    // The unit runs up to the next digit or point, so in "1h-2m" it is "h-", which is then
    // reported as unknown.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return NewError("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (!UnitValue(u, &unit)) {
      return NewError("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    // Dividing avoids a wrapping product. For hours the quotient is 2562047, so "3000000h" is
    // refused here.
    if (v > kLimit / unit) return InvalidDuration(orig);
    v *= unit;
    // For "1.5h", v is 3600000000000, f is 5 and scale is 10, which adds 5 * 360000000000 for
    // 5400000000000 in all. The cast drops what is below a nanosecond.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return InvalidDuration(orig);
    }
    d += v;
    if (d > kLimit) return InvalidDuration(orig);
  }
  // Negating while unsigned avoids signed overflow when d is kLimit, which becomes INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Prepends the fraction v / 10^prec without trailing zeros (and without the
// point when the fraction is zero); leaves the integer part in *v.
void PrependFraction(std::string* out, uint64_t* v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    // Digits arrive lowest first, so zeros are skipped until a nonzero digit has been seen and
    // kept afterwards: 1050 with prec 3 gives ".05" and leaves 1 in *v.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    *v /= 10;
  }
  if (print) out->insert(0, "." + frac);
}

}  // namespace

std::string DurationString(Duration dur) {
  const int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  // Unsigned negation also works for INT64_MIN, giving 2^63.
  if (neg) u = 0 - u;
  std::string out;
  if (u < 1000000000) {
    // The number of decimal digits between a nanosecond and the chosen unit: 1100 takes prec 3 and
    // prints as "1.1" microseconds.
    int prec;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xc2\xb5s";
    } else {
      prec = 6;
      out = "ms";
    }
    PrependFraction(&out, &u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // This leaves whole seconds in u. For 5400000000001 it writes ".000000001s" and leaves 5400,
    // which then yields 0 seconds, 30 minutes and 1 hour.
    PrependFraction(&out, &u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace zb::platform
