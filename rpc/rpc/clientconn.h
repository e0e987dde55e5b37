// The client channel (`ClientConn`) to one target, its per-address
// bookkeeping (`netAddrInfo`) and the connection to one address
// (`netAddrConn`), as connection setup reads and writes them. The channel's
// balancing, redial and reader machinery builds on these records.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "env/health/health.h"
#include "env/netqos/netqos.h"
#include "net/rpc/rpc.pb.h"
#include "observe/logz/logz.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/chan.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/result.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpc/sync.h"
#include "rpc/rpcpsp/rpcpsp.h"

namespace zb::rpc {

class conn;
class clientCall;  // a call in flight; the call flow defines it
using clientCallPtr = std::shared_ptr<clientCall>;

class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual platform::Error Close() = 0;
  virtual void Down(const std::string& addr) = 0;
  virtual platform::Result<std::string> Get(clientCall* call) = 0;
  virtual std::string Name() = 0;
  virtual void Put(const std::string& addr, clientCall* call) = 0;
  virtual void Up(const std::string& addr) = 0;
};
class ConcurrencySafeBalancer : public Balancer {
 public:
  virtual void ConcurrencySafe() {}
};
// Optional operations a balancer may offer.
class Lameducker {
 public:
  virtual ~Lameducker() = default;
  virtual void EnterLameduck(const std::string& addr) = 0;
  virtual void ExitLameduck(const std::string& addr) = 0;
};
class ClientChannelOptionSetter {
 public:
  virtual ~ClientChannelOptionSetter() = default;
  virtual void SetClientChannelOptions(RPC_ClientChannelOptions* opts) = 0;
};

struct AddrUpdate {
  std::vector<std::string> Addrs;
  platform::Error Err;
};
class AddrWatcher {
 public:
  virtual ~AddrWatcher() = default;
  virtual platform::Error Close() = 0;
  virtual std::shared_ptr<platform::Chan<AddrUpdate>> Updates() = 0;
};

class ClientConn;
class netAddrConn;

// What the channel keeps per address; every field under ClientConn::mu.
struct netAddrInfo {
  ClientConn* cc = nullptr;
  std::shared_ptr<netAddrConn> nc;
  std::shared_ptr<rpcstats::ClientConnStatus> connStatus;
  std::shared_ptr<RPC_ConnectionFailureStatus> connectionFailureStatus;
  bool isConnectionFailureStatus = false;
  int retries = 0;
  std::chrono::system_clock::time_point startTime{};
  bool mayRedial = false;
  bool addrUp = false;
  bool lameduck = false;
  bool balancerUp = false;
  bool enteredLameduck = false;
};

class ClientConn {
 public:
  // "rpc.ClientConn(<target>)".
  std::string String() const { return "rpc.ClientConn(" + addr + ")"; }
  const std::string& Addr() const { return addr; }
  const std::string& Security() const { return security; }

  // Records a connection-failure status on the address's entry, when it has
  // one.
  void setConnectionFailureStatus(const std::string& address, bool flag,
                                  std::shared_ptr<RPC_ConnectionFailureStatus> status);

  std::shared_ptr<health::Health> h = std::make_shared<health::Health>();
  std::string protocol = "tcp";
  std::string addr;
  std::string security;
  std::optional<std::set<std::string>> allowedServerUsers;
  std::shared_ptr<AddrWatcher> watcher;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int32_t> closing{0};
  bool addrUpdaterRunning = false;
  std::shared_ptr<ConcurrencySafeBalancer> balancer;
  int nup = 0;
  int balancerUp = 0;
  int ngets = 0;
  int nputs = 0;
  std::map<std::string, std::shared_ptr<netAddrInfo>> infos;
  std::map<std::string, std::shared_ptr<netAddrConn>> draining;
  std::map<uint64_t, clientCallPtr> active;
  logz::Trace* trace = nullptr;
  netqos::Class qos;
  platform::Duration requestedFDD{std::chrono::seconds(20)};
  platform::Duration timeout{0};
  std::vector<std::any> defaultCallOpts;
  bool alwaysSendCreds = false;
  bool ignoreLameduck = false;
  NetDialFunc dialFunc;
  std::any outboundACLKey;
  bool allowPSP = false;

  // Tells the channel an address connection's lame-duck state changed. The
  // channel's balancing installs it; none does nothing.
  std::function<void(const std::shared_ptr<netAddrConn>&, bool)> duck;
};

// The connection to one address of a channel.
class netAddrConn : public rpcstats::ActiveCounter,
                    public rpcstats::TCPListener,
                    public std::enable_shared_from_this<netAddrConn> {
 public:
  // "rpc.netAddrConn(<addr>)" when the address is the channel's target,
  // else "rpc.netAddrConn(<addr>, <target>)".
  std::string String() const;
  int64_t ActiveCount() override { return active.size(); }
  // The kernel's TCP information of the connection's socket, or none.
  std::optional<rpcstats::TCPInfo> listenTCP();
  // The status page's view: empty information for none.
  rpcstats::TCPInfo Listen() override { return listenTCP().value_or(rpcstats::TCPInfo{}); }

  // Stores the server's lame-duck state; whether it changed. Nothing while
  // closing.
  bool duck(bool lameduck);

  // The client handshake: the connection ready for calls, or the status
  // that ended it.
  std::pair<std::shared_ptr<rpc::conn>, status::StatusPtr> dial();
  status::StatusPtr awaitServerOptions(rpc::conn* c);
  status::StatusPtr handleServerOptions(rpc::conn* c, std::string_view payload, bool encrypted);

  ClientConn* cc = nullptr;
  std::shared_ptr<rpcstats::ClientConnStatus> connStatus;
  std::string protocol;
  std::string addr;
  platform::Duration delay{0};
  platform::Duration timeout{0};
  std::string security;
  std::shared_ptr<rpcpsp::ClientData> pspClientData;
  bool isConnectionFailureStatus = false;
  std::shared_ptr<RPC_ConnectionFailureStatus> connectionFailureStatus;
  activeMap<clientCallPtr> active;
  mutable std::shared_mutex mu;
  bool draining = false;
  bool drained = false;
  bool closing = false;
  bool dialed = false;
  bool lameduck = false;
  std::shared_ptr<rpc::conn> conn;
  bool privacyBoosted = false;
  status::StatusPtr st;
};

// "<nil rpc.netAddrConn>" for none.
std::string String(const netAddrConn* nc);
// "<nil rpc.ClientConn>" for none.
std::string String(const ClientConn* cc);

}  // namespace zb::rpc
