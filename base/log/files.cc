/*
 * Writes log records to disk, one file per severity, and gets buffered text out in time. A record
 * enters through FileSinkImpl::Emit, which hands the line to a SyncBuffer for its own severity and
 * for each lower one; a SyncBuffer rotates itself through Create when its file would reach the
 * size limit. FlushLoop, the zunderby flush registry and the exit hook all end in
 * FileSinkImpl::Flush, which shares one mutex with Emit. InitFiles has to run before records are
 * emitted, because it fills g_flags, the size limit and the host and user parts of file names.
 */
#include "base/log/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <absl/time/time.h>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/log/settings.h"
#include "base/zunderby/zunderby.h"
#include "platform/chan.h"
#include "platform/checkpoint.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "platform/write.h"

namespace zb::log {
namespace {

using internal::LocalZone;

using logsink::Meta;
using logsink::Severity;
using logsink::WriteResult;
using platform::Error;
using Clock = std::chrono::system_clock;

constexpr size_t kBufferSize = 262144;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDefaultMaxMB = 200;
// Indexed by the integer value of Severity, so the order must match the enum. The names also serve
// as the tag in file names and links.
constexpr const char* kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

// Pointers to the live flag values, null until InitFiles sets them. Later changes to a flag take
// effect at the next load, except for log_dir, which LogDirs reads once.
struct FileFlags {
  flag::Locked<std::string>* log_dir = nullptr;
  flag::Locked<std::string>* log_link = nullptr;
  std::atomic<int64_t>* logbuflevel = nullptr;
  std::atomic<bool>* disable_log_to_disk = nullptr;
};
FileFlags g_flags;

std::atomic<uint64_t> g_max_size{kDefaultMaxMB * kMiB};

// Set once by InitFiles, read-only afterwards.
std::string* g_host = new std::string("unknownhost");
// Like g_host, allocated and never freed, so that threads still logging during exit cannot find it
// destroyed.
std::string* g_user = new std::string("unknownuser");

// Paths of log files this process has made, so that a second file within
// the same second never truncates the first.
std::mutex g_names_mu;
std::set<std::string>* g_used_names = new std::set<std::string>;

// Makes the file at the first free name of `path`, `path`.1, `path`.2, ...:
// free means unused by this process and absent from the directory. A planted
// file or link at a name is skipped, never written through.
platform::Result<CreatedFile> CreateFresh(const std::string& path) {
  // The last name opened is `path`.99, because the first of the 100 rounds uses `path` itself.
  constexpr int kMaxTries = 100;
  std::lock_guard<std::mutex> l(g_names_mu);
  std::string name = path;
  for (int n = 1; n <= kMaxTries; ++n) {
    // Names stay in the set for good, so one is not reused even if its file has been deleted
    // since.
    if (g_used_names->count(name) == 0) {
      // O_EXCL makes the check for an existing name and the creation one step, so no other process
      // can take the name in between. Together with O_CREAT it also refuses a symbolic link,
      // dangling or not.
      auto fd = platform::OpenFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd.ok()) {
        g_used_names->insert(name);
        return CreatedFile{*fd, name};
      }
      const int err = fd.error().errno_value();
      // Only a taken name is worth another suffix. Other errors, such as a missing directory,
      // would repeat for each suffix, so they go back at once and Create can move on to the next
      // directory.
      if (err != EEXIST && err != ELOOP) return fd.error();
    }
    name = path + "." + std::to_string(n);
  }
  return platform::NewError("log: no free name for " + path);
}

// The candidate directories in order of preference, worked out on the first call and kept. Setting
// log_dir or the environment after that call changes nothing.
const std::vector<std::string>& LogDirs() {
  static const std::vector<std::string>* dirs = [] {
    auto* out = new std::vector<std::string>;
    std::vector<std::string> cands = {g_flags.log_dir ? g_flags.log_dir->load() : std::string(),
                                      platform::Getenv("TEST_TMPDIR"),
                                      platform::Getenv("TMPDIR"),
                                      platform::Getenv("TMP"),
                                      "/export/hda3/tmp",
                                      "/tmp"};
    for (std::string& d : cands) {
      if (d.empty()) continue;
      // Relative directories are pinned to the working directory of this moment, so a later chdir
      // does not move the logs. If that directory cannot be read, the candidate is dropped.
      if (!platform::IsAbsPath(d)) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) == nullptr) continue;
        d = platform::JoinPath(buf, d);
      }
      out->push_back(platform::CleanPath(d));
    }
    return out;
  }();
  return *dirs;
}

