/*
 * Pins down the duration text form with tables of accepted texts, exact error messages and printed
 * forms, then checks that printed values parse back unchanged. The tables concentrate on the edges
 * of the 64-bit range, where parser and printer depend on unsigned arithmetic.
 */
#include "platform/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The long run of threes is a rounding case: the product is so close to 1200000000000 that a
// double cannot tell them apart, so the cast does not land one nanosecond lower. "1.0000000001s"
// goes the other way, as its tenth of a nanosecond is cut off. The last entries reach INT64_MAX by
// different routes, as a plain count, through a fraction and as a sum of units.
TEST(ParseDuration, Accepted) {
  const struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"1h", hours(1)},
      {"1m30s", seconds(90)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1.5h", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"+2s", seconds(2)},
      {"1ns", nanoseconds(1)},
      {"1us", microseconds(1)},
      {"1\xc2\xb5s", microseconds(1)},
      {"1\xce\xbcs", microseconds(1)},
      {"1.5ms", microseconds(1500)},
      {"2h45m3.25s", hours(2) + minutes(45) + milliseconds(3250)},
      {"1s1s", seconds(2)},
      {"0.3333333333333333333h", nanoseconds(1200000000000)},
      {"1.000000001s", nanoseconds(1000000001)},
      {"1.0000000001s", seconds(1)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"9223372036.854775807s", nanoseconds(INT64_MAX)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

// The overflow cases stop at different checks. "99999999999999999999s" fails while its digits are
// read and "3000000h" when multiplied by its unit. "9223372036854775807ns1ns" has terms that fit,
// but their sum is 2^63, which only a negative duration may have. Messages quote the whole input
// even when a later part is at fault, as in "1h2".
TEST(ParseDuration, Errors) {
  const struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h2", "time: missing unit in duration \"1h2\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-.s", "time: invalid duration \"-.s\""},
      {"+-1s", "time: invalid duration \"+-1s\""},
      {"1h-2m", "time: unknown unit \"h-\" in duration \"1h-2m\""},
      {"abc", "time: invalid duration \"abc\""},
      {"00", "time: missing unit in duration \"00\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"1\xff", "time: unknown unit \"\\xff\" in duration \"1\\xff\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // ASSERT stops the test here, so error() is not read from a result that succeeded.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// Hours are the largest unit, so 100 hours stay "100h", and zero minutes are printed once there
// are hours. The INT64_MIN row ends in 808 where INT64_MAX ends in 807, since its magnitude is one
// larger.
TEST(DurationString, Table) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(100), "100\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {minutes(1) + milliseconds(500), "1m0.5s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {-(minutes(2) + milliseconds(3500)), "-2m3.5s"},
      {-nanoseconds(1), "-1ns"},
      {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

TEST(Duration, TextReadsBack) {
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789},
                    int64_t{-5400000000000}, int64_t{86400000000001}, INT64_MAX, INT64_MIN + 1}) {
    // The round trip is exact because the printer's fractions have no more digits than their unit
    // has decimal places: 1001 prints as 1.001 microseconds, and the parser adds 1 * (1000 / 1000)
    // to 1000.
    auto r = ParseDuration(DurationString(nanoseconds(n)));
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(r->count(), n);
  }
}

}  // namespace
}  // namespace zb::platform
