/*
 * Wraps file, process and socket calls so that each first asks a policy check, which the process
 * can install once for files and once for dials. A wrapper calls CheckFile or CheckDial before it
 * touches the system, returns that error unchanged if there is one, and otherwise makes the call
 * and turns errno into a descriptive error. With no check installed, everything goes ahead. The
 * two atomic slots are the only shared state. Descriptors opened here are close-on-exec and pass
 * to the caller on success.
 */
#include "platform/checkpoint.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace zb::platform {

namespace {

// Installed policies are never freed: a check may be running on another
// thread at any moment, and the slots live as long as the process.
std::atomic<const FileCheck*> g_file_check{nullptr};
// Null means that no check is installed, and CheckDial then allows the call.
std::atomic<const DialCheck*> g_dial_check{nullptr};

// Fills a slot once. The policy is copied to the heap and published by a compare-exchange from
// null, so of several racing callers exactly one wins and the others get the "more than once"
// error. An empty function is refused before the slot is touched.
template <class F>
Error Install(std::atomic<const F*>& slot, F check, std::string_view name) {
  if (!check) return NewError(std::string(name) + ": nil hook");
  const std::string twice = std::string(name) + " called more than once";
  const F* fresh = new F(std::move(check));
  const F* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    // The exchange failed, so no other thread has seen this copy and it can be freed.
    delete fresh;
    return NewError(twice);
  }
  return Error();
}

// Looks at the access mode alone: O_WRONLY counts as kCreate even without O_CREAT, and O_RDWR |
// O_CREAT stays kOpenReadWrite.
FileOp OpenOp(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return FileOp::kCreate;
    case O_RDWR: return FileOp::kOpenReadWrite;
    default: return FileOp::kOpen;
  }
}

// Gives text such as "rename a b: " followed by the errno text, and wraps the errno error so that
// callers can still test for it.
Error TwoPathError(const char* op, std::string_view a, std::string_view b, int errnum) {
  std::string text(op);
  text += ' ';
  text += a;
  text += ' ';
  text += b;
  text += ": ";
  text += ErrnoText(errnum);
  return WrapError(std::move(text), ErrnoError(errnum));
}

// Both numeric flags keep getnameinfo from looking up names, so building an error message causes
// no network traffic.
std::string NumericAddress(const struct sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return JoinHostPort(host, std::atoi(serv));
}

// `saved_errno` matters only for EAI_SYSTEM, where the resolver reports the real cause through
// errno.
std::string LookupErrorText(int gai, int saved_errno) {
  switch (gai) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_SYSTEM: return ErrnoText(saved_errno);
    default: {
      std::string text = ::gai_strerror(gai);
      // Lowers the first letter so the text reads well after a prefix, but leaves a leading
      // acronym alone: "Temporary failure" becomes "temporary failure", while a text starting with
      // "DNS" stays.
      if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
          !std::isupper(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      }
      return text;
    }
  }
}

using Clock = std::chrono::steady_clock;

// One connection attempt bounded by `deadline` (nullopt: none). Gives the fd
// or an error whose text starts after "dial tcp <addr>: ".
Result<int> ConnectOne(const struct addrinfo* ai, bool has_deadline, Clock::time_point deadline) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Annotate("socket", ErrnoError(errno));
  int rc;
  do {
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return Annotate("connect", ErrnoError(e));
  }
  if (rc != 0) {
    for (;;) {
      int wait_ms = -1;
      if (has_deadline) {
        // Rounded up: with 0.4 ms left, poll waits 1 ms. Rounding down would give 0 and end the
        // attempt before its deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          ::close(fd);
          return WrapError("i/o timeout", ErrDeadlineExceeded());
        }
        // poll takes an int, so a longer wait is cut to INT32_MAX ms; the loop then works out the
        // remaining time again.
        wait_ms = left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
      }
      struct pollfd p = {fd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return Annotate("poll", ErrnoError(e));
      }
      // Zero means poll timed out; the next pass finds the deadline reached, or waits again if the
      // time was cut.
      if (n > 0) break;
    }
    // The socket also becomes ready when the connection fails, so only SO_ERROR tells success from
    // failure.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
      ::close(fd);
      return Annotate("connect", ErrnoError(soerr));
    }
  }
  // Callers get an ordinary blocking socket.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Several operations share a code: link, symlink and rename count as 2, like create. Zero is left
// for a value outside the enumerators.
int FileOpCode(FileOp op) {
  switch (op) {
    case FileOp::kOpen: return 1;
    case FileOp::kCreate:
    case FileOp::kLink:
    case FileOp::kSymlink:
    case FileOp::kRename: return 2;
    case FileOp::kOpenReadWrite: return 3;
    case FileOp::kRemove: return 4;
    case FileOp::kExec: return 8;
  }
  return 0;
}

Error InstallFileCheck(FileCheck check) {
  return Install(g_file_check, std::move(check), "SetFileHook");
}

