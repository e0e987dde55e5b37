// The fixture of the two-process RPC tests, benchmarks and fuzz targets:
// the test server program in a process of its own on 127.0.0.1 with this
// run's loopback_test secret (it dies with the thread that started it and
// logs under TEST_TMPDIR), its control session, channels and dialled
// connections to it, the test service's descriptors at a chosen security
// level and the waits these tests poll with. A server that cannot start ends
// the process with what it said: nothing of a two-process test can run
// without it. Test code only.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status/status.h"
#include "base/zunderby/testinit.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctesting/clientconn_testutil.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testservice.h"
#include "rpctest/testservice.pb.h"
#include "testing/e2e/tool_process.h"

namespace zb::rpctesting::twoprocess {

// The core's names these helpers use.
using ::zb::rpc::Call;
using ::zb::rpc::Client;
using ::zb::rpc::ClientConn;
using ::zb::rpc::ClientConnProfile;
using ::zb::rpc::ConcurrencySafeBalancer;
using ::zb::rpc::LookupServiceDesc;
using ::zb::rpc::MethodDesc;
using ::zb::rpc::netAddrConn;
using ::zb::rpc::netAddrInfo;
using ::zb::rpc::secState;
using ::zb::rpc::ServiceDesc;
using ::zb::rpc::StreamDesc;

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "test server fixture: %s\n", what.c_str());
  std::abort();
}

// This run's secret, shared with every server through a 0600 file, with
// the framework started (dials ask where the local agent is) and the test
// service registered.
inline const loopbacktest::TempSecret& Secret() {
  zunderby::testinit::Start();
  [[maybe_unused]] static const bool registered = [] {
    testservice::Register();
    return true;
  }();
  return loopbacktest::ProcessSecret();
}

// Polls `f` every 5 ms until it holds or `limit` has passed; then once more.
template <class F>
bool Eventually(F f, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (f()) return true;
  }
  return f();
}

// A call's error as "CODE message", "OK" or what it is when no status.
inline std::string Text(const platform::Error& err) {
  if (!err) return "OK";
  if (err == platform::ErrEOF()) return "EOF";
  auto [st, found] = status::FromError(err);
  if (!found || !st) return "not a status: " + err.message();
  return platform::Sprintf("%d %s", st->code, st->msg);
}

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

// The test server process, given this run's secret; killed when this ends.
class serverProcess {
 public:
  // Starts `program` (the name of a build of the test server program under
  // <build>/tests, or a path) with `args` and waits for its port.
  explicit serverProcess(std::vector<std::string> args = {},
                         const std::string& program = "rpc_testserver") {
    const std::string path =
        program.find('/') == std::string::npos ? e2e::BuildDir() + "/tests/" + program : program;
    args.push_back("-secret=" + Secret().path);
    args.push_back("-pdeathsig");
    if (platform::Error err = p_.Start(path, args, {})) Fail(path + ": " + err.message());
    const int port = Port("");
    if (port == 0) Fail("the server printed no port: " + p_.Stderr());
    addr = platform::Sprintf("127.0.0.1:%d", port);
  }
  ~serverProcess() {
    p_.Signal(SIGKILL);
    p_.Wait(std::chrono::seconds(10));
  }
  serverProcess(const serverProcess&) = delete;
  serverProcess& operator=(const serverProcess&) = delete;

  // The answer line (with its newline) to one control session line on a
  // session of its own; empty when the server is gone.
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

  // One count of the server's "stats" line; -1 when the server is gone.
  int Count(const std::string& key) {
    const std::string line = Ask("stats");
    if (line.empty()) return -1;
    size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + key.size() + 2);
  }
  // Frames of one type the server has read; -1 when it is gone.
  int Count(int type) { return Count(platform::Sprintf("type%d", type)); }

  // Waits (bounded by `limit`) until the count `key` reaches `n`; gives its
  // last value.
  int WaitCount(const std::string& key, int n,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    int got = Count(key);
    for (auto end = std::chrono::steady_clock::now() + limit;
         got < n && std::chrono::steady_clock::now() < end; got = Count(key)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return got;
  }
  // Waits (bounded) until `n` stream handlers have returned.
  bool WaitEnds(int n) { return WaitCount("stream_ends", n) >= n; }

  // Stops the whole server process (SIGSTOP): it reads and writes nothing,
  // so what a client sends fills the socket buffers and then waits, as
  // behind a network partition. Resume lets it go on where it stopped.
  void Pause() { p_.Signal(SIGSTOP); }
  void Resume() { p_.Signal(SIGCONT); }

  // The port printed as "<name> port N" ("" for the server's own: grpc,
  // grpctls, http, ...); 0 when none comes within 10 s.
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

  std::string addr;

 private:
  e2e::ToolProcess p_;
};

// The gRPC reference server (rpc_grpcref_server at `path`) in a process of
// its own, for the benchmarks; it ends with the thread that started it.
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

