// Collects the framework's log lines in a test (the leveled logging sinks).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logsink/logsink.h"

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

}  // namespace zb::testutil
