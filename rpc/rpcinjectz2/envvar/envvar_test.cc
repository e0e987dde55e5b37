#include "rpc/rpcinjectz2/envvar/envvar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os.h"
#include "testing/logcapture.h"

namespace zb::rpcinjectz2::envvar {
namespace {

using internal::BoolFromEntries;

TEST(BoolFromEnv, Values) {
  struct Case {
    std::string value;
    bool ok, want;
  } cases[] = {
      {"1", true, true},    {"t", true, true},       {"T", true, true},      {"true", true, true},
      {"TRUE", true, true}, {"tRuE", true, true},    {"0", true, false},     {"f", true, false},
      {"F", true, false},   {"false", true, false},  {"FaLsE", true, false}, {"yes", false, false},
      {"", false, false},   {" true", false, false}, {"01", false, false},
  };
  for (const Case& c : cases) {
    platform::Result<bool> r = BoolFromEntries({"X=" + c.value}, "X", !c.want);
    ASSERT_EQ(r.ok(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.value;
    }
  }
  // The error quotes the value as it was compared: lower-cased.
  platform::Result<bool> bad = BoolFromEntries({"X=YES"}, "X", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(BoolFromEnv, WhichEntryCounts) {
  // The first matching entry wins, even when a later one would parse.
  EXPECT_FALSE(BoolFromEntries({"X=yes", "X=true"}, "X", true).ok());
  EXPECT_FALSE(*BoolFromEntries({"X=0", "X=1"}, "X", true));
  // Names compare exactly: other letter case, prefixes, and entries without
  // "=" are not the variable.
  EXPECT_TRUE(*BoolFromEntries({"x=0", "XY=0", "X", "=0"}, "X", true));
  EXPECT_FALSE(*BoolFromEntries({}, "X", false));
  // The value runs to the end, "=" included.
  EXPECT_FALSE(BoolFromEntries({"X=true=1"}, "X", false).ok());
}

TEST(BoolFromEnv, LogsTheLowerCasedValue) {
  testutil::LogCapture logs;
  (void)BoolFromEntries({"OTHER=1", "X=TrUe"}, "X", false);
  (void)BoolFromEntries({"OTHER=1"}, "X", false);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"I environment Variable being set: X=true"});
}

TEST(BoolFromEnv, ReadsTheProcessEnvironment) {
  ASSERT_FALSE(platform::Setenv("ZB_ENVVAR_TEST", "F"));
  EXPECT_FALSE(*BoolFromEnv("ZB_ENVVAR_TEST", true));
  ASSERT_FALSE(platform::Unsetenv("ZB_ENVVAR_TEST"));
  EXPECT_TRUE(*BoolFromEnv("ZB_ENVVAR_TEST", true));
}

}  // namespace
}  // namespace zb::rpcinjectz2::envvar
