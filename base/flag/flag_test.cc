/*
 * Checks flag values, separate flag sets and the process-wide set, from parsing one text up to
 * many threads working on the same flags. The value tests build a new value for each case, and
 * tests with a local FlagSet leave nothing behind. Tests on CommandLine() share one set for the
 * whole process: a flag declared there stays, so a new test needs new names unless a clash is its
 * point. Options brought in by ImportAll join that same set, and tests read them from both sides
 * to show that flag and option share one variable. Refused redefinitions end the process, so they
 * run as death tests.
 */
#include "base/flag/flag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/pathdemangle/root_gen.h"

namespace zb::flag {
namespace {

// One row of the parsing table. Both the error text and the stored value are compared, so a
// failing row also pins down what a failed Set leaves in the flag.
struct Case {
  const char* kind;
  const char* text;
  const char* err;    // "" when Set succeeds
  const char* shown;  // String() afterwards
};

// Start values differ from what failing rows expect: bool starts true and numbers start at 7, so a
// "false" or "0" after an error proves that Set overwrote the old value. Any kind not named here,
// including a misspelt one, becomes a string list.
std::unique_ptr<Value> Make(std::string_view kind) {
  if (kind == "bool") return std::make_unique<BoolValue>(true);
  if (kind == "int") return std::make_unique<IntValue>(int64_t{7});
  if (kind == "uint64") return std::make_unique<Uint64Value>(7);
  if (kind == "float64") return std::make_unique<Float64Value>(7.0);
  if (kind == "string") return std::make_unique<StringValue>("x");
  return std::make_unique<StringListValue>(std::vector<std::string>{"x"});
}

// Syntax errors and range errors store different things. "1__0" is malformed and turns the 7 into
// 0, while 9223372036854775808 is one above the int64 maximum and is stored as that maximum,
// 9223372036854775807. Floats behave alike: "1.5x" gives 0 and "1e400" gives +Inf, each with an
// error. Integer prefixes choose the base, so "010" is octal 8.
TEST(FlagValueTest, SetAndString) {
  const Case cases[] = {
      {"bool", "T", "", "true"},
      {"bool", "False", "", "false"},
      {"bool", "1", "", "true"},
      // Any other text fails and leaves the flag false.
      {"bool", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax", "false"},
      {"bool", "TRUE ", "strconv.ParseBool: parsing \"TRUE \": invalid syntax", "false"},
      {"int", "0x1f", "", "31"},
      {"int", "010", "", "8"},
      {"int", "0o17", "", "15"},
      {"int", "-0b101", "", "-5"},
      {"int", "1_000", "", "1000"},
      {"int", "0x_1F", "", "31"},
      {"int", "1__0", "strconv.ParseInt: parsing \"1__0\": invalid syntax", "0"},
      {"int", "_1", "strconv.ParseInt: parsing \"_1\": invalid syntax", "0"},
      {"int", "9223372036854775808",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range",
       "9223372036854775807"},
      {"int", "-9223372036854775809",
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range",
       "-9223372036854775808"},
      {"uint64", "18446744073709551615", "", "18446744073709551615"},
      {"uint64", "+1", "strconv.ParseUint: parsing \"+1\": invalid syntax", "0"},
      {"uint64", "18446744073709551616",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range",
       "18446744073709551615"},
      {"float64", "1e6", "", "1e+06"},
      {"float64", "100000", "", "100000"},
      {"float64", "0.0001", "", "0.0001"},
      {"float64", "0.00001", "", "1e-05"},
      {"float64", "0x1p-2", "", "0.25"},
      {"float64", "1_000.5", "", "1000.5"},
      {"float64", "-INF", "", "-Inf"},
      {"float64", "nan", "", "NaN"},
      {"float64", "1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range", "+Inf"},
      {"float64", "-1e400", "strconv.ParseFloat: parsing \"-1e400\": value out of range", "-Inf"},
      {"float64", "1.5x", "strconv.ParseFloat: parsing \"1.5x\": invalid syntax", "0"},
      {"string", "", "", ""},
      {"string", " a,b ", "", " a,b "},
      {"stringlist", "a,,b", "", "a,,b"},
      {"stringlist", "", "", ""},
      {"stringlist", " a , b", "", " a , b"},
  };
  // A new value for each row keeps the result of one Set from hiding what the next one stores.
  for (const auto& c : cases) {
    auto v = Make(c.kind);
    Error err = v->Set(c.text);
    EXPECT_EQ(err.message(), c.err) << c.kind << " " << c.text;
    EXPECT_EQ(v->String(), c.shown) << c.kind << " " << c.text;
  }
}

TEST(FlagValueTest, GetTypesAndOptionalOperations) {
  struct Want {
    const char* kind;
    const char* description;
    bool is_bool;
  };
  const Want wants[] = {
      {"bool", "bool", true},      {"int", "int", false},
      {"uint64", "uint64", false}, {"float64", "float64", false},
      {"string", "string", false}, {"stringlist", "comma delimited string", false},
  };
  for (const auto& w : wants) {
    auto v = Make(w.kind);
    // TypeDescriber is not a base of Value, so it is reached by a cast across the object's bases,
    // which gives null for a value that does not implement it.
    auto* d = dynamic_cast<TypeDescriber*>(v.get());
    ASSERT_NE(d, nullptr) << w.kind;
    EXPECT_EQ(d->TypeDescription(), w.description);
    // Kinds without BoolFlag give null here, so the pointer is tested before the call; both null
    // and a false answer count as "not a bool".
    auto* b = dynamic_cast<BoolFlag*>(v.get());
    EXPECT_EQ(b != nullptr && b->IsBoolFlag(), w.is_bool) << w.kind;
  }
  // any_cast needs the exact stored type and throws on a near match, so these lines also fix the
  // width and signedness that Get() returns.
  EXPECT_EQ(std::any_cast<int64_t>(Make("int")->Get()), 7);
  EXPECT_EQ(std::any_cast<uint64_t>(Make("uint64")->Get()), 7u);
  EXPECT_EQ(std::any_cast<double>(Make("float64")->Get()), 7.0);
  EXPECT_EQ(std::any_cast<bool>(Make("bool")->Get()), true);
  EXPECT_EQ(std::any_cast<std::string>(Make("string")->Get()), "x");
  auto list = Make("stringlist");
  // Splitting empty text gives one empty element, not an empty list. String() shows just "" for
  // it, so the list itself is compared.
  ASSERT_FALSE(list->Set("").message().size());
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(list->Get()), std::vector<std::string>{""});
}

// EXPECT_DEATH takes a regular expression, while the expected messages hold a program name and
// package paths that may contain dots. Each special character gets a backslash, so "a.b" becomes
// "a\.b" and matches only a real dot.
std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const std::string kPkg = std::string(pathdemangle::kRepoRootName) + "/base/flag";

// Declarations from a plain function, as package start-up makes them. (A
// test body is a method, and a method's name cuts to "package.Type".)
void DeclareHere(FlagSet& fs, std::unique_ptr<Value> v, std::string_view name,
                 std::string_view usage) {
  // The location is taken inside this body, so the flag records DeclareHere as its declarer and
  // not the test that called it.
  fs.DeclareFlag(std::move(v), name, usage, std::source_location::current());
}

TEST(FlagSetTest, DeclareRecordsTheDeclarer) {
  FlagSet fs("test", ErrorHandling::ContinueOnError);
  DeclareHere(fs, std::make_unique<IntValue>(int64_t{3}), "here", "declared here");
  // Passing frames directly lets a test pose as another package: "main.init.0" gives the import
  // path "main", which in turn marks the flag as important.
  const std::string main_frames[] = {"main.init.0"};
  fs.DeclareFlag(std::make_unique<BoolValue>(false), "mainflag", "from main", main_frames);

  Flag* here = fs.Lookup("here");
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->name, "here");
  EXPECT_EQ(here->usage, "declared here");
  EXPECT_EQ(here->def_value, "3");
  EXPECT_EQ(here->import_path, kPkg);
  EXPECT_FALSE(here->important);
  EXPECT_FALSE(here->hidden);
  EXPECT_EQ(here->metadata.registering_function, kPkg + ".DeclareHere");

