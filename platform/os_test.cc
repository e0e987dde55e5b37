/*
 * Exercises the path, environment, identity and file helpers against the real process and a
 * temporary directory. Path functions run from tables of inputs and wanted results, while error
 * cases compare the whole message text. The environment tests change variables of the test process
 * itself, so they use names of their own or, for HOME, put the old value back at the end.
 */
#include "platform/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "testing/testutil.h"

namespace zb::platform {
namespace {

struct PathCase {
  std::string_view in;
  std::string_view want;
};

TEST(PathTest, Clean) {
  // The subtle rows mix kept and removed elements: in "a/../../b" the first ".." removes "a", the
  // second has nothing left to remove and stays, giving "../b". "..." and "..b" are ordinary
  // names, because only a slash or the end of the path may follow the two dots.
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"//a", "/a"},
      {"///a//b///", "/a/b"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/./b/.", "a/b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"../../a", "../../a"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../../../c", "/c"},
      {"abc/def/../ghi", "abc/ghi"},
      {"...", "..."},
      {".a/..b", ".a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in=" << c.in;
}

TEST(PathTest, Join) {
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_EQ(JoinPath({"a", "", "b/"}), "a/b");
  EXPECT_EQ(JoinPath({"/", "a"}), "/a");
  // The joined text is "a///b" before cleaning collapses the slashes.
  EXPECT_EQ(JoinPath({"a/", "/b"}), "a/b");
  EXPECT_EQ(JoinPath({"a", "../.."}), "..");
  EXPECT_EQ(JoinPath({"", "/x"}), "/x");
  std::string dir = "/tmp";
  // Goes through the template overload, which turns a string, a literal and a string_view into
  // views.
  EXPECT_EQ(JoinPath(dir, "logs", std::string_view("f.txt")), "/tmp/logs/f.txt");
}

TEST(PathTest, DirBaseExtSplit) {
  struct Case {
    std::string_view in, dir, base, ext, split_dir, split_file;
  };
  // DirPath cleans its result but SplitPath does not, so "a//b//" has dir "a/b" and split_dir
  // "a//b//".
  const Case cases[] = {
      {"", ".", ".", "", "", ""},
      {".", ".", ".", ".", "", "."},
      {"/", "/", "/", "", "/", ""},
      {"//", "/", "/", "", "//", ""},
      {".", ".", ".", ".", "", "."},
      {"a/b", "a", "b", "", "a/", "b"},
      {"a/b/", "a/b", "b", "", "a/b/", ""},
      {"/a", "/", "a", "", "/", "a"},
      {"/a/b.tar.gz", "/a", "b.tar.gz", ".gz", "/a/", "b.tar.gz"},
      {"a.d/b", "a.d", "b", "", "a.d/", "b"},
      {"x/.hidden", "x", ".hidden", ".hidden", "x/", ".hidden"},
      {"a//b//", "a/b", "b", "", "a//b//", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirPath(c.in), c.dir) << "in=" << c.in;
    EXPECT_EQ(BasePath(c.in), c.base) << "in=" << c.in;
    EXPECT_EQ(ExtPath(c.in), c.ext) << "in=" << c.in;
    auto [d, f] = SplitPath(c.in);
    EXPECT_EQ(d, c.split_dir) << "in=" << c.in;
    EXPECT_EQ(f, c.split_file) << "in=" << c.in;
  }
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x/"));
  EXPECT_FALSE(IsAbsPath(""));
}

TEST(EnvTest, SetLookupUnset) {
  const char* name = "ZB_OS_TEST_VAR";
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(Setenv(name, "v1"));
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>("v1"));
  EXPECT_EQ(Getenv(name), "v1");
  // An empty value is set, not unset.
  ASSERT_FALSE(Setenv(name, ""));
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>(""));
  ASSERT_FALSE(Unsetenv(name));
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_EQ(Getenv(name), "");
  // Unsetting an unset name is fine.
  EXPECT_FALSE(Unsetenv(name));
}

TEST(EnvTest, EnvironListsEntries) {
  const char* name = "ZB_OS_TEST_LISTED";
  auto count = [&](std::string_view entry) {
    int n = 0;
    // Each exact match adds one, so a duplicated entry would show up as 2.
    for (const std::string& e : Environ()) n += e == entry;
    return n;
  };
  // Only the first '=' of an entry ends the name, so a value may hold more of them.
  ASSERT_FALSE(Setenv(name, "a=b"));
  EXPECT_EQ(count("ZB_OS_TEST_LISTED=a=b"), 1);
  ASSERT_FALSE(Unsetenv(name));
  EXPECT_EQ(count("ZB_OS_TEST_LISTED=a=b"), 0);
}

TEST(EnvTest, InvalidNames) {
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the view would
  // be just "A".
  for (std::string_view bad :
       {std::string_view(""), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
    Error e = Setenv(bad, "x");
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.message(), "setenv: invalid argument");
  }
  EXPECT_EQ(Setenv("ZB_OK", std::string_view("a\0b", 3)).message(), "setenv: invalid argument");
  EXPECT_EQ(Unsetenv("").message(), "unsetenv: invalid argument");
}

TEST(EnvTest, ConcurrentAccess) {
  // Lookups racing changes must neither crash nor see a torn value.
  std::atomic<bool> stop{false};
  // The fifty extra names make the table grow while the main thread reads it, and ZB_RACE keeps
  // switching between two values of different length.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      (void)Setenv("ZB_RACE", i % 2 ? "odd" : "even");
      (void)Setenv("ZB_RACE_OTHER_" + std::to_string(i % 50), "x");
    }
    stop = true;
  });
  while (!stop) {
    std::string v = Getenv("ZB_RACE");
    // Empty is allowed because the reader may run before the writer's first Setenv.
    EXPECT_TRUE(v.empty() || v == "odd" || v == "even") << v;
    // A listing walks the table that setenv may be reallocating.
    for (const std::string& e : Environ()) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      if (e.rfind("ZB_RACE=", 0) == 0) {
        EXPECT_TRUE(e == "ZB_RACE=odd" || e == "ZB_RACE=even") << e;
      }
    }
  }
  writer.join();
}

