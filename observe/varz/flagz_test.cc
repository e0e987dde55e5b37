// The flag-change policy, the string-set flag value and /flagz.
#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "observe/varz/varz.h"
#include "observe/varz/varz_internal.h"
#include "platform/http.h"

namespace zb::varz {
namespace {

using internal::stringSet;

// Sets framework flags for one test and puts the defaults back after it.
class PolicyTest : public ::testing::Test {
 protected:
  // The flags set here belong to the whole process, so a switch left on would change the policy
  // seen by the next test. Each ASSERT_FALSE passes when flag::Set reports no error.
  void TearDown() override {
    for (const char* name : {"varz_can_set_cmdline_flags", "flagz_can_set_cmdline_flags",
                             "serverstatus_setflag_can_set_cmdline_flags"}) {
      ASSERT_FALSE(flag::Set(name, "false"));
    }
    // An empty text gives a list with no members, not one holding an empty name, and an empty
    // enabled list restricts nothing.
    ASSERT_FALSE(flag::Set("flagz_enabled_flags", ""));
    ASSERT_FALSE(flag::Set("flagz_disabled_flags", ""));
  }
  // A failed assertion returns from this helper only; the test that called it goes on, and the
  // printed name shows which flag was refused.
  static void SetFlag(const char* name, const char* value) {
    ASSERT_FALSE(flag::Set(name, value)) << name;
  }
};

// Each table row pairs a text with the exact members expected. A lone comma separates two empty
// pieces, which collapse into the single member "".
TEST(StringSet, SplitsUntrimmedAndNeverFails) {
  const struct {
    const char* text;
    std::set<std::string> members;
  } cases[] = {
      {"", {}}, {"a", {"a"}}, {"a,,b", {"a", "", "b"}}, {"a, b", {"a", " b"}}, {",", {""}},
  };
  for (const auto& c : cases) {
    stringSet s;
    // Starting from another member proves that Set replaces rather than adds: the row with "" must
    // end up without "old".
    s.Set("old");
    EXPECT_FALSE(s.Set(c.text));
    // The members are copied because their set type has another comparator, so the two types
    // cannot be compared directly.
    EXPECT_EQ(std::set<std::string>(s.members()->begin(), s.members()->end()), c.members) << c.text;
  }
  stringSet s;
  s.Set("b,a");
  const auto before = s.members();
  s.Set("c");
  EXPECT_EQ(before->size(), 2u);  // a reader keeps the set it fetched
  EXPECT_EQ(s.String(), "c");
  // The members are kept sorted, so the order of the input is lost when they are printed.
  s.Set("b,a");
  EXPECT_EQ(s.String(), "a,b");
}

// With nothing set, the three page switches are off and refuse any name, while source 7 passes
// because both lists are empty.
TEST_F(PolicyTest, Defaults) {
  for (int source : {0, 1, 2}) EXPECT_FALSE(CanChangeFlag("x", source)) << source;
  EXPECT_TRUE(CanChangeFlag("x", 7));  // no switch for unknown sources
  // The disabled list still binds a source that has no switch.
  SetFlag("flagz_disabled_flags", "x");
  EXPECT_FALSE(CanChangeFlag("x", 7));
}

// Turning on one page's switch must not open the others, so only source 1 passes in the first
// three checks.
TEST_F(PolicyTest, SwitchesAndLists) {
  SetFlag("flagz_can_set_cmdline_flags", "true");
  EXPECT_FALSE(CanChangeFlag("x", 0));
  EXPECT_TRUE(CanChangeFlag("x", 1));
  EXPECT_FALSE(CanChangeFlag("x", 2));

  // Once the enabled list has members it narrows the choice: "c" is refused although the switch is
  // on.
  SetFlag("flagz_enabled_flags", "a,b");
  EXPECT_TRUE(CanChangeFlag("a", 1));
  EXPECT_TRUE(CanChangeFlag("b", 1));
  EXPECT_FALSE(CanChangeFlag("c", 1));
  // The blank after the comma becomes part of the name, so the list now holds "a" and " b", and
  // plain "b" is refused.
  SetFlag("flagz_enabled_flags", "a, b");
  EXPECT_TRUE(CanChangeFlag("a", 1));
  EXPECT_FALSE(CanChangeFlag("b", 1));
  EXPECT_TRUE(CanChangeFlag(" b", 1));

  // Here "x" is on the enabled list, yet "all" in the disabled list overrides that for both
  // sources.
  SetFlag("flagz_enabled_flags", "x");
  SetFlag("flagz_disabled_flags", "all");
  EXPECT_FALSE(CanChangeFlag("x", 1));
  EXPECT_FALSE(CanChangeFlag("x", 7));
}

// Refusals and unknown flags are answered with status 200 and plain text as well, so both are
// checked for every request and callers compare only the body.
std::string Flagz(internal::fset& fs, const std::string& target) {
  platform::RecordingResponseWriter w;
  internal::flagzHandler(fs, w, platform::NewHttpRequest("GET", target));
  EXPECT_EQ(w.status_code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  return w.body();
}

// A private flag set keeps the listing exact.
class FlagzTest : public PolicyTest {
 protected:
  // The view works on a raw pointer to the set. Members are destroyed in reverse order, so view_,
  // declared after set_, goes first.
  FlagzTest() : set_(flag::NewFlagSet("flagz", flag::ErrorHandling::ContinueOnError)) {
    view_ = internal::FlagSetView(set_.get());
    view_->Var(std::make_unique<flag::IntValue>(int64_t{1024}), "rpc_max_proto_print_length",
               "len");
    view_->Var(std::make_unique<flag::BoolValue>(false), "x", "a flag");
    internal::stringSetFlag(*view_, "names", "b,a", "a set");
  }
  // Reads the stored value from the set itself, so a test can tell a real change from a mere
  // message.
  std::string X() { return set_->Lookup("x")->value->String(); }

  std::unique_ptr<flag::FlagSet> set_;
  std::unique_ptr<internal::fset> view_;
};

// Flags are declared in a different order from the listing, which is sorted by name. A value
// without a flag changes nothing and gives the listing too.
TEST_F(FlagzTest, ReadAndList) {
  const std::string listing = "--names=a,b\n--rpc_max_proto_print_length=1024\n--x=false\n";
  EXPECT_EQ(Flagz(*view_, "/flagz"), listing);
  EXPECT_EQ(Flagz(*view_, "/flagz?value=1"), listing);
  EXPECT_EQ(Flagz(*view_, "/flagz?flag=rpc_max_proto_print_length"), "1024\n");
  EXPECT_EQ(Flagz(*view_, "/flagz?flag=nosuch"), "Flag nosuch not found\n");
  // The recorded default is the set's own printed form, not the "b,a" it was declared with.
  EXPECT_EQ(set_->Lookup("names")->def_value, "a,b");
}

TEST_F(FlagzTest, ChangesOnlyUnderThePolicy) {
  EXPECT_EQ(
      Flagz(*view_, "/flagz?flag=x&value=1"),
      "Setting flag value is disallowed. See docs/ARCHITECTURE.md#changing-flags-at-run-time.\n");
  EXPECT_EQ(X(), "false");

  // The policy flags live in the framework's set even though the flag being changed is in the
  // private one.
  SetFlag("flagz_can_set_cmdline_flags", "true");
  EXPECT_EQ(Flagz(*view_, "/flagz?flag=x&value=1"), "x set to 1\n");
  // The reply echoes the request's "1", while the flag prints its parsed value as "true".
  EXPECT_EQ(X(), "true");
  EXPECT_EQ(Flagz(*view_, "/flagz?flag=nosuch&value=1"), "(Command-line flag does not exist.)\n");
  // The flag's own parser decides what a refused text leaves behind.
  EXPECT_EQ(Flagz(*view_, "/flagz?flag=x&value=perhaps"), "(Command-line flag does not exist.)\n");
  // Puts x in a known state before the refusal below, which must leave it at true.
  ASSERT_EQ(Flagz(*view_, "/flagz?flag=x&value=true"), "x set to true\n");

  SetFlag("flagz_disabled_flags", "all");
  EXPECT_EQ(
      Flagz(*view_, "/flagz?flag=x&value=0"),
      "Setting flag value is disallowed. See docs/ARCHITECTURE.md#changing-flags-at-run-time.\n");
  EXPECT_EQ(X(), "true");
}

// Requests go through the default mux, which also proves that /flagz is registered there. The
// switch is off at first, so the page cannot be used to turn on its own switch.
TEST_F(PolicyTest, GlobalPageAndRegistration) {
  platform::RecordingResponseWriter w;
  platform::DefaultServeMux().ServeHTTP(
      w, platform::NewHttpRequest("GET", "/flagz?flag=flagz_can_set_cmdline_flags&value=true"));
  EXPECT_EQ(
      w.body(),
      "Setting flag value is disallowed. See docs/ARCHITECTURE.md#changing-flags-at-run-time.\n");
  platform::RecordingResponseWriter w2;
  // Reading needs no permission. The list is empty, so only the newline is left.
  platform::DefaultServeMux().ServeHTTP(
      w2, platform::NewHttpRequest("GET", "/flagz?flag=flagz_disabled_flags"));
  EXPECT_EQ(w2.body(), "\n");
  // A POSTed form counts like a query.
  SetFlag("flagz_can_set_cmdline_flags", "true");
  platform::RecordingResponseWriter w3;
  platform::HttpRequest post =
      platform::NewHttpRequest("POST", "/flagz", "flag=flagz_enabled_flags&value=q");
  post.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  platform::DefaultServeMux().ServeHTTP(w3, post);
  // TearDown must empty this list again, or "q" would remain the only name allowed in later tests.
  EXPECT_EQ(w3.body(), "flagz_enabled_flags set to q\n");
}

}  // namespace
}  // namespace zb::varz
