// Number and boolean texts, quoting, and UTF-8 runes.
//
// The parsers take the platform's number syntax: an optional sign (signed
// kinds only); with base 0 a prefix "0x"/"0X", "0b"/"0B", "0o"/"0O" or a bare
// leading "0" picks the base, and an underscore may stand between two digits
// or between the prefix and a digit. Failures are NumError values whose text
// names the function and the quoted input:
//
//   strconv.ParseInt: parsing "12a": invalid syntax
//
// and whose cause is ErrSyntax() or ErrRange(), so callers test
// `err.Is(ErrRange())`.
//
// Quote produces the platform's double-quoted form: the usual backslash
// escapes, \x for bytes that are not valid UTF-8, \u or \U for runes that are
// not printable; printable UTF-8 is kept as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::platform {

// "invalid syntax"
const Error& ErrSyntax();
// "value out of range"
const Error& ErrRange();

// A failed conversion: `func` is the parser's name ("ParseInt"), `num` the
// input text, `err` the reason (ErrSyntax(), ErrRange() or an argument error
// such as "invalid base 1").
class NumError : public ErrorValue {
 public:
  NumError(std::string func, std::string num, Error err)
      : func(std::move(func)), num(std::move(num)), err(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err; }

  std::string func;
  std::string num;
  Error err;
};

// `base` 0 or 2..36; `bitSize` 0 (64), 8, 16, 32 or 64.
Result<int64_t> ParseInt(std::string_view s, int base, int bitSize);
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize);
// The same conversions, also giving the value the platform pairs with an
// error: 0 after a syntax error, the nearest limit after a range error
// (the infinity of the sign for floats). Option values store it.
Error ParseIntValue(std::string_view s, int base, int bitSize, int64_t* out);
Error ParseUintValue(std::string_view s, int base, int bitSize, uint64_t* out);
Error ParseFloatValue(std::string_view s, int bitSize, double* out);
// ParseInt(s, 10, 0), with "Atoi" as the function name in errors.
Result<int64_t> Atoi(std::string_view s);
// Decimal or hexadecimal ("0x1.8p3") notation with an optional exponent,
// underscores between digits, "inf"/"infinity" with an optional sign and
// "nan", all case-insensitive. `bitSize` 32 rounds to single precision.
// Overflow is a range error; underflow yields the nearest value, possibly 0.
Result<double> ParseFloat(std::string_view s, int bitSize);
// Exactly "1", "t", "T", "TRUE", "true", "True" and their false forms
// "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBool(std::string_view s);

// x truncated toward zero; not a number gives 0, and what lies past the
// range saturates instead of being undefined.
int64_t TruncateInt64(double x);

// `base` 2..36, lower-case digits.
std::string FormatInt(int64_t v, int base);
std::string FormatUint(uint64_t v, int base);
inline std::string Itoa(int64_t v) { return FormatInt(v, 10); }
std::string FormatBool(bool b);
// `fmt` is 'e', 'E', 'f', 'g' or 'G'; `prec` -1 asks for the fewest digits
// that read back as the same value (at `bitSize` 32 or 64). Shortest 'g'
// switches to the exponent form when the exponent is below -4 or at least 6
// ("1e+06", "100000", "1e-05"); exponents have at least two digits.
// Infinities and NaN are "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double v, char fmt, int prec, int bitSize);

// Double-quoted text with escapes (see above).
std::string Quote(std::string_view s);
// As Quote, but every non-ASCII rune is escaped as well.
std::string QuoteToASCII(std::string_view s);
// A single-quoted rune literal ('a', '\n', '☺'); invalid runes become U+FFFD.
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
// Whether `s` can be written as a back-quoted literal unchanged: valid UTF-8
// without control characters other than tab, no back quote, no U+FEFF.
bool CanBackquote(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
// Decodes the first rune of `s`. An empty input gives (kRuneError, 0); an
// invalid or truncated encoding gives (kRuneError, 1).
char32_t DecodeRune(std::string_view s, int* width);
// Whether `r` is a Unicode scalar value (not a surrogate, not above kMaxRune).
bool ValidRune(char32_t r);
bool ValidUTF8(std::string_view s);
// Appends the UTF-8 form of `r` (kRuneError for an invalid rune).
void AppendRune(std::string* dst, char32_t r);

}  // namespace zb::platform