  Flag* m = fs.Lookup("mainflag");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->import_path, "main");
  EXPECT_TRUE(m->important);
  EXPECT_TRUE(m->metadata.IsRegisteredByFunc("main.init.0"));
  // The names are compared whole; a prefix of the declaring function's name is no match.
  EXPECT_FALSE(m->metadata.IsRegisteredByFunc("main.init"));
  EXPECT_EQ(fs.Lookup("nothere"), nullptr);
}

// After "main" there must be nothing, or a dot with at least one more character. "main." has none,
// and a newline alone after the dot does not count either.
TEST(FlagSetTest, IsMainImportPath) {
  EXPECT_TRUE(IsMainImportPath("main"));
  EXPECT_TRUE(IsMainImportPath("main.x"));
  EXPECT_FALSE(IsMainImportPath("main."));
  EXPECT_FALSE(IsMainImportPath("mainx"));
  EXPECT_FALSE(IsMainImportPath("a/main"));
  EXPECT_FALSE(IsMainImportPath("main.\n"));
}

TEST(FlagSetTest, Set) {
  FlagSet fs("test", ErrorHandling::ContinueOnError);
  fs.DeclareFlag(std::make_unique<IntValue>(int64_t{5}), "n", "", std::source_location::current());
  Error err = fs.Set("nope", "1");
  EXPECT_EQ(err.message(), "no such flag -nope");

  err = fs.Set("n", "x");
  EXPECT_EQ(err.message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  // A failed Set does not enter the flag among those that have been set, even though the value
  // object itself may already have changed.
  EXPECT_EQ(fs.NFlag(), 0u);

  EXPECT_FALSE(fs.Set("n", "12"));
  EXPECT_EQ(fs.NFlag(), 1u);
  std::vector<std::string> set_names;
  fs.Visit([&](Flag& f) { set_names.push_back(f.name); });
  EXPECT_EQ(set_names, std::vector<std::string>{"n"});
  Flag* n = fs.Lookup("n");
  EXPECT_EQ(n->value->String(), "12");
  // def_value is text captured at declaration, so it still reads "5" after the value became 12.
  EXPECT_EQ(n->def_value, "5");
}

// The callback declares "c" while standing at "B". That name sorts after the current position, so
// a walk over the live table would reach it; its absence from the result shows that the list was
// copied first.
TEST(FlagSetTest, VisitAllInByteOrder) {
  FlagSet fs("test", ErrorHandling::ContinueOnError);
  for (const char* name : {"b", "B", "a", "\xc3\xa9", "_"}) {
    fs.DeclareFlag(std::make_unique<StringValue>(""), name, "", std::source_location::current());
  }
  std::vector<std::string> seen;
  fs.VisitAll([&](Flag& f) {
    seen.push_back(f.name);
    // Declarations made while visiting are not visited.
    if (f.name == "B")
      fs.DeclareFlag(std::make_unique<StringValue>(""), "c", "", std::source_location::current());
  });
  // The order follows unsigned byte values: B is 0x42, _ is 0x5f, a is 0x61, b is 0x62, and the
  // two-byte name starts with 0xc3 and so comes last.
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "_", "a", "b", "\xc3\xa9"}));
  EXPECT_NE(fs.Lookup("c"), nullptr);
}

