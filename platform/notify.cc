// Signal-notify contexts: a sigaction handler writes the signal number to a
// self-pipe, and one watcher thread ends the contexts that watch it. Signal
// masks are never touched, so every thread may take the signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/exit.h"

namespace zb::platform {
namespace {

std::atomic<int> g_signal_write_fd{-1};

extern "C" void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  int fd = g_signal_write_fd.load(std::memory_order_relaxed);
  // The write end is non-blocking: with the pipe full the signal is dropped,
  // which loses nothing since a watcher is already behind on the same news.
  if (fd >= 0) (void)!write(fd, &b, 1);
  errno = saved;
}

class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub* h = new SignalHub();  // never destroyed
    return *h;
  }

  uint64_t Add(const std::vector<int>& signals, CancelFunc cancel) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = ++next_id_;
    for (int sig : signals) {
      if (sig <= 0 || sig >= NSIG || sig > 255) {
        Fatal("NotifyContext: invalid signal " + std::to_string(sig));
      }
      if (watchers_[sig]++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(sig, &sa, nullptr) != 0) {
          Fatal("NotifyContext: cannot catch signal " + std::to_string(sig));
        }
      }
    }
    regs_.emplace(id, Reg{signals, std::move(cancel)});
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = regs_.find(id);
    if (it == regs_.end()) return;
    for (int sig : it->second.signals) {
      if (--watchers_[sig] == 0) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
      }
    }
    regs_.erase(it);
  }

 private:
  struct Reg {
    std::vector<int> signals;
    CancelFunc cancel;
  };

  SignalHub() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Fatal("NotifyContext: cannot make the signal pipe");
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    read_fd_ = fds[0];
    g_signal_write_fd.store(fds[1]);
    std::thread([this] { Watch(); }).detach();
  }

  void Watch() {
    for (;;) {
      unsigned char b;
      ssize_t n = read(read_fd_, &b, 1);
      if (n != 1) {
        if (n < 0 && errno == EINTR) continue;
        return;  // the pipe cannot close while the process lives
      }
      std::vector<CancelFunc> hit;
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& [id, reg] : regs_) {
          for (int sig : reg.signals) {
            if (sig == b) {
              hit.push_back(reg.cancel);
              break;
            }
          }
        }
      }
      for (auto& cancel : hit) cancel();
    }
  }

  std::mutex mu_;
  int read_fd_ = -1;
  uint64_t next_id_ = 0;
  std::map<int, int> watchers_;  // signal -> number of registrations
  std::map<uint64_t, Reg> regs_;
};

}  // namespace

std::pair<ContextPtr, std::function<void()>> NotifyContext(ContextPtr parent,
                                                           std::vector<int> signals) {
  auto [ctx, cancel] = WithCancel(std::move(parent));
  uint64_t id = SignalHub::Get().Add(signals, cancel);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> stop = [id, cancel = cancel, stopped] {
    if (stopped->exchange(true)) return;
    SignalHub::Get().Remove(id);
    cancel();
  };
  return {ctx, std::move(stop)};
}

}  // namespace zb::platform
