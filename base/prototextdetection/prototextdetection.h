// Reports of debug text fed back into a text-format parser. The debug text
// form carries a marker so that it is not mistaken for the stable text form;
// a parser that meets the marker calls MarkerFound, and the installed
// handler reports the stack that led there to the system log, at most once
// every 5 s, from a thread of its own so the parser never waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zb::prototextdetection {

using Clock = std::chrono::steady_clock;

// The tag that opens every report.
inline constexpr std::string_view kReportTag = "PROTOTEXT_DEBUG_MARKER";
// The interval within which a second report is dropped.
inline constexpr Clock::duration kReportInterval = std::chrono::seconds(5);

class Config {
 public:
  // `paths`: the system-log sockets to try, in order. `now` replaces the
  // clock (tests); empty: the steady clock.
  explicit Config(std::vector<std::string> paths, std::function<Clock::time_point()> now = {});

  // Counts the request and, unless a report was made less than 5 s ago,
  // reports the calling thread's stack.
  void ReportSilentMarker(std::string_view type, std::string_view field);

  // Reports asked for so far, made or not.
  int64_t requests() const;
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  mutable std::mutex mu_;
  int64_t requests_ = 0;
  Clock::time_point next_{};
  std::vector<std::string> paths_;
  std::function<Clock::time_point()> now_;
};

// The configuration a parser uses by default: "/dev/log", "/var/run/syslog",
// "/var/run/log".
Config& DefaultConfig();

// Takes the calling thread's stack now, then writes the report from a new
// thread: the first socket of `paths` that accepts a connection gets it;
// when none does the report is dropped silently. `done`, when given, is
// called at the end of that thread with the outcome.
void ReportStackTrace(std::vector<std::string> paths, std::string_view type, std::string_view field,
                      std::function<void(platform::Error)> done = {});

// "<tag>: language=C++ mt=<type> fn=<field> st=<stack>"
std::string ReportMessage(std::string_view type, std::string_view field, std::string_view stack);

// Sends `message` to the first system-log socket of `paths` that accepts a
// connection (facility auth, severity notice, the process's default tag).
// "cannot connect to the syslog server" when none does.
platform::Error WriteToSyslog(const std::vector<std::string>& paths, std::string_view message);

// The slot a text parser calls when it meets the debug marker; a no-op
// until a handler is installed.
using MarkerHandler = void (*)(std::string_view type, std::string_view field);
void SetMarkerHandler(MarkerHandler handler);
void MarkerFound(std::string_view type, std::string_view field);

void Init();

}  // namespace zb::prototextdetection
