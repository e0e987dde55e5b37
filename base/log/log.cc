/*
 * Turns logging calls into records for the text sinks and holds the steps that end the process
 * after a fatal one. Logf and BridgeWrite take a Meta from the thread's pool, fill it, add a stack
 * when one is due, pass it to Sinkf and then put it back. AbortProcess and ExitProcess flush with
 * a time limit before they end the process. Banner reads the flags that InitFront registers, so
 * InitFront has to run first.
 */
#include "base/log/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <absl/strings/ascii.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/log/files.h"
#include "base/stackdump/stackdump.h"
#include "base/zunderby/zunderby.h"
#include "platform/exit.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "platform/write.h"

namespace zb::log {
namespace {

using logsink::Meta;
using logsink::WriteResult;

// Both flag pointers are null until InitFront sets them, and Banner reads through them without a
// test.
std::atomic<bool>* silent_init;
std::atomic<bool>* version;

using internal::LocalZone;

// Records' metadata, reused per thread; a sink that logs from inside Emit
// simply takes another.
class MetaPool {
 public:
  // A reused Meta keeps the values of its last record, except the stack, so the caller sets the
  // fields afresh.
  std::unique_ptr<Meta> Get() {
    if (free_.empty()) return std::make_unique<Meta>();
    auto m = std::move(free_.back());
    free_.pop_back();
    return m;
  }
  void Put(std::unique_ptr<Meta> m) {
    m->stack = nullptr;
    // At most four are kept for the thread; a fifth is freed when m goes out of scope.
    if (free_.size() < 4) free_.push_back(std::move(m));
  }

 private:
  std::vector<std::unique_ptr<Meta>> free_;
};
thread_local MetaPool meta_pool;

// Passes a record on; a sink error ends the process.
void Sinkf(Meta* m, std::string_view format, logsink::Args args) {
  m->depth++;
  auto [n, err] = logsink::PrintfArgs(m, format, args);
  (void)n;
  // The report below goes straight to logsink and its own error is dropped, since a second pass
  // through Sinkf with a sink that keeps failing would recurse without end.
  if (!err) return;
  (void)logsink::Printf(m, "log: exiting because of error: %s", err);
  (void)zunderby::FlushWithin(zunderby::kFlushLimit);
  platform::Exit(2);
}

class StderrSinkImpl : public logsink::Text {
 public:
  bool Enabled(const Meta& m) override {
    // Before start-up every record passes, whatever its severity; afterwards one of the two flags
    // or the threshold has to let it through.
    return !zunderby::Initialized() || LogToStderr() || AlsoLogToStderr() ||
           m.severity >= StderrThreshold();
  }

  // The prefix and the line go out in one write, so that no other writer to
  // standard error can split them.
  WriteResult Emit(const Meta&, std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    std::string_view out = line;
    std::string joined;
    if (!zunderby::Initialized()) {
      joined.reserve(internal::kNotInitializedPrefix.size() + line.size());
      joined.append(internal::kNotInitializedPrefix).append(line);
      out = joined;
    }
    if (platform::Error e = platform::WriteAll(STDERR_FILENO, out)) return {0, e};
    // The count includes the prefix, so before start-up it is larger than line.size().
    return {static_cast<int>(out.size()), platform::Error()};
  }

