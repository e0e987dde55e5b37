/*
 * Runs the client side of a channel: it dials a connection for each address, tells the balancer
 * which addresses can take calls, and hands incoming frames to their calls. A dialer thread sets a
 * connection up and starts a reader, which feeds the calls' event queues until a read fails;
 * closing then ends the remaining calls and may start a redial. The channel's mutex guards the
 * address table and the counters, and each connection has a lock of its own that is not taken
 * under it. A successful `get` must be matched by a `put`, because the channel's Close waits for
 * the two counts to meet.
 */
#include "rpc/rpc/clientconn.h"

#include <thread>

#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/timeutil/timeutil.h"
#include "env/localip/localip.h"
#include "env/proxied/proxied.h"
#include "env/zunderbyip/zunderbyip.h"
#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "platform/prototext/text.h"
#include "platform/threads.h"
#include "rpc/rpc/callhooks.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/testhook.h"
#include "rpc/schema/options.h"

namespace zb::rpc {

// Leaves the server's record on the address entry, where the next redial takes its delay from it.
// An address without an entry is ignored.
void ClientConn::setConnectionFailureStatus(const std::string& address, bool flag,
                                            std::shared_ptr<RPC_ConnectionFailureStatus> status) {
  std::lock_guard<std::mutex> l(mu);
  auto it = infos.find(address);
  if (it != infos.end() && it->second) {
    it->second->isConnectionFailureStatus = flag;
    it->second->connectionFailureStatus = std::move(status);
  }
  cv.notify_all();
}

std::string netAddrConn::String() const { return rpc::String(this); }

// Leaves the channel's address out when it equals the connection's. A connection to "h:1" of a
// channel "h:1" prints as "rpc.netAddrConn(h:1)", and one of a channel "svc" as
// "rpc.netAddrConn(h:1, svc)".
std::string String(const netAddrConn* nc) {
  if (nc == nullptr) return "<nil rpc.netAddrConn>";
  if (nc->cc == nullptr || nc->addr == nc->cc->addr) return "rpc.netAddrConn(" + nc->addr + ")";
  return "rpc.netAddrConn(" + nc->addr + ", " + nc->cc->addr + ")";
}

std::string String(const ClientConn* cc) {
  return cc == nullptr ? "<nil rpc.ClientConn>" : cc->String();
}

// Returns whether the state really changed, so a repeated announcement gives false. A closing
// connection gives false too and keeps its state.
bool netAddrConn::duck(bool state) {
  if (auto v = log::V(2)) v.Infof("%v: lame duck = %t", String(), state);
  bool changed = false;
  {
    std::unique_lock<std::shared_mutex> l(mu);
    if (closing) return false;
    changed = lameduck != state;
    lameduck = state;
  }
  if (connStatus) connStatus->SetLameduck(state);
  return changed;
}

// The lock is held until the socket has been asked, since `close` takes `conn` away and closes it
// under the same lock. Without a connection or a descriptor the result is empty.
std::optional<rpcstats::TCPInfo> netAddrConn::listenTCP() {
  std::unique_lock<std::shared_mutex> l(mu);
  if (!conn) return std::nullopt;
  auto fd = connfd::FromConn(conn->socketConn());
  if (!fd.ok()) return std::nullopt;
  return tcpInfoOf(*fd);
}

// ---- Process-wide extension points and the clock.

namespace {

// `mu` guards the functions below. They are copied out under it and run after its release, so a
// function set here may itself call one of the setters.
struct extensionPoints {
  std::mutex mu;
  privacyBoostFunc boost;
  lameDuckHookFunc lameDuck;
  testhook::ClientClock clock;
};
// Allocated once and not destroyed, so detached threads can still use it while the process exits.
extensionPoints& X() {
  static auto* x = new extensionPoints;
  return *x;
}

// Ignores the remote address: without a predicate of its own the process decides by its local
// address.
bool DefaultPrivacyBoost(const ipaddress::IP&) {
  return zunderbyip::IsCorporateIP(localip::LocalIP());
}

status::StatusPtr RPCStatus(rpcstatus::Code code, std::string msg) {
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg));
}

std::string Text(const status::StatusPtr& st) { return status::String(st.get()); }

// A closed transport connection goes with its last reference: its write
// queue waits for a batch writer still leaving its loop, so nothing it
// started touches it afterwards.
void Retire(std::shared_ptr<rpc::conn> c) { c.reset(); }

// Wait before a redial. It is used when an earlier attempt has been counted; with a count of 0
// netAddrConn dials without delay.
platform::Duration RedialBackoff(int retries) {
  return timeutil::backoff(std::chrono::milliseconds(100), std::chrono::seconds(20), retries, 1.3,
                           0.4);
}

