// A client of the test server process outside a gtest binary (benchmarks,
// fuzz entry points): the process itself with this run's loopback_test
// secret, a channel to one address, the test service's descriptors and a
// client of it at a chosen security level, the server's control session and
// a watch on a run's progress. Failures end the process. Test code only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zunderby/testinit.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctesting/clientconn_testutil.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testservice.h"
#include "testing/e2e/tool_process.h"

namespace zb::rpctesting::testserverclient {

// The core's names these helpers use.
using ::zb::rpc::Call;
using ::zb::rpc::Client;
using ::zb::rpc::ClientConn;
using ::zb::rpc::ClientConnProfile;
using ::zb::rpc::ConcurrencySafeBalancer;
using ::zb::rpc::LookupServiceDesc;
using ::zb::rpc::MethodDesc;
using ::zb::rpc::netAddrConn;
using ::zb::rpc::secState;
using ::zb::rpc::ServiceDesc;
using ::zb::rpc::StreamDesc;

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "test server client: %s\n", what.c_str());
  std::abort();
}

// One address, up or not, and no bookkeeping that would cost the calls.
class oneAddrBalancer : public ConcurrencySafeBalancer {
 public:
  platform::Error Close() override { return {}; }
  void Down(const std::string& a) override {
    std::lock_guard<std::mutex> l(mu_);
    if (a == up_) up_.clear();
  }
  platform::Result<std::string> Get(Call*) override {
    std::lock_guard<std::mutex> l(mu_);
    if (up_.empty()) return platform::NewError("one-address balancer: nothing up");
    return up_;
  }
  std::string Name() override { return "oneaddr"; }
  void Put(const std::string&, Call*) override {}
  void Up(const std::string& a) override {
    std::lock_guard<std::mutex> l(mu_);
    up_ = a;
  }

 private:
  std::mutex mu_;
  std::string up_;
};

// A channel to `addr` that starts dialing at once.
inline std::shared_ptr<ClientConn> NewChannel(const std::string& addr,
                                              const std::string& security) {
  auto cc = std::make_shared<ClientConn>();
  cc->protocol = "tcp";
  cc->addr = addr;
  cc->security = security;
  cc->watcher = std::make_shared<testutil::nullWatcher>();
  cc->balancer = std::make_shared<oneAddrBalancer>();
  ClientConnProfile()->Add(cc.get());
  cc->netAddrConn(addr);
  return cc;
}

// Sets every method and stream of `d` to `level`, undoing raises that
// "insufficient security" answers made.
inline void ResetSecurity(ServiceDesc* d, secState level) {
  for (MethodDesc& m : d->Methods) m.securityState.store(level);
  for (StreamDesc& sd : d->Streams) sd.securityState.store(level);
}

// The client's view of the test service with every method and stream at
// `level`; lives as long as the process.
inline ServiceDesc* DescAt(secState level) {
  testservice::Register();
  const ServiceDesc* registered = LookupServiceDesc(testservice::kService);
  if (registered == nullptr) Fail("test service not registered");
  auto* d = new ServiceDesc(*registered);
  ResetSecurity(d, level);
  return d;
}

// A client of the test service on a channel of its own to `addr`, every
// method and stream at `level`: over the test protocol above NONE.
struct serviceClient {
  serviceClient(const std::string& addr, secState level)
      : desc(DescAt(level)),
        cc(NewChannel(
            addr, level == secState::NONE ? std::string() : std::string(loopbacktest::kProtocol))) {
    client.ClientInit(cc.get(), desc);
  }
  ServiceDesc* desc;
  std::shared_ptr<ClientConn> cc;
  Client client;
};

// The server's control session: a command line to it, a line back.
class controlSession {
 public:
  explicit controlSession(const std::string& addr) {
    auto c = platform::DialNet("tcp", addr, std::chrono::seconds(5));
    if (!c.ok()) Fail(c.error().message());
    conn_ = std::move(*c);
    Say("CONTROL\n\n");
  }

  void Say(const std::string& line) {
    if (conn_->Write(line.data(), line.size()).err)
      Fail("control session lost: the server is gone");
  }
  std::string Answer() {
    std::string line;
    char ch;
    while (line.empty() || line.back() != '\n') {
      if (conn_->Read(&ch, 1).err) Fail("control session lost: the server is gone");
      line += ch;
    }
    return line;
  }
  // One count of the server's "stats" line; 0 when it names none.
  int Count(const std::string& key) {
    Say("stats\n");
    const std::string line = Answer();
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + key.size() + 2);
  }

 private:
  std::unique_ptr<platform::TCPConn> conn_;
};

// The server process with this run's secret; it ends with the thread that
// started it.
class serverProcess {
 public:
  // Makes the secret (registered in this process too) and the directory.
  serverProcess() : secret_("rpcts") {
    zunderby::testinit::Start();
    dir = secret_.dir;
  }

  // Starts the server at `path` with `args`, waits for its port and
  // removes the directory, whose files the server has read by then.
  void Start(const std::string& path, std::vector<std::string> args) {
    args.push_back("-secret=" + secret_.path);
    args.push_back("-pdeathsig");
    if (platform::Error err = p_.Start(path, args, {})) Fail(err.message());
    const int port = Port("");
    if (port == 0) Fail("the server printed no port: " + p_.Stderr());
    addr = platform::Sprintf("127.0.0.1:%d", port);
    std::filesystem::remove_all(dir);
  }

  // The port printed as "<name> port N" ("" for the server's own); 0 when
  // none comes within 10 s.
  int Port(const std::string& name) {
    const std::string key = name.empty() ? "\nport " : "\n" + name + " port ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = "\n" + p_.Stdout();
      const size_t at = out.find(key);
      if (at != std::string::npos && out.find('\n', at + key.size()) != std::string::npos) {
        return std::atoi(out.c_str() + at + key.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  std::string Stderr() { return p_.Stderr(); }
  pid_t Pid() const { return p_.Pid(); }

  // A directory for the files the server reads at its start.
  std::string dir;
  std::string addr;

 private:
  loopbacktest::TempSecret secret_;
  e2e::ToolProcess p_;
};

// The gRPC reference server (rpc_grpcref_server at `path`) in a process of
// its own; it ends with the thread that started it.
class grpcRefProcess {
 public:
  explicit grpcRefProcess(const std::string& path) {
    if (platform::Error err = p_.Start(path, {}, {})) Fail(err.message());
    if (!p_.WaitForStdout("\n", std::chrono::seconds(10)) ||
        std::atoi(p_.Stdout().c_str() + 5) == 0) {
      Fail("the gRPC reference printed no port: " + p_.Stderr());
    }
    addr = platform::Sprintf("127.0.0.1:%d", std::atoi(p_.Stdout().c_str() + 5));
  }
  pid_t Pid() const { return p_.Pid(); }
  std::string Stderr() { return p_.Stderr(); }

  std::string addr;

 private:
  e2e::ToolProcess p_;
};

// Ends the process, with what the server said, once `done` has not moved
// for 30 s: a run that stops making progress is a fault, not a slow run.
// Runs for ever; start it on a thread of its own.
[[noreturn]] inline void WatchProgress(const std::atomic<int64_t>& done, const std::string& what,
                                       serverProcess& server) {
  int64_t last = -1;
  for (int still = 0;; std::this_thread::sleep_for(std::chrono::seconds(1))) {
    const int64_t now = done.load();
    still = now == last ? still + 1 : 0;
    last = now;
    if (still >= 30) Fail("no " + what + " for 30 s; the server said: " + server.Stderr());
  }
}

}  // namespace zb::rpctesting::testserverclient