// Uses the same name and declaring package that the global set accepts twice, to show that the
// allow-list does not reach other sets. ContinueOnError does not soften the refusal either.
TEST(FlagSetDeathTest, RedefinitionInAnotherSetAlwaysFails) {
  FlagSet fs("myset", ErrorHandling::ContinueOnError);
  const std::string main_frames[] = {"main.init.0"};
  fs.DeclareFlag(std::make_unique<BoolValue>(false), "v", "", main_frames);
  const std::string msg =
      "myset flag redefined: v first defined at: \"main\" redefined at: \"main\"";
  // The statement runs in a child process, so this process and its set survive. The anchored
  // pattern expects the message twice, once plain and once after "fatal error: ", with nothing
  // around it.
  EXPECT_DEATH(fs.DeclareFlag(std::make_unique<BoolValue>(false), "v", "", main_frames),
               "^" + RegexEscape(msg) + "\nfatal error: " + RegexEscape(msg) + "\n$");
}

// A second "v" from main is accepted and Lookup then returns the new flag. The pointer to the
// first has to be taken before that, because afterwards the set no longer finds it by name.
TEST(FlagSetDeathTest, GlobalSetAllowList) {
  FlagSet* global = CommandLine();
  const std::string main_frames[] = {"main.init.0"};
  global->DeclareFlag(std::make_unique<IntValue>(int64_t{1}), "v", "first", main_frames);
  Flag* first = Lookup("v");
  global->DeclareFlag(std::make_unique<IntValue>(int64_t{2}), "v", "second", main_frames);
  Flag* second = Lookup("v");
  EXPECT_NE(first, second);
  EXPECT_EQ(second->usage, "second");
  // The replaced flag stays usable by whoever kept it.
  EXPECT_EQ(first->value->String(), "1");

  // Allowed only from the listed package.
  const std::string other_frames[] = {"a/b.init"};
  // "a/b.init" is cut to the package "a/b" for the message. The set's name is read at run time
  // because it comes from the process's first argument.
  const std::string msg =
      global->name + " flag redefined: v first defined at: \"main\" redefined at: \"a/b\"";
  EXPECT_DEATH(global->DeclareFlag(std::make_unique<IntValue>(int64_t{3}), "v", "", other_frames),
               "^" + RegexEscape(msg) + "\nfatal error: " + RegexEscape(msg) + "\n$");

  // Any other name from two packages.
  DeclareHere(*global, std::make_unique<IntValue>(int64_t{1}), "twice", "");
  const std::string msg2 = global->name + " flag redefined: twice first defined at: \"" + kPkg +
                           "\" redefined at: \"a/b\"";
  EXPECT_DEATH(
      global->DeclareFlag(std::make_unique<IntValue>(int64_t{3}), "twice", "", other_frames),
      "^" + RegexEscape(msg2) + "\nfatal error: " + RegexEscape(msg2) + "\n$");
}

