/*
 * Runs a program with its output on two pipes, drains each pipe on a thread of its own, and reaps
 * the child within a time limit. After Start, the readers append to out_ and err_ under mu_ and
 * wake WaitFor through cv_ on new data or the end of a stream. Wait reaps the child once, joins
 * the readers and copies the output; the destructor takes the same path after a SIGKILL. pid_ and
 * waited_ are not guarded by mu_, so Start, Signal and Wait belong on one thread.
 */
#include "testing/e2e/tool_process.h"
#include "platform/os.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zb::e2e {

using platform::ErrnoError;
using platform::Error;

extern "C" char** environ;

// Kills a child that was not waited for, so that Wait ends soon and joins the readers; destroying
// a joinable std::thread would terminate the test.
ToolProcess::~ToolProcess() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

Error ToolProcess::Start(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC closes these descriptors at exec; the dup2 copies on 1 and 2 do not inherit the flag
  // and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return ErrnoError(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return ErrnoError(errno);
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // TEST_TMPDIR keeps the child's log files in the tests' own directory.
    for (const char* keep : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS=",
                             "LD_LIBRARY_PATH=", "TEST_TMPDIR="}) {
      // A value in `env` wins: if it sets TSAN_OPTIONS, the inherited one is dropped rather than
      // passed twice.
      if (kv.rfind(keep, 0) == 0 && !env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
  }
  // These arrays point into `path`, `args` and `envs`, which must not change until the exec. They
  // are built before the fork because allocating in the child could deadlock on a lock that
  // another thread held at that moment.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return ErrnoError(errno);
  if (pid == 0) {
    // The child dies with the test (the starting thread, in fact) however
    // the test ends, also when it is killed; a parent gone already before
    // the request would never send the signal.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The child must start with default signal dispositions and an empty mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent must close its write ends, or the readers would never see end of file.
  pid_ = pid;
  ::close(out[1]);
  ::close(err[1]);
  // Set before the readers start, since each takes one off when its stream ends.
  open_streams_ = 2;
  out_reader_ = std::thread([this, fd = out[0]] { Reader(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { Reader(fd, &err_); });
  return Error();
}

// Owns `fd` and closes it at the end. The read happens without mu_, so a silent child does not
// block the other stream or the callers.
void ToolProcess::Reader(int fd, std::string* buf) {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> l(mu_);
    buf->append(chunk, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> l(mu_);
  --open_streams_;
  cv_.notify_all();
}

bool ToolProcess::WaitFor(const std::string* buf, const std::string& text,
                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // Ends on a match, at the timeout, or when both streams have closed; the second find tells a
  // match from a mere end. Text received earlier counts too.
  return cv_.wait_for(l, timeout, [&] {
    return buf->find(text) != std::string::npos || open_streams_ == 0;
  }) && buf->find(text) != std::string::npos;
}

bool ToolProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&out_, text, timeout);
}
bool ToolProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&err_, text, timeout);
}

void ToolProcess::Signal(int sig) {
  if (pid_ > 0 && !waited_) ::kill(pid_, sig);
}

std::string ToolProcess::Stdout() {
  std::lock_guard<std::mutex> l(mu_);
  return out_;
}
std::string ToolProcess::Stderr() {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

ToolResult ToolProcess::Wait(std::chrono::milliseconds timeout) {
  ToolResult r;
  // Before Start, or on a second call, the defaults come back: exit_code -1 and no output.
  if (pid_ <= 0 || waited_) return r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // waitpid has no timeout, so it is polled every 5 ms. The first poll precedes the deadline
    // check, so even a zero timeout can report a child that has already ended.
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once reaped, the pid may be reused, so Signal and the destructor test this flag before they
  // kill.
  waited_ = true;
  // Join before taking mu_, which the readers need to finish. They end only when every holder of
  // the write ends, including descendants of the child, has closed them.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  // Exit code 3 gives exit_code 3 and term_signal 0; death by SIGKILL leaves exit_code -1. A
  // failed exec shows as 127.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  std::lock_guard<std::mutex> l(mu_);
  r.out = out_;
  r.err = err_;
  return r;
}

ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds timeout) {
  ToolProcess p;
  // A failed start is told apart by exit_code -1, term_signal 0 and the message in `err`.
  if (Error e = p.Start(path, args, env)) {
    ToolResult r;
    r.err = "start failed: " + e.message();
    return r;
  }
  return p.Wait(timeout);
}

bool EnterPrivateNetwork() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    // A new namespace starts with loopback down. The flags were read first so that the others are
    // kept.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

std::string BuildDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "build";
  // Two levels up: /w/build/tests/x gives /w/build.
  return exe.parent_path().parent_path().string();
}

}  // namespace zb::e2e