Error InstallDialCheck(DialCheck check) {
  return Install(g_dial_check, std::move(check), "SetDialHook");
}

// The acquire load pairs with the exchange in Install, so a thread that sees the pointer also sees
// the finished function. The check runs on the caller's thread and may run on several at once.
Error CheckFile(FileOp op, std::string_view path, const std::vector<std::string>& args) {
  const FileCheck* f = g_file_check.load(std::memory_order_acquire);
  if (f == nullptr) return Error();
  return (*f)(op, path, args);
}

Error CheckDial(std::string_view network, std::string_view address) {
  const DialCheck* f = g_dial_check.load(std::memory_order_acquire);
  if (f == nullptr) return Error();
  return (*f)(network, address);
}

// Brackets a host that contains a colon, so that the port can be told apart: "::1" and 80 give
// "[::1]:80". The host must come without brackets, or it gets a second pair.
std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

namespace {

// The socket address of `path`; false when the path cannot be one.
bool UnixAddress(std::string_view path, sockaddr_un* addr, socklen_t* len) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // Strictly shorter than the array, so that the zeroed structure always leaves a NUL after the
  // path.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // A leading '@' selects Linux's abstract namespace, where the first byte is NUL and every byte
  // within the length belongs to the name. So no terminator is counted: "@ab" adds 3 to the
  // offset, "/ab" adds 4.
  if (path[0] == '@') {
    addr->sun_path[0] = '\0';
  } else {
    *len += 1;  // the terminating NUL of a path name
  }
  return true;
}

}  // namespace

// Connects a Unix socket of the given type and hands the descriptor to the caller. The type may
// carry SOCK_NONBLOCK or SOCK_CLOEXEC; these are masked out only to choose the network name, and
// the socket itself is made with them.
Result<int> DialUnix(int type, std::string_view path) {
  const int kind = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  const char* network = kind == SOCK_DGRAM       ? "unixgram"
                        : kind == SOCK_SEQPACKET ? "unixpacket"
                                                 : "unix";
  if (Error e = CheckDial(network, path)) return e;
  const std::string prefix = "dial " + std::string(network) + " " + std::string(path);
  sockaddr_un addr;
  socklen_t len;
  if (!UnixAddress(path, &addr, &len)) return NewError(prefix + ": invalid address");
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Annotate(prefix + ": socket", ErrnoError(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return Annotate(prefix + ": connect", ErrnoError(e));
  }
  return fd;
}

// Sends one message on the caller's descriptor, which stays open whatever happens. The check is
// asked on each call, always under the name "unixgram". A path that cannot be an address is
// reported as EINVAL.
Error SendToUnix(int fd, std::string_view data, std::string_view path) {
  if (Error e = CheckDial("unixgram", path)) return e;
  const std::string prefix = "sendto " + std::string(path);
  sockaddr_un addr;
  socklen_t len;
  if (!UnixAddress(path, &addr, &len)) return Annotate(prefix, ErrnoError(EINVAL));
  ssize_t n;
  do {
    n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Annotate(prefix, ErrnoError(errno));
  return Error();
}

// Splits at the last colon and drops the brackets of an IPv6 host: "[::1]:80" gives "::1" and
// "80". Either part may be empty, as in ":80" or "h:", and the port is not checked to be a number.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [hostport](const char* why) -> Result<HostPort> {
    if (hostport.empty()) return NewError(why);
    return NewError("address " + std::string(hostport) + ": " + why);
  };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  size_t no_open_before = 0, no_close_before = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The closing bracket must sit right before the last colon. "[::1]:80:90" has a colon after
    // the bracket, so there are too many; "[::1]x:80" has something else there, so the port counts
    // as missing.
    if (end + 1 != colon) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = std::string(hostport.substr(1, end - 1));
    // The searches below start past the accepted pair of brackets, so they find only stray ones.
    no_open_before = 1;
    no_close_before = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    // Without brackets a second colon is ambiguous: "a:b:80" would leave "a:b" as the host.
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', no_open_before) != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (hostport.find(']', no_close_before) != std::string_view::npos)
    return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

Result<int> OpenFile(std::string_view path, int flags, mode_t mode) {
  if (Error e = CheckFile(OpenOp(flags), path)) return e;
  // A string_view need not end in NUL, so the system call gets a copy.
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  return fd;
}

Error RemoveFile(std::string_view path) {
  if (Error e = CheckFile(FileOp::kRemove, path)) return e;
  std::string p(path);
  if (::unlink(p.c_str()) == 0) return Error();
  int e = errno;
  // Like the platform: a directory is removed with rmdir; the unlink error
  // is reported unless rmdir's says more.
  if (::rmdir(p.c_str()) == 0) return Error();
  int e2 = errno;
  // ENOTDIR only says that the path is no directory, so unlink's error is the useful one. For a
  // directory with entries, rmdir's ENOTEMPTY replaces it.
  if (e2 != ENOTDIR) e = e2;
  return PathError("remove", path, e);
}

