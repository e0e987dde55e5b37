/*
 * Runs the parser on sets that capture their output: one with the tail command's string options,
 * one with the built-in kinds and two custom values. Table cases each parse on a fresh set and
 * compare stored values, leftover arguments, error text and listing. The OptionsTest fixture
 * replaces the process exit with a recorder, so kExitOnError can be observed in place, while the
 * death tests let a child process really end.
 */
#include "platform/options.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

using std::chrono::seconds;

// -1 means that no exit was requested; the parser itself asks only for 0 or 2.
int g_exit_code = -1;
// Returns, unlike a real exit, so Parse goes on and hands its error to the test. The hook is a
// bare function pointer, which is why the code is kept in a global.
void RecordExit(int code) { g_exit_code = code; }

// The tail command's options, on a set whose output is captured.
struct TailSet {
  explicit TailSet(ErrorHandling h = ErrorHandling::kExitOnError) : set("tailwick", h) {
    project = set.String("projectId", "", "Project Id for which to tail logs.");
    filter = set.String("filter", "", "Filter rules to be apply during log tailing.");
    format = set.String("format", "", "Format of log to be presented.");
    upTime = set.String("process-up-time", "",
                        "Time duration the log tailing will run. For example, 1h, 1m30s. Empty "
                        "means forever.");
    // The callback holds this, so the struct must stay where it was built; the set's deleted copy
    // constructor keeps it from being copied.
    set.SetOutput([this](std::string_view s) {
      out += s;
      ++writes;
    });
  }
  OptionSet set;
  Locked<std::string>* project;
  Locked<std::string>* filter;
  Locked<std::string>* format;
  Locked<std::string>* upTime;
  std::string out;
  // Counts calls of the output function, to show that a message is not written in pieces.
  int writes = 0;
};

// Options appear in name order, not in the order of declaration: "process-up-time" comes before
// "projectId" because 'c' sorts before 'j'.
constexpr char kTailUsage[] =
    "Usage of tailwick:\n"
    "  -filter string\n"
    "    \tFilter rules to be apply during log tailing.\n"
    "  -format string\n"
    "    \tFormat of log to be presented.\n"
    "  -process-up-time string\n"
    "    \tTime duration the log tailing will run. For example, 1h, 1m30s. Empty means forever.\n"
    "  -projectId string\n"
    "    \tProject Id for which to tail logs.\n";

class OptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    g_exit_code = -1;
    OptionSet::SetExitFuncForTesting(&RecordExit);
  }
  // The hook is process-wide, so it is removed again; the death tests need the real exit.
  void TearDown() override { OptionSet::SetExitFuncForTesting(nullptr); }
};

TEST_F(OptionsTest, TailCommandLines) {
  const struct {
    std::vector<std::string> args;
    std::string project, filter, format;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "", "", {}},
      {{"-projectId", "p"}, "p", "", "", {}},
      {{"--projectId", "p", "-format=tess", "--filter=a b=c"}, "p", "a b=c", "tess", {}},
      {{"-projectId="}, "", "", "", {}},
      {{"-projectId", "a", "-projectId", "b"}, "b", "", "", {}},
      // A value is taken from the next argument even when it looks like an option.
      {{"-projectId", "-filter"}, "-filter", "", "", {}},
      // Parsing stops at the first non-option, at "-" and after "--".
      {{"-projectId", "p", "rest", "-filter", "f"}, "p", "", "", {"rest", "-filter", "f"}},
      {{"-", "-projectId", "p"}, "", "", "", {"-", "-projectId", "p"}},
      {{"--", "-projectId", "p"}, "", "", "", {"-projectId", "p"}},
      {{"-filter", "", "x"}, "", "", "", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Values survive from one Parse to the next, so each case needs a set of its own.
    TailSet t;
    Error err = t.set.Parse(c.args);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(t.project->load(), c.project);
    EXPECT_EQ(t.filter->load(), c.filter);
    EXPECT_EQ(t.format->load(), c.format);
    EXPECT_EQ(t.set.Args(), c.rest);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(g_exit_code, -1);
    EXPECT_TRUE(t.set.Parsed());
  }
}

