// Picking an address for a call: the channel's get/put pair (wait under the
// channel's lock, the balancer's pick, the return and its count) over three
// addresses that are up, beside a bare mutex-guarded round-robin pick in the
// same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/rpc/clientconn.h"

namespace zb::rpc {
namespace {

const std::vector<std::string> kAddrs = {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"};

// Round robin with one atomic word, as a concurrency-safe balancer would.
class roundRobin : public ConcurrencySafeBalancer {
 public:
  platform::Error Close() override { return platform::Error(); }
  void Down(const std::string&) override {}
  platform::Result<std::string> Get(Call*) override {
    return kAddrs[next_.fetch_add(1, std::memory_order_relaxed) % kAddrs.size()];
  }
  std::string Name() override { return "roundRobin"; }
  void Put(const std::string&, Call*) override {}
  void Up(const std::string&) override {}

 private:
  std::atomic<uint64_t> next_{0};
};

// Three addresses up in the balancer, without connections.
ClientConn* Channel() {
  static ClientConn* cc = [] {
    auto* cc = new ClientConn;
    cc->addr = "bench";
    cc->balancer = std::make_shared<roundRobin>();
    for (const auto& a : kAddrs) {
      auto info = std::make_shared<netAddrInfo>();
      info->cc = cc;
      info->addrUp = info->balancerUp = info->mayRedial = true;
      cc->infos[a] = info;
    }
    cc->nup = cc->balancerUp = static_cast<int>(kAddrs.size());
    return cc;
  }();
  return cc;
}

void BM_ClientConnGetPut(benchmark::State& state) {
  ClientConn* cc = Channel();
  Call call;
  call.failFast = true;
  for (auto _ : state) {
    auto [addr, st] = cc->get(&call);
    benchmark::DoNotOptimize(addr.data());
    cc->put(addr, &call);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientConnGetPut)->Threads(1)->Threads(8)->UseRealTime();

// The reference: one mutex around a round-robin index and a copy of the
// address.
void BM_MutexRoundRobin(benchmark::State& state) {
  static std::mutex mu;
  static size_t next = 0;
  for (auto _ : state) {
    std::string addr;
    {
      std::lock_guard<std::mutex> l(mu);
      addr = kAddrs[next++ % kAddrs.size()];
    }
    benchmark::DoNotOptimize(addr.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexRoundRobin)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace zb::rpc
