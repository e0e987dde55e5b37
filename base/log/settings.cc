/*
 * Parses the logging settings from flag text and answers, per call site, whether a message is
 * logged. Each `Set` parses the whole text into locals before it stores anything, so a refused
 * text leaves the old settings in force. `VerboseFlags::Enabled` goes from an atomic counter to a
 * cache of call sites to a scan of the patterns, and pays for the scan only on a cache miss. Where
 * two locks nest, `mu_` is taken before `cache_.mu`. `InitSettings` ties the flags to process-wide
 * objects that are built on first use.
 */
#include "base/log/settings.h"

#include "base/importpath/importpath.h"
#include "base/pathdemangle/root_gen.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/os.h"
#include "platform/strconv.h"

namespace zb::log {
namespace {

// Empty pieces are kept, so n separators give n+1 pieces: "a,,b" gives "a", "", "b", and an empty
// text gives one empty piece. The pieces are views into `s` and must not outlive its bytes.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// Returns a view into `path`; a path that ends in "/" gives an empty name.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Both pointers stay null until `InitSettings` stores what `flag::Bool` returns; the two readers
// below answer false until then.
std::atomic<bool>* logtostderr;
std::atomic<bool>* alsologtostderr;

}  // namespace

bool FilepathMatchCPPCompatible(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: the last "*" seen.
  size_t p = 0, t = 0;
  // `star` is the position of the last "*" in the pattern, npos while none was seen; `resume` is
  // where in the text the run taken by that "*" ends.
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // A "*" of the pattern is always a wildcard, even against a literal "*"
    // of the text, so it must be tried before the byte comparison.
    if (p < pattern.size() && pattern[p] == '*') {
      // The "*" first takes an empty run; the backtrack branch lengthens it only when needed.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a "*": let it take one more byte and retry the rest of the pattern. With
      // "a*b" on "axxb", `resume` goes 1, 2, 3, and at 3 the "b" matches. Earlier stars need no
      // retry, since the last one can take any bytes they would give up.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so whatever is left of the pattern after its stars would need another
  // byte: "?" on an empty text fails here.
  return p == pattern.size();
}

bool ModulePat::Match(std::string_view path, std::string_view base) const {
  if (literal) return full ? path == pattern : base == pattern;
  return FilepathMatchCPPCompatible(pattern, full ? path : base);
}

VerboseFlags::VerboseFlags() = default;

void VerboseFlags::ResetCacheLocked() {
  // The caller's hold on `mu_` keeps `Enabled` from storing a level of the old settings once the
  // map is cleared.
  std::unique_lock<std::shared_mutex> w(cache_.mu);
  cache_.levels.clear();
}

bool VerboseFlags::Enabled(const std::source_location& site, Level level) {
  // With no patterns every site shares the global level, so neither lock nor cache is touched.
  if (module_length_.load(std::memory_order_relaxed) == 0)
    return v_.load(std::memory_order_relaxed) >= level;
  const char* file = site.file_name();
  if (file == nullptr || *file == '\0') return false;
  // The key holds the address of the file name, not its text, so hashing and comparing never read
  // the string. The column is left out because the level depends on the file alone.
  const Key key{file, site.line()};
  {
    // Readers share this lock, and the block releases it before `mu_` is taken. Holding it longer
    // would reverse the lock order and deadlock against a settings change.
    std::shared_lock<std::shared_mutex> r(cache_.mu);
    auto it = cache_.levels.find(key);
    if (it != cache_.levels.end()) return it->second >= level;
  }
  // Another thread may have stored this key in the meantime; computing it again under `mu_` gives
  // the level of the current settings, so the overwrite does no harm.
  std::lock_guard<std::mutex> l(mu_);
  Level in_force = v_.load(std::memory_order_relaxed);
  std::string path = std::string(pathdemangle::kRepoRootName) + "/" + importpath::SourcePath(file);
  std::string_view base = BaseName(path);
  // Only a dot in the last element counts, so dots in directory names stay. For "x.cc" the dot is
  // at 1 and 4 - 1 = 3 bytes go. `base` is taken again because the old view still spans the
  // removed bytes.
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    path.resize(path.size() - (base.size() - dot));
    base = BaseName(path);
  }
  // Patterns are tried in the order they were written and the first match decides; with no match
  // the global level stays.
  for (const ModulePat& pat : module_) {
    if (pat.Match(path, base)) {
      in_force = pat.level;
      break;
    }
  }
  // Still under mu_, so no settings change can slip in between computing the
  // level and storing it.
  std::unique_lock<std::shared_mutex> w(cache_.mu);
  // The level is stored, not the answer, so one entry serves any `level` asked at this site.
  cache_.levels[key] = in_force;
  return in_force >= level;
}

platform::Error VFlag::Set(std::string_view text) {
  // The 32-bit limit makes the cast to `Level` below lossless.
  auto r = platform::ParseInt(text, 10, 32);
  if (!r.ok()) return r.error();
  // `v_` is atomic, yet the lock is needed: cached entries may hold the old global level as their
  // fallback, so the store and the clearing must be one step for `Enabled`.
  std::lock_guard<std::mutex> l(f_->mu_);
  f_->v_.store(static_cast<Level>(*r), std::memory_order_relaxed);
  f_->ResetCacheLocked();
  return platform::Error();
}

std::string VFlag::String() const { return platform::Itoa(f_->v()); }

platform::Error VModuleFlag::Set(std::string_view text) {
  std::vector<ModulePat> pats;
  for (std::string_view item : Split(text, ',')) {
    if (item.empty()) continue;
    std::vector<std::string_view> parts = Split(item, '=');
    // `parts[1]` exists only when there was exactly one "=", so the size is tested before it is
    // parsed; other counts get a ready-made error.
    auto level = parts.size() == 2 ? platform::ParseInt(parts[1], 10, 32)
                                   : platform::Result<int64_t>(platform::ErrSyntax());
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty() || !level.ok()) {
      return platform::NewError("syntax error: expect comma-separated list of filename=N");
    }
    ModulePat pat;
    pat.pattern = std::string(parts[0]);
    // Backslash and brackets also send the pattern to the glob matcher, which compares them as
    // plain bytes, so the result is the same as a literal comparison.
    pat.literal = pat.pattern.find_first_of("\\*?[]") == std::string::npos;
    pat.full = pat.pattern.find('/') != std::string::npos;
    pat.level = static_cast<Level>(*level);
    pats.push_back(std::move(pat));
  }
  std::lock_guard<std::mutex> l(f_->mu_);
  f_->module_ = std::move(pats);
  // `Enabled` reads this count without the lock. An empty text stores 0, which brings back its
  // short path.
  f_->module_length_.store(static_cast<int32_t>(f_->module_.size()), std::memory_order_relaxed);
  f_->ResetCacheLocked();
  return platform::Error();
}