// The variables returned by the declarers, one per kind. The test unpacks them by position, so the
// field order here and the names in its structured binding must change together.
struct Declared {
  std::atomic<bool>* b;
  std::atomic<int64_t>* i;
  std::atomic<uint64_t>* u;
  Locked<std::string>* s;
  std::atomic<double>* f;
  Locked<std::vector<std::string>>* l;
};

// The declarers' default Site argument is evaluated where they are called, so these flags record
// DeclareGlobals as their declarer. It is a plain function for the same reason as DeclareHere.
Declared DeclareGlobals(std::atomic<bool>* bv, std::atomic<int64_t>* iv) {
  Declared d;
  d.b = Bool("test_bool", true, "a bool");
  d.i = Int("test_int", -3, "an int");
  d.u = Uint64("test_uint", 3, "a uint");
  d.s = String("test_string", "hello", "a string");
  d.f = Float64("test_float", 1e6, "a float");
  d.l = StringList("test_list", {"a", "b"}, "a list");
  BoolVar(bv, "test_boolvar", true, "");
  IntVar(iv, "test_intvar", 42, "");
  return d;
}

TEST(FlagGlobalTest, DeclarersAndPackageOperations) {
  std::atomic<bool> bv{false};
  std::atomic<int64_t> iv{0};
  auto [b, i, u, s, f, l] = DeclareGlobals(&bv, &iv);

  EXPECT_TRUE(b->load());
  EXPECT_EQ(i->load(), -3);
  EXPECT_EQ(u->load(), 3u);
  EXPECT_EQ(s->load(), "hello");
  EXPECT_EQ(f->load(), 1e6);
  EXPECT_EQ(l->load(), (std::vector<std::string>{"a", "b"}));
  // Both variables began with other values, false and 0, so declaring a flag over a caller's
  // variable writes the default into it.
  EXPECT_TRUE(bv.load());
  EXPECT_EQ(iv.load(), 42);
  EXPECT_EQ(Lookup("test_float")->def_value, "1e+06");
  EXPECT_EQ(Lookup("test_list")->def_value, "a,b");
  EXPECT_EQ(Lookup("test_int")->import_path, kPkg);
  EXPECT_EQ(Lookup("test_int")->metadata.registering_function, kPkg + ".DeclareGlobals");

  // "0x10" is parsed as hexadecimal, and the 16 shows up in the caller's own variable, not in a
  // copy held by the flag.
  EXPECT_FALSE(Set("test_intvar", "0x10"));
  EXPECT_EQ(iv.load(), 16);
  EXPECT_FALSE(Set("test_list", "x,,y"));
  // The new list replaces the default ["a", "b"] entirely, and the empty text between the two
  // commas is kept as an element.
  EXPECT_EQ(l->load(), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(Set("missing", "1").message(), "no such flag -missing");

  Var(std::make_unique<StringValue>("v"), "test_var", "any value");
  EXPECT_EQ(Lookup("test_var")->value->String(), "v");

  std::vector<std::string> names;
  VisitAll([&](Flag& fl) { names.push_back(fl.name); });
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// This flag is found without the test declaring it, and its recorded declarer is the flag
// package's own ".init". The usage text is compared exactly, including the double space before
// "IMPORTANT".
TEST(FlagGlobalTest, Undefok) {
  Flag* f = Lookup("undefok");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "");
  EXPECT_EQ(f->import_path, kPkg);
  EXPECT_EQ(f->metadata.registering_function, kPkg + ".init");
  EXPECT_EQ(
      f->usage,
      "comma-separated list of flag names that it is OK to specify on the command line even if the "
      "program does not define a flag with that name.  IMPORTANT: flags in this list that have "
      "arguments MUST use the flag=value format");
  EXPECT_EQ(CommandLine()->error_handling, ErrorHandling::ExitOnError);
}

// An option kind of its own, to show that import works through the OptionValue interface and not
// just for built-in kinds. It stores the length of the text, so a result proves that its own Set
// ran. The count is a plain int, so Set must not run while another thread reads it.
class CountingOption : public platform::OptionValue {
 public:
  std::string String() const override { return std::to_string(n); }
  Error Set(std::string_view text) override {
    n = static_cast<int>(text.size());
    return Error();
  }
  std::any Get() const override { return n; }
  int n = 0;
};

TEST(FlagImportTest, CommandOptions) {
  // The command's options live as long as the process, as in the tool.
  static auto* options = new platform::OptionSet("cmd", platform::ErrorHandling::kContinueOnError);
  // Static because the imported flag keeps a pointer to the option's value and stays in the global
  // set after this test.
  static CountingOption counting;
  auto* project = options->String("projectId", "p0", "Project Id for which to tail logs.");
  auto* verbose = options->Bool("importedbool", false, "a switch");
  options->Var(&counting, "counting", "counts");
  ImportAll(*options);

  Flag* f = Lookup("projectId");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->import_path, "imported");
  EXPECT_EQ(f->usage, "Project Id for which to tail logs.");
  EXPECT_EQ(f->def_value, "p0");
  // An option has no declaring function to record, so this stays empty and only the import path
  // tells where the flag came from.
  EXPECT_EQ(f->metadata.registering_function, "");
  EXPECT_FALSE(f->important);
  EXPECT_EQ(std::any_cast<std::string>(f->value->Get()), "p0");
  EXPECT_FALSE(Set("projectId", "p1"));
  // The imported flag forwards Set to the option, so code that holds the option's own variable
  // sees the new text as well.
  EXPECT_EQ(project->load(), "p1");
  EXPECT_EQ(f->value->String(), "p1");
  EXPECT_EQ(std::any_cast<std::string>(f->value->Get()), "p1");

  Flag* b = Lookup("importedbool");
  ASSERT_NE(b, nullptr);
  auto* bf = dynamic_cast<BoolFlag*>(b->value.get());
  ASSERT_NE(bf, nullptr);
  EXPECT_TRUE(bf->IsBoolFlag());
  // Every imported flag is a BoolFlag by type, so the cast succeeds for this text option too. Only
  // the answer of IsBoolFlag() tells a switch from an option that needs a value.
  EXPECT_FALSE(dynamic_cast<BoolFlag*>(f->value.get())->IsBoolFlag());
  EXPECT_FALSE(Set("importedbool", "true"));
  EXPECT_TRUE(verbose->load());
  EXPECT_TRUE(std::any_cast<bool>(b->value->Get()));
  EXPECT_EQ(Set("importedbool", "maybe").message().empty(), false);

  Flag* c = Lookup("counting");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(Set("counting", "abc"));
  EXPECT_EQ(std::any_cast<int>(c->value->Get()), 3);

  // Importing again adds nothing and does not clash with itself.
  ImportAll(*options);
  // The same Flag pointer as before shows that the second import skipped the option instead of
  // replacing its flag.
  EXPECT_EQ(Lookup("projectId"), f);
}

