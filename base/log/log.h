// The framework's leveled logging. Every call becomes one record with the
// time, the call site, the severity and the process id, formatted as
//
//   I0302 07:08:09.123456      42 file.cc:12] message
//
// and handed to the text sinks: standard error and, once the framework is
// initialised, the log files (files.h). Before that every record goes to
// standard error behind "ERROR: logging before zunderby.Init: ".
//
//   log::Infof("listening on %d", port);
//   log::Error("open ", path, ": ", err);      // the values in their default form
//   if (auto v = log::V(2)) v.Infof("cache has %d entries", n);
//   log::Fatalf("bad state %v", s);             // flushes, dumps the stack, aborts
//   log::Exitf("usage: %s", prog);              // flushes, exit status 1
//
// The call site comes from std::source_location. Code that logs on behalf of
// its caller takes a `const std::source_location& site =
// std::source_location::current()` parameter and passes it to a *Depth
// operation, which attributes the record to that site.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/log/files.h"
#include "base/log/settings.h"
#include "base/logsink/logsink.h"
#include "platform/fmt.h"
#include "platform/logger.h"

namespace zb::log {

using Site = std::source_location;
using logsink::Severity;

// A format text with the call site of the operation it is passed to.
struct FormatSite {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> FormatSite(
      const S& s, const Site& site = Site::current())  // NOLINT: implicit by design
      : format(s), site(site) {}
  std::string_view format;
  Site site;
};

namespace internal {

// The record path: `format` and `args` become one record of `sev` at `site`.
// A stack is appended when `force_stack` is set or a backtrace location
// names the site.
void Logf(const Site& site, Severity sev, bool verbose, bool force_stack, std::string_view format,
          logsink::Args args);

// The fatal path after a FATAL record: bounded flush, abort signal, and exit
// status 2 should the signal not end the process.
[[noreturn]] void AbortProcess();
// The exit path: bounded flush, exit status 1.
[[noreturn]] void ExitProcess();

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// The default format of a list of values: one "%v" each, with a blank
// between two neighbours that are both not texts.
template <class... A>
std::string DefaultFormat() {
  constexpr bool text[] = {false, kIsText<A>...};
  std::string f;
  for (size_t i = 1; i <= sizeof...(A); ++i) {
    if (i > 1 && !text[i] && !text[i - 1]) f += ' ';
    f += "%v";
  }
  return f;
}

template <class... A>
void LogfT(const Site& site, Severity sev, bool verbose, bool force_stack, std::string_view format,
           const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    Logf(site, sev, verbose, force_stack, format, {});
  } else {
    const logsink::Arg list[] = {platform::MakeFormatArg(args)...};
    Logf(site, sev, verbose, force_stack, format, list);
  }
}

template <class... A>
void Logv(const Site& site, Severity sev, bool verbose, bool force_stack, std::string_view format,
          const A&... args) {
  LogfT(site, sev, verbose, force_stack, format, platform::NormalizeFormatArg(args)...);
}

template <class... A>
void LogArgs(const Site& site, Severity sev, bool verbose, bool force_stack, const A&... args) {
  using platform::NormalizeFormatArg;
  const std::string format =
      DefaultFormat<std::remove_cvref_t<decltype(NormalizeFormatArg(args))>...>();
  LogfT(site, sev, verbose, force_stack, format, NormalizeFormatArg(args)...);
}

template <class... A>
void InfoArgs(const Site& site, const A&... a) {
  LogArgs(site, Severity::INFO, false, false, a...);
}
template <class... A>
void WarningArgs(const Site& site, const A&... a) {
  LogArgs(site, Severity::WARNING, false, false, a...);
}
template <class... A>
void ErrorArgs(const Site& site, const A&... a) {
  LogArgs(site, Severity::ERROR, false, false, a...);
}
template <class... A>
[[noreturn]] void FatalArgs(const Site& site, const A&... a) {
  LogArgs(site, Severity::FATAL, false, true, a...);
  AbortProcess();
}

}  // namespace internal

