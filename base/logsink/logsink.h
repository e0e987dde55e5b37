// The bottom of the framework's text logging: severities, the metadata of a
// record, text sinks, and Printf, which turns one record into one line
//
//   W0107 09:05:03.000042    4711 x.cc:12] msg
//
// and hands it to every registered sink that wants it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "base/stackdump/stackdump.h"
#include "platform/error.h"
#include "platform/fmt.h"
#include "platform/result.h"

namespace zb::logsink {

enum class Severity : int8_t { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

// "INFO", "WARNING", "ERROR", "FATAL"; other values "logsink.Severity(7)".
std::string String(Severity s);
inline std::string ZbFormatValue(Severity s) { return String(s); }

// Upper-cases `text` and matches it against the four names. Failure:
// `logsink: invalid severity "<TEXT>"`.
platform::Result<Severity> ParseSeverity(std::string_view text);

// One record's metadata.
struct Meta {
  std::chrono::system_clock::time_point time;
  absl::TimeZone zone;  // the zone `time` is shown in
  std::string file;     // source path of the logging call
  int line = 0;
  // Frames between the logging call and the code that reads the metadata;
  // every layer that passes the record on adds one.
  int depth = 0;
  Severity severity = Severity::INFO;
  bool verbose = false;  // the record passed a verbosity test
  int32_t thread = 0;    // printed in the thread column
  std::shared_ptr<const stackdump::Stack> stack;
};

using WriteResult = std::pair<int, platform::Error>;

// A sink of formatted lines.
class Text {
 public:
  virtual ~Text() = default;
  virtual WriteResult Emit(const Meta& m, std::string_view line) = 0;
  virtual bool Enabled(const Meta& m) = 0;
};

// Optionally offered by a structured sink that may want a stack.
class StackWanter {
 public:
  virtual ~StackWanter() = default;
  virtual bool WantStack(const Meta& m) = 0;
};

// A type-erased argument list, as the formatting layer takes it.
using Arg = platform::FormatArg;
using Args = std::span<const Arg>;

// A sink that receives a record's format and arguments instead of a line.
class Structured {
 public:
  virtual ~Structured() = default;
  virtual WriteResult Printf(const Meta& m, std::string_view format, Args args) = 0;
};

// Registration, during start-up. The sinks live for the rest of the process.
void AddText(Text* sink);
void AddStructured(Structured* sink);

// Tests only: replace the registered lists, returning the previous ones.
std::vector<Text*> ReplaceTextSinksForTest(std::vector<Text*> sinks);
std::vector<Structured*> ReplaceStructuredSinksForTest(std::vector<Structured*> sinks);

// Longest line written, line end included.
inline constexpr size_t kMaxLineLen = 15000;

// Formats the record and hands it to the sinks. Adds one to `m->depth`. The
// count is the largest any sink gave; the error the first one, text sinks
// first.
WriteResult PrintfArgs(Meta* m, std::string_view format, Args args);

namespace internal {
template <class... A>
WriteResult PrintfImpl(Meta* m, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return PrintfArgs(m, format, {});
  } else {
    const Arg list[] = {platform::MakeFormatArg(args)...};
    return PrintfArgs(m, format, list);
  }
}
}  // namespace internal

template <class... A>
WriteResult Printf(Meta* m, std::string_view format, const A&... args) {
  return internal::PrintfImpl(m, format, platform::NormalizeFormatArg(args)...);
}

// Appends the line header of `m` ("W0107 09:05:03.000042    4711 x.cc:12] ")
// to `out`.
void AppendHeader(const Meta& m, std::string* out);

void Init();

}  // namespace zb::logsink
