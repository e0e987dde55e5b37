// The logging settings: the verbosity level `v` with per-file `vmodule`
// patterns, the `log_backtrace_at` locations, the standard-error threshold
// and the `logtostderr` / `alsologtostderr` switches, all framework flags.
//
// The verbosity test costs one comparison while no `vmodule` pattern is set;
// with patterns, one lookup of the call site in a cache that every settings
// change replaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/flag/flag.h"
#include "base/logsink/logsink.h"
#include "platform/error.h"

namespace zb::log {

// A verbosity level; its text is its decimal number.
using Level = int32_t;

// Glob match, byte by byte: "*" matches any run of bytes, "?" any one byte,
// every other byte itself; no escapes, no classes.
bool FilepathMatchCPPCompatible(std::string_view pattern, std::string_view text);

struct ModulePat {
  std::string pattern;
  bool literal = false;  // no glob characters
  bool full = false;     // holds a "/": matched against the whole path
  Level level = 0;

  // `path` is the file's path with the repository root name in front and
  // without its extension; `base` its last element.
  bool Match(std::string_view path, std::string_view base) const;
};

class VerboseFlags {
 public:
  VerboseFlags();

  // Whether the level in force at the call site is at least `level`.
  bool Enabled(const std::source_location& site, Level level);

  Level v() const { return v_.load(std::memory_order_relaxed); }

 private:
  friend class VFlag;
  friend class VModuleFlag;

  struct Key {
    const char* file;
    uint_least32_t line;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<const void*>()(k.file) * 31 + k.line; }
  };
  struct Cache {
    mutable std::shared_mutex mu;
    std::unordered_map<Key, Level, KeyHash> levels;
  };

  // Empties the cache, which then holds only levels computed under the new
  // settings. Callers hold mu_.
  void ResetCacheLocked();

  Cache cache_;
  std::mutex mu_;
  std::atomic<Level> v_{0};
  std::vector<ModulePat> module_;
  std::atomic<int32_t> module_length_{0};
};

// `v`: the global level.
class VFlag : public flag::Value {
 public:
  explicit VFlag(VerboseFlags* f) : f_(f) {}
  std::any Get() const override { return f_->v(); }
  platform::Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  VerboseFlags* f_;
};

// `vmodule`: "pattern=N,pattern=N".
class VModuleFlag : public flag::Value {
 public:
  explicit VModuleFlag(VerboseFlags* f) : f_(f) {}
  std::any Get() const override { return {}; }
  platform::Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  VerboseFlags* f_;
};

// `log_backtrace_at`: "file.cc:N,file.cc:N".
class TraceLocations : public flag::Value {
 public:
  std::any Get() const override { return {}; }
  platform::Error Set(std::string_view text) override;
  std::string String() const override;

  // Whether a location names this call site: its line and the base name of
  // its file.
  bool Match(std::string_view file, int line) const;

 private:
  struct Location {
    std::string file;
    int line;
  };
  mutable std::mutex mu_;
  std::atomic<int32_t> locs_len_{0};
  std::vector<Location> locs_;
};

// `stderrthreshold`: a severity name in any case, or its number 0..3.
class SeverityFlag : public flag::Value {
 public:
  explicit SeverityFlag(logsink::Severity s) : s_(static_cast<int32_t>(s)) {}
  std::any Get() const override { return severity(); }
  platform::Error Set(std::string_view text) override;
  std::string String() const override;

  logsink::Severity severity() const {
    return static_cast<logsink::Severity>(s_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<int32_t> s_;
};

// The process-wide settings behind the flags.
VerboseFlags& Verbosity();
TraceLocations& BacktraceLocations();
SeverityFlag& StderrThresholdFlag();

// What the logging front end asks.
inline bool VerboseEnabled(Level level,
                           const std::source_location& site = std::source_location::current()) {
  return Verbosity().Enabled(site, level);
}
inline bool BacktraceAt(std::string_view file, int line) {
  return BacktraceLocations().Match(file, line);
}
inline logsink::Severity StderrThreshold() { return StderrThresholdFlag().severity(); }
bool LogToStderr();
bool AlsoLogToStderr();

namespace internal {
// An environment variable read as a boolean flag: false when unset or empty;
// a text that is not a boolean ends the process.
bool EnvBool(std::string_view name);
// FATAL when HIVANE_TASK_HANDLE is set and not empty, else ERROR.
logsink::Severity DefaultStderrThreshold();
// Declares the settings flags; run once by Init, whose call site the flags
// record as their declarer.
void InitSettings(const std::source_location& site = std::source_location::current());
}  // namespace internal

void Init();

}  // namespace zb::log