// Info(values...), Warning, Error, Fatal: the values in their default form.
// A trailing site parameter after a parameter pack is not possible in C++,
// so each takes up to eight values through overloads.
#define ZB_LOG_VALUES_OP(ATTR, Name, Impl)                                                       \
  ATTR inline void Name(const Site& site = Site::current()) { Impl(site); }                      \
  template <class A1>                                                                            \
  ATTR void Name(const A1& a1, const Site& site = Site::current()) {                             \
    Impl(site, a1);                                                                              \
  }                                                                                              \
  template <class A1, class A2>                                                                  \
  ATTR void Name(const A1& a1, const A2& a2, const Site& site = Site::current()) {               \
    Impl(site, a1, a2);                                                                          \
  }                                                                                              \
  template <class A1, class A2, class A3>                                                        \
  ATTR void Name(const A1& a1, const A2& a2, const A3& a3, const Site& site = Site::current()) { \
    Impl(site, a1, a2, a3);                                                                      \
  }                                                                                              \
  template <class A1, class A2, class A3, class A4>                                              \
  ATTR void Name(const A1& a1, const A2& a2, const A3& a3, const A4& a4,                         \
                 const Site& site = Site::current()) {                                           \
    Impl(site, a1, a2, a3, a4);                                                                  \
  }                                                                                              \
  template <class A1, class A2, class A3, class A4, class A5>                                    \
  ATTR void Name(const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5,           \
                 const Site& site = Site::current()) {                                           \
    Impl(site, a1, a2, a3, a4, a5);                                                              \
  }                                                                                              \
  template <class A1, class A2, class A3, class A4, class A5, class A6>                          \
  ATTR void Name(const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5,           \
                 const A6& a6, const Site& site = Site::current()) {                             \
    Impl(site, a1, a2, a3, a4, a5, a6);                                                          \
  }                                                                                              \
  template <class A1, class A2, class A3, class A4, class A5, class A6, class A7>                \
  ATTR void Name(const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5,           \
                 const A6& a6, const A7& a7, const Site& site = Site::current()) {               \
    Impl(site, a1, a2, a3, a4, a5, a6, a7);                                                      \
  }                                                                                              \
  template <class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8>      \
  ATTR void Name(const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5,           \
                 const A6& a6, const A7& a7, const A8& a8, const Site& site = Site::current()) { \
    Impl(site, a1, a2, a3, a4, a5, a6, a7, a8);                                                  \
  }

ZB_LOG_VALUES_OP(, Info, internal::InfoArgs)
ZB_LOG_VALUES_OP(, Warning, internal::WarningArgs)
ZB_LOG_VALUES_OP(, Error, internal::ErrorArgs)
ZB_LOG_VALUES_OP([[noreturn]], Fatal, internal::FatalArgs)
#undef ZB_LOG_VALUES_OP

template <class... A>
void Infof(FormatSite f, const A&... args) {
  internal::Logv(f.site, Severity::INFO, false, false, f.format, args...);
}
template <class... A>
void Warningf(FormatSite f, const A&... args) {
  internal::Logv(f.site, Severity::WARNING, false, false, f.format, args...);
}
template <class... A>
void Errorf(FormatSite f, const A&... args) {
  internal::Logv(f.site, Severity::ERROR, false, false, f.format, args...);
}
// A FATAL record with the stack, then the fatal path: never returns.
template <class... A>
[[noreturn]] void Fatalf(FormatSite f, const A&... args) {
  internal::Logv(f.site, Severity::FATAL, false, true, f.format, args...);
  internal::AbortProcess();
}
// A FATAL record, a bounded flush and exit status 1.
template <class... A>
[[noreturn]] void Exitf(FormatSite f, const A&... args) {
  internal::Logv(f.site, Severity::FATAL, false, false, f.format, args...);
  internal::ExitProcess();
}

// Records attributed to `site`, a call site the caller captured.
template <class... A>
void InfoDepth(const Site& site, const A&... args) {
  internal::LogArgs(site, Severity::INFO, false, false, args...);
}
template <class... A>
void WarningDepth(const Site& site, const A&... args) {
  internal::LogArgs(site, Severity::WARNING, false, false, args...);
}
template <class... A>
void ErrorDepth(const Site& site, const A&... args) {
  internal::LogArgs(site, Severity::ERROR, false, false, args...);
}
template <class... A>
void ErrorDepthf(const Site& site, std::string_view format, const A&... args) {
  internal::Logv(site, Severity::ERROR, false, false, format, args...);
}
template <class... A>
[[noreturn]] void FatalDepth(const Site& site, const A&... args) {
  internal::FatalArgs(site, args...);
}