TEST(ProcessArgsTest, MatchesCommandLine) {
  const auto& args = ProcessArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(BasePath(args[0]), "platform_os_test");
  // The same address on a second call shows that the list is not rebuilt.
  EXPECT_EQ(&args, &ProcessArgs());  // read once
}

TEST(IdentityTest, Values) {
  EXPECT_EQ(Getpid(), static_cast<int>(::getpid()));
  EXPECT_EQ(Getuid(), ::getuid());
  // On Linux the main thread's id equals the process id, while other threads get ids of their own,
  // as the next check shows.
  EXPECT_EQ(Gettid(), Getpid());  // the main thread
  int other = 0;
  // join makes the thread's write to other visible before it is read.
  std::thread([&] { other = Gettid(); }).join();
  EXPECT_NE(other, Getpid());
  Result<std::string> host = Hostname();
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_FALSE(host->empty());
  Result<std::string> user = CurrentUserName();
  ASSERT_TRUE(user.ok()) << user.error().message();
  EXPECT_FALSE(user->empty());
}

TEST(IdentityTest, HomeDirPrefersEnvironment) {
  std::optional<std::string> saved = LookupEnv("HOME");
  ASSERT_FALSE(Setenv("HOME", "/some/home"));
  EXPECT_EQ(HomeDir().value_or(""), "/some/home");
  ASSERT_FALSE(Unsetenv("HOME"));
  // Falls back to the user database (which every test machine has for its
  // user), or fails with the platform's text.
  Result<std::string> home = HomeDir();
  if (!home.ok()) {
    EXPECT_EQ(home.error().message(), "$HOME is not defined");
  }
  // If HOME was unset at the start, the Unsetenv above has already restored that state.
  if (saved) {
    ASSERT_FALSE(Setenv("HOME", *saved));
  }
}

// googletest builds a new fixture for each test, so each gets its own TempDir.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  testutil::TempDir tmp_;
  std::string dir_;
};

TEST_F(FileTest, WriteThenRead) {
  std::string path = JoinPath(dir_, "f");
  // Larger than ReadFile's 16384-byte buffer, so at least seven reads must be pieced together. The
  // NUL at index 5 shows that lengths, not C strings, carry the data.
  std::string data(100000, 'x');
  data[5] = '\0';
  // 0600 survives the usual umask; with 022, the default 0666 would come out as 0644.
  ASSERT_FALSE(WriteFile(path, data, 0600));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
  // Rewriting truncates.
  ASSERT_FALSE(WriteFile(path, "short"));
  EXPECT_EQ(ReadFile(path).value_or(""), "short");
}

TEST_F(FileTest, ErrorTexts) {
  std::string missing = JoinPath(dir_, "missing");
  Result<std::string> r = ReadFile(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(r.error().errno_value(), ENOENT);

  // Linux lets a directory be opened read-only and fails at the first read, so the message starts
  // with "read" and not "open".
  Result<std::string> d = ReadFile(dir_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read " + dir_ + ": is a directory");

  // O_CREAT makes the file but not its missing parent directory.
  Error w = WriteFile(JoinPath(dir_, "no", "such"), "x");
  EXPECT_EQ(w.message(), "open " + dir_ + "/no/such: no such file or directory");
}

}  // namespace
}  // namespace zb::platform
