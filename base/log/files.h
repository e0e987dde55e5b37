// Log files. Once the framework is initialised every record also goes to one
// file per severity, each holding its own and all higher severities:
//
//   <dir>/PROG.HOST.USER.log.INFO.20240302-070809.42
//   <dir>/PROG.INFO -> PROG.HOST.USER.log.INFO.20240302-070809.42
//
// Files are written through 256 KiB buffers, flushed every 30 seconds, at
// once for records above `logbuflevel`, and at exit, and rotated before they
// reach the size limit (ZUNDERBY_MAX_LOG_MB, default 200 MiB).
//
// Files are always made new, never opened through a symbolic link or over
// an existing file: the directories are often shared and the names
// predictable. A name that is taken (by this process, after two rotations
// within one second, or by anything already in the directory) gets the next
// free ".N" suffix instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "base/logsink/logsink.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/result.h"

namespace zb::log {

struct CreatedFile {
  int fd = -1;  // open for reading and writing; the caller closes it
  std::string path;
};

// Makes a new log file for `tag` (a severity name or a tag of the caller's),
// named by `t` in the local zone, in `dir` or, when `dir` is empty, in the
// first usable log directory: `log_dir`, $TEST_TMPDIR, $TMPDIR, $TMP,
// "/export/hda3/tmp", "/tmp". Fails before the framework is initialised.
platform::Result<CreatedFile> Create(std::string_view tag, std::chrono::system_clock::time_point t,
                                     std::string_view dir = "");

namespace internal {

// The local time zone, read once; records and file names share it.
const absl::TimeZone& LocalZone();

// "PROG.HOST.USER.log.TAG.YYYYMMDD-hhmmss.PID".
std::string LogFileName(std::string_view prog, std::string_view host, std::string_view user,
                        std::string_view tag, const absl::CivilSecond& t, int pid);
// The host part of file names: the host name up to its first "."; the user
// part: the login name with every byte but ASCII letters and digits made
// "_". Failures give "unknownhost" and "unknownuser".
std::string FileHost(const platform::Result<std::string>& hostname);
std::string FileUser(const platform::Result<std::string>& username);

// ZUNDERBY_MAX_LOG_MB's value as a byte count (empty or 0: 200 MiB, since a
// zero-byte limit would start a new file for every record), saturating.
platform::Result<uint64_t> ParseMaxSize(std::string_view value);
uint64_t MaxSize();
void SetMaxSizeForTest(uint64_t bytes);

// Paths every file writer of `sev` has opened, oldest first.
std::vector<std::string> FileNames(logsink::Severity sev);
// Flushes the files of FATAL down to `lowest` and forces their data to
// storage; the first error.
platform::Error FlushFiles(logsink::Severity lowest);

// When the flush task wakes: early requests (records above logbuflevel)
// flush FATAL down to their severity at once, and every `period` all files
// are flushed, on one deadline that early requests never push back.
class FlushPacer {
 public:
  using SteadyClock = std::chrono::steady_clock;
  FlushPacer(std::function<SteadyClock::time_point()> now, platform::Duration period);
  // How long the task may sleep before the next periodic flush.
  platform::Duration Wait() const;
  // After a wake with an early request `early` (if any): the lowest
  // severity to flush now, or none. INFO when the deadline has come, which
  // re-arms it.
  std::optional<logsink::Severity> Wake(std::optional<logsink::Severity> early);

 private:
  std::function<SteadyClock::time_point()> now_;
  platform::Duration period_;
  SteadyClock::time_point deadline_;
};
inline constexpr platform::Duration kFlushPeriod = std::chrono::seconds(30);

// The exit hook with its time limit: flushes the files and the flush
// registry on a thread of its own. Only the first call flushes; true when the
// flush finished in time.
bool FlushAtExit(platform::Duration limit);
inline constexpr platform::Duration kExitFlushLimit = std::chrono::seconds(30);

// The base name of the first command-line argument and the process id,
// read once.
const std::string& ProgramName();
int Pid();

// The sinks, registered by Init.
logsink::Text* StderrSink();
logsink::Text* FileSink();

// The file half of package start-up: declares the file flags (at `site`),
// reads the environment, starts the flush task, installs the exit hook.
void InitFiles(const std::source_location& site);

}  // namespace internal

// The size at which a log file is rotated, in bytes (ZUNDERBY_MAX_LOG_MB,
// read at start-up; 200 MiB by default).
inline uint64_t MaxSize() { return internal::MaxSize(); }

}  // namespace zb::log
