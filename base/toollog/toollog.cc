/*
 * Builds a usage record for the running process and delivers it over a local socket. QueuedInit
 * checks the flag that Init registers, fills the record on the calling thread and hands it to a
 * detached thread. There SyslogOnStart tries the collector first when the host name has an office
 * suffix; success ends the report. Otherwise ShouldLog consults a per-user stamp file, and a due
 * report goes to the first system log socket that accepts a connection. Init must run before
 * QueuedInit, which does nothing while the flag pointer is null.
 */
#include "base/toollog/toollog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/toollog/config_gen.h"
#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "platform/write.h"

namespace zb::toollog {
namespace {

using platform::Error;

std::atomic<bool>* syslog_on_start;

constexpr int kPriority = 38;  // facility 4 (auth), severity 6 (info)

// A connected local socket, closed when it goes out of scope.
class Sock {
 public:
  explicit Sock(int fd = -1) : fd_(fd) {}
  Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Sock& operator=(Sock&& o) noexcept {
    // Swapping hands the old descriptor to `o`, whose destructor closes it, so neither descriptor
    // leaks or is closed twice.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Sock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

platform::Result<Sock> DialUnix(int type, std::string_view path) {
  auto fd = platform::DialUnix(type, path);
  if (!fd.ok()) return fd.error();
  return Sock(*fd);
}

void SetWriteDeadline(int fd, platform::Duration d) {
  // Split into whole seconds and the rest: 1.5 s is 1500000 us, giving tv_sec 1 and tv_usec
  // 500000. A zero timeval would mean no time limit at all.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One send of the whole text; the count of bytes that went out.
platform::Result<size_t> WriteOnce(int fd, std::string_view data) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the whole
    // program. A signal that interrupts the call before any byte is sent only repeats it.
    n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return platform::ErrnoError(errno);
  return static_cast<size_t>(n);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::chrono::system_clock::time_point Now(const Config& c) {
  return c.now ? c.now() : std::chrono::system_clock::now();
}

// Makes `path` and its missing parents with `mode`.
bool MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = platform::DirPath(path);
  // Parents are made first, and the recursion ends at the first directory that exists. With only
  // /a present, /a/b/c makes /a/b and then /a/b/c.
  if (parent != path && parent != "." && parent != "/" && !MkdirAll(parent, mode)) return false;
  // EEXIST counts as success because another process may create the directory after the stat
  // above. It doesn't prove that the entry is a directory, so ShouldLog checks that itself.
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

platform::Result<Sock> OpenSyslog(const Config& c) {
  Error last = platform::NewError("no system log socket");
  // The socket type is the outer loop, so each path is tried as a datagram socket before any is
  // tried as a stream. The error of the last attempt is returned; with no paths at all it is the
  // initial one.
  for (int type : {SOCK_DGRAM, SOCK_STREAM, SOCK_SEQPACKET}) {
    for (const std::string& path : c.syslog_paths) {
      auto s = DialUnix(type, path);
      if (s.ok()) return std::move(*s);
      last = s.error();
    }
  }
  return last;
}

}  // namespace

Config::Config() : uid(::getuid()) {}

Log Entry(const std::vector<std::string>& argv) {
  auto host = platform::Hostname();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A failed host name lookup leaves the name empty. That matches no office suffix, so such a
  // record goes to the system log.
  return EntryAt(argv, now, static_cast<int32_t>(::getuid()), host.ok() ? *host : std::string());
}

Log EntryAt(const std::vector<std::string>& argv, int64_t now_unix, int32_t uid, std::string host) {
  // Username and MetaData stay empty here, and Message then leaves their fields out.
  Log l;
  l.HostName = std::move(host);
  l.Language = std::string(config::kLanguage);
  l.Argv = argv;
  l.LogTimestamp = now_unix;
  l.Uid = uid;
  l.LogPath = build::GetStamps().target;
  l.BuildTimestamp =
      std::chrono::duration_cast<std::chrono::seconds>(build::Time().time_since_epoch()).count();
  l.Version = std::to_string(build::CL());
  l.Os = "LINUX_OS";
  l.ToolType = "cmdline";
  return l;
}

std::string Message(const Log& l, bool with_argv) {
  // %q escapes quotes and line ends, so a value holding a newline can't split the record over two
  // lines.
  std::string out = platform::Sprintf(
      "host_name: %q language: %q log_timestamp: %d uid: %d log_path: %q build_timestamp: %d "
      "version: %q logger: %q os: %s tool_type: %q",
      l.HostName, l.Language, l.LogTimestamp, l.Uid, l.LogPath, l.BuildTimestamp, l.Version,
      config::kLogger, l.Os, l.ToolType);
  if (!l.Username.empty()) out += platform::Sprintf(" username: %q", l.Username);
  if (with_argv) {
    for (const std::string& a : l.Argv) out += platform::Sprintf(" argv: %q", a);
  }
  for (const MetaDataEntry& m : l.MetaData) {
    out += platform::Sprintf(" meta_data < key: %q value: %q >", m.Key, m.Value);
  }
  return out;
}

std::string SyslogMessage(const Log& l) {
  // The priority in angle brackets is facility * 8 + severity: 4 * 8 + 6 = 38. The arguments are
  // left out, as they may hold private data and the system log may have other readers.
  return platform::Sprintf("<%d>%sToolLogProto brevant_tag=whinmore_initzunderby %s", kPriority, "",
                           Message(l, false));
}

std::pair<bool, std::string> ShouldLog(std::string_view name, std::string_view dir,
                                       const Config& c) {
  const std::string stamp_dir =
      platform::JoinPath(dir, platform::Sprintf("initzunderby_syslog_dir.%d", c.uid));
  if (!MkdirAll(stamp_dir, 0700)) return {false, ""};
  struct stat st;
  // lstat doesn't follow links, so a link planted under this predictable name in a shared
  // directory is refused, even if its target would pass the checks below.
  if (::lstat(stamp_dir.c_str(), &st) != 0) return {false, ""};
  if (!S_ISDIR(st.st_mode) || st.st_uid != c.uid || (st.st_mode & 0777) != 0700) return {false, ""};
  std::string file(name);
  for (char& ch : file) {
    // The name becomes a single path component: "//a/b:c.d" turns into "__a_b:c_d". Names that
    // differ only in '/' and '.' share one stamp.
    if (ch == '/' || ch == '.') ch = '_';
  }
  const std::string stamp = platform::JoinPath(stamp_dir, file);
  if (::stat(stamp.c_str(), &st) == 0) {
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A stamp exactly 24 hours old no longer blocks, while one dated in the future does. A stamp
    // that can't be read with stat counts as absent, so the report is due.
    if (mtime > Now(c) - std::chrono::hours(24)) return {false, ""};
  }
  return {true, stamp};
}

Error LogWithPlaskin(const Log& l, const Config& c) {
  auto s = DialUnix(SOCK_STREAM, c.collector);
  if (!s.ok()) return s.error();
  // Anyone may bind an abstract name; the command line goes only to a
  // collector run by root or by ourselves.
  ucred cred{};
  socklen_t len = sizeof cred;
  // This check must stay ahead of the write: the text sent below includes the arguments.
  if (::getsockopt(s->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return platform::ErrnoError(errno);
  }
  if (cred.uid != 0 && cred.uid != c.uid) {
    return platform::Errorf("collector runs as uid %d, not as root or %d", cred.uid, c.uid);
  }
  SetWriteDeadline(s->fd(), c.deadline);
  const std::string text = Message(l, true);
  auto n = WriteOnce(s->fd(), text);
  if (!n.ok()) return n.error();
  // A stream send can stop part way when the deadline passes. A partial record counts as a
  // failure, so the caller falls back to the system log.
  if (*n < text.size()) return platform::Errorf("wrote only %d out of %d", *n, text.size());
  return Error();
}

void SyslogOnStart(const Log& l, const Config& c) {
  std::vector<std::string> suffixes = c.office_suffixes;
  if (suffixes.empty())
    suffixes = {std::string(config::kOfficeSuffix1), std::string(config::kOfficeSuffix2)};
  bool office = false;
  for (const std::string& s : suffixes) {
    // An empty suffix would match every host name, so it is skipped.
    if (!s.empty() && EndsWith(l.HostName, s)) office = true;
  }
  // An Error is true when it holds a failure. Delivery to the collector returns here without
  // touching the stamp, so the daily limit applies to the system log path alone.
  if (office && !LogWithPlaskin(l, c)) return;

  auto [ok, stamp] = ShouldLog(l.LogPath, c.stamp_parent, c);
  if (!ok) return;
  if (auto s = OpenSyslog(c); s.ok()) {
    SetWriteDeadline(s->fd(), c.deadline);
    (void)WriteOnce(s->fd(), SyslogMessage(l));
  }
  // Touched also without a system log, so that the next attempt waits a day.
  auto fd = platform::OpenFile(stamp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd.ok()) ::close(*fd);
}

void QueuedInit() {
  if (syslog_on_start == nullptr || !syslog_on_start->load()) return;
  Log l = Entry(platform::ProcessArgs());
  // The thread owns the record, since the local one dies when this function returns. Detaching
  // keeps start-up from waiting on the sockets, but a process that exits early may lose the
  // report.
  std::thread([l = std::move(l)] { SyslogOnStart(l); }).detach();
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    build::Init();
    syslog_on_start = flag::Bool("syslog_on_start", true,
                                 "syslog() on program start-up.  We collect these logs to identify "
                                 "used (vs obsolete) binaries");
  });
}

}  // namespace zb::toollog