// Makes the file and points the PROG.TAG links at it. As rotation comes through here too, the
// links follow the newest file.
platform::Result<CreatedFile> CreateInDir(std::string_view dir, std::string_view tag,
                                          Clock::time_point t) {
  const absl::CivilSecond cs = absl::ToCivilSecond(absl::FromChrono(t), LocalZone());
  const std::string& prog = internal::ProgramName();
  const std::string wanted = platform::JoinPath(
      dir, internal::LogFileName(prog, *g_host, *g_user, tag, cs, internal::Pid()));
  auto created = CreateFresh(wanted);
  if (!created.ok()) return created.error();
  const std::string& path = created->path;
  const std::string link = prog + "." + std::string(tag);
  // The old link has to go first, since symlink fails on an existing name. This link holds just
  // the base name, so it still works if the whole directory is moved. Errors are ignored: a
  // missing link must not cost the log file.
  const std::string dir_link = platform::JoinPath(dir, link);
  (void)platform::RemoveFile(dir_link);
  (void)platform::Symlink(platform::BasePath(path), dir_link);
  // Read afresh for each file. Links here live in another directory, so they hold the file's path
  // rather than its base name.
  const std::string log_link = g_flags.log_link ? g_flags.log_link->load() : std::string();
  if (!log_link.empty()) {
    const std::string other = platform::JoinPath(log_link, link);
    (void)platform::RemoveFile(other);
    (void)platform::Symlink(path, other);
  }
  return created;
}

std::string Header(Clock::time_point t, std::string_view prev) {
  const build::Stamps& s = build::GetStamps();
  const int64_t built =
      std::chrono::duration_cast<std::chrono::seconds>(build::Time().time_since_epoch()).count();
  std::string h;
  h += "Log file created at: " +
       absl::FormatTime("%Y/%m/%d %H:%M:%S", absl::FromChrono(t), LocalZone()) + "\n";
  h += "Running on machine: " + *g_host + "\n";
  h += platform::Sprintf("Binary: Built on %s (%d)\n", build::TimePST(), built);
  h += platform::Sprintf("Binary: Built at %s\n", s.location);
  h += platform::Sprintf("Binary: Built with %s %s for %s/%s\n", build::Compiler(),
                         s.toolchain_version, build::kOS, build::kArch);
  h += platform::Sprintf("Previous log: %s\n", prev);
  h += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return h;
}

// One severity's file writer: a 256 KiB buffer over the current file.
// Guarded by the file sink's mutex.
class SyncBuffer {
 public:
  explicit SyncBuffer(Severity sev) : sev_(sev) {}
  SyncBuffer(const SyncBuffer&) = delete;
  SyncBuffer& operator=(const SyncBuffer&) = delete;

  // Hands the buffer to the kernel; Sync is the separate step that forces it to storage. The byte
  // count stays as it is, because Write already counted these bytes when it accepted them.
  Error Flush() {
    if (buf_.empty()) return Error();
    if (fd_ < 0)
      return platform::NewError("log: no file for " + std::string(kSeverityNames[Index()]));
    Error e = platform::WriteAll(fd_, buf_);
    // Cleared even when the write failed, so the buffer cannot grow without bound on a full disk
    // and a partly written block is not sent twice.
    buf_.clear();
    return e;
  }

  Error Sync() {
    if (fd_ < 0) return Error();
    if (::fsync(fd_) != 0) return platform::Annotate("fsync", platform::ErrnoError(errno));
    return Error();
  }