// Time allowed for setting a connection up. netAddrConn passes the count after raising it, so the
// first attempt asks with 1.
platform::Duration HandshakeBackoff(int retries) {
  return timeutil::backoff(std::chrono::seconds(180), std::chrono::seconds(300), retries, 1.3, 0.4);
}

// A connection that lived this long past its planned start counts as a
// success: its failure starts the backoff over.
constexpr auto kRetryReset = std::chrono::seconds(310);

}  // namespace

// An empty function brings the default predicate back.
void SetPrivacyBoostPredicate(privacyBoostFunc f) {
  std::lock_guard<std::mutex> l(X().mu);
  X().boost = std::move(f);
}

bool privacyBoost(const ipaddress::IP& remote) {
  privacyBoostFunc f;
  {
    std::lock_guard<std::mutex> l(X().mu);
    f = X().boost;
  }
  return f ? f(remote) : DefaultPrivacyBoost(remote);
}

// ClientConn::duck runs the hook with the channel's mutex held, so the hook must not call a method
// of that channel that takes it: the mutex is not recursive.
void SetLameDuckHook(lameDuckHookFunc f) {
  std::lock_guard<std::mutex> l(X().mu);
  X().lameDuck = std::move(f);
}

namespace testhook {

// Replaces both functions together; one left empty falls back to the real clock or the real sleep.
void SetClientClock(ClientClock c) {
  std::lock_guard<std::mutex> l(X().mu);
  X().clock = std::move(c);
}

}  // namespace testhook

namespace internal {

std::chrono::system_clock::time_point clientNow() {
  std::function<std::chrono::system_clock::time_point()> now;
  {
    std::lock_guard<std::mutex> l(X().mu);
    now = X().clock.now;
  }
  return now ? now() : std::chrono::system_clock::now();
}

// The replacement sleep runs after the lock is released, so one that blocks does not hold up
// clientNow on another thread.
void clientSleep(platform::Duration d) {
  std::function<void(platform::Duration)> sleep;
  {
    std::lock_guard<std::mutex> l(X().mu);
    sleep = X().clock.sleep;
  }
  if (sleep) return sleep(d);
  std::this_thread::sleep_for(d);
}

}  // namespace internal

// ---- The channel.

void ClientConn::ExemptFromOutboundACL(std::any key) {
  std::lock_guard<std::mutex> l(mu);
  outboundACLKey = std::move(key);
}

bool ClientConn::IsExempt() const {
  std::lock_guard<std::mutex> l(const_cast<std::mutex&>(mu));
  // Only a key of the type proxied::ClientKey exempts the channel; a stored value of another type
  // does not.
  return outboundACLKey.has_value() && outboundACLKey.type() == typeid(proxied::ClientKey);
}

// Takes the mutex unless the channel is closing. On false the mutex is already free again and
// `unlock` must not be called.
bool ClientConn::lock() {
  mu.lock();
  if (closing.load() != 0) {
    mu.unlock();
    return false;
  }
  return true;
}

// Wakes the waiters at every release, because whatever changed under the mutex may be what a
// waiting call or Close looks for. The mutex is released first, so a woken thread can take it.
void ClientConn::unlock() {
  mu.unlock();
  cv.notify_all();
}

