/*
 * Checks the conversions, quoting and rune functions against exact results, mostly through tables
 * that pair an input with the value, text or whole error message it must give. The expected
 * messages for ParseInt and ParseUint are spelled out, while those for ParseFloat and ParseBool
 * are put together with Quote, whose own output the Quote tests pin with literal strings. Where a
 * parser's result is kept in a variable, its ok() state is asserted before the value or error is
 * read. The tests share no state, so they can run in any order.
 */
#include "platform/strconv.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

// `want` is read only when `err` is null, so the 0 in the failing rows is a filler;
// ValueAfterErrorAndSentinels covers the value left after an error.
struct IntCase {
  const char* in;
  int base;
  int bits;
  int64_t want;
  const char* err;  // nullptr: success
};

TEST(ParseInt, Table) {
  // Limits come in pairs, the last value that fits and the first that does not, such as 127 and
  // 128 at 8 bits. "1_000" passes with base 0 and fails with base 10. "08" fails because its
  // leading 0 selects octal, where 8 is no digit. "zz" in base 36 is 35 * 36 + 35 = 1295. In the
  // last row the message must show the byte 0xff as four characters, because the input is quoted
  // there.
  const IntCase cases[] = {
      {"0", 0, 64, 0, nullptr},
      {"-0", 10, 64, 0, nullptr},
      {"+12", 10, 64, 12, nullptr},
      {"-9223372036854775808", 10, 64, INT64_MIN, nullptr},
      {"9223372036854775807", 10, 64, INT64_MAX, nullptr},
      {"9223372036854775808", 10, 64, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 10, 64, 0,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"127", 10, 8, 127, nullptr},
      {"128", 10, 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-128", 10, 8, -128, nullptr},
      {"-129", 10, 8, 0, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"0x1F", 0, 64, 31, nullptr},
      {"0X1f", 0, 64, 31, nullptr},
      {"0b101", 0, 64, 5, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"017", 0, 64, 15, nullptr},
      {"-0x10", 0, 64, -16, nullptr},
      {"1_000", 0, 64, 1000, nullptr},
      {"0x_1f", 0, 64, 31, nullptr},
      {"-1_2_3", 0, 64, -123, nullptr},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_10", 0, 64, 0, "strconv.ParseInt: parsing \"_10\": invalid syntax"},
      {"10_", 0, 64, 0, "strconv.ParseInt: parsing \"10_\": invalid syntax"},
      {"0x", 0, 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"08", 0, 64, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"12a", 10, 64, 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {" 1", 10, 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"zz", 36, 64, 35 * 36 + 35, nullptr},
      {"1", 1, 64, 0, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 10, 65, 0, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
      {"\xff", 10, 64, 0, "strconv.ParseInt: parsing \"\\xff\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.base, c.bits);
    if (c.err == nullptr) {
      // ASSERT leaves the test here, so that *r is not evaluated on a failed result.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      ASSERT_NE(r.error().As<NumError>(), nullptr);
      // `num` keeps the raw input, without the quotes and escapes the message adds: for the last
      // row it is the single byte 0xff.
      EXPECT_EQ(r.error().As<NumError>()->num, c.in);
    }
  }
}

TEST(ParseInt, ValueAfterErrorAndSentinels) {
  // 7 is none of the expected results, so the first check of `v` proves that the parser stored a
  // value although it failed.
  int64_t v = 7;
  Error err = ParseIntValue("99999999999999999999", 10, 64, &v);
  EXPECT_TRUE(err.Is(ErrRange()));
  EXPECT_EQ(v, INT64_MAX);
  // -300 is below the 8-bit range of -128 to 127, so the limit stored follows `bitSize` and not
  // the width of `v`.
  err = ParseIntValue("-300", 10, 8, &v);
  EXPECT_TRUE(err.Is(ErrRange()));
  EXPECT_EQ(v, -128);
  err = ParseIntValue("x", 10, 64, &v);
  EXPECT_TRUE(err.Is(ErrSyntax()));
  EXPECT_FALSE(err.Is(ErrRange()));
  EXPECT_EQ(v, 0);

  EXPECT_EQ(Atoi("x").error().message(), "strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_EQ(*Atoi("-42"), -42);
}

TEST(ParseUint, Table) {
  EXPECT_EQ(*ParseUint("18446744073709551615", 10, 64), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616", 10, 64).error().message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  // Either sign is a syntax error for the unsigned parser, even in front of a value that would
  // fit.
  EXPECT_EQ(ParseUint("-1", 10, 64).error().message(),
            "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseUint("+1", 10, 64).error().message(),
            "strconv.ParseUint: parsing \"+1\": invalid syntax");
  // Base 0 is needed for both the 0x prefix and the underscore; eight f digits fill the 32 bits
  // exactly.
  EXPECT_EQ(*ParseUint("0xffff_ffff", 0, 32), 0xffffffffu);
  uint64_t v = 0;
  EXPECT_TRUE(ParseUintValue("256", 10, 8, &v).Is(ErrRange()));
  EXPECT_EQ(v, 255u);
}

TEST(ParseFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0x1.8p1 is 1.5 * 2 = 3 and 0X_1p-2 is 1 / 4. 1e-400 lies below the smallest double and still
  // succeeds, with 0. NaN is left out because it compares unequal to itself and would fail
  // EXPECT_EQ; it is tested with isnan after the loop.
  struct Case {
    const char* in;
    double want;
  } ok[] = {
      {"1", 1},          {"+1.5", 1.5},  {"-.5", -0.5},       {"5.", 5},
      {"1e3", 1000},     {"1E-2", 0.01}, {"1_000.5", 1000.5}, {"0x1.8p1", 3},
      {"0X_1p-2", 0.25}, {"inf", inf},   {"+Inf", inf},       {"-infinity", -inf},
      {"INF", inf},      {"1e-400", 0},  {"0.1", 0.1},        {"123456789", 123456789},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in, 64);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN", 64)));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan", 64)));

  // Near misses: a hexadecimal number without its p exponent (0x1.8) or with an empty one (0x1p),
  // a signed nan, an underscore that is not between two digits (1._5, 1e_1), a cut-off word
  // (infin) and trailing text (1.5f).
  const char* bad[] = {"",   ".",   "e1",   "1e",   "1e+",  "0x1.8", "0x",    "+nan",
                       "1_", "_1",  "1__0", "1._5", "1e_1", "infin", "1.5.5", " 1",
                       "1 ", "--1", "0x1p", "1.5f", "1,5",  "0b1",   "nan1"};
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    auto r = ParseFloat(s, 64);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrSyntax()));
    EXPECT_EQ(r.error().message(),
              std::string("strconv.ParseFloat: parsing ") + Quote(s) + ": invalid syntax");
  }

  double v = 0;
  Error err = ParseFloatValue("-1e400", 64, &v);
  EXPECT_EQ(err.message(), "strconv.ParseFloat: parsing \"-1e400\": value out of range");
  EXPECT_EQ(v, -inf);
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so the range follows `bitSize`
  // and not the type of `v`.
  EXPECT_TRUE(ParseFloatValue("1e39", 32, &v).Is(ErrRange()));
  // The float nearest to 0.1, widened to double, is about 0.1000000015 and differs from the double
  // 0.1, so this fails if the rounding to single precision is skipped.
  EXPECT_EQ(*ParseFloat("0.1", 32), static_cast<double>(0.1f));
}