  WriteResult Write(std::string_view data) {
    // A writer whose last rotation failed tries again rather than buffering
    // into nothing.
    if (fd_ < 0 || nbytes_ + data.size() >= internal::MaxSize()) {
      if (Error e = Rotate(Clock::now())) return {0, e};
    }
    // Flushing before the append keeps the buffer within its reserved size, and records are not
    // split between two flushes.
    if (buf_.size() + data.size() > kBufferSize) {
      if (Error e = Flush()) return {0, e};
    }
    // A record as large as the buffer skips it. Order is kept because the check above has already
    // emptied the buffer in that case.
    if (data.size() >= kBufferSize) {
      if (Error e = platform::WriteAll(fd_, data)) return {0, e};
    } else {
      buf_.append(data);
    }
    nbytes_ += data.size();
    return {static_cast<int>(data.size()), Error()};
  }

  Error Rotate(Clock::time_point t) {
    // The new file is made before the old one is closed, because the closing note of the old file
    // names its successor.
    auto created = Create(kSeverityNames[Index()], t, "");
    const std::string next = created.ok() ? created->path : std::string();
    std::string prev = "<none>";
    if (fd_ >= 0) {
      (void)Flush();
      (void)platform::WriteAll(fd_, "Next log: " + next + "\nCONTINUED IN NEXT FILE\n");
      ::close(fd_);
      // If Create failed, the descriptor stays at -1 and the next Write tries to rotate again.
      fd_ = -1;
      prev = names_.back();
    }
    buf_.clear();
    names_.push_back(next);
    nbytes_ = 0;
    if (!created.ok()) return created.error();
    fd_ = created->fd;
    buf_.reserve(kBufferSize);
    const std::string header = Header(t, prev);
    // The header goes straight to the file, ahead of records that are still to be buffered, and
    // its size counts towards the limit. The closing note of the old file does not.
    Error e = platform::WriteAll(fd_, header);
    nbytes_ += header.size();
    return e;
  }

  const std::vector<std::string>& names() const { return names_; }

 private:
  int Index() const { return static_cast<int>(sev_); }

  Severity sev_;
  std::string buf_;
  int fd_ = -1;
  std::vector<std::string> names_;
  uint64_t nbytes_ = 0;
};

class FileSinkImpl : public logsink::Text {
 public:
  bool Enabled(const Meta&) override {
    // Initialized() comes first because the flag pointer behind it is null until InitFiles has
    // run.
    return zunderby::Initialized() && !g_flags.disable_log_to_disk->load() && !LogToStderr();
  }

  WriteResult Emit(const Meta& m, std::string_view line) override {
    const int sev = std::clamp(static_cast<int>(m.severity), 0, 3);
    std::lock_guard<std::mutex> l(mu_);
    if (!file_[sev]) {
      const Clock::time_point now = Clock::now();
      // Files are made from INFO upwards, so whenever a severity has a file, the lower ones have
      // theirs too; the write loop below relies on this. A first ERROR record makes three files
      // and no FATAL one. They share one time stamp.
      for (int s = 0; s <= sev; ++s) {
        if (file_[s]) continue;
        auto w = std::make_unique<SyncBuffer>(static_cast<Severity>(s));
        if (Error e = w->Rotate(now)) return {0, e};
        file_[s] = std::move(w);
      }
    }
    Error first;
    // A failure in one file does not keep the record from the others; the first error is the one
    // reported.
    for (int s = sev; s >= 0; --s) {
      auto [n, e] = file_[s]->Write(line);
      (void)n;
      if (e && !first) first = e;
    }
    // With logbuflevel 0, WARNING and above ask for an early flush; with -1, INFO does too. The
    // send must not block: mu_ is held here, and FlushLoop needs mu_ to finish a flush before it
    // can receive again. A refused request is simply dropped, and the periodic flush still covers
    // the record.
    if (sev > g_flags.logbuflevel->load()) (void)flush_chan_->TrySend(static_cast<Severity>(sev));
    return {static_cast<int>(line.size()), first};
  }

  Error Flush(Severity lowest) {
    std::lock_guard<std::mutex> l(mu_);
    Error first;
    // Highest severity first, so the gravest records reach storage soonest. Severities that have
    // had no record have no writer and are skipped.
    for (int s = 3; s >= static_cast<int>(lowest); --s) {
      if (!file_[s]) continue;
      Error e = file_[s]->Flush();
      if (!e) e = file_[s]->Sync();
      if (e && !first) first = e;
    }
    return first;
  }

