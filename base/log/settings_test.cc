/*
 * Checks the glob matcher, the verbosity settings, the backtrace locations, the severity flag and
 * the environment defaults. Most tests build their own settings objects, while the one on declared
 * flags works on the process-wide ones and puts back what it changes. `Set` returns an error that
 * tests true when something went wrong, so `ASSERT_FALSE` around it means the text was accepted.
 * Refused texts are followed by a look at the old value, which must still be there.
 */
#include "base/log/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/pathdemangle/root_gen.h"
#include "platform/os.h"

namespace zb::log {

// Gives a call site in another source file, so that a pattern can match one file and miss the
// other.
std::source_location OtherFileSite();

namespace {

const std::string kRoot = pathdemangle::kRepoRootName;

TEST(GlobTest, Match) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // "*b*b" on "abba" fails because the text ends in "a", however far the last star is stretched;
  // "abab" passes only after a retry.
  const Case cases[] = {
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "abx", false},
      {"a*b", "ba", false},
      {"*", "", true},
      {"*", "any/thing", true},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*b*b", "abab", true},
      {"*b*b", "abba", false},
      {"x*", "x", true},
      // No escapes and no classes: these bytes stand for themselves.
      {"a\\*", "a\\zz", true},
      {"[ab]", "[ab]", true},
      {"[ab]", "a", false},
      // A "*" of the pattern is a wildcard even where the text has a "*".
      {"*b", "*xb", true},
      {"a*b", "a*xb", true},
      {"a*", "a*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilepathMatchCPPCompatible(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
  }
}

// Each test gets a fresh fixture, so levels and cache start empty. `vf` is declared first because
// both flags keep a pointer to it.
class VerbosityTest : public testing::Test {
 protected:
  VerboseFlags vf;
  VFlag v{&vf};
  VModuleFlag vmodule{&vf};

  // The default argument is evaluated where `Here` is called, so each calling line is a call site,
  // and a cache key, of its own.
  bool Here(Level level, const std::source_location& site = std::source_location::current()) {
    return vf.Enabled(site, level);
  }
  bool Other(Level level) { return vf.Enabled(OtherFileSite(), level); }
};

TEST_F(VerbosityTest, GlobalLevel) {
  EXPECT_TRUE(Here(0));
  EXPECT_FALSE(Here(1));
  EXPECT_FALSE(v.Set("3"));
  EXPECT_TRUE(Here(3));
  EXPECT_FALSE(Here(4));
  EXPECT_EQ(v.String(), "3");
  EXPECT_EQ(std::any_cast<Level>(v.Get()), 3);
  EXPECT_EQ(v.Set("x").message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  // 4294967296 is 2^32, too large for a 32-bit level; it must be refused rather than cut down to
  // 0.
  EXPECT_EQ(v.Set("4294967296").message(),
            "strconv.ParseInt: parsing \"4294967296\": value out of range");
  EXPECT_EQ(v.String(), "3");
}

TEST_F(VerbosityTest, PerFilePatterns) {
  ASSERT_FALSE(vmodule.Set("settings_test=2"));
  // The same call site twice: the second answer comes from the cache.
  for (int i = 0; i < 2; ++i) {
    // One site object gives one key: the first question stores level 2, and the later ones read
    // that level, whether they ask for 2 or 3.
    const auto site = std::source_location::current();
    EXPECT_TRUE(vf.Enabled(site, 2));
    EXPECT_FALSE(vf.Enabled(site, 3));
  }
  // No pattern names the other file, so it falls back to the global level 0.
  EXPECT_FALSE(Other(1));
  EXPECT_TRUE(Other(0));

  // A change takes effect at once for call sites already cached.
  ASSERT_FALSE(vmodule.Set("settings_test_other=3"));
  EXPECT_FALSE(Here(1));
  EXPECT_TRUE(Other(3));
  // This file matches no pattern now, so its level must follow `v` even though patterns are set.
  ASSERT_FALSE(v.Set("1"));
  EXPECT_TRUE(Here(1));
  EXPECT_FALSE(Here(2));
}

TEST_F(VerbosityTest, PatternKinds) {
  struct Case {
    const char* vmodule;
    Level here;   // level in force in this file
    Level other;  // in settings_test_other.cc
  };
  const std::string full = kRoot + "/base/log/settings_test";
  // Named strings, because the cases keep only `c_str()` pointers and need the text alive until
  // the loop ends.
  const std::string spec_full = full + "=4";
  // The "*" between the slashes stands for "base", and the last one covers both "test" and
  // "test_other".
  const std::string spec_glob = kRoot + "/*/log/settings_*=5";
  const Case cases[] = {
      // A literal pattern with "/" must equal the path with the root in
      // front and without the extension.
      {spec_full.c_str(), 4, 0},
      {"base/log/settings_test=4", 0, 0},
      {"settings_test.cc=4", 0, 0},
      {spec_glob.c_str(), 5, 5},
      // A literal base name must be the whole base name.
      {"settings=1", 0, 0},
      {"settings_*=6", 6, 6},
      {"*other=7", 0, 7},
      // The first pattern that matches wins.
      {"settings_te*=1,settings_test=5", 1, 1},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(vmodule.Set(c.vmodule)) << c.vmodule;
    // Asks for levels 0 to 9 and keeps the highest one granted, or -1 if none is; expected levels
    // must therefore stay below 10.
    auto level_here = [&] {
      Level l = -1;
      for (Level k = 0; k < 10; ++k) {
        // This line is the same cache key in every case. Unless `Set` cleared the cache, the 4 of
        // the first case would still be the answer in the second, where 0 is expected.
        if (Here(k)) l = k;
      }
      return l;
    };
    auto level_other = [&] {
      Level l = -1;
      for (Level k = 0; k < 10; ++k) {
        if (Other(k)) l = k;
      }
      return l;
    };
    EXPECT_EQ(level_here(), c.here) << c.vmodule;
    EXPECT_EQ(level_other(), c.other) << c.vmodule;
  }
}

TEST_F(VerbosityTest, VModuleSyntax) {
  // Leading, doubled and trailing commas give empty items, which are skipped and do not come back
  // in the printed form.
  ASSERT_FALSE(vmodule.Set(",,a=1,,b*=2,"));
  EXPECT_EQ(vmodule.String(), "a=1,b*=2");
  EXPECT_FALSE(vmodule.Get().has_value());
  // "ok=1,bad" has a good item in front of the bad one; the good one must not be applied either.
  for (const char* bad : {"a=1=2", "a", "a=x", "=1", "a=", "ok=1,bad"}) {
    EXPECT_EQ(vmodule.Set(bad).message(), "syntax error: expect comma-separated list of filename=N")
        << bad;
    EXPECT_EQ(vmodule.String(), "a=1,b*=2") << bad;
  }
  // An empty text clears the patterns.
  ASSERT_FALSE(vmodule.Set(""));
  EXPECT_EQ(vmodule.String(), "");
  // Without patterns the global level 0 decides again.
  EXPECT_FALSE(Here(1));
}

// Checks no levels, since the answer depends on timing. It drives lookups and changes against each
// other, so that a deadlock or, under a race detector, an unguarded access shows up.
TEST_F(VerbosityTest, ConcurrentTestsAndChanges) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)Here(2);
      (void)Other(2);
    }
  });
  for (int i = 0; i < 500; ++i) {
    // The patterns take turns matching this file and matching neither, so the reader keeps meeting
    // a cleared cache and fills it from both the pattern and the global level.
    ASSERT_FALSE(vmodule.Set(i % 2 ? "settings_test=2" : "other=1"));
    ASSERT_FALSE(v.Set(std::to_string(i % 3)));
  }
  // Must come before `join`, which would otherwise wait for a loop that never ends.
  stop.store(true);
  reader.join();
}

