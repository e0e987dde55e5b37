// Runs a built binary as a child process for end-to-end tests: a clean
// environment of the test's choosing, both output streams captured, signals,
// and a bounded wait that kills the child if it outlives the test's patience.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace zb::e2e {

struct ToolResult {
  std::string out;
  std::string err;
  int exit_code = -1;   // when the child exited
  int term_signal = 0;  // when a signal ended it
  bool timed_out = false;
};

class ToolProcess {
 public:
  ToolProcess() = default;
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Starts `path` with `args` (without argv[0]) and exactly `env` as its
  // environment (sanitizer settings of the test itself are carried over).
  platform::Error Start(const std::string& path, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env);

  // Waits until standard output (or error) contains `text`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  void Signal(int sig);

  // Waits for the child to end; kills it after `timeout`.
  ToolResult Wait(std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();

  // The child's process id; -1 before Start.
  pid_t Pid() const { return pid_; }

 private:
  bool WaitFor(const std::string* buf, const std::string& text, std::chrono::milliseconds timeout);
  void Reader(int fd, std::string* buf);

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_streams_ = 0;
  std::thread out_reader_, err_reader_;
  bool waited_ = false;
};

// Convenience: start, wait, return.
ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// When the test runs as root, moves this thread (and every thread and child it
// starts later) into a fresh network namespace with only loopback up, so
// nothing a test starts can reach beyond this machine. Returns whether it did.
bool EnterPrivateNetwork();

// The directory of the running test binary's build tree ("build/tests" ->
// "build"), used to find build/bin/tailwick.
std::string BuildDir();

}  // namespace zb::e2e