TEST(FlagImportTest, EveryBuiltInKindGivesItsTypedValue) {
  static auto* options = new platform::OptionSet("cmd", platform::ErrorHandling::kContinueOnError);
  options->String("typed_s", "x", "");
  options->Bool("typed_b", true, "");
  options->Int("typed_i", -3, "");
  options->Uint64("typed_u", 7, "");
  options->Float64("typed_f", 2.5, "");
  options->Duration("typed_d", std::chrono::seconds(90), "");
  ImportAll(*options);
  // A name that is not found gives an empty any, on which any_cast throws, so a missing flag fails
  // the test without a null pointer being followed.
  auto get = [](const char* name) {
    Flag* f = Lookup(name);
    return f == nullptr ? std::any() : f->value->Get();
  };
  EXPECT_EQ(std::any_cast<std::string>(get("typed_s")), "x");
  EXPECT_EQ(std::any_cast<bool>(get("typed_b")), true);
  EXPECT_EQ(std::any_cast<int64_t>(get("typed_i")), -3);
  EXPECT_EQ(std::any_cast<uint64_t>(get("typed_u")), 7u);
  EXPECT_EQ(std::any_cast<double>(get("typed_f")), 2.5);
  EXPECT_EQ(std::any_cast<platform::Duration>(get("typed_d")), std::chrono::seconds(90));
}

