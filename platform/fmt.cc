/*
 * Formats text from a printf-style format and an array of Args, each carrying its own print,
 * type_name and to_int functions. SprintfArgs and ErrorfArgs create a Printer and run DoPrintf,
 * which parses one verb at a time into the shared flags f and hands the argument to PrintArg. That
 * settles the special verbs and calls the argument's print function with the Printer, whose Fmt
 * methods append to buf. Mistakes in a format become "%!" text in the output. ErrorfArgs
 * afterwards reads the argument numbers collected in wrapped to choose which errors the result
 * wraps.
 */
#include "platform/fmt.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/strconv.h"

namespace zb::platform {
namespace fmt_internal {

namespace {

// Index 16 holds the letter of the hex prefix, so one table choice settles the case of both the
// digits and the 0x or 0X.
constexpr char kLDigits[] = "0123456789abcdefx";
constexpr char kUDigits[] = "0123456789ABCDEFX";

int RuneCount(std::string_view s) {
  int n = 0;
  // Relies on DecodeRune reporting at least one byte for a non-empty string; a width of zero would
  // loop forever.
  while (!s.empty()) {
    int w;
    DecodeRune(s, &w);
    s.remove_prefix(static_cast<size_t>(w));
    ++n;
  }
  return n;
}

void AppendRuneVerb(std::string* buf, char32_t r) {
  if (r < 0x80) {
    buf->push_back(static_cast<char>(r));
  } else {
    AppendRune(buf, r);
  }
}

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// Parses a decimal number at s[i..end).
void ParseNum(std::string_view s, size_t* i, int* num, bool* isnum) {
  *num = 0;
  *isnum = false;
  size_t j = *i;
  for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
    // Testing before the multiplication keeps num at 10000009 or less, so int cannot overflow. A
    // longer number moves *i to the end of s, which leaves DoPrintf without a verb to read.
    if (TooLarge(*num)) {
      *num = 0;
      *isnum = false;
      *i = s.size();
      return;
    }
    *num = *num * 10 + (s[j] - '0');
    *isnum = true;
  }
  *i = j;
}

// A wrapping error made by Errorf.
class WrapErrors final : public ErrorValue {
 public:
  WrapErrors(std::string msg, std::vector<Error> errs)
      : msg_(std::move(msg)), errs_(std::move(errs)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return errs_.empty() ? Error() : errs_.front(); }
  // Starts at the second error because Unwrap already exposes the first one to a search along the
  // chain.
  bool Is(const Error& target) const override {
    for (size_t i = 1; i < errs_.size(); ++i) {
      if (errs_[i].Is(target)) return true;
    }
    return false;
  }

 private:
  std::string msg_;
  std::vector<Error> errs_;
};

}  // namespace

std::string DemangledName(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence std::free as the deleter. If demangling fails,
  // the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

void Printer::WritePadding(int n) {
  // Pad passes a negative count when the text is wider than the field; the text is then written
  // uncut.
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f.widPresent || f.wid == 0) {
    buf.append(s);
    return;
  }
  // Width counts runes, not bytes: a two-byte "é" in a field of 4 gets three fill characters.
  const int width = f.wid - RuneCount(s);
  if (!f.minus) {
    WritePadding(width);
    buf.append(s);
  } else {
    buf.append(s);
    WritePadding(width);
  }
}

// Needs arg to be set, which PrintArg does first. The value is printed with 'v', a verb that every
// Fmt method taking a verb accepts, so this does not call itself again through them. The flags
// stay in force, so a width applies to the value inside the parentheses.
void Printer::BadVerb(char32_t verb) {
  buf.append("%!");
  AppendRuneVerb(&buf, verb);
  buf.push_back('(');
  if (arg != nullptr && !arg->is_nil) {
    buf.append(arg->type_name(arg->ptr));
    buf.push_back('=');
    arg->print(*this, arg->ptr, 'v');
  } else {
    buf.append("<nil>");
  }
  buf.push_back(')');
}

void Printer::FmtBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb);
  }
}