// Returns the address's present connection or starts a new one, which is dialed on its own thread
// and may not be connected yet when this returns. The result is null once the channel is closing.
std::shared_ptr<rpc::netAddrConn> ClientConn::netAddrConn(const std::string& address) {
  if (!lock()) return nullptr;
  // The entry outlives its connections, so the retry count, the last status record and the
  // lame-duck marks carry over from one attempt to the next.
  std::shared_ptr<netAddrInfo>& slot = infos[address];
  if (!slot) {
    slot = std::make_shared<netAddrInfo>();
    slot->cc = this;
  }
  netAddrInfo* info = slot.get();
  if (info->nc) {
    auto nc = info->nc;
    unlock();
    return nc;
  }
  platform::Duration delay{0};
  if (info->retries != 0) {
    if (rpc_opt_in_client_connection_failure_status->load() && info->isConnectionFailureStatus) {
      // The record serves one redial. Clearing the mark sends later attempts back to the ordinary
      // backoff unless the server sends a new one.
      info->isConnectionFailureStatus = false;
      const std::string text = info->connectionFailureStatus
                                   ? prototext::TextString(*info->connectionFailureStatus)
                                   : std::string("<nil>");
      if (auto v = log::V(2)) v.Infof("ConnectionFailureStatus received, backoff %v", text);
      if (info->connectionFailureStatus && info->connectionFailureStatus->has_backoff()) {
        // The server's value is unbounded and may be negative.
        delay = rpcschema::FailureBackoff(*info->connectionFailureStatus);
      } else {
        // Without a backoff the record asks for nothing: the ordinary wait.
        info->connectionFailureStatus = nullptr;
        delay = RedialBackoff(info->retries);
      }
    } else {
      delay = RedialBackoff(info->retries);
    }
  }
  // Counts this attempt. The first has no delay and a set-up time for count 1; if it fails early,
  // the second waits RedialBackoff(1) and gets the set-up time for count 2.
  info->retries++;
  const platform::Duration timeout = HandshakeBackoff(info->retries);

  auto nc = std::make_shared<rpc::netAddrConn>();
  nc->cc = this;
  // Held weakly, so a connection does not keep its channel alive; `cc` is the plain pointer beside
  // it.
  nc->ccRef = weak_from_this();
  nc->protocol = protocol;
  nc->addr = address;
  nc->delay = delay;
  nc->timeout = timeout;
  nc->security = security;
  nc->connStatus = rpcstats::DefaultManager()->NewClientConnStatus(address);
  nc->connStatus->SetActiveCounter(nc);
  NetAddrConnProfile()->Add(nc.get());
  // The former attempt's record stays visible between attempts and goes only now that the new one
  // has been made.
  if (info->connStatus) rpcstats::DefaultManager()->RemoveClientConnStatus(info->connStatus);
  info->connStatus = nc->connStatus;
  info->nc = nc;
  // While this is set, a wait that has no call still sees a prospect in this address and does not
  // give up.
  info->mayRedial = true;
  // A server's backoff may be as long as a duration holds: the start time
  // saturates instead of overflowing.
  const auto now = internal::clientNow();
  const auto wait = std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
  // disconnect measures the connection's life from this planned start, so time spent waiting to
  // redial does not count as time connected.
  info->startTime = wait > std::chrono::system_clock::time_point::max() - now
                        ? std::chrono::system_clock::time_point::max()
                        : now + wait;
  tracef("nc=%p will dial %s in %s with timeout %s (attempt number %v)",
         static_cast<const void*>(nc.get()), address, platform::DurationString(delay),
         platform::DurationString(timeout), info->retries);
  // The dialer needs the connection's lock, never under the channel's.
  std::thread([nc] { nc->dialer(); }).detach();
  unlock();
  return nc;
}

// Acts only for the connection the address currently has and only the first time, so a late report
// from a replaced connection is ignored and `nup` counts an address once.
void ClientConn::up(const std::shared_ptr<rpc::netAddrConn>& nc) {
  if (!lock()) return;
  auto it = infos.find(nc->addr);
  if (it != infos.end() && it->second->nc == nc && !it->second->addrUp) {
    netAddrInfo* info = it->second.get();
    info->addrUp = true;
    // Comes before setHealth, which reads the `balancerUp` count that this call updates.
    balance(nc->addr, info);
    nup++;
    setHealth();
    tracef("nc=%p %v is up (%d up, %d avail)", static_cast<const void*>(nc.get()), nc->addr, nup,
           balancerUp);
  }
  unlock();
}

void ClientConn::duck(const std::shared_ptr<rpc::netAddrConn>& nc, bool state) {
  if (!lock()) return;
  auto it = infos.find(nc->addr);
  // A report from a replaced connection, or one that repeats the present state, changes nothing
  // and does not run the hook.
  if (it != infos.end() && it->second->nc == nc && it->second->lameduck != state) {
    netAddrInfo* info = it->second.get();
    info->lameduck = state;
    balance(nc->addr, info);
    if (state) {
      tracef("nc=%p %s in lame-duck mode (%d up, %d avail)", static_cast<const void*>(nc.get()),
             nc->addr, nup, balancerUp);
    } else {
      tracef("nc=%p %s no longer in lame-duck mode (%d up, %d avail)",
             static_cast<const void*>(nc.get()), nc->addr, nup, balancerUp);
    }
    lameDuckHookFunc hook;
    {
      std::lock_guard<std::mutex> l(X().mu);
      hook = X().lameDuck;
    }
    if (hook) hook(std::any(this), nc->addr, state);
    setHealth();
  }
  unlock();
}

