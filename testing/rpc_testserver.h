// The test server program in a process of its own on 127.0.0.1, for the
// two-process tests: started with its command line, asked for its frame
// counts over its control session, paused and resumed as a partitioned peer
// would be, killed at the end. Test code only.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/zunderby/testinit.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "testing/e2e/tool_process.h"

namespace zb::rpc::twoprocess {

class testServerProcess {
 public:
  // `program`: a build of the test server program under <build>/tests.
  explicit testServerProcess(const std::vector<std::string>& args,
                             const std::string& program = "rpc_testserver") {
    // Dials ask where the local agent is, which needs an initialised
    // framework.
    zunderby::testinit::Start();
    std::vector<std::string> all = args;
    all.push_back("-pdeathsig");
    platform::Error err = p_.Start(e2e::BuildDir() + "/tests/" + program, all, {});
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(p_.WaitForStdout("\n", std::chrono::seconds(10))) << p_.Stderr();
    const std::string out = p_.Stdout();
    EXPECT_EQ(out.rfind("port ", 0), 0u) << out;
    addr = platform::Sprintf("127.0.0.1:%d", std::atoi(out.c_str() + 5));
  }
  ~testServerProcess() {
    p_.Signal(SIGKILL);
    p_.Wait(std::chrono::seconds(10));
  }
  testServerProcess(const testServerProcess&) = delete;
  testServerProcess& operator=(const testServerProcess&) = delete;

  // One count of the server's "stats" line; -1 when the server is gone.
  int Count(const std::string& key) {
    const std::string line = Ask("stats");
    if (line.empty()) return -1;
    size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + key.size() + 2);
  }

  // The answer line (with its newline) to one control session line; empty
  // when the server is gone.
  std::string Ask(const std::string& cmd) {
    auto c = platform::DialNet("tcp", addr, std::chrono::seconds(5));
    if (!c.ok()) return "";
    const std::string text = "CONTROL\n\n" + cmd + "\n";
    (*c)->Write(text.data(), text.size());
    std::string line;
    char ch;
    while (line.empty() || line.back() != '\n') {
      if ((*c)->Read(&ch, 1).err) return "";
      line += ch;
    }
    return line;
  }

  // Stops the whole server process (SIGSTOP): it reads and writes nothing,
  // so what a client sends fills the socket buffers and then waits, as
  // behind a network partition. Resume lets it go on where it stopped.
  void Pause() { p_.Signal(SIGSTOP); }
  void Resume() { p_.Signal(SIGCONT); }

  // The port the server printed as "<name> port N" (grpc, grpctls); 0 when
  // it never does.
  int Port(const std::string& name) {
    const std::string key = "\n" + name + " port ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = p_.Stdout();
      const size_t at = out.find(key);
      if (at != std::string::npos && out.find('\n', at + key.size()) != std::string::npos) {
        return std::atoi(out.c_str() + at + key.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  std::string addr;

 private:
  e2e::ToolProcess p_;
};

}  // namespace zb::rpc::twoprocess