// Builds the number backwards and reverses it at the end. Zero padding is turned into a precision:
// for "%05d" and -42, prec is 5, less 1 for the sign; the digits "24" grow to "2400", '-' is
// added, and reversing gives "-0042".
void Printer::FmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb,
                             const char* digits) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64_t, whose
  // positive value does not fit the signed type.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f.precPresent) {
    prec = f.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      const bool oldZero = f.zero;
      // With zero cleared the field is blank: "%05.0d" of 0 gives five spaces.
      f.zero = false;
      WritePadding(f.wid);
      f.zero = oldZero;
      return;
    }
  } else if (f.zero && f.widPresent) {
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;  // room for the sign
  }
  std::string out;
  // Digits, right to left.
  do {
    out.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(out.size()) < prec) out.push_back('0');
  // Prefixes are appended back to front, and after the zeros, so they do not count towards the
  // zero-padded width: "%#06x" of 255 gives "0x0000ff", eight characters.
  if (f.sharp) {
    switch (base) {
      case 2: out.append("b0"); break;
      case 8:
        // An octal number that already starts with 0, whether from padding or because it is zero,
        // gets no second one.
        if (out.back() != '0') out.push_back('0');
        break;
      case 16:
        out.push_back(digits[16]);
        out.push_back('0');
        break;
    }
  }
  if (verb == 'O') out.append("o0");
  if (negative) {
    out.push_back('-');
  } else if (f.plus) {
    out.push_back('+');
  } else if (f.space) {
    out.push_back(' ');
  }
  std::reverse(out.begin(), out.end());
  // Zero padding was done as precision above, or is overridden by it.
  const bool oldZero = f.zero;
  f.zero = false;
  Pad(out);
  f.zero = oldZero;
}

// Precision can only raise the minimum of four digits: 0x48 gives "U+0048", and with '#' also the
// character, "U+0048 'H'". The width is filled with spaces even under the '0' flag.
void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (f.precPresent && f.prec > 4) prec = f.prec;
  std::string hex;
  uint64_t v = u;
  do {
    hex.push_back(kUDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  std::reverse(hex.begin(), hex.end());
  std::string out = "U+" + hex;
  if (f.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out.append(" '");
    AppendRune(&out, static_cast<char32_t>(u));
    out.push_back('\'');
  }
  const bool oldZero = f.zero;
  f.zero = false;
  Pad(out);
  f.zero = oldZero;
}

void Printer::FmtInteger(uint64_t v, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': FmtIntegerBase(v, 10, isSigned, verb, kLDigits); return;
    case 'b': FmtIntegerBase(v, 2, isSigned, verb, kLDigits); return;
    case 'o':
    case 'O': FmtIntegerBase(v, 8, isSigned, verb, kLDigits); return;
    case 'x': FmtIntegerBase(v, 16, isSigned, verb, kLDigits); return;
    case 'X': FmtIntegerBase(v, 16, isSigned, verb, kUDigits); return;
    case 'c': {
      // A negative value arrives here as a huge unsigned one, so it also becomes kRuneError.
      char32_t r = v > kMaxRune ? kRuneError : static_cast<char32_t>(v);
      std::string s;
      AppendRune(&s, r);
      Pad(s);
      return;
    }
    case 'q': {
      char32_t r = v > kMaxRune ? kRuneError : static_cast<char32_t>(v);
      Pad(f.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
      return;
    }
    case 'U': FmtUnicode(v); return;
    default: BadVerb(verb);
  }
}

void Printer::FmtFloatImpl(double v, int size, char verb, int prec) {
  if (f.precPresent) prec = f.prec;
  // Always carry a sign in front; it is dropped again below when not wanted.
  std::string text = FormatFloat(v, verb, prec, size);
  std::string num;
  if (text[0] != '-' && text[0] != '+') {
    num.reserve(text.size() + 1);
    num.push_back('+');
    num.append(text);
  } else {
    num = std::move(text);
  }
  // '+' wins when both flags are given.
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinities and NaN are never padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool oldZero = f.zero;
    f.zero = false;
    // NaN loses the sign added above unless a flag asked for one; a positive infinity keeps its
    // '+'.
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(num);
    f.zero = oldZero;
    return;
  }
  if (f.sharp) {
    // '#' keeps a decimal point, and for %g keeps trailing zeros.
    int digits = 0;
    // digits counts the significant digits still owed. For "%#g" and the text "1.5" it starts at
    // 6, the 1 and the 5 bring it down to 4, and four zeros make "1.50000". Leading zeros do not
    // count. For other verbs it starts at 0, so only a missing point is added.
    if (verb == 'g' || verb == 'G') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    // The exponent is set aside so that the point and the zeros land before it: "1e+06" becomes
    // "1.00000e+06".
    size_t e = num.find_first_of("eE");
    if (e != std::string::npos) {
      tail = num.substr(e);
      num.erase(e);
    }
    bool sawNonzero = false;
    bool sawPoint = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        sawPoint = true;
      } else if (c >= '0' && c <= '9') {
        if (c != '0') sawNonzero = true;
        if (sawNonzero) --digits;
      }
    }
    if (!sawPoint) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone zero counts as a digit
      num.push_back('.');
    }
    while (digits-- > 0) num.push_back('0');
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f.zero && f.widPresent && f.wid > static_cast<int>(num.size())) {
      // For "%06.2f" and -1.5, num is "-1.50": the '-' goes out first, then one zero, then "1.50",
      // giving "-01.50". Pad alone would put the zero before the sign.
      buf.push_back(num[0]);
      WritePadding(f.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v': FmtFloatImpl(v, size, 'g', -1); return;
    case 'g':
    case 'G': FmtFloatImpl(v, size, static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloatImpl(v, size, static_cast<char>(verb), 6); return;
    case 'F': FmtFloatImpl(v, size, 'f', 6); return;
    default: BadVerb(verb);
  }
}

// The output width is worked out up front because the bytes go straight into buf, not through Pad.
// For "% #x" and "hi", 2 bytes give 4, doubled to 8 for the prefixes, plus 1 for the space: "0x68
// 0x69" is 9 characters. Precision limits input bytes, not hex digits.
void Printer::FmtSx(std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f.precPresent && f.prec < static_cast<int>(length)) length = static_cast<size_t>(f.prec);
  int width = 2 * static_cast<int>(length);
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;
      width += static_cast<int>(length) - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    if (f.widPresent) WritePadding(f.wid);
    return;
  }
  if (f.widPresent && f.wid > width && !f.minus) WritePadding(f.wid - width);
  if (f.sharp) {
    buf.push_back('0');
    buf.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      buf.push_back(' ');
      if (f.sharp) {
        buf.push_back('0');
        buf.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf.push_back(digits[c >> 4]);
    buf.push_back(digits[c & 0xF]);
  }
  if (f.widPresent && f.wid > width && f.minus) WritePadding(f.wid - width);
}

