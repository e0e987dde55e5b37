// The platform's plain line-oriented logger.
//
// A line reads "2009/11/10 23:00:00 message\n" with the default flags: local
// date and time to the second, the message, and a line end added unless the
// message has one. Each line is handed to the output writer whole, under the
// logger's lock, so lines of different threads never interleave. The
// standard logger writes to standard error with one write(2) per line.
//
//   LogPrint("listening");                      // the standard logger
//   Logger l(out, "", kLshortfile);             // "file.cc:12: message\n"
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace zb::platform {

// Header options, combinable with |.
enum LoggerFlag : int {
  kLdate = 1 << 0,          // 2009/11/10
  kLtime = 1 << 1,          // 23:00:00
  kLmicroseconds = 1 << 2,  // 23:00:00.123123; implies kLtime
  kLlongfile = 1 << 3,      // /a/b/c.cc:23
  kLshortfile = 1 << 4,     // c.cc:23; overrides kLlongfile
  kLUTC = 1 << 5,           // date and time in UTC instead of local time
  kLmsgprefix = 1 << 6,     // the prefix goes just before the message
  kLstdFlags = kLdate | kLtime,
};

using LogWriter = std::function<void(std::string_view line)>;
using LogClock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // A null writer discards every line.
  Logger(LogWriter out, std::string prefix, int flags);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formats one line for `msg` and writes it. `loc` is the call site shown
  // by kLshortfile/kLlongfile.
  void Output(std::string_view msg, std::source_location loc = std::source_location::current());
  void Print(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Output(msg, loc);
  }

  // Replaces the writer and gives the previous one.
  LogWriter SetOutput(LogWriter out);
  void SetPrefix(std::string prefix);
  std::string Prefix() const;
  void SetFlags(int flags);
  int Flags() const;
  // Replaces the clock (tests); a null clock restores the system clock.
  void SetClock(LogClock clock);

 private:
  mutable std::mutex mu_;
  LogWriter out_;
  std::string prefix_;
  int flags_;
  LogClock clock_;
};

// The process-wide standard logger: standard error, no prefix, kLstdFlags.
// Created on first use and never destroyed.
Logger& StandardLogger();

// Shorthands for the standard logger.
LogWriter SetLoggerOutput(LogWriter out);
void LogPrint(std::string_view msg, std::source_location loc = std::source_location::current());
void SetLoggerPrefix(std::string prefix);
void SetLoggerFlags(int flags);
int LoggerFlags();

}  // namespace zb::platform
