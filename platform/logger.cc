/*
 * Builds one log line in a local string and passes it to a replaceable writer. The writer, prefix,
 * flags and clock are shared state, so output and setters take the same mutex, and a setter called
 * during a line takes effect with the next one. The free functions at the end forward to one
 * process-wide logger that writes to descriptor 2.
 */
#include "platform/logger.h"

#include <ctime>

#include "platform/write.h"

namespace zb::platform {

namespace {

// Pads with zeros on the left and never cuts: 7 at width 2 gives "07", 12345 at width 6 gives
// "012345".
void AppendInt(std::string& out, long v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string_view ShortFile(std::string_view file) {
  size_t i = file.rfind('/');
  return i == std::string_view::npos ? file : file.substr(i + 1);
}

}  // namespace

Logger::Logger(LogWriter out, std::string prefix, int flags)
    : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags) {}

// The lock is held through the clock and writer calls, so neither may call back into this logger:
// the mutex is not recursive.
void Logger::Output(std::string_view msg, std::source_location loc) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string line;
  line.reserve(prefix_.size() + msg.size() + 48);
  if (!(flags_ & kLmsgprefix)) line += prefix_;
  if (flags_ & (kLdate | kLtime | kLmicroseconds)) {
    auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    auto since = now.time_since_epoch();
    // Rounding down keeps the fraction positive before 1970 too: -0.25 s gives second -1 and
    // 750000 microseconds.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    std::time_t t = static_cast<std::time_t>(secs.count());
    struct tm tm;
    if (flags_ & kLUTC) {
      gmtime_r(&t, &tm);
    } else {
      localtime_r(&t, &tm);
    }
    if (flags_ & kLdate) {
      AppendInt(line, tm.tm_year + 1900L, 4);
      line += '/';
      AppendInt(line, tm.tm_mon + 1, 2);
      line += '/';
      AppendInt(line, tm.tm_mday, 2);
      line += ' ';
    }
    if (flags_ & (kLtime | kLmicroseconds)) {
      AppendInt(line, tm.tm_hour, 2);
      line += ':';
      AppendInt(line, tm.tm_min, 2);
      line += ':';
      AppendInt(line, tm.tm_sec, 2);
      if (flags_ & kLmicroseconds) {
        line += '.';
        AppendInt(line, std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count(),
                  6);
      }
      line += ' ';
    }
  }
  if (flags_ & (kLshortfile | kLlongfile)) {
    std::string_view file = loc.file_name();
    if (file.empty()) {
      line += "???:0";
    } else {
      line += (flags_ & kLshortfile) ? ShortFile(file) : file;
      line += ':';
      line += std::to_string(loc.line());
    }
    line += ": ";
  }
  if (flags_ & kLmsgprefix) line += prefix_;
  line += msg;
  // The empty test must come first, because back() on an empty view is undefined.
  if (msg.empty() || msg.back() != '\n') line += '\n';
  // The view points into the local string, so a writer that keeps the text must copy it.
  if (out_) out_(line);
}

LogWriter Logger::SetOutput(LogWriter out) {
  // Waits for a line in progress, so the previous writer is idle when it is handed back.
  std::lock_guard<std::mutex> lock(mu_);
  std::swap(out, out_);
  return out;
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  prefix_ = std::move(prefix);
}

std::string Logger::Prefix() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prefix_;
}

void Logger::SetFlags(int flags) {
  std::lock_guard<std::mutex> lock(mu_);
  flags_ = flags;
}

int Logger::Flags() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flags_;
}

void Logger::SetClock(LogClock clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = std::move(clock);
}

Logger& StandardLogger() {
  static Logger* std_logger =
      new Logger([](std::string_view line) { (void)WriteAll(2, line); }, "", kLstdFlags);
  return *std_logger;
}

LogWriter SetLoggerOutput(LogWriter out) { return StandardLogger().SetOutput(std::move(out)); }
// Passes loc on, so the line shows the caller's position and not this one.
void LogPrint(std::string_view msg, std::source_location loc) { StandardLogger().Output(msg, loc); }
void SetLoggerPrefix(std::string prefix) { StandardLogger().SetPrefix(std::move(prefix)); }
void SetLoggerFlags(int flags) { StandardLogger().SetFlags(flags); }
int LoggerFlags() { return StandardLogger().Flags(); }

}  // namespace zb::platform