TEST(ParseBool, ExactSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  // tRUE and TRue show that case is not folded, and " true" that space is not trimmed.
  for (const char* s : {"", "yes", "tRUE", "TRue", "2", " true", "on"}) {
    auto r = ParseBool(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().message(),
              std::string("strconv.ParseBool: parsing ") + Quote(s) + ": invalid syntax");
  }
}

TEST(TruncateInt64, TowardZeroAndSaturating) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 9.2233720368547758e18 is the double 2^63, one past kMax, so it saturates; its negative is
  // exactly kMin. The last row is the next double below 2^63, where the step is 1024: 2^63 - 1024
  // = 9223372036854774784, the largest double that converts without saturating.
  const struct {
    double in;
    int64_t want;
  } cases[] = {
      {0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {std::nan(""), 0},
      {9.2233720368547758e18, kMax},
      {-9.2233720368547758e18, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {9.2233720368547748e18, 9223372036854774784},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateInt64(c.in), c.want) << c.in;
}

TEST(FormatInt, Bases) {
  EXPECT_EQ(FormatInt(0, 10), "0");
  // INT64_MIN has no positive counterpart in int64_t, so a formatter that simply negated its
  // argument would overflow here.
  EXPECT_EQ(FormatInt(INT64_MIN, 10), "-9223372036854775808");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  EXPECT_EQ(FormatInt(5, 2), "101");
  EXPECT_EQ(FormatInt(35, 36), "z");
  EXPECT_EQ(FormatUint(UINT64_MAX, 16), "ffffffffffffffff");
}

TEST(FormatFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // With a given `prec`, 'g' takes the exponent form once the exponent reaches that count of
  // digits: 1234 at 3 has exponent 3 and gives 1.23e+03, while 100 has exponent 2 and stays plain.
  // A `prec` of 0 acts as 1, so 123456 gives 1e+05. 2.5 with 'f' and no decimals is a tie and goes
  // to the even 2. The sign survives for -0.0 and for a value that rounds to zero (-0.00).
  struct Case {
    double v;
    char fmt;
    int prec;
    int bits;
    const char* want;
  } cases[] = {
      {1e6, 'g', -1, 64, "1e+06"},
      {1e5, 'g', -1, 64, "100000"},
      {123456, 'g', -1, 64, "123456"},
      {1e-5, 'g', -1, 64, "1e-05"},
      {1e-4, 'g', -1, 64, "0.0001"},
      {0.1, 'g', -1, 64, "0.1"},
      {1.5e-07, 'g', -1, 64, "1.5e-07"},
      {123456789, 'g', -1, 64, "1.23456789e+08"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e100, 'g', -1, 64, "1e+100"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {-2.5, 'g', -1, 64, "-2.5"},
      {inf, 'g', -1, 64, "+Inf"},
      {-inf, 'f', 3, 64, "-Inf"},
      {std::nan(""), 'e', -1, 64, "NaN"},
      {0.1, 'g', -1, 32, "0.1"},
      {1.0 / 3, 'g', -1, 32, "0.33333334"},
      {1.0 / 3, 'g', -1, 64, "0.3333333333333333"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {3.14159, 'f', 2, 64, "3.14"},
      {2.5, 'f', 0, 64, "2"},
      {-0.001, 'f', 2, 64, "-0.00"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {0.000123, 'f', -1, 64, "0.000123"},
      {0, 'f', 6, 64, "0.000000"},
      {1234.5678, 'e', 2, 64, "1.23e+03"},
      {1234.5678, 'e', -1, 64, "1.2345678e+03"},
      {0, 'e', 3, 64, "0.000e+00"},
      {1.0, 'e', 0, 64, "1e+00"},
      {1e-10, 'E', -1, 64, "1E-10"},
      {1.0, 'g', 3, 64, "1"},
      {1234.0, 'g', 3, 64, "1.23e+03"},
      {100, 'g', 3, 64, "100"},
      {0.0001234, 'g', 2, 64, "0.00012"},
      {123456, 'g', 0, 64, "1e+05"},
      {1e6, 'G', -1, 64, "1E+06"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want)
        << c.v << " " << c.fmt << " " << c.prec << " " << c.bits;
  }
}

TEST(Quote, Escapes) {
  // `in` is a std::string rather than a const char* so that the row starting with a NUL byte can
  // carry its length of 3; a C string would end at once. `quote` and `ascii` differ just where a
  // printable rune lies outside ASCII.
  struct Case {
    std::string in;
    const char* quote;
    const char* ascii;
  } cases[] = {
      {"", "\"\"", "\"\""},
      {"abc", "\"abc\"", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"'", "\"'\"", "\"'\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\"", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\"", "\"\\x00\\x01\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\"", "\"h\\u00e9llo\""},
      {"\xe2\x98\xba", "\"\xe2\x98\xba\"", "\"\\u263a\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\\U0001f600\""},
      // Invalid UTF-8: a stray byte, a truncated sequence, an encoded
      // surrogate and an overlong form are escaped byte by byte.
      {"a\xffz", "\"a\\xffz\"", "\"a\\xffz\""},
      {"\xe2\x98", "\"\\xe2\\x98\"", "\"\\xe2\\x98\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", "\"\\xed\\xa0\\x80\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\"", "\"\\xc0\\xaf\""},
      // Unprintable runes: no-break space, soft hyphen, a C1 control, BOM,
      // a private-use rune, line separator.
      {"\xc2\xa0", "\"\\u00a0\"", "\"\\u00a0\""},
      {"\xc2\xad", "\"\\u00ad\"", "\"\\u00ad\""},
      {"\xc2\x85", "\"\\u0085\"", "\"\\u0085\""},
      {"\xef\xbb\xbf", "\"\\ufeff\"", "\"\\ufeff\""},
      {"\xee\x80\x80", "\"\\ue000\"", "\"\\ue000\""},
      {"\xe2\x80\xa8", "\"\\u2028\"", "\"\\u2028\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\"", "\"\\U000e0001\""},
      // U+FFFD written out is printable and kept.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\\ufffd\""},
      // Combining mark is printable.
      {"e\xcc\x81", "\"e\xcc\x81\"", "\"e\\u0301\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quote) << c.in;
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << c.in;
  }
}

TEST(Quote, RunesAndBackquote) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  // Only the enclosing kind of quote is escaped: the single quote here, but not the double quote
  // on the next line.
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
  EXPECT_EQ(QuoteRune(0x263A), "'\xe2\x98\xba'");
  EXPECT_EQ(QuoteRuneToASCII(0x263A), "'\\u263a'");
  // A surrogate and the value just past kMaxRune both come out as the UTF-8 bytes of U+FFFD,
  // unescaped because that rune is printable.
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRune(0x110000), "'\xef\xbf\xbd'");

  EXPECT_TRUE(CanBackquote("a b\tc \xe2\x98\xba"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\xff"));
  EXPECT_FALSE(CanBackquote("\xef\xbb\xbf"));
}

TEST(IsPrint, Classes) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_TRUE(IsPrint(0x4E2D));   // CJK ideograph
  EXPECT_TRUE(IsPrint(0x20AC));   // euro sign
  EXPECT_FALSE(IsPrint(0xD800));
  // This is kMaxRune, a valid scalar value but a noncharacter: being valid does not make a rune
  // printable.
  EXPECT_FALSE(IsPrint(0x10FFFF));
  EXPECT_FALSE(IsPrint(0x110000));
}

TEST(UTF8, DecodeAndAppend) {
  // -1 is no possible width, so the 0 expected below must have been written by DecodeRune.
  int w = -1;
  EXPECT_EQ(DecodeRune("", &w), kRuneError);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(DecodeRune("\xf4\x8f\xbf\xbf", &w), 0x10FFFFu);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80", &w), kRuneError);  // above the last rune
  EXPECT_EQ(w, 1);
  EXPECT_EQ(DecodeRune("\xe0\x80\x80", &w), kRuneError);  // overlong
  EXPECT_EQ(w, 1);
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("h\xc3"));
  std::string s;
  // One rune for each encoded length, 1 to 4 bytes. AppendRune adds to what the string holds, so
  // without the clear() DecodeRune would return the first rune again.
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x263A}, char32_t{0x1F600}}) {
    s.clear();
    AppendRune(&s, r);
    EXPECT_EQ(DecodeRune(s, &w), r);
    EXPECT_EQ(static_cast<size_t>(w), s.size());
  }
  s.clear();
  AppendRune(&s, 0xDFFF);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace zb::platform