 private:
  std::mutex mu_;
};

StderrSinkImpl& Stderr() {
  static auto* s = new StderrSinkImpl();  // never destroyed
  return *s;
}

}  // namespace

namespace internal {

void Logf(const Site& site, Severity sev, bool verbose, bool force_stack, std::string_view format,
          logsink::Args args) {
  const auto now = std::chrono::system_clock::now();
  std::string_view file = site.file_name();
  int line = static_cast<int>(site.line());
  if (file.empty()) {
    file = "???";
    line = 1;
  }
  std::unique_ptr<Meta> m = meta_pool.Get();
  m->time = now;
  m->zone = LocalZone();
  m->file.assign(file);
  m->line = line;
  m->depth = 1;
  m->severity = sev;
  m->verbose = verbose;
  m->thread = Pid();
  m->stack = nullptr;
  if (force_stack || BacktraceAt(file, line)) {
    // Starts above this function, at the logging operation.
    const stackdump::Stack stack = stackdump::Caller(1);
    // The stack travels as one more argument for the added %v, so a format with one value goes on
    // with two.
    std::string with_stack(format);
    with_stack += "\n\n%v\n";
    std::vector<logsink::Arg> list(args.begin(), args.end());
    list.push_back(platform::MakeFormatArg(stack));
    Sinkf(m.get(), with_stack, list);
  } else {
    Sinkf(m.get(), format, args);
  }
  meta_pool.Put(std::move(m));
}

// Flushes first, because the abort signal normally ends the process on the spot and nothing after
// it runs.
void AbortProcess() {
  (void)zunderby::FlushWithin(zunderby::kFlushLimit);
  const int rc = ::pthread_kill(::pthread_self(), SIGABRT);
  // Only reached when SIGABRT is blocked, ignored or handled.
  const platform::Error why =
      rc != 0 ? platform::ErrnoError(rc)
              : platform::NewError("log: killed current thread with SIGABRT, but still running");
  // Logged as an ERROR record, since Fatalf would lead back into this function.
  Logv(Site::current(), Severity::ERROR, false, false, "abortProcess returned unexpectedly: %v",
       why);
  (void)zunderby::FlushWithin(zunderby::kFlushLimit);
  // Only the current thread's stack is at hand; the others are named.
  (void)platform::WriteAll(STDERR_FILENO, stackdump::AllThreadsText() + "\n");
  platform::Exit(2);
}

void ExitProcess() {
  (void)zunderby::FlushWithin(zunderby::kFlushLimit);
  platform::Exit(1);
}

size_t BridgeWrite(Severity sev, std::string_view text) {
  // Split at ":" into at most three parts.
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  // Stops after two cuts so that later colons stay in the message: "a.cc:7: with: more" gives
  // "a.cc", "7" and " with: more".
  while (parts.size() < 2) {
    size_t i = rest.find(':');
    if (i == std::string_view::npos) break;
    parts.push_back(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  }
  parts.push_back(rest);

  std::string file = "???";
  int line = 1;
  std::string message;
  // The substr(1) below drops the blank after the second colon and throws on an empty part, hence
  // the last test.
  if (parts.size() == 3 && !parts[0].empty() && !parts[2].empty()) {
    file = std::string(parts[0]);
    message = std::string(parts[2].substr(1));
    auto n = platform::Atoi(parts[1]);
    if (n.ok()) {
      line = static_cast<int>(*n);
    } else {
      message = platform::Sprintf("bad line number: %s", text);
      line = 1;
    }
  } else {
    message = platform::Sprintf("bad log format: %s", text);
  }

  std::unique_ptr<Meta> m = meta_pool.Get();
  m->time = std::chrono::system_clock::now();
  m->zone = LocalZone();
  m->file = file;
  m->line = line;
  m->depth = 4;
  m->severity = sev;
  m->verbose = false;
  m->thread = Pid();
  m->stack = nullptr;
  if (BacktraceAt(file, line)) {
    const stackdump::Stack stack = stackdump::Caller(1);
    const logsink::Arg list[] = {platform::MakeFormatArg(message), platform::MakeFormatArg(stack)};
    Sinkf(m.get(), "%s\n\n%v\n", list);
  } else {
    // The message is an argument and not the format, so a % in it is printed as it stands.
    const logsink::Arg list[] = {platform::MakeFormatArg(message)};
    Sinkf(m.get(), "%s", list);
  }
  meta_pool.Put(std::move(m));
  return text.size();
}

void Banner() {
  // Checked first, so the version is printed and the process ends with status 0 even under
  // silent_init.
  if (version->load()) {
    const std::string out = ProgramName() + "\n" + build::Summary("") + "\n";
    (void)platform::WriteAll(STDOUT_FILENO, out);
    platform::Exit(0);
  }
  if (silent_init->load()) return;
  Infof("Process id %d", Pid());
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    Infof("Current working directory %s", std::string(cwd));
  } else {
    V(1).Infof("Current working directory %q unknown: %v", "", platform::ErrnoError(errno));
  }
  const absl::Time now = absl::Now();
  const absl::TimeZone::CivilInfo ci = LocalZone().At(now);
  // Offset in minutes. The sign is handled apart because division would lose it below one hour:
  // -1800 seconds give -30, printed as -00:30.
  const int off = ci.offset / 60;
  const int abs_off = off < 0 ? -off : off;
  Infof("Current timezone is %s",
        platform::Sprintf("%s (currently UTC %c%02d:%02d)", std::string(ci.zone_abbr),
                          off < 0 ? '-' : '+', abs_off / 60, abs_off % 60));
  Infof("%s", std::string(absl::StripAsciiWhitespace(build::Summary(""))));
  Infof("Command line arguments:");
  const std::vector<std::string>& args = platform::ProcessArgs();
  for (size_t i = 0; i < args.size(); ++i) Infof(" argv[%d]: '%s'", i, args[i]);
}

const std::string& ProgramName() {
  static const std::string* name = [] {
    const auto& args = platform::ProcessArgs();
    return new std::string(args.empty() ? std::string() : platform::BasePath(args[0]));
  }();
  return *name;
}

int Pid() {
  static const int pid = platform::Getpid();
  return pid;
}

logsink::Text* StderrSink() { return &Stderr(); }

void InitFront(const std::source_location& site) {
  silent_init = flag::Bool("silent_init", false, "No log message on initialization", site);
  version = flag::Bool("version", false, "print version and build info and exit", site);
}

}  // namespace internal

std::unique_ptr<platform::Logger> NewStandardLogger(std::string_view severity_name) {
  auto sev = logsink::ParseSeverity(severity_name);
  if (!sev.ok()) {
    platform::Fatal(platform::Sprintf("log.NewStandardLogger(%q): %v", severity_name, sev.error()));
  }
  const Severity s = *sev;
  // The short-file flag puts "file.cc:12: " before the message, which is the form BridgeWrite
  // takes apart. The severity is captured by value, as s is gone once this function returns.
  return std::make_unique<platform::Logger>(
      [s](std::string_view line) { internal::BridgeWrite(s, line); }, "", platform::kLshortfile);
}

}  // namespace zb::log
