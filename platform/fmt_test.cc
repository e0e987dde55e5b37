/*
 * Pins the text that Sprintf and Errorf produce, mostly by comparing a formatted call with the
 * full expected string. The tests move from integers, strings and floats through errors,
 * durations, pointers and containers to type names, mistaken formats and error wrapping. Three
 * small helper types bring in the paths for user types: a String() member, a ZbFormatValue hook
 * and an error class that As can recover. The tests share no mutable state, so they can run alone
 * or in any order.
 */
#include "platform/fmt.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Takes the String() branch of Formatter. Its String() calls Sprintf again, so printing a Point
// also exercises one format call running inside another.
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

enum class Color { kRed = 1, kBlue = 7 };
// Must stay in the namespace of Color, since argument-dependent lookup finds it there. Text verbs
// use this result; other verbs fall through to the underlying number.
std::string ZbFormatValue(const Color& c) { return c == Color::kRed ? "red" : "blue"; }

class CodeError : public ErrorValue {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Sprintf, Integers) {
  EXPECT_EQ(Sprintf("%d", 42), "42");
  EXPECT_EQ(Sprintf("%v", -7), "-7");
  EXPECT_EQ(Sprintf("%5d|%-5d|", 42, 42), "   42|42   |");
  // The width counts the sign and the zeros go after it: '-' plus "0042" makes five characters.
  EXPECT_EQ(Sprintf("%05d", -42), "-0042");
  // '-' overrides '0', because zeros on the right would change the number.
  EXPECT_EQ(Sprintf("%-05d|", 42), "42   |");
  EXPECT_EQ(Sprintf("%+d % d", 5, 5), "+5  5");
  // A negative number prints in hex as a sign and a magnitude, so -255 is "-ff" and not its two's
  // complement bits.
  EXPECT_EQ(Sprintf("%x %X %#x %x", 255, 255, 255, -255), "ff FF 0xff -ff");
  EXPECT_EQ(Sprintf("%o %#o %O", 8, 8, 8), "10 010 0o10");
  EXPECT_EQ(Sprintf("%b %#b", 5, 5), "101 0b101");
  // Precision is a minimum digit count, apart from the width: 7 becomes "007", then is padded to
  // eight. Zero at precision 0 prints no digits at all.
  EXPECT_EQ(Sprintf("%.3d|%8.3d|%.0d|", 7, 7, 0), "007|     007||");
  // Both ends of the 64-bit range: the magnitude of INT64_MIN does not fit in int64_t, and
  // UINT64_MAX must not be read as -1.
  EXPECT_EQ(Sprintf("%d %d", INT64_MIN, UINT64_MAX), "-9223372036854775808 18446744073709551615");
  EXPECT_EQ(Sprintf("%d %d %d", int8_t{-1}, uint8_t{200}, static_cast<short>(-3)), "-1 200 -3");
  EXPECT_EQ(Sprintf("%c%c", 'A', char32_t{0x263A}), "A\xe2\x98\xba");
  EXPECT_EQ(Sprintf("%q %q %+q", 'a', '\n', char32_t{0x263A}), "'a' '\\n' '\\u263a'");
  // %U pads to at least four hex digits, so 0x41 gives U+0041 while 0x1F600 keeps its five. '#'
  // adds the quoted character.
  EXPECT_EQ(Sprintf("%U %#U %U", 0x1F600, 'x', 0x41), "U+1F600 U+0078 'x' U+0041");
  EXPECT_EQ(Sprintf("%v %d", Color::kBlue, Color::kBlue), "blue 7");
}

