// What binary logs take from the framework log: file creation under the
// log's naming and directory rules, the maximum file size, and the lines
// they log (all served by base/log).
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zb::binarylog {

struct CreatedLog {
  int fd = -1;
  std::string name;
};

// A new log file with `tag` for time `t`, in `dir` or, when that is empty,
// the first of the log's directories that works. Fails while the framework
// is not initialised.
platform::Result<CreatedLog> CreateLogFile(std::string_view tag,
                                           std::chrono::system_clock::time_point t,
                                           std::string_view dir);
// The log's maximum file size in bytes.
int64_t MaxLogFileSize();
// Replaces it for tests; 0 restores the log's own.
void SetMaxLogFileSizeForTest(int64_t n);

// Lines attributed to the caller.
void WarningLine(std::string_view text,
                 const std::source_location& site = std::source_location::current());
// At verbose level 3.
void VerboseLine(std::string_view text,
                 const std::source_location& site = std::source_location::current());
// A malformed configuration value, at ERROR.
void ReportConfigError(std::string_view text,
                       const std::source_location& site = std::source_location::current());

void LogFilesInit();

}  // namespace zb::binarylog