// Brings the balancer in line with the entry; the caller holds the channel's mutex. An address
// belongs in when it is up and not in lame duck, unless the channel ignores lame duck. Example: an
// address that is in and turns lame duck leaves by EnterLameduck, `balancerUp` drops by one, and
// when the state ends ExitLameduck brings it back.
void ClientConn::balance(const std::string& address, netAddrInfo* info) {
  const bool shouldBeIn = info->addrUp && (!info->lameduck || ignoreLameduck);
  // Null when the balancer has no lame-duck methods; the address then comes and goes by plain Up
  // and Down.
  auto* ld = dynamic_cast<Lameducker*>(balancer.get());
  if (shouldBeIn && !info->balancerUp) {
    info->balancerUp = true;
    // An address comes back by ExitLameduck when it left by EnterLameduck, which `enteredLameduck`
    // remembers.
    if (ld && info->enteredLameduck && !info->lameduck && !ignoreLameduck) {
      info->enteredLameduck = false;
      ld->ExitLameduck(address);
    } else if (balancer) {
      balancer->Up(address);
    }
    // The count that waiting calls look at: above zero means the balancer has an address to give.
    balancerUp++;
  } else if (!shouldBeIn && info->balancerUp) {
    info->balancerUp = false;
    if (ld && info->lameduck && !info->enteredLameduck && !ignoreLameduck) {
      info->enteredLameduck = true;
      ld->EnterLameduck(address);
    } else if (balancer) {
      balancer->Down(address);
    }
    balancerUp--;
  }
}

// Tells two failures apart. With no address up there are no connections; with `nup` 2 and
// `balancerUp` 0 both addresses are in lame duck. With one in the balancer the channel is healthy.
void ClientConn::setHealth() {
  if (nup == 0) {
    h->SetHealth(status::Err(Canned().statusNoConns));
  } else if (balancerUp == 0 && !ignoreLameduck) {
    h->SetHealth(status::Err(Canned().statusLameDuck));
  } else {
    h->SetHealth(platform::Error());
  }
}

// Detaches the entry from its connection; the caller holds the channel's mutex. The local
// reference keeps the connection alive, as its address is still needed below.
void ClientConn::disconnect(netAddrInfo* info, bool mayRedial) {
  if (!info->nc) {
    log::Errorf("rpc.netAddrInfo: BUG: no connection set");
    return;
  }
  std::shared_ptr<rpc::netAddrConn> nc = std::move(info->nc);
  info->nc = nullptr;
  info->lameduck = false;
  info->mayRedial = mayRedial;
  // Start the backoff over when no redial follows or the connection lasted: one that closes 311 s
  // after its planned start leaves a count of 0, so the next dial has no delay, while one that
  // closes after 5 s keeps its count.
  if (!mayRedial || internal::clientNow() - info->startTime > kRetryReset) info->retries = 0;
  if (info->addrUp) {
    // Cleared before `balance`, which then sees that the address no longer belongs in and takes it
    // out.
    info->addrUp = false;
    balance(nc->addr, info);
    nup--;
    tracef("nc=%p %v is down (%d up, %d avail)", static_cast<const void*>(nc.get()), nc->addr, nup,
           balancerUp);
    setHealth();
  }
  if (mayRedial) {
    // netAddrConn takes the mutex the caller holds, so it has to run on another thread. The weak
    // reference lets the channel go in the meantime.
    std::weak_ptr<ClientConn> self = weak_from_this();
    std::string address = nc->addr;
    std::thread([self, address] {
      if (auto cc = self.lock()) cc->netAddrConn(address);
    }).detach();
  }
}

// Waits until the balancer has an address and returns null, or returns the status that ends the
// wait. The caller holds the mutex through `l`, and `cv.wait` releases it while sleeping. A
// closing channel and a cancelled call win over an available address.
status::StatusPtr ClientConn::wait(std::unique_lock<std::mutex>& l, Call* call) {
  for (;;) {
    if (closing.load() != 0) return Canned().statusClosing;
    if (call) {
      if (auto st = call->cancelStatus.Load()) return st;
    }
    if (balancerUp > 0) return nullptr;
    if (!call) {
      // Without a call the wait goes on while an address may still come, from the updater or a
      // redial. With a call, fail-fast ends it at once and other calls wait until they are
      // cancelled.
      bool prospects = addrUpdaterRunning;
      for (const auto& [a, info] : infos) prospects = prospects || info->mayRedial;
      if (!prospects) return Canned().statusNoConns;
    } else if (call->failFast) {
      return Canned().statusNoConns;
    }
    cv.wait(l);
  }
}