std::string VModuleFlag::String() const {
  std::lock_guard<std::mutex> l(f_->mu_);
  std::string out;
  for (const ModulePat& p : f_->module_) {
    if (!out.empty()) out.push_back(',');
    out += platform::Sprintf("%s=%d", p.pattern, p.level);
  }
  return out;
}

platform::Error TraceLocations::Set(std::string_view text) {
  std::vector<Location> locs;
  for (std::string_view item : Split(text, ',')) {
    if (item.empty()) continue;
    const platform::Error syntax = platform::NewError("syntax error: expect file.cc:234");
    std::vector<std::string_view> parts = Split(item, ':');
    // The file part must hold a dot, so "xcc:12" is refused, as is "x.cc:1:2" with its three
    // parts.
    if (parts.size() != 2 || parts[0].find('.') == std::string_view::npos) return syntax;
    auto line = platform::Atoi(parts[1]);
    if (!line.ok()) return syntax;
    if (*line < 0) return platform::NewError("negative value for line");
    // Checked before the narrowing to `int`, which could otherwise change the number.
    if (*line > INT32_MAX) return syntax;
    locs.push_back(Location{std::string(parts[0]), static_cast<int>(*line)});
  }
  std::lock_guard<std::mutex> l(mu_);
  locs_ = std::move(locs);
  locs_len_.store(static_cast<int32_t>(locs_.size()), std::memory_order_relaxed);
  return platform::Error();
}

std::string TraceLocations::String() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  for (const Location& loc : locs_) {
    if (!out.empty()) out.push_back(',');
    out += loc.file + ":" + std::to_string(loc.line);
  }
  return out;
}