TEST_F(OptionsTest, TailFailuresAndHelp) {
  const struct {
    std::vector<std::string> args;
    std::string line;  // before the usage listing; empty for help
    int code;
  } cases[] = {
      {{"-h"}, "", 0},
      {{"-help"}, "", 0},
      {{"--help"}, "", 0},
      {{"-projectId", "p", "-h", "-x"}, "", 0},
      {{"-x"}, "flag provided but not defined: -x", 2},
      {{"-x=1"}, "flag provided but not defined: -x", 2},
      {{"-ProjectId", "p"}, "flag provided but not defined: -ProjectId", 2},
      {{"-projectId"}, "flag needs an argument: -projectId", 2},
      {{"-filter", "f", "--projectId"}, "flag needs an argument: -projectId", 2},
      {{"---projectId"}, "bad flag syntax: ---projectId", 2},
      {{"-=x"}, "bad flag syntax: -=x", 2},
      {{"--="}, "bad flag syntax: --=", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // SetUp runs once for the whole table, and a code left by the previous case would hide a
    // missing exit in this one.
    g_exit_code = -1;
    TailSet t;
    Error err = t.set.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(g_exit_code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(err, ErrHelp());
      EXPECT_EQ(err.message(), "flag: help requested");
      EXPECT_EQ(t.out, kTailUsage);
      // Help writes the listing alone, with no message line.
      EXPECT_EQ(t.writes, 1);
    } else {
      EXPECT_EQ(err.message(), c.line);
      EXPECT_EQ(t.out, c.line + "\n" + kTailUsage);
      EXPECT_EQ(t.writes, 2) << "the message and the listing are one write each";
    }
  }
}

TEST_F(OptionsTest, ContinueOnErrorDoesNotExit) {
  TailSet t(ErrorHandling::kContinueOnError);
  Error err = t.set.Parse({"-x"});
  EXPECT_EQ(err.message(), "flag provided but not defined: -x");
  EXPECT_EQ(g_exit_code, -1);
  // The set can parse again after a failure, because each Parse starts from its own arguments.
  EXPECT_EQ(t.set.Parse({"-h"}), ErrHelp());
  EXPECT_EQ(g_exit_code, -1);
}

// The message line still comes first, since it is written before Usage is called; only the listing
// is replaced. The set is in exit mode, so the fixture's recorder is what lets Parse return here.
TEST_F(OptionsTest, ReplacedUsage) {
  TailSet t;
  int calls = 0;
  t.set.Usage = [&] {
    ++calls;
    t.set.Write("custom usage\n");
  };
  (void)t.set.Parse({"-nope"});
  EXPECT_EQ(t.out, "flag provided but not defined: -nope\ncustom usage\n");
  EXPECT_EQ(calls, 1);
}

// Appends on each Set instead of replacing, so "-list a -list=b" collects "a,b". It keeps the base
// class's type word "value" and its rule that an empty text is a zero default.
class ListValue : public OptionValue {
 public:
  std::string String() const override {
    std::string s;
    for (const auto& v : items) s += (s.empty() ? "" : ",") + v;
    return s;
  }
  Error Set(std::string_view text) override {
    // Gives the error cases a message from a custom kind, which the parser must pass on unchanged.
    if (text.empty()) return NewError("empty item");
    items.emplace_back(text);
    return Error();
  }
  std::vector<std::string> items;
};

// The built-in boolean accepts "true", so a bare boolean option can fail only with a kind like
// this one. It also shows that IsBoolFlag, not the class, decides the syntax.
class RefusingBool : public OptionValue {
 public:
  std::string String() const override { return "false"; }
  Error Set(std::string_view) override { return NewError("refused"); }
  bool IsBoolFlag() const override { return true; }
};

struct TypedSet {
  TypedSet() : set("prog", ErrorHandling::kContinueOnError) {
    v = set.Bool("v", false, "verbose output");
    debug = set.Bool("debug", true, "debug mode");
    n = set.Int("n", 3, "count");
    d = set.Duration("d", seconds(90), "a `wait` time");
    ratio = set.Float64("ratio", 0, "ratio");
    // The line break exercises the indent of further usage lines, and the non-empty default the
    // quoting.
    s = set.String("s", "x", "name\nsecond line");
    u = set.Uint64("u", 0, "u");
    // Declaring a value asks it for its default text at once; the members are already built when
    // the constructor's body runs. The set keeps only their addresses, so they live in the same
    // struct.
    set.Var(&list, "list", "items, repeatable");
    set.Var(&refusing, "r", "refuses");
    set.SetOutput([this](std::string_view t) { out += t; });
  }
  OptionSet set;
  std::atomic<bool>* v;
  std::atomic<bool>* debug;
  std::atomic<int64_t>* n;
  std::atomic<Duration>* d;
  std::atomic<double>* ratio;
  Locked<std::string>* s;
  std::atomic<uint64_t>* u;
  ListValue list;
  RefusingBool refusing;
  std::string out;
};

TEST(Options, DefaultsListing) {
  TypedSet t;
  // -r and -v keep their usage on the line at 4 characters, while "  -debug" is boolean too but
  // makes 8. Zero defaults, such as 0 for ratio and false for v, are not shown.
  EXPECT_EQ(t.set.DefaultsText(),
            "  -d wait\n"
            "    \ta wait time (default 1m30s)\n"
            "  -debug\n"
            "    \tdebug mode (default true)\n"
            "  -list value\n"
            "    \titems, repeatable\n"
            "  -n int\n"
            "    \tcount (default 3)\n"
            "  -r\trefuses\n"
            "  -ratio float\n"
            "    \tratio\n"
            "  -s string\n"
            "    \tname\n"
            "    \tsecond line (default \"x\")\n"
            "  -u uint\n"
            "    \tu\n"
            "  -v\tverbose output\n");
  const Option* d = t.set.Lookup("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->def_value, "1m30s");
  std::string name, usage;
  UnquoteUsage(*d, &name, &usage);
  EXPECT_EQ(name, "wait");
  EXPECT_EQ(usage, "a wait time");
  // Borrows the duration value only for its type word. A single back quote names nothing, so that
  // word is used and the quote stays in the usage.
  Option lone{"x", "a ` alone", d->value, ""};
  UnquoteUsage(lone, &name, &usage);
  EXPECT_EQ(name, "duration");
  EXPECT_EQ(usage, "a ` alone");
}

TEST(Options, TypedValues) {
  TypedSet t;
  // Covers both ways of giving a value, a hexadecimal number, a digit separator and an empty
  // argument as a value. The last "false" is no option, so it ends the parsing and is left over.
  Error err = t.set.Parse({"-v", "-debug=false", "-n", "0x10", "--d=1h2m", "-ratio=2.5", "-s", "",
                           "-u", "1_000", "-list", "a", "-list=b", "false"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(t.v->load());
  EXPECT_FALSE(t.debug->load());
  EXPECT_EQ(t.n->load(), 16);
  EXPECT_EQ(t.d->load(), seconds(3720));
  EXPECT_EQ(t.ratio->load(), 2.5);
  EXPECT_EQ(t.s->load(), "");
  EXPECT_EQ(t.u->load(), 1000u);
  EXPECT_EQ(t.list.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.set.Args(), std::vector<std::string>{"false"});
  // Nine options are declared and only r is not given; list counts once although it appears twice.
  EXPECT_EQ(t.set.NFlag(), 8u);

  std::vector<std::string> visited, current;
  t.set.Visit([&](const Option& o) {
    visited.push_back(o.name);
    current.push_back(o.value->String());
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"d", "debug", "list", "n", "ratio", "s", "u", "v"}));
  // The values give their own standard text, not the argument's: "1h2m" reads back as "1h2m0s" and
  // "0x10" as "16".
  EXPECT_EQ(current,
            (std::vector<std::string>{"1h2m0s", "false", "a,b", "16", "2.5", "", "1000", "true"}));
  std::vector<std::string> all;
  // The default texts are still those taken at declaration, although parsing has changed most of
  // the values.
  t.set.VisitAll([&](const Option& o) { all.push_back(o.name + "=" + o.def_value); });
  EXPECT_EQ(all, (std::vector<std::string>{"d=1m30s", "debug=true", "list=", "n=3", "r=false",
                                           "ratio=0", "s=x", "u=0", "v=false"}));
}

TEST(Options, ValueErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-u=-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-d", "1x"}, "invalid value \"1x\" for flag -d: parse error"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-ratio", "1e400"}, "invalid value \"1e400\" for flag -ratio: value out of range"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-list="}, "invalid value \"\" for flag -list: empty item"},
      {{"-list", "a\tb", "-list", ""}, "invalid value \"\" for flag -list: empty item"},
      {{"-r"}, "invalid boolean flag r: refused"},
      {{"-r=true"}, "invalid boolean value \"true\" for -r: refused"},
      {{"-n"}, "flag needs an argument: -n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TypedSet t;
    Error err = t.set.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.err);
    // The first line written has to be the returned error's text, with nothing added.
    EXPECT_EQ(t.out.substr(0, t.out.find('\n')), c.err);
    // The listing follows the message and begins with d, the first name in order.
    EXPECT_NE(t.out.find("Usage of prog:\n  -d wait\n"), std::string::npos);
  }
  // What the values hold after a refused text.
  TypedSet t;
  (void)t.set.Parse({"-n=99999999999999999999"});
  // A number out of range is refused, yet the value moves to the nearest limit.
  EXPECT_EQ(t.n->load(), INT64_MAX);
  (void)t.set.Parse({"-n=-99999999999999999999"});
  EXPECT_EQ(t.n->load(), INT64_MIN);
  (void)t.set.Parse({"-n=zz"});
  // Bad syntax stores 0, so the limit left by the previous call is gone.
  EXPECT_EQ(t.n->load(), 0);
  (void)t.set.Parse({"-ratio=-1e400"});
  EXPECT_EQ(t.ratio->load(), -inf);
  (void)t.set.Parse({"-d=1x"});
  // The default was 90 s, so zero shows that the refused text replaced it.
  EXPECT_EQ(t.d->load(), Duration(0));
  (void)t.set.Parse({"-debug=x"});
  // debug starts as true; false here shows that a refused text does not leave the old value.
  EXPECT_FALSE(t.debug->load());
  EXPECT_EQ(t.set.NFlag(), 0u) << "refused values do not count as set";
}

TEST(Options, SetByName) {
  TypedSet t;
  EXPECT_EQ(t.set.Set("nope", "1").message(), "no such flag -nope");
  // The value's error comes back bare, since only parsing adds the "invalid value" wording.
  EXPECT_EQ(t.set.Set("n", "x").message(), "parse error");
  EXPECT_EQ(t.set.NFlag(), 0u);
  EXPECT_FALSE(t.set.Set("n", "-5"));
  EXPECT_EQ(t.n->load(), -5);
  EXPECT_EQ(t.set.NFlag(), 1u);
  EXPECT_EQ(t.set.Lookup("missing"), nullptr);
}

// Without the fixture the exit hook is null, so the process really ends. EXPECT_EXIT runs the
// statement in a child and matches its standard error, where the set writes because no output
// function is given.
TEST(OptionsDeathTest, ExitCodes) {
  auto parse = [](std::vector<std::string> args) {
    OptionSet set("tailwick", ErrorHandling::kExitOnError);
    set.String("projectId", "", "Project Id for which to tail logs.");
    (void)set.Parse(args);
  };
  EXPECT_EXIT(parse({"-x"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of tailwick:\n  -projectId string\n");
  EXPECT_EXIT(parse({"-projectId"}), testing::ExitedWithCode(2),
              "flag needs an argument: -projectId");
  EXPECT_EXIT(parse({"-h"}), testing::ExitedWithCode(0), "Usage of tailwick:");
}

// A bad declaration ends the process even with kContinueOnError, because Declare does not look at
// the handling mode.
TEST(OptionsDeathTest, BadDeclarations) {
  auto redeclare = [] {
    OptionSet set("prog", ErrorHandling::kContinueOnError);
    set.String("a", "", "");
    // Names are shared between kinds, so a boolean collides with a string of the same name.
    set.Bool("a", false, "");
  };
  EXPECT_DEATH(redeclare(), "prog flag redefined: a");
  auto dash = [] {
    OptionSet set("prog", ErrorHandling::kContinueOnError);
    set.Int("-a", 0, "");
  };
  EXPECT_DEATH(dash(), "flag \"-a\" begins with -");
  auto eq = [] {
    // The set's name is empty here and "prog" above, but neither of these two messages carries it;
    // only the redefinition message starts with it.
    OptionSet set("", ErrorHandling::kContinueOnError);
    set.Int("a=b", 0, "");
  };
  EXPECT_DEATH(eq(), "flag \"a=b\" contains =");
}

}  // namespace
}  // namespace zb::platform