// A channel to `addr` through `balancer` that starts dialing at once; empty
// `addr`: a channel whose backend never comes up.
inline std::shared_ptr<ClientConn> NewChannel(
    const std::string& addr, const std::string& security,
    std::shared_ptr<ConcurrencySafeBalancer> balancer = std::make_shared<oneAddrBalancer>(),
    platform::Duration timeout = platform::Duration(0)) {
  auto cc = std::make_shared<ClientConn>();
  cc->protocol = "tcp";
  cc->addr = addr.empty() ? "127.0.0.1:1" : addr;
  cc->security = security;
  cc->timeout = timeout;
  cc->watcher = std::make_shared<testutil::nullWatcher>();
  cc->balancer = std::move(balancer);
  ClientConnProfile()->Add(cc.get());
  if (!addr.empty()) cc->netAddrConn(addr);
  return cc;
}

// A channel of one test, over the recording balancer, closed at its end.
struct channel {
  explicit channel(const std::string& addr, const std::string& security = "",
                   platform::Duration timeout = platform::Duration(0))
      : balancer(std::make_shared<testutil::testBalancer>()),
        cc(NewChannel(addr, security, balancer, timeout)) {}
  ~channel() { (void)cc->Close(); }
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // Calls in flight on the channel.
  size_t Active() {
    std::lock_guard<std::mutex> l(cc->mu);
    return cc->active.size();
  }
  // A client of `sd` on this channel (nullptr: each call finds its method
  // in the registry).
  Client client(const ServiceDesc* sd = LookupServiceDesc(testservice::kService)) {
    Client c;
    c.ClientInit(cc.get(), sd);
    return c;
  }

  std::shared_ptr<testutil::testBalancer> balancer;
  std::shared_ptr<ClientConn> cc;
};

// One connection to one address, made by the address connection's own dial
// (the upgrade, the handshake, the security session) without the channel's
// dialer around it: for tests that write and read frames themselves.
struct dialedConn {
  // Sets up the channel and address records; Dial dials.
  dialedConn(const std::string& addr, const std::string& security) {
    Secret();
    cc->addr = addr;
    cc->security = security;
    info->cc = cc.get();
    cc->infos[addr] = info;
    nc->cc = cc.get();
    nc->protocol = "tcp";
    nc->addr = addr;
    nc->timeout = std::chrono::seconds(10);
    nc->security = security;
    nc->connStatus = rpcstats::DefaultManager()->NewClientConnStatus(addr);
    info->nc = nc;
  }
  ~dialedConn() {
    if (c) c->close();
    c.reset();
    if (nc->connStatus) rpcstats::DefaultManager()->RemoveClientConnStatus(nc->connStatus);
  }
  dialedConn(const dialedConn&) = delete;
  dialedConn& operator=(const dialedConn&) = delete;

  // Dials; the outcome is in `c` and `st`.
  void Dial() { std::tie(c, st) = nc->dial(); }
  // The dial's status text, "OK" when it succeeded.
  std::string Text() const { return st ? st->msg : std::string("OK"); }

  std::unique_ptr<ClientConn> cc = std::make_unique<ClientConn>();
  std::shared_ptr<netAddrInfo> info = std::make_shared<netAddrInfo>();
  std::shared_ptr<netAddrConn> nc = std::make_shared<netAddrConn>();
  std::shared_ptr<rpc::conn> c;
  status::StatusPtr st;
};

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

// A method of the test service as registered; nullptr when it has none.
inline const MethodDesc* TestMethod(std::string_view name) {
  testservice::Register();
  const ServiceDesc* sd = LookupServiceDesc(testservice::kService);
  for (const MethodDesc& m : sd->Methods) {
    if (m.MethodName == name) return &m;
  }
  return nullptr;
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

// The server with its control session and a client of the test service at
// each end of the security range, for the fuzz targets that drive it.
struct servedClients {
  explicit servedClients(const std::string& program, std::vector<std::string> args = {})
      : server(std::move(args), program),
        control(std::make_unique<controlSession>(server.addr)),
        plain(std::make_unique<serviceClient>(server.addr, secState::NONE)),
        secure(std::make_unique<serviceClient>(server.addr, secState::PRIVACY_AND_INTEGRITY)) {}

  serverProcess server;
  std::unique_ptr<controlSession> control;
  std::unique_ptr<serviceClient> plain, secure;
};

// A stream request whose marshalled form takes `wireLen` bytes (2 to 129).
inline rpctest::StreamRequest Bytes(
    size_t wireLen, rpctest::StreamRequest::Action action = rpctest::StreamRequest::ECHO,
    int count = 0) {
  rpctest::StreamRequest q;
  q.set_data(std::string(wireLen - 2, 'x'));
  if (action != rpctest::StreamRequest::ECHO) q.set_action(action);
  if (count) q.set_count(count);
  return q;
}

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

}  // namespace zb::rpctesting::twoprocess
