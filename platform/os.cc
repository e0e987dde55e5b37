/*
 * Wraps POSIX calls for process arguments, the environment, identities and whole files, and edits
 * slash-separated paths purely as text, without looking at the file system. The environment
 * functions hold one mutex while they touch the C library's table and hand back copies, so no
 * caller keeps a pointer into it. The two identity lookups use the same sources in opposite order:
 * CurrentUserName asks the user database before $USER, HomeDir asks $HOME before the database.
 * JoinPath and DirPath both finish in CleanPath.
 */
#include "platform/os.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/checkpoint.h"
#include "platform/write.h"

namespace zb::platform {

namespace {

// A failed open gives an empty list; a failed read ends the loop and keeps the bytes already
// received.
std::vector<std::string> ReadCmdline() {
  std::vector<std::string> args;
  int fd;
  do {
    fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return args;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Each argument ends in a NUL byte.
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    // A tail without its NUL still counts as an argument; start then passes the end and stops the
    // loop. Empty arguments survive: "a\0\0b\0" gives "a", "" and "b".
    if (end == std::string::npos) end = data.size();
    args.emplace_back(data, start, end - start);
    start = end + 1;
  }
  return args;
}

// The C library's environment functions are not safe against each other
// across threads; every access in the process goes through this lock.
std::mutex& EnvMutex() {
  // Never deleted, so code that runs during static destruction can still lock it.
  static auto* mu = new std::mutex;
  return *mu;
}

// The C calls stop at the first NUL, so without this check a name "A\0B" would act on "A".
bool ValidEnvName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Looks up the real user's database entry; false when there is none.
bool LookupPasswd(uid_t uid, std::string* name, std::string* home) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, so the size is only a starting guess.
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  for (;;) {
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    // ERANGE means the entry did not fit. From 16384 bytes, six doublings reach the 1 MiB cap; an
    // ERANGE at that size counts as a failed lookup.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return false;
    // The strings in pw point into buf, so they must be copied before buf goes away.
    if (name) *name = pw.pw_name ? pw.pw_name : "";
    if (home) *home = pw.pw_dir ? pw.pw_dir : "";
    return true;
  }
}

}  // namespace

const std::vector<std::string>& ProcessArgs() {
  static const auto* args = new std::vector<std::string>(ReadCmdline());
  return *args;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  std::string key(name);
  std::lock_guard<std::mutex> lock(EnvMutex());
  const char* v = ::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // The copy is made before the lock is released; a later setenv could invalidate the pointer from
  // getenv.
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

Error Setenv(std::string_view name, std::string_view value) {
  if (!ValidEnvName(name) || value.find('\0') != std::string_view::npos) {
    return Annotate("setenv", ErrnoError(EINVAL));
  }
  std::string key(name), val(value);
  std::lock_guard<std::mutex> lock(EnvMutex());
  if (::setenv(key.c_str(), val.c_str(), 1) != 0) return Annotate("setenv", ErrnoError(errno));
  return Error();
}

Error Unsetenv(std::string_view name) {
  if (!ValidEnvName(name)) return Annotate("unsetenv", ErrnoError(EINVAL));
  std::string key(name);
  std::lock_guard<std::mutex> lock(EnvMutex());
  if (::unsetenv(key.c_str()) != 0) return Annotate("unsetenv", ErrnoError(errno));
  return Error();
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(EnvMutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element with its slash: for "abc/def" w moves from 6 to 3 and leaves "abc".
      // A rooted path with nothing to drop takes neither branch, so "/.." stays "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moving the barrier past this ".." keeps the next one from removing it, so "../../a"
        // comes out unchanged.
        dotdot = out.size();
      }
    } else {
      // A rooted result of size 1 is just "/", which already separates the first element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // CleanPath would turn the empty string into ".", hiding that there was nothing to join.
  if (!any) return "";
  return CleanPath(joined);
}

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  size_t i = path.rfind('/');
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

// With a trailing slash the last element is empty, so "a/b/" gives "a/b" and not "a".
std::string DirPath(std::string_view path) { return CleanPath(SplitPath(path).first); }

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string ExtPath(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    // A dot in an earlier element does not count: "a.d/b" has no extension.
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) return Annotate("hostname", ErrnoError(errno));
  // POSIX does not say whether a truncated name is terminated.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

int Getpid() { return static_cast<int>(::getpid()); }
int Gettid() { return static_cast<int>(::syscall(SYS_gettid)); }
uid_t Getuid() { return ::getuid(); }

Result<std::string> CurrentUserName() {
  uid_t uid = ::getuid();
  std::string name;
  if (LookupPasswd(uid, &name, nullptr) && !name.empty()) return name;
  std::string user = Getenv("USER");
  if (!user.empty()) return user;
  return NewError("user: unknown userid " + std::to_string(uid));
}

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  if (LookupPasswd(::getuid(), nullptr, &home) && !home.empty()) return home;
  return NewError("$HOME is not defined");
}

Result<std::string> ReadFile(std::string_view path) {
  Result<int> fd = OpenFile(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(*fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return data;
}

Error WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  Result<int> fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd.ok()) return fd.error();
  Error err = WriteAll(*fd, data);
  if (err) {
    ::close(*fd);
    // An error without an errno has no system text to show, so it is wrapped with the path
    // instead.
    if (err.errno_value() != 0) return PathError("write", path, err.errno_value());
    return WrapError("write " + std::string(path) + ": short write", err);
  }
  // Some file systems report a delayed write failure only at close, so the result matters here.
  if (::close(*fd) != 0) return PathError("close", path, errno);
  return Error();
}

}  // namespace zb::platform
