/*
 * Sends stack reports to the local system log without making the caller wait for the socket.
 * Config counts requests and limits their rate under its mutex, then ReportStackTrace builds the
 * message on the calling thread and leaves the writing to a detached one. Separately, MarkerFound
 * forwards to a handler held in an atomic slot, which starts empty and is not filled by Init.
 */
#include "base/prototextdetection/prototextdetection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/stackdump/stackdump.h"
#include "platform/checkpoint.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/write.h"

namespace zb::prototextdetection {
namespace {

// 4 << 3 is 32, and severity 5 makes it the 37 between the angle brackets.
constexpr int kPriority = 4 << 3 | 5;  // facility auth, severity notice

std::atomic<MarkerHandler> marker_handler{nullptr};

// Connects a datagram socket to the system-log socket at `path`, through the
// dial checkpoint; -1 when it is absent, refuses or is refused.
int Dial(const std::string& path) {
  auto fd = platform::DialUnix(SOCK_DGRAM, path);
  return fd.ok() ? *fd : -1;
}

std::string DefaultTag() {
  const auto& args = platform::ProcessArgs();
  return args.empty() ? std::string() : platform::BasePath(args[0]);
}

// "<37>Jan  2 15:04:05 tag[pid]: message\n", the local system-log form.
std::string SyslogLine(std::string_view message) {
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string line = "<" + std::to_string(kPriority) + ">" + stamp + " " + DefaultTag() + "[" +
                     std::to_string(platform::Getpid()) + "]: ";
  line += message;
  // The prefix is already in line, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

Config::Config(std::vector<std::string> paths, std::function<Clock::time_point()> now)
    : paths_(std::move(paths)), now_(std::move(now)) {}

void Config::ReportSilentMarker(std::string_view type, std::string_view field) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the interval test, so dropped requests show in requests() too.
    ++requests_;
    const Clock::time_point now = now_ ? now_() : Clock::now();
    // A report at 100 s sets next_ to 105 s: a call at 104 s is dropped and leaves next_ alone,
    // one at 105 s is reported.
    if (now < next_) return;
    next_ = now + kReportInterval;
  }
  // Outside the lock, so taking the stack does not hold up other threads' requests.
  ReportStackTrace(paths_, type, field);
}

int64_t Config::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

Config& DefaultConfig() {
  // Never deleted, so the reference stays valid while static objects are destroyed at exit.
  static Config* c = new Config({"/dev/log", "/var/run/syslog", "/var/run/log"});
  return *c;
}

std::string ReportMessage(std::string_view type, std::string_view field, std::string_view stack) {
  std::string m(kReportTag);
  m += ": language=C++ mt=";
  m += type;
  m += " fn=";
  m += field;
  m += " st=";
  m += stack;
  return m;
}

platform::Error WriteToSyslog(const std::vector<std::string>& paths, std::string_view message) {
  for (const std::string& path : paths) {
    int fd = Dial(path);
    if (fd < 0) continue;
    // Only a failed connection moves on to the next path; a write error is returned as the
    // outcome.
    platform::Error err = platform::WriteAll(fd, SyslogLine(message));
    close(fd);
    return err;
  }
  return platform::NewError("cannot connect to the syslog server");
}

void ReportStackTrace(std::vector<std::string> paths, std::string_view type, std::string_view field,
                      std::function<void(platform::Error)> done) {
  // Has to happen before the thread starts: the stack is the caller's, and type and field are
  // views that may be gone once this returns.
  std::string message = ReportMessage(type, field, stackdump::CallerText(1));
  std::thread([paths = std::move(paths), message = std::move(message), done = std::move(done)]() {
    platform::Error err = WriteToSyslog(paths, message);
    // Runs on the detached thread, so whatever done refers to must live until then.
    if (done) done(err);
  }).detach();
}

void SetMarkerHandler(MarkerHandler handler) { marker_handler.store(handler); }

void MarkerFound(std::string_view type, std::string_view field) {
  // Loaded once, so the pointer tested is the one called even if another thread swaps the handler
  // in between.
  if (MarkerHandler h = marker_handler.load()) h(type, field);
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    stackdump::Init();
  });
}

}  // namespace zb::prototextdetection
