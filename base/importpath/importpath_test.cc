#include "base/importpath/importpath.h"

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <vector>

#include "base/importpath/config_gen.h"
#include "base/pathdemangle/root_gen.h"

// Call sites shaped like the ones registering code has: a package start-up
// function with its once-guard closure, a method, a function template.
namespace zb::sample {
std::source_location Init() {
  return [] { return std::source_location::current(); }();
}
struct Registry {
  std::source_location Add(int) const { return std::source_location::current(); }
};
template <class T>
std::source_location Make(T) {
  return std::source_location::current();
}
namespace {
std::source_location Hidden() { return std::source_location::current(); }
}  // namespace
}  // namespace zb::sample

namespace zb::importpath {
namespace {

const std::string kRoot = pathdemangle::kRepoRootName;

struct Case {
  std::vector<std::string> frames;
  std::string import_path;
  std::string function_name;
};

TEST(ImportPathTest, NamesToPathAndFunction) {
  const Case cases[] = {
      {{"main.init.0"}, "main", "main.init.0"},
      {{"main.init"}, "main", "main.init"},
      {{"a/b.init"}, "a/b", "a/b.init"},
      {{"a/b.init.ializers"}, "a/b", "a/b.init.ializers"},
      {{"a/b.init\xc2\xb7"
        "3"},
       "a/b",
       "a/b.init\xc2\xb7"
       "3"},
      {{"a/b.init."}, "a/b", "a/b.init."},
      // Unicode decimal digits count (ARABIC-INDIC DIGIT THREE).
      {{"a/b.init.\xd9\xa3"}, "a/b", "a/b.init.\xd9\xa3"},
      // Not an initialiser: cut at the last ".".
      {{"a/b.init.x1"}, "a/b.init", "a/b.init.x1"},
      {{"main.init.0.func1"}, "main.init.0", "main.init.0.func1"},
      {{"a/b.(*T).M"}, "a/b.(*T)", "a/b.(*T).M"},
      {{"a/b.Declare"}, "a/b", "a/b.Declare"},
      {{"nodots"}, "???", "nodots"},
      {{"a/b..c..d"}, "a/b..c.", "a/b.c.d"},
      {{}, "???", "???"},
      // Encoded names: decoded, then cut before the first ".".
      {{kRoot + "_1base_1log.init"}, kRoot + "/base/log", kRoot + "/base/log.init"},
      {{kRoot + "..z2fbase..z2flog.F"}, kRoot + "/base/log", kRoot + "/base/log.F"},
      {{kAltMainInitName}, "main", "main"},
      // A first frame without "/" gives way to the first encoded frame behind it.
      {{"main.x", "other.y", kRoot + "_1a.f"}, kRoot + "/a", kRoot + "/a.f"},
      {{"f", "pkg_a..import"}, "pkg/a", "pkg/a.import"},
      {{"main.x", "other.y"}, "main", "main.x"},
      // A first frame with "/" is used as it is.
      {{"a/b.F", kRoot + "_1c.g"}, "a/b", "a/b.F"},
      // Only five frames are looked at.
      {{"f1", "f2", "f3", "f4", "f5", kRoot + "_1c.g"}, "???", "f1"},
  };
  for (const auto& c : cases) {
    std::string label = c.frames.empty() ? "(none)" : c.frames[0];
    EXPECT_EQ(ImportPath(c.frames), c.import_path) << label;
    EXPECT_EQ(FunctionName(c.frames), c.function_name) << label;
  }
}

TEST(ImportPathTest, EncodedForm) {
  EXPECT_TRUE(IsEncoded(kRoot + "_1x"));
  EXPECT_TRUE(IsEncoded(kRoot + "..z2fx"));
  EXPECT_TRUE(IsEncoded(kRoot + "_x"));
  EXPECT_TRUE(IsEncoded("any..import"));
  EXPECT_TRUE(IsEncoded(kAltMainInitName));
  EXPECT_FALSE(IsEncoded(kRoot + "/base/log.F"));
  EXPECT_FALSE(IsEncoded("main.init"));
}

TEST(ImportPathTest, CallSites) {
  const std::string pkg = kRoot + "/base/importpath";
  EXPECT_EQ(QualifiedName(sample::Init()), pkg + ".init");
  EXPECT_EQ(ImportPath(sample::Init()), pkg);
  EXPECT_EQ(FunctionName(sample::Init()), pkg + ".init");
  EXPECT_EQ(QualifiedName(sample::Registry().Add(1)), pkg + ".Registry.Add");
  EXPECT_EQ(QualifiedName(sample::Make(1.5)), pkg + ".Make");
  EXPECT_EQ(QualifiedName(sample::Hidden()), pkg + ".Hidden");
}

TEST(ImportPathTest, SourceFiles) {
  const std::string src = kSourceDir;
  EXPECT_EQ(SourcePath(src + "/base/log/settings.cc"), "base/log/settings.cc");
  EXPECT_EQ(SourcePath(std::string(kGenDir) + "/api/x.pb.cc"), "api/x.pb.cc");
  EXPECT_EQ(SourcePath("/elsewhere//a.cc"), "/elsewhere/a.cc");
  EXPECT_EQ(PackageOf(src + "/base/log/settings.cc"), kRoot + "/base/log");
  EXPECT_EQ(PackageOf(src + "/" + kMainPackageDir + "/main.cc"), "main");
  EXPECT_EQ(PackageOf(src + "/top.cc"), kRoot);
}

}  // namespace
}  // namespace zb::importpath