TEST(Sprintf, Strings) {
  EXPECT_EQ(Sprintf("%s|%5s|%-5s|%.2s", "abc", "abc", "abc", "abc"), "abc|  abc|abc  |ab");
  EXPECT_EQ(Sprintf("%v %s", std::string("x"), std::string_view("y")), "x y");
  const char* cs = "cstr";
  EXPECT_EQ(Sprintf("%s", cs), "cstr");
  // The explicit length keeps the NUL. Passed as a literal, the text would stop at "a", because
  // Normalize measures char arrays with strnlen.
  EXPECT_EQ(Sprintf("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%q %+q", "\xc3\xa9", "\xc3\xa9"), "\"\xc3\xa9\" \"\\u00e9\"");
  // '#' asks for backquotes, which cannot enclose a text that itself holds a backquote, so the
  // second value falls back to double quotes.
  EXPECT_EQ(Sprintf("%#q %#q", "abc", "a`b"), "`abc` \"a`b\"");
  // A space separates the bytes, and together with '#' the prefix is repeated for each byte.
  EXPECT_EQ(Sprintf("%x|% x|%#x|%# X|%X", "hi", "hi", "hi", "hi", "hi"),
            "6869|68 69|0x6869|0X68 0X69|6869");
  EXPECT_EQ(Sprintf("%05s", "ab"), "000ab");
  // Width and precision count runes, not bytes.
  EXPECT_EQ(Sprintf("%-4s|%5.1s|", "\xc3\xa9", "\xe2\x98\xba\xe2\x98\xba"),
            "\xc3\xa9   |    \xe2\x98\xba|");
}

TEST(Sprintf, BoolsFloats) {
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  const double inf = std::numeric_limits<double>::infinity();
  // The values are all stored as double, so 100000 is tested as a float too. It stays plain while
  // 1e6 switches to an exponent. 2.25 is exact in binary, so one decimal is a true tie and goes to
  // the even digit, 2.2. Infinity ignores '0' and is padded with spaces.
  const struct {
    const char* format;
    double v;
    const char* want;
  } cases[] = {
      {"%v", 1e6, "1e+06"},
      {"%v", 100000, "100000"},
      {"%v", 1e-5, "1e-05"},
      {"%v", 0.1, "0.1"},
      {"%v", 1.5e-07, "1.5e-07"},
      {"%v", 123456789, "1.23456789e+08"},
      {"%v", -0.0, "-0"},
      {"%f", 3.14159, "3.141590"},
      {"%.2f", 3.14159, "3.14"},
      {"%8.3f|", 3.14159, "   3.142|"},
      {"%-8.2f|", 3.14159, "3.14    |"},
      {"%08.3f", -3.14159, "-003.142"},
      {"%+08.2f", 3.14159, "+0003.14"},
      {"%+.1f", 2.25, "+2.2"},
      {"% .1f", 2.5, " 2.5"},
      {"%e", 1234.5678, "1.234568e+03"},
      {"%E", 1234.5678, "1.234568E+03"},
      {"%g", 1234.5678, "1234.5678"},
      {"%.3g", 1234.5678, "1.23e+03"},
      {"%G", 1e-10, "1E-10"},
      {"%F", 1.5, "1.500000"},
      {"%#g", 1.0, "1.00000"},
      {"%#.0f", 1.0, "1."},
      {"%v", inf, "+Inf"},
      {"%5.1f", -inf, " -Inf"},
      {"%05v", inf, " +Inf"},
      {"%v", std::nan(""), "NaN"},
      {"%+f", std::nan(""), "+NaN"},
      {"%+v", 2.0, "2"},  // %+v keeps no sign flag
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.v), c.want) << c.format << " " << c.v;
  // A float is formatted with size 32, which gives the shortest digits that identify the float.
  // Treated as a double, 0.1f would show its conversion error, 0.10000000149011612.
  EXPECT_EQ(Sprintf("%v %v", 0.1f, 1.0f / 3), "0.1 0.33333334");
}