  std::vector<std::string> Names(Severity sev) {
    std::lock_guard<std::mutex> l(mu_);
    const int s = static_cast<int>(sev);
    if (s < 0 || s > 3 || !file_[s]) return {};
    // Returned as a copy, because the vector may grow as soon as the lock is released.
    return file_[s]->names();
  }

  // Runs for the life of the process.
  void FlushLoop() {
    internal::FlushPacer pacer([] { return std::chrono::steady_clock::now(); },
                               internal::kFlushPeriod);
    for (;;) {
      std::optional<Severity> early;
      platform::Select sel;
      sel.Recv(flush_chan_, [&](std::optional<Severity> s) { early = s; });
      sel.After(pacer.Wait());
      sel.Run();
      // Wake decides what is due. It yields nothing on a wake with neither a request nor an
      // expired deadline, and then no file is touched.
      if (auto lowest = pacer.Wake(early)) (void)Flush(*lowest);
    }
  }

 private:
  std::mutex mu_;
  std::unique_ptr<SyncBuffer> file_[4];
  std::shared_ptr<platform::Chan<Severity>> flush_chan_ = platform::make_chan<Severity>(1);
};

FileSinkImpl& Files() {
  static auto* s = new FileSinkImpl();  // never destroyed
  return *s;
}

// The platform's code-coverage report step: nothing to do in builds that
// collect no coverage.
void CoverageReport() {}

}  // namespace

platform::Result<CreatedFile> Create(std::string_view tag, std::chrono::system_clock::time_point t,
                                     std::string_view dir) {
  // Before start-up the host and user parts still have their placeholder values and the log
  // directory flag is unset.
  if (!zunderby::Initialized())
    return platform::NewError("log: Create called before zunderby.Init");
  // A directory named by the caller is the only one tried; there is no fallback to the list.
  if (!dir.empty()) {
    auto r = CreateInDir(dir, tag, t);
    if (!r.ok()) return platform::Errorf("log: cannot create log: %w", r.error());
    return r;
  }
  const std::vector<std::string>& dirs = LogDirs();
  if (dirs.empty()) return platform::NewError("log: no log dirs");
  Error last;
  for (const std::string& d : dirs) {
    auto r = CreateInDir(d, tag, t);
    if (r.ok()) return r;
    // Only the error of the last directory survives if all of them fail.
    last = r.error();
  }
  return platform::Errorf("log: cannot create log: %w", last);
}