TEST(FlagImportTest, TheCommandLineOptionsReachTheFlagSet) {
  // The process-wide option set is the one the tool declares on, so the
  // flag page can import it without being handed the set.
  EXPECT_EQ(&platform::CommandLineOptions(), &platform::CommandLineOptions());
  auto* opt = platform::CommandLineOptions().String("test_cmdline_option", "d", "");
  ImportAll(platform::CommandLineOptions());
  // Set on the global flag set must change the variable that the option's declarer got back.
  EXPECT_FALSE(Set("test_cmdline_option", "via flags"));
  EXPECT_EQ(opt->load(), "via flags");
}

// Here the framework flag exists first and the import is the redefinition, so the message names
// this package as the first place and "imported" as the second.
TEST(FlagImportDeathTest, OptionNamedLikeAFrameworkFlag) {
  static auto* options = new platform::OptionSet("cmd", platform::ErrorHandling::kContinueOnError);
  options->String("undefok", "", "clashes");
  const std::string msg = CommandLine()->name + " flag redefined: undefok first defined at: \"" +
                          kPkg + "\" redefined at: \"imported\"";
  EXPECT_DEATH(ImportAll(*options),
               "^" + RegexEscape(msg) + "\nfatal error: " + RegexEscape(msg) + "\n$");
}