// The result of a verbosity test; its operations log at INFO, marked
// verbose, only when the test passed.
class Verbose {
 public:
  // The site is the V call's; records take the site of their own call.
  Verbose(bool on, const Site& /*site*/) : on_(on) {}
  explicit operator bool() const { return on_; }

  // Info(values...) at the site of its own call, like Infof; the same
  // overload ladder as the free Info, since a site cannot follow a pack.
  void Info(const Site& site = Site::current()) const { InfoDepth(site); }
  template <class A1>
  void Info(const A1& a1, const Site& site = Site::current()) const {
    InfoDepth(site, a1);
  }
  template <class A1, class A2>
  void Info(const A1& a1, const A2& a2, const Site& site = Site::current()) const {
    InfoDepth(site, a1, a2);
  }
  template <class A1, class A2, class A3>
  void Info(const A1& a1, const A2& a2, const A3& a3, const Site& site = Site::current()) const {
    InfoDepth(site, a1, a2, a3);
  }
  template <class A1, class A2, class A3, class A4>
  void Info(const A1& a1, const A2& a2, const A3& a3, const A4& a4,
            const Site& site = Site::current()) const {
    InfoDepth(site, a1, a2, a3, a4);
  }
  template <class A1, class A2, class A3, class A4, class A5>
  void Info(const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5,
            const Site& site = Site::current()) const {
    InfoDepth(site, a1, a2, a3, a4, a5);
  }
  template <class A1, class A2, class A3, class A4, class A5, class A6>
  void Info(const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5, const A6& a6,
            const Site& site = Site::current()) const {
    InfoDepth(site, a1, a2, a3, a4, a5, a6);
  }
  template <class A1, class A2, class A3, class A4, class A5, class A6, class A7>
  void Info(const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5, const A6& a6,
            const A7& a7, const Site& site = Site::current()) const {
    InfoDepth(site, a1, a2, a3, a4, a5, a6, a7);
  }
  template <class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8>
  void Info(const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5, const A6& a6,
            const A7& a7, const A8& a8, const Site& site = Site::current()) const {
    InfoDepth(site, a1, a2, a3, a4, a5, a6, a7, a8);
  }
  template <class... A>
  void Infof(FormatSite f, const A&... args) const {
    if (on_) internal::Logv(f.site, Severity::INFO, true, false, f.format, args...);
  }
  template <class... A>
  void InfoDepth(const Site& site, const A&... args) const {
    if (on_) internal::LogArgs(site, Severity::INFO, true, false, args...);
  }
  template <class... A>
  void InfoDepthf(const Site& site, std::string_view format, const A&... args) const {
    if (on_) internal::Logv(site, Severity::INFO, true, false, format, args...);
  }

 private:
  bool on_;
};

// Whether verbose logging at `level` is on for the calling code.
inline Verbose V(Level level, const Site& site = Site::current()) {
  return Verbose(VerboseEnabled(level, site), site);
}
inline Verbose VDepth(const Site& site, Level level) {
  return Verbose(VerboseEnabled(level, site), site);
}

// A logger of the platform's line logger that writes through the logging
// front end at the named severity (no prefix, short file names). A name that
// ParseSeverity rejects ends the process.
std::unique_ptr<platform::Logger> NewStandardLogger(std::string_view severity_name);

namespace internal {
// What a standard logger's lines go through: "file.cc:12: message\n" becomes
// a record at file.cc line 12. Gives the length of `line`.
size_t BridgeWrite(Severity sev, std::string_view line);
// The start-up banner, queued for the framework's start-up.
void Banner();
// The standard-error sink's "not initialised" prefix.
inline constexpr std::string_view kNotInitializedPrefix = "ERROR: logging before zunderby.Init: ";
}  // namespace internal

void Init();

}  // namespace zb::log