namespace internal {

const absl::TimeZone& LocalZone() {
  static const auto* z = new absl::TimeZone(absl::LocalTimeZone());
  return *z;
}

std::string LogFileName(std::string_view prog, std::string_view host, std::string_view user,
                        std::string_view tag, const absl::CivilSecond& t, int pid) {
  return platform::Sprintf("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", prog, host, user, tag,
                           t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second(), pid);
}

std::string FileHost(const platform::Result<std::string>& hostname) {
  if (!hostname.ok()) return "unknownhost";
  const std::string& h = *hostname;
  // Without a dot, find gives npos and substr keeps the whole name.
  return h.substr(0, h.find('.'));
}

std::string FileUser(const platform::Result<std::string>& username) {
  if (!username.ok() || username->empty()) return "unknownuser";
  // Character by character: a multi-byte character becomes one "_".
  std::string u;
  std::string_view rest = *username;
  while (!rest.empty()) {
    int width = 1;
    const char32_t r = platform::DecodeRune(rest, &width);
    const bool alnum = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
    u.push_back(alnum ? static_cast<char>(r) : '_');
    // At least one byte is consumed per round, so the loop ends whatever width the decoder
    // reports.
    rest.remove_prefix(static_cast<size_t>(width < 1 ? 1 : width));
  }
  return u;
}

// The deadline is computed with the member now_, as the parameter has been moved from by then.
// This relies on now_ being declared before deadline_.
FlushPacer::FlushPacer(std::function<SteadyClock::time_point()> now, platform::Duration period)
    : now_(std::move(now)), period_(period), deadline_(now_() + period) {}

platform::Duration FlushPacer::Wait() const {
  return std::max<platform::Duration>(platform::Duration::zero(), deadline_ - now_());
}

// Before the deadline the request passes through unchanged. At the deadline INFO replaces it,
// which covers any request since INFO flushes all files. Stepping from the old deadline rather
// than from now keeps the rhythm: a wake at 1031 for a deadline of 1030 sets 1060, not 1061.
std::optional<Severity> FlushPacer::Wake(std::optional<Severity> early) {
  const SteadyClock::time_point now = now_();
  if (now < deadline_) return early;
  // After a long stall the next deadline is a full period away, not a burst
  // of overdue ones.
  deadline_ += period_;
  if (deadline_ <= now) deadline_ = now + period_;
  return Severity::INFO;
}

// "5" gives 5242880 bytes. The largest value that still multiplies without overflow is
// 17592186044415; anything above it saturates.
platform::Result<uint64_t> ParseMaxSize(std::string_view value) {
  if (value.empty()) return kDefaultMaxMB * kMiB;
  auto mb = platform::ParseUint(value, 0, 64);
  if (!mb.ok()) return mb.error();
  if (*mb == 0) return kDefaultMaxMB * kMiB;
  // A huge setting means "no practical limit", not a wrapped-around small one.
  if (*mb > std::numeric_limits<uint64_t>::max() / kMiB)
    return std::numeric_limits<uint64_t>::max();
  return *mb * kMiB;
}

// Relaxed order is enough, as no other data is published together with the limit.
uint64_t MaxSize() { return g_max_size.load(std::memory_order_relaxed); }
void SetMaxSizeForTest(uint64_t bytes) { g_max_size.store(bytes, std::memory_order_relaxed); }

std::vector<std::string> FileNames(Severity sev) { return Files().Names(sev); }

Error FlushFiles(Severity lowest) { return Files().Flush(lowest); }

// The caller waits at most `limit`, so a stuck disk cannot hold up the exit for ever. A later call
// returns false at once, without waiting for the first.
bool FlushAtExit(platform::Duration limit) {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) return false;
  // Shared with the thread, because after a timeout this function returns while the thread may
  // still be running and has yet to notify.
  auto done = std::make_shared<platform::Event>();
  std::thread([done] {
    (void)Files().Flush(Severity::INFO);
    CoverageReport();
    zunderby::Flush();
    done->Notify();
  }).detach();
  return done->WaitFor(limit);
}

logsink::Text* FileSink() { return &Files(); }

// The flags, limit and name parts are plain start-up writes and come before the flush thread and
// the hooks, which may run at any time once installed.
void InitFiles(const std::source_location& site) {
  g_flags.log_dir = flag::String("log_dir", platform::Getenv("ZUNDERBY_LOG_DIR"),
                                 "If non-empty, write log files in this directory", site);
  g_flags.log_link = flag::String(
      "log_link", "", "If non-empty, add symbolic links in this directory to the log files", site);
  g_flags.logbuflevel = flag::Int("logbuflevel", 0,
                                  "Buffer log messages logged at this level or lower (-1 means "
                                  "don't buffer; 0 means buffer INFO only; "
                                  "...). Has limited applicability on non-prod platforms.",
                                  site);
  g_flags.disable_log_to_disk =
      flag::Bool("disable_log_to_disk", false,
                 "Disable logging to local disk (not including binary logging)", site);

  constexpr std::string_view kMaxVar = "ZUNDERBY_MAX_LOG_MB";
  const std::string max = platform::Getenv(kMaxVar);
  auto size = ParseMaxSize(max);
  // A malformed limit is reported as fatal rather than replaced by the default.
  if (!size.ok())
    platform::Fatal(platform::Sprintf("log: error parsing %s=%q: %v", kMaxVar, max, size.error()));
  g_max_size.store(*size);

  *g_host = FileHost(platform::Hostname());
  *g_user = FileUser(platform::CurrentUserName());
  LocalZone();

  std::thread([] { Files().FlushLoop(); }).detach();
  zunderby::OnFlush([] { (void)Files().Flush(Severity::INFO); });
  platform::SetExitHook([] { (void)FlushAtExit(kExitFlushLimit); });
}

}  // namespace internal
}  // namespace zb::log