// Picks an address for a call. On success the caller owes a `put` with that address; on failure it
// owes nothing.
std::pair<std::string, status::StatusPtr> ClientConn::get(Call* call) {
  {
    std::unique_lock<std::mutex> l(mu);
    if (auto st = wait(l, call)) {
      l.unlock();
      cv.notify_all();
      return {"", st};
    }
    // Counted before the mutex is released, so Close cannot close the balancer while the Get below
    // is still running.
    ngets++;
  }
  cv.notify_all();
  const std::string what = call ? call->Method() : std::string("<nil>");
  if (auto v = log::V(2)) v.Infof("%v: balancer.Get(%s)...", String(), what);
  // Runs without the mutex, so a balancer that takes its time does not hold up other calls or
  // connections.
  auto addr = balancer->Get(call);
  if (auto v = log::V(2)) {
    v.Infof("%v: balancer.Get(%s) = %s, %v", String(), what, addr.ok() ? *addr : std::string(),
            addr.ok() ? platform::Error() : addr.error());
  }
  if (!addr.ok()) {
    {
      std::lock_guard<std::mutex> l(mu);
      // A failed Get is followed by no `put`, so the count is taken back; otherwise Close would
      // wait for it without end.
      ngets--;
    }
    cv.notify_all();
    return {"", rpcstatus::Default(addr.error(), rpcstatus::kError)};
  }
  return {*addr, nullptr};
}

void ClientConn::put(const std::string& address, Call* call, const CallRef* ended) {
  // Must come before `nputs` is raised: once the counts meet, Close may go on to close the
  // balancer.
  balancer->Put(address, call);
  {
    std::lock_guard<std::mutex> l(mu);
    nputs++;
    // `ended` is optional; a call given here leaves the table of active calls under the same hold
    // of the mutex.
    if (ended) forgetLocked(*ended);
  }
  cv.notify_all();
  if (auto v = log::V(2)) {
    v.Infof("%v: balancer.Put(%s, %s)", String(), address,
            call ? call->Method() : std::string("<nil>"));
  }
}

void ClientConn::forget(const CallRef& call) {
  {
    std::lock_guard<std::mutex> l(mu);
    forgetLocked(call);
  }
  cv.notify_all();
}

// The caller holds the mutex. The entry goes only if it is this very call, so another call found
// under the same id stays.
void ClientConn::forgetLocked(const CallRef& call) {
  auto it = active.find(call->id);
  if (it != active.end() && it->second == call) active.erase(it);
}

platform::Error Close(ClientConn* cc) {
  if (cc == nullptr) {
    if (auto v = log::V(2)) v.Infof("%v: Close", String(cc));
    return status::Err(RPCStatus(rpcstatus::kUnreachable, "cc not connected before closing"));
  }
  return cc->Close();
}

// The first caller does the work and waits for it; a later one returns without error at once, even
// while the first is still waiting.
platform::Error ClientConn::Close() {
  if (auto v = log::V(2)) v.Infof("%v: Close", String());
  {
    std::lock_guard<std::mutex> l(mu);
    int32_t open = 0;
    // Set under the mutex, so a waiter cannot check the flag, miss the notification that follows
    // and then go to sleep.
    if (!closing.compare_exchange_strong(open, 1)) return platform::Error();
  }
  cv.notify_all();
  // Closed without the mutex and before the wait below, which lasts until the address updater has
  // stopped.
  if (watcher) (void)watcher->Close();

  std::vector<std::shared_ptr<rpc::netAddrConn>> current, drainingConns;
  std::vector<std::shared_ptr<rpcstats::ClientConnStatus>> records;
  {
    std::unique_lock<std::mutex> l(mu);
    // With the updater stopped and netAddrConn refusing a closing channel, nobody adds an address
    // while the table is emptied.
    cv.wait(l, [&] { return !addrUpdaterRunning; });
    for (auto& [a, info] : infos) {
      if (info->nc) {
        current.push_back(info->nc);
        // Takes the address out of the balancer and lowers `nup` without a redial, which the final
        // wait depends on.
        disconnect(info.get(), false);
      }
      if (info->connStatus) records.push_back(std::move(info->connStatus));
    }
    for (auto& [a, nc] : draining) drainingConns.push_back(nc);
    infos.clear();
    draining.clear();
  }
  cv.notify_all();
  // Closed after the mutex is released, because a connection's `close` tries to take it as well.
  for (auto& nc : drainingConns) nc->close(Canned().statusClosing);
  for (auto& nc : current) {
    nc->drain();
    nc->close(Canned().statusClosing);
  }
  // The records go last, since closing a connection still writes to its record.
  for (auto& r : records) rpcstats::DefaultManager()->RemoveClientConnStatus(r);

  std::unique_lock<std::mutex> l(mu);
  // Waits until no address is up and every address handed out has been put back; just then is the
  // balancer free of users and can be closed.
  while (nup > 0 || nputs < ngets) {
    if (auto v = log::V(2)) {
      v.Infof("%v: shutting down: up=%d, gets=%d, puts=%d", String(), nup, ngets, nputs);
    }
    cv.wait(l);
  }
  if (auto v = log::V(2)) v.Infof("%v: balancer.Close", String());
  platform::Error err = balancer ? balancer->Close() : platform::Error();
  ClientConnProfile()->Remove(this);
  if (err) tracef("balancer.Close() = %v", err);
  if (trace) {
    trace->Finish();
    trace = nullptr;
  }
  l.unlock();
  cv.notify_all();
  return err;
}