TEST(TraceLocationsTest, SetAndMatch) {
  TraceLocations t;
  // Nothing is set yet, so the answer comes from the zero count alone.
  EXPECT_FALSE(t.Match("x.cc", 12));
  ASSERT_FALSE(t.Set(",x.cc:12,,y.h:3,"));
  EXPECT_EQ(t.String(), "x.cc:12,y.h:3");
  EXPECT_FALSE(t.Get().has_value());
  // Only the last path element is compared, so the directory plays no part; "xx.cc" below shows
  // that this name must be equal as a whole.
  EXPECT_TRUE(t.Match("/src/base/x.cc", 12));
  EXPECT_TRUE(t.Match("y.h", 3));
  EXPECT_FALSE(t.Match("/src/base/x.cc", 13));
  EXPECT_FALSE(t.Match("/src/base/xx.cc", 12));

  struct Case {
    const char* text;
    const char* err;
  };
  // The last case has a valid location before the negative one, and the old list must survive that
  // too.
  const Case cases[] = {
      {"xcc:12", "syntax error: expect file.cc:234"},
      {"x.cc:-1", "negative value for line"},
      {"x.cc:1:2", "syntax error: expect file.cc:234"},
      {"x.cc:a", "syntax error: expect file.cc:234"},
      {"x.cc", "syntax error: expect file.cc:234"},
      {"z.cc:1,x.cc:-5", "negative value for line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.Set(c.text).message(), c.err) << c.text;
    EXPECT_EQ(t.String(), "x.cc:12,y.h:3") << c.text;
  }
}

TEST(SeverityFlagTest, Set) {
  SeverityFlag s(logsink::Severity::ERROR);
  EXPECT_EQ(s.String(), "2");
  for (const char* text : {"warning", "WARNING", "1"}) {
    // A new flag for every text, starting at ERROR, so that WARNING can only come from this `Set`.
    SeverityFlag t(logsink::Severity::ERROR);
    ASSERT_FALSE(t.Set(text)) << text;
    EXPECT_EQ(t.severity(), logsink::Severity::WARNING);
    EXPECT_EQ(t.String(), "1");
    EXPECT_EQ(std::any_cast<logsink::Severity>(t.Get()), logsink::Severity::WARNING);
  }
  // 4 and -1 lie just outside the two ends of the range 0 to 3.
  EXPECT_EQ(s.Set("4").message(), "Severity 4 out of range (min 0, max 3).");
  EXPECT_EQ(s.Set("-1").message(), "Severity -1 out of range (min 0, max 3).");
  EXPECT_EQ(s.Set("loud").message(), "strconv.Atoi: parsing \"loud\": invalid syntax");
  EXPECT_EQ(s.severity(), logsink::Severity::ERROR);
  ASSERT_FALSE(s.Set("fatal"));
  EXPECT_EQ(s.String(), "3");
}

// Needs the flags to be declared before it runs, as it only looks them up. The expected default
// "2" also needs `HIVANE_TASK_HANDLE` to be unset or empty when the threshold is first read;
// otherwise it would be FATAL, 3.
TEST(SettingsFlagsTest, Declared) {
  struct Want {
    const char* name;
    const char* def;
    const char* usage;
  };
  const Want wants[] = {
      {"v", "0", "log level for V logs"},
      {"vmodule", "", "comma-separated list of pattern=N settings for file-filtered logging"},
      {"log_backtrace_at", "", "when logging hits line file:N, emit a stack trace"},
      {"logtostderr", "false", "log to standard error instead of files"},
      {"alsologtostderr", "false", "log to standard error as well as files"},
      {"stderrthreshold", "2", "logs at or above this threshold go to stderr"},
  };
  for (const auto& w : wants) {
    flag::Flag* f = flag::Lookup(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->def_value, w.def) << w.name;
    EXPECT_EQ(f->usage, w.usage) << w.name;
    EXPECT_EQ(f->import_path, kRoot + "/base/log") << w.name;
    EXPECT_EQ(f->metadata.registering_function, kRoot + "/base/log.init") << w.name;
  }
  EXPECT_FALSE(LogToStderr());
  EXPECT_FALSE(AlsoLogToStderr());
  EXPECT_EQ(StderrThreshold(), logsink::Severity::ERROR);

  // The flags reach the process-wide settings.
  ASSERT_FALSE(flag::Set("v", "2"));
  EXPECT_TRUE(VerboseEnabled(2));
  EXPECT_FALSE(VerboseEnabled(3));
  // These settings belong to the whole process, so each is set back to its default for the tests
  // that follow.
  ASSERT_FALSE(flag::Set("v", "0"));
  ASSERT_FALSE(flag::Set("log_backtrace_at", "settings_test.cc:7"));
  // `__FILE__` may carry directories; `BacktraceAt` drops them before comparing.
  EXPECT_TRUE(BacktraceAt(__FILE__, 7));
  ASSERT_FALSE(flag::Set("log_backtrace_at", ""));
  ASSERT_FALSE(flag::Set("stderrthreshold", "info"));
  EXPECT_EQ(StderrThreshold(), logsink::Severity::INFO);
  ASSERT_FALSE(flag::Set("stderrthreshold", "ERROR"));
  ASSERT_FALSE(flag::Set("logtostderr", "true"));
  EXPECT_TRUE(LogToStderr());
  ASSERT_FALSE(flag::Set("logtostderr", "false"));
}

TEST(SettingsEnvTest, Environment) {
  const char* kVar = "ZB_SETTINGS_TEST_BOOL";
  ASSERT_FALSE(platform::Unsetenv(kVar));
  EXPECT_FALSE(internal::EnvBool(kVar));
  // Set but empty must count the same as unset.
  ASSERT_FALSE(platform::Setenv(kVar, ""));
  EXPECT_FALSE(internal::EnvBool(kVar));
  ASSERT_FALSE(platform::Setenv(kVar, "T"));
  EXPECT_TRUE(internal::EnvBool(kVar));
  ASSERT_FALSE(platform::Setenv(kVar, "maybe"));
  // The call ends its process, so `EXPECT_EXIT` runs it in a child and compares the signal and the
  // standard error text there.
  EXPECT_EXIT(internal::EnvBool(kVar), testing::KilledBySignal(SIGABRT),
              "^fatal error: log: error parsing ZB_SETTINGS_TEST_BOOL=\"maybe\": "
              "strconv\\.ParseBool: parsing \"maybe\": invalid syntax\n$");
  ASSERT_FALSE(platform::Unsetenv(kVar));

  // Kept so the variable can be restored below; the result tells unset from empty, and each is put
  // back as it was.
  auto saved = platform::LookupEnv("HIVANE_TASK_HANDLE");
  ASSERT_FALSE(platform::Setenv("HIVANE_TASK_HANDLE", "task.job.user.1"));
  // Asks the function directly, because `StderrThresholdFlag` reads the variable only once and
  // would not see these changes.
  EXPECT_EQ(internal::DefaultStderrThreshold(), logsink::Severity::FATAL);
  ASSERT_FALSE(platform::Setenv("HIVANE_TASK_HANDLE", ""));
  EXPECT_EQ(internal::DefaultStderrThreshold(), logsink::Severity::ERROR);
  if (saved) {
    ASSERT_FALSE(platform::Setenv("HIVANE_TASK_HANDLE", *saved));
  } else {
    ASSERT_FALSE(platform::Unsetenv("HIVANE_TASK_HANDLE"));
  }
}

}  // namespace
}  // namespace zb::log