// Setters, visitors, declarers and readers on several threads at once, on
// framework flags and imported command options alike (run under TSan).
TEST(FlagGlobalTest, ConcurrentSetVisitAndRead) {
  static auto* options = new platform::OptionSet("cmd", platform::ErrorHandling::kContinueOnError);
  // Everything the threads look up by name is declared and imported before the first thread
  // starts, so no Set can fail for an unknown name.
  Locked<std::string>* s = String("test_concurrent", "a", "");
  std::atomic<int64_t>* n = Int("test_concurrent_n", 0, "");
  auto* opt = options->String("test_concurrent_opt", "a", "");
  auto* dur = options->Duration("test_concurrent_dur", std::chrono::seconds(1), "");
  ImportAll(*options);

  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  // Adding t to the round number makes neighbouring threads write different texts in the same
  // round: at k = 0, thread 0 writes "bb" while thread 1 writes "a".
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kRounds; ++k) {
        EXPECT_FALSE(Set("test_concurrent", (k + t) % 2 ? "a" : "bb"));
        EXPECT_FALSE(Set("test_concurrent_n", std::to_string(k)));
        EXPECT_FALSE(Set("test_concurrent_opt", (k + t) % 2 ? "a" : "bb"));
        EXPECT_FALSE(Set("test_concurrent_dur", (k + t) % 2 ? "1s" : "2m"));
      }
    });
  }
  // Each name carries its round number, since declaring one name twice could end the process.
  threads.emplace_back([] {
    // A declarer while others visit: the tables grow under the visitors.
    for (int k = 0; k < 50; ++k) Bool("test_concurrent_decl_" + std::to_string(k), false, "");
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([] {
      for (int k = 0; k < kRounds / 5; ++k) {
        size_t seen = 0;
        VisitAll([&](Flag& f) {
          ++seen;
          (void)f.value->String();
          (void)f.value->Get();
        });
        // Five flags are certain even when this test runs alone: the four set up above and
        // "undefok". The exact number depends on which tests ran earlier and how far the declarer
        // has come.
        EXPECT_GT(seen, 4u);
        CommandLine()->Visit([](Flag& f) { (void)f.value->String(); });
      }
    });
  }
  // Only whole values may be seen, whichever writer came last: "a" or "bb" for the texts, and one
  // second or two minutes for the duration. Anything else would be a mixture of two writes.
  threads.emplace_back([&] {
    for (int k = 0; k < kRounds; ++k) {
      std::string v = s->load();
      EXPECT_TRUE(v == "a" || v == "bb") << v;
      std::string o = opt->load();
      EXPECT_TRUE(o == "a" || o == "bb") << o;
      auto d = dur->load();
      EXPECT_TRUE(d == std::chrono::seconds(1) || d == std::chrono::minutes(2));
      (void)n->load();
      (void)Lookup("test_concurrent_opt")->value->Get();
    }
  });
  // The reader uses this function's local pointers by reference, so all threads must end before it
  // returns. Joining also makes sure that the declarer has finished its 50 names, the last of
  // which is number 49.
  for (auto& th : threads) th.join();
  EXPECT_NE(Lookup("test_concurrent_decl_49"), nullptr);
}

}  // namespace
}  // namespace zb::flag
