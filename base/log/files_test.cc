// Log files, in a process whose framework the test initialiser started.
#include "base/log/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/zunderby/testinit.h"
#include "base/zunderby/zunderby.h"
#include "platform/exit.h"
#include "platform/os.h"
#include "platform/write.h"

namespace zb::log {
namespace {

namespace fs = std::filesystem;
using logsink::Severity;

constexpr const char* kDirVar = "ZB_LOG_FILES_TEST_DIR";

// A failed read gives a text naming the error instead of failing here, so the caller's own check
// fails and shows why.
std::string ReadAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r.ok() ? *r : "<unreadable: " + r.error().message() + ">";
}

// Whole-text match: "#" is one decimal digit, "*" any run of bytes without
// a line end, every other byte itself.
bool Match(std::string_view pat, std::string_view text) {
  if (pat.empty()) return text.empty();
  // Tries the rest of the pattern at each possible end of the run, starting with the empty one.
  // The line end is tested after the attempt, so "*" may stop just before a "\n" but not pass it.
  if (pat[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i) {
      if (Match(pat.substr(1), text.substr(i))) return true;
      if (i < text.size() && text[i] == '\n') return false;
    }
    return false;
  }
  if (text.empty()) return false;
  const bool ok = pat[0] == '#' ? (text[0] >= '0' && text[0] <= '9') : pat[0] == text[0];
  // One byte of each side is used up per call: "##" against "4x" matches the 4, then fails on the
  // x.
  return ok && Match(pat.substr(1), text.substr(1));
}

// Whether some line of `text` matches `pat` ("*" and "#" as in Match).
bool SomeLine(std::string_view pat, std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line end is still looked at.
    if (end == std::string_view::npos) end = text.size();
    if (Match(pat, text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string ReadLinkOrEmpty(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminating zero, so the length has to come from its result. A missing path
  // and a path that is no link both give "".
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The files' shared directory. Death-test children re-run the binary and
// find the parent's directory in the environment.
class LogFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto d = platform::LookupEnv(kDirVar); d && !d->empty()) {
      dir_ = new std::string(*d);
    } else {
      // An array rather than a pointer to a literal, because mkdtemp writes the chosen name into
      // it.
      char tmpl[] = "/tmp/zb_log_files_test.XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = new std::string(tmpl);
      // Only the process that made the directory removes it; a death-test child that exits must
      // leave it for its parent.
      owner_ = true;
      ASSERT_FALSE(platform::Setenv(kDirVar, *dir_));
    }
    // Has to be set before the first record, because LogDirs reads the flag once and keeps the
    // result.
    ASSERT_FALSE(flag::Set("log_dir", *dir_));
    ASSERT_FALSE(flag::Set("syslog_on_start", "false"));
    ASSERT_FALSE(flag::Set("silent_init", "true"));
    zunderby::testinit::Start();
  }
  static void TearDownTestSuite() {
    if (owner_) {
      std::error_code ec;
      fs::remove_all(*dir_, ec);
    }
  }

  // Built from the same helpers that InitFiles uses, so it agrees with the real names on any
  // machine, whatever the host and user are called.
  static std::string Prefix() {
    return internal::ProgramName() + "." + internal::FileHost(platform::Hostname()) + "." +
           internal::FileUser(platform::CurrentUserName()) + ".log.";
  }

  static std::string* dir_;
  static bool owner_;
};
std::string* LogFilesTest::dir_ = nullptr;
bool LogFilesTest::owner_ = false;

// First: it sees the process's first record, which makes the files.
TEST_F(LogFilesTest, AnErrorRecordMakesAndReachesThreeFiles) {
  ASSERT_TRUE(zunderby::Initialized());
  ::testing::internal::CaptureStderr();
  // The ERROR record comes first on purpose: it alone must make the INFO, WARNING and ERROR files.
  Errorf("error record %d", 1);
  Infof("info record");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // After start-up only records at the threshold reach standard error, and
  // without the prefix.
  EXPECT_TRUE(Match("E*] error record 1\n", err)) << err;
  // The INFO record asks for no early flush, so without this call it could still be in the buffer
  // when the file is read.
  ASSERT_FALSE(internal::FlushFiles(Severity::INFO));

  const char* names[] = {"INFO", "WARNING", "ERROR"};
  for (int s = 0; s < 3; ++s) {
    auto paths = internal::FileNames(static_cast<Severity>(s));
    // Exactly one path means that the default size limit has not caused a rotation.
    ASSERT_EQ(paths.size(), 1u) << names[s];
    const std::string& path = paths[0];
    EXPECT_EQ(platform::DirPath(path), *dir_);
    const std::string base = platform::BasePath(path);
    EXPECT_TRUE(Match(Prefix() + names[s] + ".########-######." + std::to_string(::getpid()), base))
        << base;
    // The link beside the file holds the base name, not the full path.
    EXPECT_EQ(ReadLinkOrEmpty(*dir_ + "/" + internal::ProgramName() + "." + names[s]), base);

    const std::string content = ReadAll(path);
    const build::Stamps& st = build::GetStamps();
    const int64_t built =
        std::chrono::duration_cast<std::chrono::seconds>(build::Time().time_since_epoch()).count();
    const std::string header_rest =
        "Running on machine: " + internal::FileHost(platform::Hostname()) + "\n" +
        "Binary: Built on " + build::TimePST() + " (" + std::to_string(built) + ")\n" +
        "Binary: Built at " + st.location + "\n" + "Binary: Built with " +
        std::string(build::Compiler()) + " " + st.toolchain_version + " for " + build::kOS + "/" +
        build::kArch + "\n" + "Previous log: <none>\n" +
        "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
    // The first line holds the creation time and can only be matched by pattern; the rest of the
    // header is compared byte for byte.
    const size_t eol = content.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_TRUE(Match("Log file created at: ####/##/## ##:##:##\n", content.substr(0, eol + 1)))
        << content;
    EXPECT_EQ(content.substr(eol + 1, header_rest.size()), header_rest);
    EXPECT_NE(content.find("] error record 1\n"), std::string::npos) << names[s];
    // A record goes to its own severity's file and those below, so the INFO record appears in the
    // first file alone.
    EXPECT_EQ(content.find("info record") != std::string::npos, s == 0) << names[s];
  }
  // No FATAL record has been logged, so that writer was not created.
  EXPECT_TRUE(internal::FileNames(Severity::FATAL).empty());
}

TEST_F(LogFilesTest, FileNamesAndTheirParts) {
  EXPECT_EQ(
      internal::LogFileName("tool", "a", "x_y", "INFO", absl::CivilSecond(2024, 3, 2, 7, 8, 9), 42),
      "tool.a.x_y.log.INFO.20240302-070809.42");
  EXPECT_EQ(internal::FileHost(std::string("a.b.c")), "a");
  EXPECT_EQ(internal::FileHost(std::string("plain")), "plain");
  EXPECT_EQ(internal::FileHost(platform::NewError("no host")), "unknownhost");
  EXPECT_EQ(internal::FileUser(std::string("x-y")), "x_y");
  // The two bytes of the accented letter give one "_", the dot and the space one each: r, _, _, n,
  // _, 1.
  EXPECT_EQ(internal::FileUser(std::string("r\xc3\xa9.n 1")), "r__n_1");
  EXPECT_EQ(internal::FileUser(std::string("")), "unknownuser");
  EXPECT_EQ(internal::FileUser(platform::NewError("user: unknown userid 4242")), "unknownuser");
}

TEST_F(LogFilesTest, RotationAtTheSizeLimitKeepsEveryFile) {
  // Many rotations within one second: each must get a file of its own.
  const uint64_t saved = internal::MaxSize();
  constexpr uint64_t kLimit = 2048;
  internal::SetMaxSizeForTest(kLimit);
  // Earlier tests in this process may already have made files, so their number is noted before the
  // limit is hit.
  const size_t before = internal::FileNames(Severity::INFO).size();
  const std::string pad(600, 'p');
  constexpr int kRecords = 12;
  // Each record is over 600 bytes, so at most three fit below 2048 and twelve need at least four
  // files.
  for (int i = 0; i < kRecords; ++i) Infof("rot-%02d %s", i, pad);
  ASSERT_FALSE(internal::FlushFiles(Severity::INFO));
  // Put back before the checks, so that later tests do not rotate at 2048 bytes.
  internal::SetMaxSizeForTest(saved);

  std::vector<std::string> names = internal::FileNames(Severity::INFO);
  // From the file that was current before on.
  names.erase(names.begin(), names.begin() + static_cast<long>(before == 0 ? 0 : before - 1));
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  bool suffixed = false;
  // The process id is normally the end of the name; a further dot and digit show that CreateFresh
  // had to add a suffix.
  const std::string stem = Prefix() + "INFO.########-######." + std::to_string(::getpid()) + ".";
  for (const std::string& n : names) suffixed |= Match(stem + "#*", platform::BasePath(n));
  EXPECT_TRUE(suffixed) << "no two rotations within one second?";

  const std::string note_end = "CONTINUED IN NEXT FILE\n";
  std::string all;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string content = ReadAll(names[i]);
    // Collected over all files, because the check at the end asks whether a record was lost, not
    // which file holds it.
    all += content;
    if (i > 0) {
      // The header of a file and the closing note of the one before must name each other, so a
      // reader can follow the chain both ways.
      EXPECT_NE(content.find("Previous log: " + names[i - 1] + "\n"), std::string::npos)
          << names[i];
    }
    if (i + 1 < names.size()) {
      const std::string note = "Next log: " + names[i + 1] + "\n" + note_end;
      ASSERT_GE(content.size(), note.size());
      EXPECT_EQ(content.substr(content.size() - note.size()), note) << names[i];
      // The closing note is written after the limit check and is not counted, so it is taken off
      // before comparing.
      EXPECT_LT(content.size() - note.size(), kLimit) << names[i];
    }
  }
  for (int i = 0; i < kRecords; ++i) {
    char marker[16];
    std::snprintf(marker, sizeof marker, "rot-%02d ", i);
    // The space after the number is part of the marker, so it cannot match a longer number.
    EXPECT_NE(all.find(marker), std::string::npos) << marker << " lost";
  }
}

TEST_F(LogFilesTest, CreateInAGivenDirectoryWithLinks) {
  const std::string other = *dir_ + "/links";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // Unlike log_dir, this flag is read at each file creation, so setting it now works. It is
  // cleared right after Create, before any check can end the test early.
  ASSERT_FALSE(flag::Set("log_link", other));
  auto r = Create("TAGGED", std::chrono::system_clock::now(), *dir_);
  ASSERT_FALSE(flag::Set("log_link", ""));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ::close(r->fd);
  // The link beside the file holds a base name; the one in the other directory needs the full path
  // to reach it.
  EXPECT_EQ(ReadLinkOrEmpty(*dir_ + "/" + internal::ProgramName() + ".TAGGED"),
            platform::BasePath(r->path));
  EXPECT_EQ(ReadLinkOrEmpty(other + "/" + internal::ProgramName() + ".TAGGED"), r->path);

  // An explicit directory has no fallback, so the missing one must give an error even though the
  // usual directories work.
  auto missing = Create("TAGGED", std::chrono::system_clock::now(), *dir_ + "/nonexistent");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can only match at the start, which makes this a prefix test; the rest of
  // the message holds the file name and the system's error text.
  EXPECT_EQ(
      missing.error().message().rfind("log: cannot create log: open " + *dir_ + "/nonexistent/", 0),
      0u)
      << missing.error().message();
}

// Whatever sits at a predicted name, a link to a file of someone else's or
// a file planted to receive the log, is left alone: the log takes the next
// free name.
TEST_F(LogFilesTest, PlantedNamesAreSkippedNotWrittenThrough) {
  // A fixed time makes the file name known in advance, so it can be occupied before Create runs.
  const auto t = std::chrono::system_clock::from_time_t(978307200);  // 2001-01-01 UTC
  const absl::CivilSecond cs = absl::ToCivilSecond(absl::FromChrono(t), absl::LocalTimeZone());
  const std::string victim = *dir_ + "/victim";
  ASSERT_FALSE(platform::WriteFile(victim, "precious"));
  struct Case {
    const char* tag;
    bool link;  // a link to the victim, else a planted file
  };
  for (const Case& c : {Case{"PLANTEDLINK", true}, Case{"PLANTEDFILE", false}}) {
    // Assembled as CreateInDir does it, from the same parts and in the local zone. If the two
    // drifted apart, nothing would be in the way and the suffix check below would fail.
    const std::string predicted =
        *dir_ + "/" +
        internal::LogFileName(internal::ProgramName(), internal::FileHost(platform::Hostname()),
                              internal::FileUser(platform::CurrentUserName()), c.tag, cs,
                              ::getpid());
    if (c.link) {
      ASSERT_EQ(::symlink(victim.c_str(), predicted.c_str()), 0);
    } else {
      ASSERT_FALSE(platform::WriteFile(predicted, "planted"));
      // The next name is taken too, by a dangling link.
      ASSERT_EQ(::symlink((*dir_ + "/nowhere").c_str(), (predicted + ".1").c_str()), 0);
    }
    auto r = Create(c.tag, t, *dir_);
    ASSERT_TRUE(r.ok()) << c.tag << ": " << r.error().message();
    ASSERT_FALSE(platform::WriteAll(r->fd, "ours"));
    ::close(r->fd);
    // The link case occupies one name, so the log gets ".1"; the file case occupies two, so it
    // gets ".2".
    EXPECT_EQ(r->path, predicted + (c.link ? ".1" : ".2")) << c.tag;
    EXPECT_EQ(ReadAll(r->path), "ours");
    EXPECT_EQ(ReadAll(victim), "precious");
    if (!c.link) {
      EXPECT_EQ(ReadAll(predicted), "planted");
    }
    // Opening the dangling link for creation would have made its target, so the absence of that
    // file shows that the link was not followed.
    EXPECT_FALSE(fs::exists(*dir_ + "/nowhere"));
  }
}

// The periodic flush keeps one deadline: early requests in between are served
// at once but never push it back.
TEST(FlushPacerTest, EarlyRequestsDoNotPostponeThePeriodicFlush) {
  using std::chrono::seconds;
  // The pacer's clock returns this variable by reference, so the test moves time by adding to it
  // and needs no sleep. The first deadline is 1030.
  auto now = std::chrono::steady_clock::time_point() + seconds(1000);
  internal::FlushPacer pacer([&] { return now; }, seconds(30));
  EXPECT_EQ(pacer.Wait(), seconds(30));
  struct Step {
    int advance_s;
    std::optional<Severity> early;
    std::optional<Severity> want;
    int wait_s;  // afterwards
  };
  // Time runs 1010, 1020, 1030, 1035, 1060, 1360. The deadline moves to 1060 at the third step and
  // to 1090 at the fifth. At 1360 one more period gives 1120, which is already past, so it becomes
  // 1390 and the wait is again 30.
  const Step steps[] = {
      {10, Severity::WARNING, Severity::WARNING, 20},
      {10, Severity::ERROR, Severity::ERROR, 10},
      {10, Severity::WARNING, Severity::INFO, 30},  // the deadline came: everything
      {5, std::nullopt, std::nullopt, 25},          // a spurious wake
      {25, std::nullopt, Severity::INFO, 30},
      {300, std::nullopt, Severity::INFO, 30},  // after a stall, one flush, then a full period
  };
  int i = 0;
  for (const Step& s : steps) {
    now += seconds(s.advance_s);
    // Wake comes before Wait because it is Wake that moves the deadline; wait_s is the time left
    // afterwards.
    EXPECT_EQ(pacer.Wake(s.early), s.want) << "step " << i;
    EXPECT_EQ(pacer.Wait(), seconds(s.wait_s)) << "step " << i;
    ++i;
  }
}

TEST_F(LogFilesTest, RecordsAboveBufferLevelAskForAnEarlyFlush) {
  // WARNING is above the default logbuflevel of 0, so Emit sends a request to the flush thread. No
  // FlushFiles call follows, as that would hide a request that was not served.
  Warningf("early flush wanted");
  const std::string path = internal::FileNames(Severity::WARNING).back();
  // The flush happens on another thread, so the file is polled. Ten seconds is well below the
  // 30-second period, though a periodic flush may happen to fall within the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadAll(path).find("early flush wanted") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(ReadAll(path).find("early flush wanted"), std::string::npos);
}

TEST_F(LogFilesTest, BannerDescribesTheProcess) {
  // The suite starts with silent_init on; it is turned off just for this call and then restored
  // for the tests that follow.
  ASSERT_FALSE(flag::Set("silent_init", "false"));
  internal::Banner();
  ASSERT_FALSE(flag::Set("silent_init", "true"));
  ASSERT_FALSE(internal::FlushFiles(Severity::INFO));
  const std::string content = ReadAll(internal::FileNames(Severity::INFO).back());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string want[] = {
      "] Process id " + std::to_string(::getpid()) + "\n",
      "] Current working directory " + std::string(cwd) + "\n",
      "] Built on ",
      "] Command line arguments:\n",
      "]  argv[0]: '" + platform::ProcessArgs()[0] + "'\n",
  };
  size_t at = 0;
  for (const std::string& w : want) {
    size_t i = content.find(w, at);
    EXPECT_NE(i, std::string::npos) << w;
    // The next search starts from this hit, so the lines must appear in the listed order and not
    // merely somewhere in the file.
    if (i != std::string::npos) at = i;
  }
  // The zone's name and offset depend on the machine, so only the shape of the line is checked.
  EXPECT_TRUE(SomeLine("I*] Current timezone is * (currently UTC *##:##)", content)) << content;
}

TEST_F(LogFilesTest, ExitHookFlushesTheFiles) {
  // The child's records sit in its buffers until the exit hook flushes them;
  // the child tells where through a file.
  const std::string where = *dir_ + "/child_info_path";
  // An INFO record asks for no early flush, so it is the exit hook that has to bring it to disk.
  // The child logs into the parent's directory, which it finds through the environment, so the
  // file is still there to be read after it has gone.
  EXPECT_EXIT(
      {
        Infof("written before exit");
        (void)platform::WriteFile(where, internal::FileNames(Severity::INFO).back());
        platform::Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string child_log = ReadAll(where);
  ASSERT_FALSE(child_log.empty());
  // The child has its own process id and hence its own file; an equal path would mean that the
  // parent's log was being examined.
  EXPECT_NE(child_log, internal::FileNames(Severity::INFO).back());
  EXPECT_NE(ReadAll(child_log).find("] written before exit\n"), std::string::npos) << child_log;
}

}  // namespace
}  // namespace zb::log
