/*
 * Reads the cluster task's identity, paths and ports from environment variables, and publishes its
 * status as a file. ParseTaskHandle splits a handle with one shared pattern and converts its two
 * numbers; JobHNS and TaskHNS build on it and turn a parse error into an empty string.
 * TaskHostPorts works alone on its own variable. SetStatus writes a temporary file and renames it
 * over the target under a process-wide mutex, and Init routes task-status updates to it through a
 * hook.
 */
#include "env/hivaneletlib/hivaneletlib.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "base/taskstatus/taskstatus.h"
#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/logger.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "platform/write.h"

namespace zb::hivaneletlib {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

constexpr size_t kStatusLimit = 2048;

const RE2& HandlePattern() {
  // Built on first use and never destroyed; Init builds it eagerly.
  // Latin-1 so that "." and "[^.]" take any byte, UTF-8 or not.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return new RE2(std::string(kTaskHandlePattern), opts);
  }();
  return *re;
}

// Lower case by each rune's Unicode mapping; bytes that are not UTF-8 are
// kept as they are.
std::string ToLower(std::string_view s) {
  // If the locale cannot be created this stays 0, and runes outside ASCII are then copied
  // unchanged while ASCII is still lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    int width = 0;
    const char32_t r = platform::DecodeRune(s, &width);
    // Width 1 marks a byte that failed to decode; a real U+FFFD in the text is three bytes wide
    // and takes the other branch.
    if (r == platform::kRuneError && width == 1) {
      out.push_back(s[0]);
    } else {
      char32_t lower = r;
      if (utf8 != static_cast<locale_t>(0))
        lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
      platform::AppendRune(&out, lower);
    }
    s.remove_prefix(static_cast<size_t>(width));
  }
  return out;
}

std::mutex& StatusMutex() {
  // Never deleted, so a thread that sets a status during process exit still finds a live mutex.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace

Result<TaskInfo> ParseTaskHandle(std::string_view handle) {
  std::string task, job, user, uid;
  if (!RE2::FullMatch(handle, HandlePattern(), &task, &job, &user, &uid)) {
    return platform::NewError(
        Sprintf("hivaneletlib: %q does not match /%v/", handle, HandlePattern().pattern()));
  }
  TaskInfo info;
  // The pattern has let through digits only, so conversion can fail just by overflow:
  // 9223372036854775808 is one above the largest int64_t.
  auto t = platform::ParseInt(task, 10, 64);
  if (!t.ok()) {
    return platform::Errorf("hivaneletlib: bad task ID %q: %v", task, t.error());
  }
  auto u = platform::ParseInt(uid, 10, 64);
  if (!u.ok()) {
    return platform::Errorf("hivaneletlib: bad UID %q: %v", uid, u.error());
  }
  info.Task = *t;
  info.Job = std::move(job);
  info.User = std::move(user);
  info.UID = *u;
  return info;
}

std::string JobHNS() {
  auto info = ParseTaskHandle(platform::Getenv("HIVANE_TASK_HANDLE"));
  if (!info.ok()) return "";
  return ToLower(Sprintf("/hns/%s/hivane/%s/hns/%s/%s", platform::Getenv("LOCKSERVICE_LOCALITY"),
                         platform::Getenv("HIVANE_CELL"), info->User, info->Job));
}

std::string TaskHNS() {
  auto info = ParseTaskHandle(platform::Getenv("HIVANE_TASK_HANDLE"));
  if (!info.ok()) return "";
  return ToLower(Sprintf("/hns/%s/hivane/%s/hns/%s/%s/%d", platform::Getenv("LOCKSERVICE_LOCALITY"),
                         platform::Getenv("HIVANE_CELL"), info->User, info->Job, info->Task));
}

std::map<std::string, int64_t> TaskHostPorts() {
  std::map<int64_t, std::string> names;  // one name per port
  const std::string value = platform::Getenv("HIVANE_TASK_HOSTPORTS");
  std::string_view rest = value;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma the length is npos, which substr cuts to the rest, so the last entry needs
    // no case of its own.
    const std::string_view entry = rest.substr(0, comma);
    const size_t colon = entry.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = entry.substr(0, colon);
      int64_t port = 0;
      // A malformed number reads as 0, an overflow as the nearest bound.
      (void)platform::ParseIntValue(entry.substr(colon + 1), 10, 64, &port);
      // A port keeps its longest name, and a tie goes to the later one: with web:80,webserver:80
      // the 9 letters of webserver replace web.
      auto it = names.find(port);
      if (it == names.end()) {
        names.emplace(port, std::string(name));
      } else if (name.size() >= it->second.size()) {
        it->second = std::string(name);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::map<std::string, int64_t> out;
  // Ports come in rising order, so a name used for two ports ends with the higher one:
  // web:80,web:90 gives 90.
  for (const auto& [port, name] : names) out[name] = port;
  return out;
}

void SetStatus(std::string_view status) {
  if (status.size() > kStatusLimit) {
    // The node agent truncates; the whole text is still written.
    platform::LogPrint(
        Sprintf("WARNING: status length (%v) exceeds Hivane slave limit %v; will be truncated",
                status.size(), kStatusLimit));
  }
  // Held through the rename because the calls share the one name STATUS.new; two writers at once
  // could truncate or rename each other's file.
  std::lock_guard<std::mutex> lock(StatusMutex());
  const std::string dir = platform::Getenv("ZUNDERBY_STATUS_DIR");
  if (dir.empty()) return;
  const std::string target = platform::JoinPath(dir, "STATUS");
  const std::string tmp = platform::JoinPath(dir, "STATUS.new");
  // O_TRUNC clears what an earlier failed call left behind, and O_NOFOLLOW makes the open fail if
  // the name is a symbolic link.
  auto fd = platform::OpenFile(tmp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (!fd.ok()) {
    platform::LogPrint(Sprintf("hivaneletlib.SetStatus: failed opening %v: %v", tmp, fd.error()));
    return;
  }
  if (Error err = platform::WriteAll(*fd, status)) {
    platform::LogPrint(Sprintf("hivaneletlib.SetStatus: failed writing to %v: %v", tmp, err));
    ::close(*fd);
    // STATUS has not been touched, so readers keep the previous status.
    return;
  }
  ::close(*fd);
  if (Error err = platform::RenameFile(tmp, target)) {
    platform::LogPrint(
        Sprintf("hivaneletlib.SetStatus: failed renaming %v to %v: %v", tmp, target, err));
  }
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    taskstatus::Init();
    (void)HandlePattern();
    taskstatus::SetHook([](std::string_view status) { SetStatus(status); });
  });
}

}  // namespace zb::hivaneletlib