// ---- The address connection.

bool netAddrConn::lock() {
  // As with the channel's lock, false means closing and leaves nothing held.
  mu.lock();
  if (closing) {
    mu.unlock();
    return false;
  }
  return true;
}

// Must release before checkDrained, which takes the same lock.
void netAddrConn::unlock() {
  mu.unlock();
  checkDrained();
}

// Returns null with the shared lock held, or the closing status with nothing held. A caller that
// gets a status must not call rUnlock.
status::StatusPtr netAddrConn::rLock() {
  mu.lock_shared();
  if (closing) {
    status::StatusPtr s = st;
    mu.unlock_shared();
    return s ? s : Canned().statusClosing;
  }
  return nullptr;
}

void netAddrConn::rUnlock() {
  mu.unlock_shared();
  checkDrained();
}

void netAddrConn::checkDrained() {
  // Every release of a read lock comes here: most find nothing to do under
  // a shared lock.
  {
    std::shared_lock<std::shared_mutex> l(mu);
    if (!draining || drained || closing || active.size() != 0) return;
  }
  bool fire = false;
  {
    // The state may have changed between the two locks, so it is tested again. Setting `drained`
    // under the exclusive lock lets one of several releasing threads start the close.
    std::unique_lock<std::shared_mutex> l(mu);
    if (draining && !drained && !closing && active.size() == 0) {
      drained = true;
      fire = true;
    }
  }
  if (fire) {
    auto self = shared_from_this();
    // `close` runs on its own thread because it takes the channel's mutex too; `self` keeps the
    // connection alive until then.
    std::thread([self] { self->close(Canned().statusClosing); }).detach();
  }
}

bool netAddrConn::removeCall(const clientCallPtr& call) {
  if (!call) return false;
  const bool removed = active.remove(call->id, call);
  // Takes and releases the read lock just to reach checkDrained, as this may have been the last
  // call of a draining connection. When closing, rLock returns a status and there is nothing to
  // release.
  if (!rLock()) rUnlock();
  return removed;
}

// Lets the active calls finish and closes after the last. With none active, the `unlock` here
// already starts the close.
void netAddrConn::drain() {
  if (auto v = log::V(2)) v.Infof("%v: draining", String());
  if (!lock()) return;
  draining = true;
  unlock();
  if (connStatus) connStatus->SetDraining(true);
}

void netAddrConn::dialer() {
  // Keeps the channel alive through the sleep and the dial; if it is already gone there is nothing
  // to dial for.
  auto ccOwner = ccRef.lock();
  if (!ccOwner) return;
  if (delay > platform::Duration::zero()) {
    if (auto v = log::V(2)) {
      v.Infof("%v: sleeping %s before redialing with timeout %s...", String(),
              platform::DurationString(delay), platform::DurationString(timeout));
    }
    // The delay may be long, so both the connection and the channel are checked again before
    // dialing.
    internal::clientSleep(delay);
    bool gone;
    {
      std::shared_lock<std::shared_mutex> l(mu);
      gone = closing;
    }
    if (gone || ccOwner->closing.load() != 0) {
      if (!gone) close(Canned().statusClosing);
      return;
    }
  } else if (auto v = log::V(2)) {
    v.Infof("%v: dialing without delay, with timeout %s", String(),
            platform::DurationString(timeout));
  }
  auto [c, st] = dial();
  if (st) {
    if (auto v = log::V(2)) v.Infof("%v: dial failed: %v", String(), Text(st));
    close(st);
    return;
  }
  // The connection was closed during the dial. The new transport was not yet in `conn`, so `close`
  // could not reach it and it is closed here.
  if (!lock()) {
    c->close();
    Retire(std::move(c));
    return;
  }
  dialed = true;
  conn = c;
  // Applies to TCP peers whose address splits into host and port; a host that is not an IP address
  // is passed on as an empty one.
  if (auto hp = platform::SplitHostPort(c->raddr);
      hp.ok() && c->laddr.Network().rfind("tcp", 0) == 0) {
    privacyBoosted = privacyBoost(ipaddress::ParseIP(hp->host).value_or(ipaddress::IP()));
  }
  unlock();
  if (connStatus) {
    connStatus->SetSockConnected(true);
    connStatus->SetReachable(true);
  }
  // Called after `conn` is set and the lock released: from here on the balancer may give out this
  // address, and a call that gets it must find the connection.
  ccOwner->up(shared_from_this());
  // The health checker belongs to the connection, so a strong reference in its callback would keep
  // the connection alive through itself.
  std::weak_ptr<rpc::conn> weak = c;
  c->healthChecker.Start(c.get(), [weak] {
    auto c = weak.lock();
    if (!c) return;
    (void)c->rw->Close();
    // This runs on the timer thread, and the reference may now be the last
    // one: a connection goes only once its write queue's batch writer has
    // left, so it goes on a thread of the process's set instead.
    platform::ProcessThreads().Run([c = std::move(c)]() mutable { c.reset(); });
  });
  auto self = shared_from_this();
  std::thread([self, conn = c] { self->reader(conn); }).detach();
  if (auto v = log::V(2)) v.Infof("%v: connection initialized", String());
}

