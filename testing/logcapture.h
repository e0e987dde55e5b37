// Collects log lines in a test: the framework's leveled logging sinks
// (LogCapture) or the platform's plain logger (PlatformLogCapture); or drops
// them (QuietLogs).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logsink/logsink.h"
#include "platform/logger.h"

namespace zb::testutil {

// Collects every log line while it lives (no other sink sees them).
class LogCapture : public logsink::Text {
 public:
  LogCapture() { saved_ = logsink::ReplaceTextSinksForTest({this}); }
  ~LogCapture() override { logsink::ReplaceTextSinksForTest(saved_); }

  logsink::WriteResult Emit(const logsink::Meta& m, std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(logsink::String(m.severity).substr(0, 1) + " " + std::string(Message(line)));
    return {static_cast<int>(line.size()), platform::Error()};
  }
  bool Enabled(const logsink::Meta&) override { return true; }

  // "W text" per line: severity letter and the text after the header.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // The lines that hold `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (const std::string& s : Lines()) {
      if (s.find(part) != std::string::npos) out.push_back(s);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(lines_, {});
  }

 private:
  static std::string_view Message(std::string_view line) {
    const size_t p = line.find("] ");
    if (p != std::string_view::npos) line = line.substr(p + 2);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<logsink::Text*> saved_;
};

// Drops every log line while it lives, keeping nothing: for fuzz targets,
// whose inputs would otherwise log a line or more each for as long as the
// fuzzer runs.
class QuietLogs : public logsink::Text {
 public:
  QuietLogs() { saved_ = logsink::ReplaceTextSinksForTest({this}); }
  ~QuietLogs() override { logsink::ReplaceTextSinksForTest(saved_); }
  QuietLogs(const QuietLogs&) = delete;
  QuietLogs& operator=(const QuietLogs&) = delete;

  logsink::WriteResult Emit(const logsink::Meta&, std::string_view line) override {
    return {static_cast<int>(line.size()), platform::Error()};
  }
  bool Enabled(const logsink::Meta&) override { return false; }

 private:
  std::vector<logsink::Text*> saved_;
};

// Collects the lines of the platform's plain logger ("YYYY/MM/DD hh:mm:ss
// text\n", whole and unchanged) while it lives; nothing reaches standard
// error meanwhile.
class PlatformLogCapture {
 public:
  PlatformLogCapture() {
    saved_ = platform::SetLoggerOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~PlatformLogCapture() { platform::SetLoggerOutput(saved_); }
  PlatformLogCapture(const PlatformLogCapture&) = delete;
  PlatformLogCapture& operator=(const PlatformLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  platform::LogWriter saved_;
};

}  // namespace zb::testutil