namespace {
// Cuts `s` to at most `n` runes.
std::string_view Truncate(std::string_view s, int n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    int w;
    DecodeRune(s.substr(i), &w);
    i += static_cast<size_t>(w);
    --n;
  }
  return s.substr(0, i);
}
}  // namespace

void Printer::FmtQ(std::string_view s) {
  // Cutting before quoting means that quotes and escapes do not count towards the precision:
  // "%.2q" of "abc" gives "ab" inside its quotes.
  if (f.precPresent) s = Truncate(s, f.prec);
  if (f.sharp && CanBackquote(s)) {
    std::string q = "`";
    q.append(s);
    q.push_back('`');
    Pad(q);
  } else if (f.plus) {
    Pad(QuoteToASCII(s));
  } else {
    Pad(Quote(s));
  }
}

void Printer::FmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f.sharpV) {
        FmtQ(s);
        return;
      }
      [[fallthrough]];
    case 's': Pad(f.precPresent ? Truncate(s, f.prec) : s); return;
    case 'x': FmtSx(s, kLDigits); return;
    case 'X': FmtSx(s, kUDigits); return;
    case 'q': FmtQ(s); return;
    default: BadVerb(verb);
  }
}

// In the list forms, width and flags apply to each element and not to the list: "%3d" of the bytes
// 1 and 2 gives "[  1   2]".
void Printer::FmtBytes(std::string_view b, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': {
      buf.push_back('[');
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) buf.push_back(' ');
        FmtIntegerBase(static_cast<unsigned char>(b[i]), 10, false, verb, kLDigits);
      }
      buf.push_back(']');
      return;
    }
    case 's':
    case 'x':
    case 'X':
    case 'q': FmtString(b, verb); return;
    default: {
      // Other verbs apply to each element, as for any list.
      buf.push_back('[');
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) buf.push_back(' ');
        FmtInteger(static_cast<unsigned char>(b[i]), false, verb);
      }
      buf.push_back(']');
    }
  }
}

void Printer::FmtPointer(uintptr_t u, char32_t verb) {
  switch (verb) {
    case 'v':
      if (u == 0) {
        Pad("<nil>");
        return;
      }
      [[fallthrough]];
    case 'p': {
      const bool sharp = f.sharp;
      f.sharp = !sharp;  // %p and %v print 0x, %#p does not
      FmtIntegerBase(u, 16, false, 'v', kLDigits);
      f.sharp = sharp;
      return;
    }
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': FmtInteger(u, false, verb); return;
    default: BadVerb(verb);
  }
}

