// The client channel (`ClientConn`) to one target, its per-address
// bookkeeping (`netAddrInfo`) and the connection to one address
// (`netAddrConn`): dialing with backoff, the reader of each transport
// connection, the balancer kept in step with the addresses that are up and
// not in lame duck, the channel's health, draining and closing.
//
// Lock rules: a channel's `mu` and an address connection's `mu` are never
// held together (a connection releases its own before it takes the
// channel's; the channel starts tasks instead of taking a connection's).
// Channels, address connections and transport connections are shared-owned;
// every task holds its own reference, and a connection reaches its channel
// through a weak one, so a closed channel leaves no task touching freed
// state.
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

#include "base/log/log.h"
#include "env/health/health.h"
#include "env/ipaddress/ipaddress.h"
#include "env/netqos/netqos.h"
#include "net/rpc/rpc.pb.h"
#include "observe/logz/logz.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/chan.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/result.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpc/sync.h"
#include "rpc/rpcpsp/rpcpsp.h"

namespace zb::rpc {

class conn;
using clientCallPtr = std::shared_ptr<Call>;

class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual platform::Error Close() = 0;
  virtual void Down(const std::string& addr) = 0;
  virtual platform::Result<std::string> Get(Call* call) = 0;
  virtual std::string Name() = 0;
  virtual void Put(const std::string& addr, Call* call) = 0;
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

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  // "rpc.ClientConn(<target>)".
  std::string String() const { return "rpc.ClientConn(" + addr + ")"; }
  const std::string& Addr() const { return addr; }
  const std::string& Security() const { return security; }
  std::shared_ptr<health::Watcher> HealthWatcher() const { return h; }

  // Stores the key of the outbound access check.
  void ExemptFromOutboundACL(std::any key);
  // Whether the stored key is a dependency-control client key.
  bool IsExempt() const;

  // Ends every address connection (calls get "RPC Client is closing"),
  // waits for the connections to go down and every balancer pick to be
  // returned, then closes the balancer, whose error it returns. A second
  // Close does nothing.
  platform::Error Close();

  // Takes mu; false, with mu released, once the channel is closing.
  bool lock();
  // Releases mu and wakes every waiter on cv.
  void unlock();

  // The address's current connection, made (and its dialer started) when
  // there is none; none only when the channel is closing.
  std::shared_ptr<rpc::netAddrConn> netAddrConn(const std::string& address);
  // A dialed connection reports itself up.
  void up(const std::shared_ptr<rpc::netAddrConn>& nc);
  // The server's lame-duck state of a connection changed.
  void duck(const std::shared_ptr<rpc::netAddrConn>& nc, bool lameduck);

  // With mu held (`l` owns it): none once an address is in the balancer,
  // else the reason no call can proceed; waits on cv while one may come.
  status::StatusPtr wait(std::unique_lock<std::mutex>& l, Call* call);
  // A balancer pick for the call; every success is returned with put.
  std::pair<std::string, status::StatusPtr> get(Call* call);
  // With `ended`, the call also leaves the active calls, under the same
  // hold of mu: every call ends this way, and the channel's lock is the
  // one all its callers meet on.
  void put(const std::string& address, Call* call, const CallRef* ended = nullptr);
  // The call leaves the active calls, for a call that holds no backend.
  void forget(const CallRef& call);

  // Under mu.
  void forgetLocked(const CallRef& call);
  void disconnect(netAddrInfo* info, bool mayRedial);
  void balance(const std::string& address, netAddrInfo* info);
  void setHealth();

  // Records a connection-failure status on the address's entry, when it has
  // one.
  void setConnectionFailureStatus(const std::string& address, bool flag,
                                  std::shared_ptr<RPC_ConnectionFailureStatus> status);