bool TraceLocations::Match(std::string_view file, int line) const {
  // With no locations set, a log call skips the mutex.
  if (locs_len_.load(std::memory_order_relaxed) == 0) return false;
  std::string_view base = BaseName(file);
  std::lock_guard<std::mutex> l(mu_);
  for (const Location& loc : locs_) {
    if (loc.line == line && loc.file == base) return true;
  }
  return false;
}

platform::Error SeverityFlag::Set(std::string_view text) {
  // Names are tried first; a text that is no name is then read as a number, so the error for
  // "loud" is the one from `Atoi`.
  if (auto s = logsink::ParseSeverity(text); s.ok()) {
    s_.store(static_cast<int32_t>(*s), std::memory_order_relaxed);
    return platform::Error();
  }
  auto n = platform::Atoi(text);
  if (!n.ok()) return n.error();
  constexpr int kMin = 0, kMax = static_cast<int>(logsink::Severity::FATAL);
  if (*n < kMin || *n > kMax) {
    return platform::Errorf("Severity %d out of range (min %d, max %d).", *n, kMin, kMax);
  }
  s_.store(static_cast<int32_t>(*n), std::memory_order_relaxed);
  return platform::Error();
}

std::string SeverityFlag::String() const { return platform::Itoa(static_cast<int>(severity())); }

VerboseFlags& Verbosity() {
  // Allocated once and never deleted, so the object can still be used while other statics are
  // destroyed at exit.
  static auto* v = new VerboseFlags;
  return *v;
}

TraceLocations& BacktraceLocations() {
  static auto* t = new TraceLocations;
  return *t;
}

SeverityFlag& StderrThresholdFlag() {
  // The environment is consulted on the first call only; later changes to it do not move the
  // threshold.
  static auto* s = new SeverityFlag(internal::DefaultStderrThreshold());
  return *s;
}

bool LogToStderr() {
  return logtostderr != nullptr && logtostderr->load(std::memory_order_relaxed);
}
bool AlsoLogToStderr() {
  return alsologtostderr != nullptr && alsologtostderr->load(std::memory_order_relaxed);
}

namespace internal {

bool EnvBool(std::string_view name) {
  std::string value = platform::Getenv(name);
  if (value.empty()) return false;
  auto b = platform::ParseBool(value);
  if (!b.ok())
    platform::Fatal(platform::Sprintf("log: error parsing %s=%q: %v", name, value, b.error()));
  return *b;
}

logsink::Severity DefaultStderrThreshold() {
  return platform::Getenv("HIVANE_TASK_HANDLE").empty() ? logsink::Severity::ERROR
                                                        : logsink::Severity::FATAL;
}

void InitSettings(const std::source_location& site) {
  // `v` and `vmodule` wrap the same object, because `Enabled` combines the two and a change to
  // either must clear the one cache.
  flag::Var(std::make_unique<VFlag>(&Verbosity()), "v", "log level for V logs", site);
  flag::Var(std::make_unique<VModuleFlag>(&Verbosity()), "vmodule",
            "comma-separated list of pattern=N settings for file-filtered logging", site);
  // The flag owns its value; the settings object lives for the whole process.
  struct TraceFlag : flag::Value {
    std::any Get() const override { return BacktraceLocations().Get(); }
    platform::Error Set(std::string_view text) override { return BacktraceLocations().Set(text); }
    std::string String() const override { return BacktraceLocations().String(); }
  };
  flag::Var(std::make_unique<TraceFlag>(), "log_backtrace_at",
            "when logging hits line file:N, emit a stack trace", site);
  // The environment variable supplies the flag's default, so it is read before the flag is
  // declared.
  logtostderr = flag::Bool("logtostderr", EnvBool("ZUNDERBY_LOGTOSTDERR"),
                           "log to standard error instead of files", site);
  alsologtostderr = flag::Bool("alsologtostderr", EnvBool("ZUNDERBY_ALSOLOGTOSTDERR"),
                               "log to standard error as well as files", site);
  // Forwards to the process-wide object for the same reason as `TraceFlag`.
  struct ThresholdFlag : flag::Value {
    std::any Get() const override { return StderrThresholdFlag().Get(); }
    platform::Error Set(std::string_view text) override { return StderrThresholdFlag().Set(text); }
    std::string String() const override { return StderrThresholdFlag().String(); }
  };
  flag::Var(std::make_unique<ThresholdFlag>(), "stderrthreshold",
            "logs at or above this threshold go to stderr", site);
}

}  // namespace internal
}  // namespace zb::log