// The order of the checks matters. arg is set first because BadVerb reads it, and nil is dealt
// with before type_name, or print with an ordinary verb, is called. arg keeps pointing at the
// caller's Arg after the return.
void Printer::PrintArg(const Arg& a, char32_t verb) {
  arg = &a;
  if (verb == 'p' && !a.is_pointer) {
    BadVerb(verb);  // only pointers have an address to print
    return;
  }
  if (a.is_nil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else if (verb == 'p') {
      a.print(*this, a.ptr, verb);
    } else {
      BadVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtString(a.type_name(a.ptr), 's');
    return;
  }
  if (verb == 'w') {
    if (a.error == nullptr || !wrap_errs_) {
      BadVerb(verb);
      return;
    }
    // An accepted %w prints exactly like %v; DoPrintf has already moved its flags the same way.
    verb = 'v';
  }
  a.print(*this, a.ptr, verb);
}

void Printer::DoPrintf(std::string_view format, const Arg* args, size_t n) {
  const size_t end = format.size();
  size_t argNum = 0;
  bool afterIndex = false;
  bool reordered = false;
  bool goodArgNum = true;

  // Reads an argument index "[n]" at format[i]; returns the new argument
  // number.
  auto argNumber = [&](size_t& i) {
    // Results go into the captured argNum, afterIndex and goodArgNum, and i moves past what was
    // read. Without a '[' only afterIndex changes.
    if (i >= end || format[i] != '[') {
      afterIndex = false;
      return;
    }
    reordered = true;
    if (end - i < 3) {  // "[n]" needs three bytes
      goodArgNum = false;
      afterIndex = false;
      i = i + 1;
      return;
    }
    // Find the closing bracket.
    for (size_t j = i + 1; j < end; ++j) {
      if (format[j] == ']') {
        size_t k = i + 1;
        int idx;
        bool ok;
        // Ending the view at the bracket keeps the number inside it, and k != j rejects trailing
        // characters, as in "[1x]".
        ParseNum(format.substr(0, j), &k, &idx, &ok);
        if (!ok || k != j) {
          // Bad syntax: skip the brackets.
          i = j + 1;
          goodArgNum = false;
          afterIndex = false;
          return;
        }
        // Indexes in the format count from 1, so "[2]" selects args[1], and "[0]" becomes -1 and
        // is refused.
        --idx;
        if (idx >= 0 && static_cast<size_t>(idx) < n) {
          argNum = static_cast<size_t>(idx);
          i = j + 1;
          afterIndex = true;
          return;
        }
        // The index is well formed but out of range. argNum stays as it was, and the verb prints
        // as BADINDEX: "%[5]d" with two arguments gives "%!d(BADINDEX)".
        i = j + 1;
        goodArgNum = false;
        afterIndex = true;
        return;
      }
    }
    // With no closing bracket only the '[' is skipped, so the rest is still read as width and
    // verb: "%[2d" gives "%!d(BADINDEX)".
    goodArgNum = false;
    afterIndex = false;
    i = i + 1;
  };

  auto intFromArg = [&](int* num) -> bool {
    bool isInt = false;
    *num = 0;
    if (argNum < n) {
      int64_t v;
      if (args[argNum].to_int(args[argNum].ptr, &v)) {
        if (v >= -1000000 && v <= 1000000) {
          *num = static_cast<int>(v);
          isInt = true;
        }
      }
      // The argument is used up even when it is no usable integer, so the verb takes the one after
      // it.
      ++argNum;
    }
    return isInt;
  };

  for (size_t i = 0; i < end;) {
    goodArgNum = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'

    f = Flags{};
    bool simple = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;  // zero padding only to the left
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        // Shortcut for verbs such as "%d" or "%+v". Everything else, including upper-case verbs,
        // "%%" and a verb with no argument left, goes through the full parsing below.
        if (c >= 'a' && c <= 'z' && argNum < n) {
          // A plain verb after flags only.
          char32_t verb = static_cast<unsigned char>(c);
          if (verb == 'w') wrapped.push_back(argNum);
          if (verb == 'v' || verb == 'w') {
            // For %v and %w, '#' and '+' select another form of the whole value. Moving them out
            // of sharp and plus keeps the number and string formatters from also applying them as
            // ordinary flags.
            f.sharpV = f.sharp;
            f.sharp = false;
            f.plusV = f.plus;
            f.plus = false;
          }
          PrintArg(args[argNum], verb);
          ++argNum;
          ++i;
          simple = true;
        }
        break;
      }
    }
    if (simple) continue;

    // An index may stand before a '*' as well as before the verb. "%[2]*[1]d" with 7 and 4 reads
    // the width 4 from the second argument, then goes back to the first and prints "   7".
    argNumber(i);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f.widPresent = intFromArg(&f.wid);
      if (!f.widPresent) buf.append("%!(BADWIDTH)");
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
      afterIndex = false;
    } else {
      ParseNum(format, &i, &f.wid, &f.widPresent);
      if (afterIndex && f.widPresent) goodArgNum = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum = false;  // "%[3].2d"
      argNumber(i);
      if (i < end && format[i] == '*') {
        ++i;
        f.precPresent = intFromArg(&f.prec);
        if (f.prec < 0) {
          // A negative precision from an argument is dropped and reported, and the value then
          // prints as if none were given. A negative width, by contrast, means left alignment.
          f.prec = 0;
          f.precPresent = false;
        }
        if (!f.precPresent) buf.append("%!(BADPREC)");
        afterIndex = false;
      } else {
        ParseNum(format, &i, &f.prec, &f.precPresent);
        // A point without digits means precision 0, as in "%.f".
        if (!f.precPresent) {
          f.prec = 0;
          f.precPresent = true;
        }
      }
    }

    // Skipped when an index has just been read, so in "%[1][2]d" the second '[' is taken as the
    // verb.
    if (!afterIndex) argNumber(i);

    if (i >= end) {
      buf.append("%!(NOVERB)");
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    int size = 1;
    // Decoding the whole rune lets an error text repeat a non-ASCII verb intact.
    if (verb >= 0x80) verb = DecodeRune(format.substr(i), &size);
    i += static_cast<size_t>(size);

    if (verb == '%') {
      buf.push_back('%');  // takes no argument and ignores width and precision
    } else if (!goodArgNum) {
      buf.append("%!");
      AppendRuneVerb(&buf, verb);
      buf.append("(BADINDEX)");
    } else if (argNum >= n) {
      buf.append("%!");
      AppendRuneVerb(&buf, verb);
      buf.append("(MISSING)");
    } else {
      // Recorded before PrintArg has judged the argument, so wrapped can name arguments that are
      // not errors; ErrorfArgs filters them out.
      if (verb == 'w') wrapped.push_back(argNum);
      if (verb == 'v' || verb == 'w') {
        f.sharpV = f.sharp;
        f.sharp = false;
        f.plusV = f.plus;
        f.plus = false;
      }
      PrintArg(args[argNum], verb);
      ++argNum;
    }
  }

  // Arguments left over, unless indexes reordered them.
  if (!reordered && argNum < n) {
    // Clears the last verb's width and flags so that they do not shape the leftover arguments.
    f = Flags{};
    buf.append("%!(EXTRA ");
    for (size_t k = argNum; k < n; ++k) {
      if (k > argNum) buf.append(", ");
      const Arg& a = args[k];
      if (a.is_nil) {
        buf.append("<nil>");
      } else {
        buf.append(a.type_name(a.ptr));
        buf.push_back('=');
        PrintArg(a, 'v');
      }
    }
    buf.push_back(')');
  }
}

std::string SprintfArgs(std::string_view format, const Arg* args, size_t n) {
  Printer p(false);
  p.DoPrintf(format, args, n);
  return std::move(p.buf);
}

// The number of distinct non-nil errors given to %w decides the result: none gives a plain error,
// one a simple wrapper, more a WrapErrors. The text is the same in each case.
Error ErrorfArgs(std::string_view format, const Arg* args, size_t n) {
  Printer p(true);
  p.DoPrintf(format, args, n);
  std::vector<size_t> idx = p.wrapped;
  // Sorting puts the errors in argument order, whatever order the format used, and lets unique
  // drop repeats: "%[2]w %[1]w %[2]w" records 1, 0, 1 and ends as 0, 1. The first one left becomes
  // the result of Unwrap.
  std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  std::vector<Error> errs;
  for (size_t k : idx) {
    if (k < n && args[k].error != nullptr && *args[k].error) errs.push_back(*args[k].error);
  }
  if (errs.empty()) return NewError(std::move(p.buf));
  if (errs.size() == 1) return WrapError(std::move(p.buf), errs.front());
  return MakeError<WrapErrors>(std::move(p.buf), std::move(errs));
}

}  // namespace fmt_internal
}  // namespace zb::platform
