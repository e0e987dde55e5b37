// Test support for client channels: a balancer that records every call made
// to it, an address watcher that never reports, a channel made with exactly
// the starting fields a channel needs, and a clock whose sleeps tests see
// instead of waiting. Test code only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/chan.h"
#include "platform/error.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/testhook.h"

namespace zb::rpctesting::testutil {

// The core's names these helpers use.
using ::zb::rpc::AddrUpdate;
using ::zb::rpc::AddrWatcher;
using ::zb::rpc::Call;
using ::zb::rpc::ClientConn;
using ::zb::rpc::ClientConnProfile;
using ::zb::rpc::ConcurrencySafeBalancer;
using ::zb::rpc::Lameducker;
using ::zb::rpc::netAddrConn;
using ::zb::rpc::NetDialFunc;

// Round robin over the addresses that are up; every call is recorded as
// "Up a", "Down a", "Get", "Put a", "Close", "EnterLameduck a",
// "ExitLameduck a".
class testBalancer : public ConcurrencySafeBalancer {
 public:
  platform::Error Close() override {
    record("Close");
    return closeErr;
  }
  void Down(const std::string& a) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("Down " + a);
    up.erase(std::remove(up.begin(), up.end(), a), up.end());
  }
  platform::Result<std::string> Get(Call*) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("Get");
    if (getErr) return getErr;
    if (up.empty()) return platform::NewError("testBalancer: nothing up");
    return up[next++ % up.size()];
  }
  std::string Name() override { return "test"; }
  void Put(const std::string& a, Call*) override { record("Put " + a); }
  void Up(const std::string& a) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("Up " + a);
    up.push_back(a);
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  // The calls other than Get and Put.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (auto& c : Calls()) {
      if (c != "Get" && c.rfind("Put ", 0) != 0) out.push_back(c);
    }
    return out;
  }
  void record(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(s));
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> up;
  size_t next = 0;
  platform::Error getErr;
  platform::Error closeErr;
};

class lameduckBalancer : public testBalancer, public Lameducker {
 public:
  void EnterLameduck(const std::string& a) override { record("EnterLameduck " + a); }
  void ExitLameduck(const std::string& a) override { record("ExitLameduck " + a); }
};

class nullWatcher : public AddrWatcher {
 public:
  platform::Error Close() override { return platform::Error(); }
  std::shared_ptr<platform::Chan<AddrUpdate>> Updates() override { return ch; }
  std::shared_ptr<platform::Chan<AddrUpdate>> ch = platform::make_chan<AddrUpdate>(0);
};

struct channelOptions {
  std::string target;
  std::shared_ptr<ConcurrencySafeBalancer> balancer = std::make_shared<testBalancer>();
  bool ignoreLameduck = false;
  platform::Duration requestedFDD = std::chrono::seconds(20);
  NetDialFunc dialFunc;
};

// A channel as a constructor would make it, entered in "rpc.ClientConn",
// with a connection asked for each address.
inline std::shared_ptr<ClientConn> newClientConn(const channelOptions& o,
                                                 const std::vector<std::string>& addrs) {
  auto cc = std::make_shared<ClientConn>();
  cc->protocol = "tcp";
  cc->addr = o.target.empty() && !addrs.empty() ? addrs.front() : o.target;
  cc->security = "";
  cc->watcher = std::make_shared<nullWatcher>();
  cc->balancer = o.balancer;
  cc->requestedFDD = o.requestedFDD;
  cc->ignoreLameduck = o.ignoreLameduck;
  cc->dialFunc = o.dialFunc;
  ClientConnProfile()->Add(cc.get());
  for (const auto& a : addrs) cc->netAddrConn(a);
  return cc;
}

// The clients' clock: `now` is the system's plus `offset`; every sleep is
// recorded and waits for a permit (or the next Reset) instead of the time
// asked. One for the process, installed on first use; dialers of an earlier
// test still asleep are let go by Reset and never take a later permit.
class fakeClock {
 public:
  static fakeClock& Get() {
    static fakeClock* c = [] {
      auto* c = new fakeClock;
      rpc::testhook::SetClientClock(
          {[c] { return std::chrono::system_clock::now() + c->offset.load(); },
           [c](platform::Duration d) { c->sleep(d); }});
      return c;
    }();
    return *c;
  }
  void Reset() {
    std::lock_guard<std::mutex> l(mu);
    gen++;
    sleeps.clear();
    permits = 0;
    offset.store(std::chrono::system_clock::duration(0));
    cv.notify_all();
  }
  void Grant(int n) {
    std::lock_guard<std::mutex> l(mu);
    permits += n;
    cv.notify_all();
  }
  // Waits up to 10 s for `n` recorded sleeps; gives all recorded so far.
  std::vector<platform::Duration> WaitSleeps(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return sleeps.size() >= n; });
    return sleeps;
  }
  std::vector<platform::Duration> Sleeps() {
    std::lock_guard<std::mutex> l(mu);
    return sleeps;
  }

  std::atomic<std::chrono::system_clock::duration> offset{std::chrono::system_clock::duration(0)};

 private:
  fakeClock() = default;
  void sleep(platform::Duration d) {
    std::unique_lock<std::mutex> l(mu);
    const uint64_t mine = gen;
    sleeps.push_back(d);
    cv.notify_all();
    cv.wait(l, [&] { return gen != mine || permits > 0; });
    if (gen == mine) permits--;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::Duration> sleeps;
  int permits = 0;
  uint64_t gen = 0;
};

}  // namespace zb::rpctesting::testutil