  // The send path (rpc/rpc/send.cc), run by the call's own thread. Each
  // takes the call's mutex itself: call them without it held.
  // One send attempt: a backend, then the write on its connection.
  status::StatusPtr sendRPC(const CallRef& call, const Params& params);
  // Binds the call to a backend connection (call->nc).
  status::StatusPtr pickBackend(const CallRef& call);
  // Records the status, releases the call's connection and backend, and
  // closes a connection an UNREACHABLE or ERROR status condemns.
  void handleCallError(const CallRef& call, status::StatusPtr st);
  // Writes the cancel frame, queued, when the call is still on a
  // connection; gives `m` back to the pools.
  void sendCancel(const CallRef& call, Message* m, std::shared_ptr<::RPC_Request> hdr);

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
  std::map<std::string, std::shared_ptr<rpc::netAddrConn>> draining;
  std::map<uint64_t, clientCallPtr> active;
  logz::Trace* trace = nullptr;
  netqos::Class qos;
  platform::Duration requestedFDD{std::chrono::seconds(20)};
  platform::Duration timeout{0};
  std::vector<CallOptionRef> defaultCallOpts;
  bool alwaysSendCreds = false;
  bool ignoreLameduck = false;
  NetDialFunc dialFunc;
  std::any outboundACLKey;
  bool allowPSP = false;

  // A line of the channel's object trace, when it has one.
  template <class... A>
  void tracef(log::FormatSite f, const A&... a) {
    if (trace) trace->Printf(f, a...);
  }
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

  // The write lock; false, released, once closing.
  bool lock();
  // Releases the write lock; a drained connection then closes.
  void unlock();
  // The read lock; the closing status, released, once closing.
  status::StatusPtr rLock();
  void rUnlock();
  // Removes the call when the table holds this very call under its id.
  bool removeCall(const clientCallPtr& call);

  // Task bodies: the dial with its delay, and the frames of a dialed conn.
  void dialer();
  void reader(const std::shared_ptr<rpc::conn>& c);
  // No new calls are meant to come; closes once the last call is gone.
  void drain();
  // Ends the connection: every call gets a kind-2 event with the status (or
  // the health checker's, when it declared the connection dead), and the
  // address redials for a localized status unless draining.
  void close(status::StatusPtr st);

  // The client handshake: the connection ready for calls, or the status
  // that ended it.
  // One send attempt of the call on this connection.
  status::StatusPtr sendRPC(const CallRef& call, const Params& params);

  std::pair<std::shared_ptr<rpc::conn>, status::StatusPtr> dial();
  status::StatusPtr awaitServerOptions(rpc::conn* c);
  status::StatusPtr handleServerOptions(rpc::conn* c, std::string_view payload, bool encrypted);

  ClientConn* cc = nullptr;
  // The channel as the connection's tasks reach it; empty for a channel
  // nobody shares (then no task runs).
  std::weak_ptr<ClientConn> ccRef;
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

 private:
  // With the lock just released: closes a drained connection.
  void checkDrained();
};

// "<nil rpc.netAddrConn>" for none.
std::string String(const netAddrConn* nc);
// "<nil rpc.ClientConn>" for none.
std::string String(const ClientConn* cc);
// Closes the channel; code 5 "cc not connected before closing" for none.
platform::Error Close(ClientConn* cc);

// Process-wide extension points, filled at start-up (or by tests).
//
// Whether a connection to the remote IP gets privacy boost. By default the
// argument is not looked at: the answer is whether the host's first local
// address lies in the corporate region.
using privacyBoostFunc = std::function<bool(const ipaddress::IP& remote)>;
void SetPrivacyBoostPredicate(privacyBoostFunc f);  // none restores the default
bool privacyBoost(const ipaddress::IP& remote);
// Told every lame-duck change of a channel's address; none by default.
using lameDuckHookFunc =
    std::function<void(std::any channel, const std::string& address, bool lameduck)>;
void SetLameDuckHook(lameDuckHookFunc f);

namespace internal {

// The clock the channels read and the sleep a dialer waits out its delay
// with: the system's unless testhook::SetClientClock replaced them.
std::chrono::system_clock::time_point clientNow();
void clientSleep(platform::Duration d);

}  // namespace internal

}  // namespace zb::rpc