Error Symlink(std::string_view target, std::string_view linkpath) {
  // The check is asked about the link to be made; the target is just text stored in it and need
  // not exist.
  if (Error e = CheckFile(FileOp::kSymlink, linkpath)) return e;
  std::string t(target), l(linkpath);
  if (::symlink(t.c_str(), l.c_str()) != 0) return TwoPathError("symlink", target, linkpath, errno);
  return Error();
}

Error LinkFile(std::string_view oldpath, std::string_view newpath) {
  if (Error e = CheckFile(FileOp::kLink, newpath)) return e;
  std::string o(oldpath), n(newpath);
  if (::link(o.c_str(), n.c_str()) != 0) return TwoPathError("link", oldpath, newpath, errno);
  return Error();
}

Error RenameFile(std::string_view oldpath, std::string_view newpath) {
  if (Error e = CheckFile(FileOp::kRename, oldpath)) return e;
  std::string o(oldpath), n(newpath);
  if (::rename(o.c_str(), n.c_str()) != 0) return TwoPathError("rename", oldpath, newpath, errno);
  return Error();
}

// Starts a program with its stdin and stdout on pipes; descriptor 2 is not redirected. On success
// the caller owns both returned pipe ends and should pass the pid to WaitProcess, or the ended
// child stays a zombie. `argv` is passed on whole, so its first entry is the program's own name
// for itself.
Result<Process> StartProcess(std::string_view path, const std::vector<std::string>& argv,
                             const std::vector<std::string>* env) {
  if (Error e = CheckFile(FileOp::kExec, path, argv)) return e;
  std::string prog(path);
  std::vector<char*> cargv;
  // The pointers borrow from `argv`, which must stay unchanged until the spawn returns. The cast
  // only fits the C signature; posix_spawn does not write to the strings.
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  char** envp = environ;
  // A null `env` inherits our environment, while an empty vector gives the child an empty one.
  if (env != nullptr) {
    for (const std::string& kv : *env) cenv.push_back(const_cast<char*>(kv.c_str()));
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return PathError("fork/exec", path, errno);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return PathError("fork/exec", path, e);
  }
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
  };

  // dup2 clears close-on-exec on the child's copies; every other descriptor
  // of ours is close-on-exec already.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence `rc` in the error below.
  // It does no PATH search, so the path must name the file itself.
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    close_all();
    return PathError("fork/exec", path, rc);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The child's ends are closed by now. If we kept the write end of its stdout, reading the other
  // end would never reach end of file.
  return Process{pid, in_pipe[1], out_pipe[0]};
}

// Blocks until the child ends and gives the raw wait status, to be read with WIFEXITED and its
// kin. Success also reaps the child, so a second call for the same pid normally fails with ECHILD.
Result<int> WaitProcess(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return Annotate("wait", ErrnoError(r < 0 ? errno : ECHILD));
  }
}

// Resolves the host and tries its addresses in turn until one connects; the caller owns the
// blocking socket it gets. A timeout of zero or less means no limit. The check sees the host as
// given, before the lookup, so a refusal causes no network traffic.
Result<int> DialTCP(std::string_view host, int port, Duration timeout) {
  const std::string address = JoinHostPort(host, port);
  if (Error e = CheckDial("tcp", address)) return e;
  // A timeout beyond a century counts as none (and cannot overflow the clock).
  const bool has_deadline = timeout.count() > 0 && timeout < std::chrono::hours(24 * 365 * 100);
  // Fixed before the lookup and shared by all attempts, so time spent resolving shortens what is
  // left for connecting; the lookup itself is not cut short.
  const Clock::time_point deadline =
      has_deadline ? Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout)
                   : Clock::time_point();

  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port is already a number, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  std::string h(host);
  std::string serv = std::to_string(port);
  struct addrinfo* res = nullptr;
  int gai = ::getaddrinfo(h.c_str(), serv.c_str(), &hints, &res);
  if (gai != 0) {
    return NewError("dial tcp: lookup " + h + ": " + LookupErrorText(gai, errno));
  }

  Error first;
  for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Result<int> fd = ConnectOne(ai, has_deadline, deadline);
    if (fd.ok()) {
      ::freeaddrinfo(res);
      return *fd;
    }
    // Only the first failure is kept, with the address it belongs to; later ones are dropped.
    if (!first) {
      first = WrapError(
          "dial tcp " + NumericAddress(ai->ai_addr, ai->ai_addrlen) + ": " + fd.error().message(),
          fd.error());
    }
    // The deadline is common to all addresses, so the remaining ones would time out too.
    if (fd.error().Is(ErrDeadlineExceeded())) break;
  }
  ::freeaddrinfo(res);
  if (!first) first = NewError("dial tcp " + address + ": no suitable address found");
  return first;
}

}  // namespace zb::platform