TEST(Sprintf, ErrorsDurationsPointersLists) {
  Error boom = NewError("boom");
  EXPECT_EQ(Sprintf("%v|%s|%q|%+v", boom, boom, boom, boom), "boom|boom|\"boom\"|boom");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  // Only %v accepts a nil Error as a plain value; %s reports it as a mistake, without a type name.
  EXPECT_EQ(Sprintf("%s", Error()), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("%d", boom), "%!d(error=boom)");
  // Wrapping is for Errorf only.
  EXPECT_EQ(Sprintf("%w", boom), "%!w(error=boom)");

  // Any chrono unit is first cast to Duration, so 90 minutes prints as "1h30m0s" and one second
  // under %d as 1000000000.
  EXPECT_EQ(Sprintf("%v %s %d", milliseconds(1500), minutes(90), seconds(1)),
            "1.5s 1h30m0s 1000000000");
  EXPECT_EQ(Sprintf("%v", Duration(0)), "0s");

  int x = 0;
  // The address differs between runs, so only the prefix is checked: rfind with position 0 can
  // match at the start alone.
  EXPECT_EQ(Sprintf("%p", &x).rfind("0x", 0), 0u);
  EXPECT_EQ(Sprintf("%p", &x), Sprintf("%v", &x));
  int* nil = nullptr;
  // A null pointer has two forms: %v gives the word, %p the number.
  EXPECT_EQ(Sprintf("%v %p", nil, nil), "<nil> 0x0");
  EXPECT_EQ(Sprintf("%p", 5), "%!p(int=5)");
  // Normalize turns the literal into a string_view, which carries no address for %p. A const char*
  // variable would keep its pointer type.
  EXPECT_EQ(Sprintf("%p", "abc"), "%!p(string=abc)");

  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
  // Flags and width stay in force for every element rather than applying to the list as a whole.
  EXPECT_EQ(Sprintf("%03d", std::vector<int>{1, 2}), "[001 002]");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]");
  // PrintElement makes the element the current argument, so the message names string and not
  // []string, and the brackets remain.
  EXPECT_EQ(Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]");
  EXPECT_EQ(Sprintf("%v", std::vector<Error>{boom, Error()}), "[boom <nil>]");
  EXPECT_EQ(Sprintf("%v", std::vector<Duration>{seconds(1), minutes(2)}), "[1s 2m0s]");
  EXPECT_EQ(Sprintf("%v", std::vector<double>{}), "[]");
  const std::vector<uint8_t> bytes = {'h', 'i', 0xab};
  EXPECT_EQ(Sprintf("%v|%x|%X|% x", bytes, bytes, bytes, bytes),
            "[104 105 171]|6869ab|6869AB|68 69 ab");
  EXPECT_EQ(Sprintf("%s", std::vector<uint8_t>{'o', 'k'}), "ok");

  // "(0,0)" is exactly five characters wide, so %5v adds no padding here.
  EXPECT_EQ(Sprintf("%v %s %5v|", Point{1, 2}, Point{3, 4}, Point{0, 0}), "(1,2) (3,4) (0,0)|");
  EXPECT_EQ(Sprintf("%v", std::vector<Point>{{1, 2}}), "[(1,2)]");
  // Only the start is compared, because the type name that follows is a demangled C++ name, whose
  // spelling depends on the toolchain.
  EXPECT_EQ(Sprintf("%d", Point{1, 2}).rfind("%!d(", 0), 0u);
}

