// Binary logs take file creation, the maximum file size and their log lines
// from the framework log.
#include "records/binarylog/logfiles.h"

#include <atomic>

#include "base/log/files.h"
#include "base/log/log.h"

namespace zb::binarylog {
namespace {

// Zero or less means no override. It is atomic, so a test may store it while another thread reads
// the limit.
std::atomic<int64_t> max_size_override{0};

}  // namespace

platform::Result<CreatedLog> CreateLogFile(std::string_view tag,
                                           std::chrono::system_clock::time_point t,
                                           std::string_view dir) {
  platform::Result<log::CreatedFile> f = log::Create(tag, t, dir);
  if (!f.ok()) return f.error();
  return CreatedLog{f->fd, f->path};
}

int64_t MaxLogFileSize() {
  const int64_t o = max_size_override.load();
  if (o > 0) return o;
  const uint64_t max = log::MaxSize();
  // The framework's limit is unsigned. Clamping keeps a huge value huge: a plain cast would turn
  // UINT64_MAX into -1.
  return max > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(max);
}

void SetMaxLogFileSizeForTest(int64_t n) { max_size_override.store(n); }

void WarningLine(std::string_view text, const std::source_location& site) {
  log::WarningDepth(site, text);
}

void VerboseLine(std::string_view text, const std::source_location& site) {
  // The level is checked for the caller's site, not for this wrapper, and the text is dropped when
  // level 3 is off there. The caller has built the text by then in either case.
  if (log::Verbose v = log::VDepth(site, 3)) v.InfoDepth(site, text);
}

void ReportConfigError(std::string_view text, const std::source_location& site) {
  log::ErrorDepth(site, text);
}

void LogFilesInit() { log::Init(); }

}  // namespace zb::binarylog
