// Tool usage logging: once per start, a record that the program ran goes to
// the operator's usage-record collector (on office machines) or, at most once
// a day per program and user, to the system log. Failures are silent.
//
// The report starts from the framework's start-up queue (QueuedInit), so in
// the tool, whose framework start-up never runs, no report is made.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"

namespace zb::toollog {

struct MetaDataEntry {
  std::string Key;
  std::string Value;
};

// The usage record.
struct Log {
  std::string HostName;
  std::string Language;
  std::vector<std::string> Argv;
  int64_t LogTimestamp = 0;  // seconds since the Unix epoch
  int32_t Uid = 0;
  std::string Username;
  std::string LogPath;  // the build target
  int64_t BuildTimestamp = 0;
  std::string Version;  // the change number, in decimal
  std::string Os;
  std::string ToolType;
  std::vector<MetaDataEntry> MetaData;
};

// The collector's abstract-namespace stream socket ("@" stands for the
// leading NUL byte).
inline constexpr std::string_view kCollectorSocket = "@zunderby-toollogger-plaskin";

// The record for this process, started with `argv`.
Log Entry(const std::vector<std::string>& argv);
// The same with the machine's values given.
Log EntryAt(const std::vector<std::string>& argv, int64_t now_unix, int32_t uid, std::string host);

// The record's one-line text form, with the command line when `with_argv`.
std::string Message(const Log& l, bool with_argv);
// The line written to the system log.
std::string SyslogMessage(const Log& l);

// Where and how the report is made. The defaults are the machine's.
struct Config {
  std::string collector{kCollectorSocket};
  std::vector<std::string> syslog_paths{"/dev/log", "/var/run/syslog"};
  std::string stamp_parent = "/tmp";                      // the daily limiter's directory
  std::vector<std::string> office_suffixes;               // empty: the build settings
  platform::Duration deadline = std::chrono::seconds(1);  // per write
  uid_t uid;  // the real user id: stamp directory owner and trusted peer
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock

  Config();
};

// The daily limiter: whether `name` may be reported now, and the stamp file
// to touch afterwards. `dir` holds the per-user stamp directory.
std::pair<bool, std::string> ShouldLog(std::string_view name, std::string_view dir,
                                       const Config& c);

// Sends the record to the collector: connects, checks that the peer runs as
// root or as our real user, writes the text form with the command line.
platform::Error LogWithPlaskin(const Log& l, const Config& c);

// The whole report for one record.
void SyslogOnStart(const Log& l, const Config& c = Config());

// Queued on the framework's start-up: when `syslog_on_start` is set, builds
// the record from the command line and reports it on a thread of its own.
void QueuedInit();

void Init();

}  // namespace zb::toollog