// Reads frames until one fails or ends the connection. Each turn makes a new event, because a
// payload frame leaves with its event in the queue of a call.
void netAddrConn::reader(const std::shared_ptr<rpc::conn>& c) {
  for (;;) {
    auto ev = std::make_shared<clientEvent>();
    ev->kind = 1;
    ev->nc = this;
    readRPCReq r = startReadRPC(c.get(), &ev->resp);
    if (r.err) {
      if (auto v = log::V(2)) v.Infof("%v: readRPC failed: %v", String(), r.err);
      if (r.msg) msgfree(r.msg);
      close(rpcstatus::Default(r.err, rpcstatus::kUnreachable));
      break;
    }
    const int type = ev->resp.has_type() ? static_cast<int>(ev->resp.type()) : 0;
    const std::string typeName = RPC_Request::TYPE_IsValid(type)
                                     ? RPC_Request::TYPE_Name(static_cast<RPC_Request::TYPE>(type))
                                     : platform::Sprintf("%d", type);
    if (auto v = log::V(2)) {
      v.Infof("%v: received %s %s", String(), typeName, prototext::TextString(ev->resp));
    }
    // Payload frames go to their call with the rest of the frame unprocessed, so that work falls
    // to the call. The event carries the message, and a frame nobody takes has to be freed here.
    if (type == RPC_Request::REQUEST || type == RPC_Request::STREAM_MESSAGE) {
      ev->msg = r.msg;
      // Without an id the call cannot be found; the frame is dropped and the connection goes on.
      if (!ev->resp.has_id()) {
        log::Errorf("RPC Client payload has no id field");
        freeEventFrame(ev);
        continue;
      }
      // No match is ordinary: the call may have been cancelled and removed while its response was
      // on the way.
      clientCallPtr call = active.lookup(ev->resp.id());
      if (call && call->eventQueue) {
        call->eventQueue->push(std::move(ev));
      } else {
        if (auto v = log::V(2)) v.Infof("%v: response for canceled call", String());
        freeEventFrame(ev);
      }
      continue;
    }
    // The remaining types concern the connection itself, so the reader finishes them here and
    // frees the message after use.
    auto [m, err] = finishReadRPC(c.get(), &ev->resp, r.msg, r.n, r.err);
    if (err) {
      close(rpcstatus::Default(err, rpcstatus::kUnreachable));
      break;
    }
    if (type == RPC_Request::CONNECTION_FAILURE_STATUS &&
        rpc_opt_in_client_connection_failure_status->load()) {
      runClientConnectionFailureStatusHook();
      auto cfs = std::make_shared<RPC_ConnectionFailureStatus>();
      if (!cfs->ParseFromArray(m->pay.data(), static_cast<int>(m->pay.size()))) {
        log::Errorf("cannot unmarshal connection failure status: %v",
                    platform::NewError("invalid wire-format data"));
      }
      msgfree(m);
      // The server's reason becomes the message of the status that ends the calls still active;
      // without a reason it stays empty.
      std::string reason = cfs->has_reason() ? cfs->reason().message() : std::string();
      {
        std::unique_lock<std::shared_mutex> l(mu);
        connectionFailureStatus = cfs;
        isConnectionFailureStatus = true;
      }
      close(RPCStatus(rpcstatus::kUnreachable, std::move(reason)));
      break;
    }
    switch (type) {
      case RPC_Request::HEALTH_CHECK:
      case RPC_Request::HEALTH_CHECK_RESPONSE: break;
      case RPC_Request::CHANNEL_OPTIONS:
        // Options without a signature are refused when the protocol is later than January 2017 and
        // the session has a security protocol; otherwise they are applied.
        if (c->protocol() > RPC_WireProtocolVersion::JANUARY_2017 &&
            !c->authInfo->Protocol().empty() && !m->signed_) {
          log::Errorf("secure channel options from server unprotected");
        } else {
          (void)handleServerOptions(
              c.get(),
              std::string_view(reinterpret_cast<const char*>(m->pay.data()), m->pay.size()),
              m->encrypted);
        }
        break;
      case RPC_Request::HEALTH_CHECK_REQUEST:
        c->sendHealthCheck(RPC_Request::HEALTH_CHECK_RESPONSE);
        break;
      default: log::Warningf("%v: ignoring unrecognized response type %s", String(), typeName);
    }
    msgfree(m);
  }
  if (auto v = log::V(2)) v.Infof("%v: reader done", String());
  if (connStatus) connStatus->SetReachable(false);
}