TEST(Sprintf, MapsAndPairs) {
  // Keys come out sorted whatever the container's own order.
  const std::unordered_map<std::string, int> u = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  EXPECT_EQ(Sprintf("%v", u), "map[alpha:2 mid:3 zeta:1]");
  // Keys are compared as values, not as text: 2 comes before 10, although "10" would sort before
  // "2".
  EXPECT_EQ(Sprintf("%v", std::map<int, std::string>{{10, "b"}, {2, "a"}}), "map[2:a 10:b]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, int>{}), "map[]");
  // The verb reaches keys and values, nested lists included.
  EXPECT_EQ(Sprintf("%q", std::map<std::string, std::string>{{"k", "v w"}}), "map[\"k\":\"v w\"]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, std::vector<std::string>>{{"A", {"1", "2"}}}),
            "map[A:[1 2]]");
  // The verb is judged separately for each side, so the key fails while its value still prints.
  EXPECT_EQ(Sprintf("%d", std::map<std::string, int>{{"a", 1}}), "map[%!d(string=a):1]");
  EXPECT_EQ(Sprintf("%v", std::pair<std::string, int>{"a", 1}), "{a 1}");
  EXPECT_EQ(Sprintf("%v", std::vector<std::pair<int, int>>{{1, 2}, {3, 4}}), "[{1 2} {3 4}]");
  EXPECT_EQ(Sprintf("%T", std::map<std::string, std::vector<int>>{}), "map[string][]int");
  EXPECT_EQ(Sprintf("%T", std::pair<int, bool>{}), "struct { int; bool }");
}

TEST(Sprintf, TypeNames) {
  EXPECT_EQ(Sprintf("%T %T %T %T", 1, int64_t{1}, uint8_t{1}, 1u), "int int64 uint8 uint");
  EXPECT_EQ(Sprintf("%T %T %T %T", "s", std::string(), true, 1.5), "string string bool float64");
  // A nil Error has no type to report under %T, unlike one that holds an error.
  EXPECT_EQ(Sprintf("%T %T %T", 1.5f, NewError("e"), Error()), "float32 error <nil>");
  EXPECT_EQ(Sprintf("%T %T", std::vector<int>{}, Duration(1)), "[]int time.Duration");
  EXPECT_EQ(Sprintf("%T", std::vector<std::vector<std::string>>{}), "[][]string");
  int x = 0;
  EXPECT_EQ(Sprintf("%T", &x), "*int");
  EXPECT_NE(Sprintf("%T", Point{}).find("Point"), std::string::npos);
}

TEST(Sprintf, MistakesAndIndexes) {
  // Each row needs its own argument list, so the results are formatted while the table is built. A
  // bad '*' argument is still consumed: "x" yields BADWIDTH and the following 1 is printed. A
  // negative '*' width, -3, means left-justified in three columns.
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("x", 3, "a"), "x%!(EXTRA int=3, string=a)"},
      {Sprintf("x", Error()), "x%!(EXTRA <nil>)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%5d", "x"), "%!d(string=    x)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%s", 1.5), "%!s(float64=1.5)"},
      {Sprintf("%z", true), "%!z(bool=true)"},
      {Sprintf("%\xe2\x98\xba", 1), "%!\xe2\x98\xba(int=1)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]d %[1]x", 255), "255 ff"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[1]d", 1, 2), "1"},  // reordered: extras are not reported
      {Sprintf("%*d|%-*d|%*d|", 4, 1, 3, 1, -3, 1), "   1|1  |1  |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", "x", 1), "%!(BADPREC)1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, Wrapping) {
  Error e = Errorf("read %s: %w", "f", ErrEOF());
  EXPECT_EQ(e.message(), "read f: EOF");
  EXPECT_TRUE(e.Is(ErrEOF()));
  EXPECT_EQ(e.cause(), ErrEOF());

  // %v copies the text only, so the message looks the same as with %w but there is no link back to
  // ErrEOF.
  Error plain = Errorf("read: %v", ErrEOF());
  EXPECT_EQ(plain.message(), "read: EOF");
  EXPECT_FALSE(plain.Is(ErrEOF()));
  EXPECT_FALSE(plain.cause());

  Error typed = MakeError<CodeError>(7);
  // With two %w verbs, Is must find either error, while As reaches the CodeError given first.
  Error two = Errorf("%w and %w", typed, ErrEOF());
  EXPECT_EQ(two.message(), "code 7 and EOF");
  EXPECT_TRUE(two.Is(ErrEOF()));
  EXPECT_TRUE(two.Is(typed));
  // ASSERT ends the test on null, since the next line dereferences the result.
  ASSERT_NE(two.As<CodeError>(), nullptr);
  EXPECT_EQ(two.As<CodeError>()->code, 7);

  // Wrapping one argument twice must still leave ErrEOF itself as the cause.
  EXPECT_EQ(Errorf("%[1]w %[1]w", ErrEOF()).cause(), ErrEOF());

  Error notErr = Errorf("bad %w", 3);
  EXPECT_EQ(notErr.message(), "bad %!w(int=3)");
  EXPECT_FALSE(notErr.cause());
  // A nil Error under %w is reported as a mistake and leaves nothing wrapped.
  Error nilErr = Errorf("nil %w", Error());
  EXPECT_EQ(nilErr.message(), "nil %!w(<nil>)");
  EXPECT_FALSE(nilErr.cause());
  EXPECT_EQ(Errorf("no args").message(), "no args");
}

}  // namespace
}  // namespace zb::platform
