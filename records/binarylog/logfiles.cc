// Seam: the framework log's file creation (base/log Create) is not there yet
// when this package is written. Until it is, this file gives binary logs the
// same naming, directory list and not-initialised failure, with the safe
// open (no link followed, nothing truncated). Replace the bodies below with
// calls into base/log once it offers Create, MaxSize and its log lines.
#include "records/binarylog/logfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/logger.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "tracing/globalpid/globalpid.h"

namespace zb::binarylog {
namespace {

std::atomic<int64_t> max_size_override{0};
int64_t max_size = 0;

std::vector<std::string> LogDirs() {
  std::vector<std::string> dirs;
  for (const char* v : {"TEST_TMPDIR", "TMPDIR", "TMP"}) {
    std::string d = platform::Getenv(v);
    if (!d.empty()) dirs.push_back(d);
  }
  dirs.push_back("/export/hda3/tmp");
  dirs.push_back("/tmp");
  for (std::string& d : dirs) {
    if (!platform::IsAbsPath(d)) {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) d = platform::JoinPath(cwd, d);
    }
  }
  return dirs;
}

std::string FileName(std::string_view tag, std::chrono::system_clock::time_point t) {
  const std::vector<std::string>& args = platform::ProcessArgs();
  const std::string prog = platform::BasePath(args.empty() ? "unknown" : args[0]);
  std::string host = platform::Hostname().value_or("unknownhost");
  if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  const std::string user = platform::CurrentUserName().value_or("unknownuser");
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  return platform::Sprintf("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", prog, host, user, tag,
                           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                           tm.tm_sec, platform::Getpid());
}

// Creates `path` without following a planted link or truncating a file of
// the same name; a taken name gets a numbered sibling.
platform::Result<CreatedLog> Open(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    const std::string name = i == 0 ? path : platform::Sprintf("%s.%d", path, i);
    platform::Result<int> fd =
        platform::OpenFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd.ok()) return CreatedLog{*fd, name};
    if (fd.error().errno_value() != EEXIST) return fd.error();
  }
  return platform::PathError("open", path, EEXIST);
}

}  // namespace

platform::Result<CreatedLog> CreateLogFile(std::string_view tag,
                                           std::chrono::system_clock::time_point t,
                                           std::string_view dir) {
  if (!globalpid::FrameworkInitialized()) {
    return platform::NewError("log: Create called before zunderby.Init");
  }
  const std::string name = FileName(tag, t);
  if (!dir.empty()) return Open(platform::JoinPath(dir, name));
  platform::Error last;
  for (const std::string& d : LogDirs()) {
    platform::Result<CreatedLog> f = Open(platform::JoinPath(d, name));
    if (f.ok()) return f;
    last = f.error();
  }
  return platform::Errorf("log: cannot create log: %w", last);
}

int64_t MaxLogFileSize() {
  const int64_t o = max_size_override.load();
  return o > 0 ? o : max_size;
}

void SetMaxLogFileSizeForTest(int64_t n) { max_size_override.store(n); }

void WarningLine(std::string_view text) { platform::LogPrint(text); }

// Verbose logging is off unless the framework's flags are parsed, which
// this tool never does.
void VerboseLine(std::string_view) {}

void ReportConfigError(std::string_view text) { platform::LogPrint(text); }

void LogFilesInit() {
  int64_t mb = 200;
  const std::string v = platform::Getenv("ZUNDERBY_MAX_LOG_MB");
  if (!v.empty()) mb = platform::ParseInt(v, 10, 64).value_or(200);
  // Saturate instead of overflowing.
  constexpr int64_t kMiB = 1048576;
  max_size = mb > INT64_MAX / kMiB ? INT64_MAX : (mb <= 0 ? 200 * kMiB : mb * kMiB);
}

}  // namespace zb::binarylog
