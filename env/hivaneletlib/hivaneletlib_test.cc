/*
 * Drives the parser, the path builders, the port table and the status writer through real
 * environment variables and temporary directories. EnvGuard sets the variables for one scope and
 * puts the old values back, which matters because the library rereads the environment on each
 * call. Error cases compare whole messages, so a change of wording or of the pattern shows up
 * here. The status tests look both at the files left in the directory and at the lines captured
 * from the plain logger, whose time stamp Msg cuts off.
 */
#include "env/hivaneletlib/hivaneletlib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/taskstatus/taskstatus.h"
#include "platform/logger.h"
#include "platform/os.h"
#include "testing/logcapture.h"
#include "testing/testutil.h"

namespace zb::hivaneletlib {
namespace {

using ::zb::testutil::TempDir;

// Sets (or unsets, for nullptr) environment variables for one test and
// restores them afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    saved_.push_back({name, platform::LookupEnv(name)});
    if (value) {
      ASSERT_FALSE(platform::Setenv(name, value));
    } else {
      ASSERT_FALSE(platform::Unsetenv(name));
    }
  }
  ~EnvGuard() {
    // Newest first, so that a name set several times ends on its oldest saved value, the one from
    // before the guard.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        (void)platform::Setenv(it->first, *it->second);
      } else {
        (void)platform::Unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The message part of a logged line (after "YYYY/MM/DD hh:mm:ss ").
std::string Msg(const std::string& line) {
  // The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all, with the spaces
  // at 10 and 19.
  EXPECT_GE(line.size(), 20u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[19], ' ');
  std::string m = line.substr(20);
  if (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

// Spells the pattern out again instead of using kTaskHandlePattern, so an edit of the pattern
// fails the tests until this text is changed too.
const std::string kNoMatchSuffix =
    R"( does not match /^(?:logs\.)?(\d+)\.(.+)\.([^.]+)\.(\d+)(\.[\da-f]+)?$/)";

// The uid must be all digits, so in 12.job.alice.3456.7f the last part can only be the optional
// suffix and 3456 is the uid. Leading zeros are read in base 10, and 9223372036854775807 is the
// largest number that still converts.
TEST(ParseTaskHandle, Accepts) {
  struct Case {
    std::string handle;
    TaskInfo want;
  } cases[] = {
      {"12.myjob.alice.3456", {12, "myjob", "alice", 3456}},
      {"logs.12.my.job.alice.3456.7f", {12, "my.job", "alice", 3456}},
      // The job is greedy: a numeric suffix is taken as the uid.
      {"12.job.alice.3456.789", {12, "job.alice", "3456", 789}},
      {"12.job.alice.3456.7f", {12, "job", "alice", 3456}},
      {"00000000000000000012.j.u.00000000000000000001", {12, "j", "u", 1}},
      {"9223372036854775807.j.u.9223372036854775807",
       {9223372036854775807LL, "j", "u", 9223372036854775807LL}},
      // Any byte but a line end may stand in the job and the user.
      {"1.j\xff\xfe.\xc3\xa9t\xc3\xa9.2", {1, "j\xff\xfe", "\xc3\xa9t\xc3\xa9", 2}},
  };
  for (const auto& c : cases) {
    auto got = ParseTaskHandle(c.handle);
    ASSERT_TRUE(got.ok()) << c.handle << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.handle;
  }
}

// A trailing 7F is neither a uid nor a suffix, which takes lower-case hex only. 12.alice.3456 has
// three parts where the pattern needs four. Handles with too large a number do match and fail
// later, at the conversion, with a different message.
TEST(ParseTaskHandle, Rejects) {
  struct Case {
    std::string handle;
    std::string want;
  } cases[] = {
      {"", "hivaneletlib: \"\"" + kNoMatchSuffix},
      {"12.job.alice.3456.7F", "hivaneletlib: \"12.job.alice.3456.7F\"" + kNoMatchSuffix},
      {"12.myjob.alice.3456\n", "hivaneletlib: \"12.myjob.alice.3456\\n\"" + kNoMatchSuffix},
      {"12.my\njob.alice.3456", "hivaneletlib: \"12.my\\njob.alice.3456\"" + kNoMatchSuffix},
      {"x12.myjob.alice.3456", "hivaneletlib: \"x12.myjob.alice.3456\"" + kNoMatchSuffix},
      {"12.alice.3456", "hivaneletlib: \"12.alice.3456\"" + kNoMatchSuffix},
      {"9223372036854775808.j.u.1",
       "hivaneletlib: bad task ID \"9223372036854775808\": strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"1.j.u.99999999999999999999",
       "hivaneletlib: bad UID \"99999999999999999999\": strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      // The task index is converted first.
      {"99999999999999999999.j.u.99999999999999999999",
       "hivaneletlib: bad task ID \"99999999999999999999\": strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseTaskHandle(c.handle);
    ASSERT_FALSE(got.ok()) << c.handle;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(HNS, PathsFromEnvironment) {
  EnvGuard env;
  env.Set("HIVANE_TASK_HANDLE", "3.Web.Alice.77");
  env.Set("LOCKSERVICE_LOCALITY", "Ab");
  env.Set("HIVANE_CELL", "XY");
  EXPECT_EQ(JobHNS(), "/hns/ab/hivane/xy/hns/alice/web");
  EXPECT_EQ(TaskHNS(), "/hns/ab/hivane/xy/hns/alice/web/3");

  // Letters outside ASCII are lowered by their Unicode mapping.
  env.Set("HIVANE_TASK_HANDLE", "3.J\xc3\x89\xce\xa3.\xc3\x84LICE.77");
  EXPECT_EQ(JobHNS(), "/hns/ab/hivane/xy/hns/\xc3\xa4lice/j\xc3\xa9\xcf\x83");

  // Missing locality and cell leave empty components.
  env.Set("LOCKSERVICE_LOCALITY", nullptr);
  env.Set("HIVANE_CELL", nullptr);
  env.Set("HIVANE_TASK_HANDLE", "3.web.alice.77");
  EXPECT_EQ(TaskHNS(), "/hns//hivane//hns/alice/web/3");

  // Neither an empty nor an unset handle matches the pattern, and the result is then empty rather
  // than a path with gaps.
  env.Set("HIVANE_TASK_HANDLE", "");
  EXPECT_EQ(JobHNS(), "");
  EXPECT_EQ(TaskHNS(), "");
  env.Set("HIVANE_TASK_HANDLE", nullptr);
  EXPECT_EQ(JobHNS(), "");
  // This one matches the pattern; the task index is one too large for int64_t, and that error also
  // gives an empty path.
  env.Set("HIVANE_TASK_HANDLE", "9223372036854775808.j.u.1");
  EXPECT_EQ(TaskHNS(), "");
}

// Each entry is split at its first colon, so a:b:c has the name a and the text b:c, which is no
// number and reads as 0. An entry without a colon is skipped, while :1 counts as an empty name
// with port 1.
TEST(TaskHostPorts, Table) {
  using Ports = std::map<std::string, int64_t>;
  struct Case {
    const char* value;  // nullptr: unset
    Ports want;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"web:80,webserver:80", {{"webserver", 80}}},
      {"webserver:80,web:80", {{"webserver", 80}}},
      // Equal lengths: the later name wins.
      {"abcd:80,wxyz:80", {{"wxyz", 80}}},
      {"a:b:c", {{"a", 0}}},
      {"nocolon,http:8080", {{"http", 8080}}},
      {"x:+12,y:-3,z:99999999999999999999,w:-99999999999999999999",
       {{"x", 12}, {"y", -3}, {"z", INT64_MAX}, {"w", INT64_MIN}}},
      {"web:80,,rpc:9000,:1", {{"web", 80}, {"rpc", 9000}, {"", 1}}},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("HIVANE_TASK_HOSTPORTS", c.value);
    EXPECT_EQ(TaskHostPorts(), c.want) << (c.value ? c.value : "(unset)");
  }
}

std::string ReadAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(SetStatus, ReplacesThroughTemporaryFileAndRename) {
  TempDir dir;
  EnvGuard env;
  env.Set("ZUNDERBY_STATUS_DIR", (dir.path() + "/./").c_str());
  const std::string target = dir.path() + "/STATUS";
  ASSERT_FALSE(platform::WriteFile(target, "old status"));
  // A second name for the old file: an in-place rewrite would change it.
  ASSERT_EQ(::link(target.c_str(), (dir.path() + "/old").c_str()), 0);

  testutil::PlatformLogCapture log;
  SetStatus("serving");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(ReadAll(target), "serving");
  EXPECT_EQ(ReadAll(dir.path() + "/old"), "old status");
  EXPECT_NE(::access((dir.path() + "/STATUS.new").c_str(), F_OK), 0);
}

TEST(SetStatus, IsTheTaskStatusHook) {
  TempDir dir;
  EnvGuard env;
  env.Set("ZUNDERBY_STATUS_DIR", dir.path().c_str());
  // Nothing here calls SetStatus directly; the text gets to the file through the hook that Init
  // installs, so Init must have run first.
  taskstatus::Set("from the hook");
  EXPECT_EQ(ReadAll(dir.path() + "/STATUS"), "from the hook");
}

TEST(SetStatus, LongTextWarnsAndIsWrittenWhole) {
  TempDir dir;
  EnvGuard env;
  env.Set("ZUNDERBY_STATUS_DIR", dir.path().c_str());
  testutil::PlatformLogCapture log;
  // One byte over the limit of 2048; below, exactly 2048 passes silently because the check is a
  // strict greater-than.
  const std::string text(2049, 'x');
  SetStatus(text);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(Msg(log.Lines()[0]),
            "WARNING: status length (2049) exceeds Hivane slave limit 2048; will be truncated");
  EXPECT_EQ(ReadAll(dir.path() + "/STATUS"), text);

  log.Clear();
  SetStatus(std::string(2048, 'y'));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(SetStatus, WithoutDirectoryWritesNothing) {
  EnvGuard env;
  testutil::PlatformLogCapture log;
  // The cast gives both elements the type const char*, without which the braced list has no single
  // type to deduce.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    env.Set("ZUNDERBY_STATUS_DIR", value);
    SetStatus("short");
    EXPECT_TRUE(log.Lines().empty());
    // Only the length warning, which comes before the directory is read.
    SetStatus(std::string(3000, 'z'));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(Msg(log.Lines()[0]),
              "WARNING: status length (3000) exceeds Hivane slave limit 2048; will be truncated");
    log.Clear();
  }
}

TEST(SetStatus, FailuresAreLogged) {
  TempDir dir;
  EnvGuard env;
  testutil::PlatformLogCapture log;

  env.Set("ZUNDERBY_STATUS_DIR", (dir.path() + "/missing").c_str());
  SetStatus("s");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(Msg(log.Lines()[0]), "hivaneletlib.SetStatus: failed opening " + dir.path() +
                                     "/missing/STATUS.new: open " + dir.path() +
                                     "/missing/STATUS.new: no such file or directory");

  // A non-empty directory named STATUS cannot be replaced by a file.
  log.Clear();
  env.Set("ZUNDERBY_STATUS_DIR", dir.path().c_str());
  ASSERT_EQ(::mkdir((dir.path() + "/STATUS").c_str(), 0755), 0);
  ASSERT_FALSE(platform::WriteFile(dir.path() + "/STATUS/keep", "k"));
  SetStatus("new status");
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string tmp = dir.path() + "/STATUS.new", target = dir.path() + "/STATUS";
  EXPECT_EQ(Msg(log.Lines()[0]), "hivaneletlib.SetStatus: failed renaming " + tmp + " to " +
                                     target + ": rename " + tmp + " " + target +
                                     ": is a directory");
  // The write had finished before the rename failed, so the whole text stays under the temporary
  // name.
  EXPECT_EQ(ReadAll(tmp), "new status");

  // A link planted at the temporary name is not written through.
  log.Clear();
  // That leftover has to go first: symlink does not replace an existing name.
  ASSERT_EQ(::unlink(tmp.c_str()), 0);
  const std::string victim = dir.path() + "/victim";
  ASSERT_FALSE(platform::WriteFile(victim, "precious"));
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  SetStatus("through the link");
  ASSERT_EQ(log.Lines().size(), 1u);
  // O_NOFOLLOW makes the open fail with ELOOP, whose text this is.
  EXPECT_EQ(Msg(log.Lines()[0]), "hivaneletlib.SetStatus: failed opening " + tmp + ": open " + tmp +
                                     ": too many levels of symbolic links");
  EXPECT_EQ(ReadAll(victim), "precious");
}

TEST(SetStatus, ConcurrentWritesNeverInterleave) {
  TempDir dir;
  EnvGuard env;
  env.Set("ZUNDERBY_STATUS_DIR", dir.path().c_str());
  testutil::PlatformLogCapture log;
  std::vector<std::string> texts;
  // Eight texts of 1500 bytes, each of one letter from a to h: a mix of two would equal none of
  // them, and all stay under the 2048 limit so no warning is logged.
  for (char c = 'a'; c < 'i'; ++c) texts.emplace_back(1500, c);
  std::vector<std::thread> threads;
  for (const std::string& t : texts) {
    threads.emplace_back([&t] {
      for (int i = 0; i < 20; ++i) SetStatus(t);
    });
  }
  for (auto& t : threads) t.join();
  const std::string got = ReadAll(dir.path() + "/STATUS");
  // Which thread writes last is open, so any one of the whole texts is accepted.
  EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end()) << got.substr(0, 40);
  // Also shows that no rename failed, as it would if another thread had already moved STATUS.new
  // away.
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace zb::hivaneletlib