// Ends the connection once: the first status stands, and a later caller returns at once. The
// transport, the channel and the waiting calls are then dealt with in turn, outside this
// connection's lock.
void netAddrConn::close(status::StatusPtr status) {
  std::shared_ptr<rpc::conn> c;
  std::vector<clientCallPtr> calls;
  bool mayRedial;
  {
    std::unique_lock<std::shared_mutex> l(mu);
    if (closing) return;
    closing = true;
    if (conn) {
      c = std::move(conn);
      conn = nullptr;
      // A status from the health checker replaces the one given. The checker ends a connection by
      // closing its socket, which the reader sees merely as a failed read.
      status::StatusPtr hs = c->healthChecker.Status();
      c->close();
      if (hs) status = hs;
    }
    st = status;
    // Taken out under the lock that also sets `closing`, so the calls told below are exactly those
    // registered at that moment.
    calls = active.moveOut();
    // A draining connection is not replaced, and neither is one whose status is not a localized
    // error.
    mayRedial = !draining && rpcstatus::IsLocalizedError(status::Err(status));
  }
  // Outside the lock, since dropping the last reference may wait for the batch writer.
  Retire(std::move(c));
  if (auto v = log::V(2)) {
    v.Infof("%v: closing with status: %v, mayRedial = %v", String(), Text(st), mayRedial);
  }
  // `lock` fails when the channel is closing; Close has then emptied the tables itself, or is
  // about to.
  if (auto owner = ccRef.lock(); owner && owner->lock()) {
    owner->tracef("nc=%p %v: closing with status: %v", static_cast<const void*>(this), addr,
                  Text(st));
    auto it = owner->infos.find(addr);
    // The entry may belong to a newer connection by now, which must be left alone.
    if (it != owner->infos.end() && it->second->nc.get() == this) {
      owner->disconnect(it->second.get(), mayRedial);
    }
    auto d = owner->draining.find(addr);
    if (d != owner->draining.end() && d->second.get() == this) owner->draining.erase(d);
    owner->unlock();
  }
  // The calls are woken after the address has left the balancer, so one that tries again is not
  // given this connection's entry as still up.
  for (auto& call : calls) {
    if (!call || !call->eventQueue) continue;
    auto ev = std::make_shared<clientEvent>();
    ev->kind = 2;
    ev->nc = this;
    ev->status = st;
    call->eventQueue->push(std::move(ev));
  }
  if (connStatus) {
    connStatus->SetSockConnected(false);
    // Undoes the link that netAddrConn made when it created the record, so the record no longer
    // asks this connection for its active calls.
    connStatus->SetActiveCounter(nullptr);
  }
  NetAddrConnProfile()->Remove(this);
}

namespace internal {

// Hands the hooks two small readers, so they can ask for a channel's protocol and a session's
// protocol name. Neither takes a lock.
void InstallHookPeerOps() {
  hookPeerOps ops;
  // The protocol is fixed before a channel dials, so it is read unlocked.
  ops.channelProtocol = [](ClientConn* cc) { return cc->protocol; };
  // Protocol only reads the session's fixed name.
  ops.authProtocol = [](const AuthInfo& a) { return const_cast<AuthInfo&>(a).Protocol(); };
  SetHookPeerOps(std::move(ops));
}

}  // namespace internal

}  // namespace zb::rpc
