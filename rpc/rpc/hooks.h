// What the RPC core reports beyond a call itself: the verbose start-up line
// (initf), the payload-size hooks that bound how many payload bytes a frame
// keeps for the call hooks, and the extension lists through which other
// code watches calls and connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/zunderby/zunderby.h"
#include "platform/context.h"
#include "platform/fmt.h"
#include "rpc/rpctrace/rpctrace.h"
#include "rpc/rpctypes/rpctypes.h"

namespace zb::rpc {

struct MethodDesc;
struct StreamDesc;
class Call;

// The points of a call's life reported to the call hooks.
enum hookEvent : int32_t {
  hookClientStart = 0,             // the client call starts; no payload
  hookClientRequestSent = 1,       // the request frame is written, once per call
  hookMessageReceived = 2,         // a non-final or stream message arrived
  hookClientResponseReceived = 3,  // the final response arrived
  hookClientEnd = 4,               // the client call finished; no payload
  hookServerRequestReceived = 5,   // the server read a request
  hookServerMessageSent = 6,       // the server wrote a non-final response or stream message
  hookServerEnd = 7,               // the server sent the final response
};

// A call hook: runs on the task that raised the event, with the call's
// mutex held.
using callHook = std::function<void(hookEvent, Call*, const rpctrace::Payload&)>;
// Start-up only, before any call; hooks run in the order added.
void AddCallHook(callHook h);
size_t callHookCount();

// Runs every call hook for `ev`; `pay` may be null (an empty record is
// used). An encrypted call that is not privacy-boosted shows the hooks an
// empty payload with its lengths, unless TEST_ONLY_log_private_payloads is
// on; the frame's own bytes are left alone, since a received frame is still
// to be decoded. runHooks takes the call's mutex, runHooksLocked expects it
// held.
void runHooks(Call* c, hookEvent ev, const rpctrace::Payload* pay);
void runHooksLocked(Call* c, hookEvent ev, const rpctrace::Payload* pay);

// Whether the built-in hooks record anything, and how the /rpcz pages
// render; on from the start.
std::atomic<bool>& enableInstrumentation();

namespace internal {
// Logs the line `make` gives, or queues that for the start-up routine; the
// line is made only when it is logged.
void initLine(std::function<std::string()> make, const std::source_location& site);
}  // namespace internal

// A verbose (level 3) start-up line: logged now when the framework has
// started, else queued for its start-up routine. The arguments are copied
// as they stand and formatted only if the line is logged, as most never are
// and registrations format whole descriptors.
template <class... A>
void initf(log::FormatSite f, const A&... args) {
  internal::initLine(
      [format = std::string(f.format), args...] { return platform::Sprintf(format, args...); },
      f.site);
}

// (method or none, stream or none, log record type) -> (byte limit, limits);
// false: keep the whole payload.
using payloadSizeHook =
    std::function<std::pair<int64_t, bool>(const MethodDesc*, const StreamDesc*, int32_t)>;
// Start-up only, before any call.
void AddPayloadSizeHook(payloadSizeHook h);
// The largest limit of the hooks, (0, false) as soon as one answers false,
// (0, true) with no hooks.
std::pair<int64_t, bool> maxPayloadSize(const MethodDesc* m, const StreamDesc* s, int32_t logType);

// The monitor records of the call hooks.
struct MonitoringData {
  bool has_ddt = false;
  bool has_prc = false;
};
struct ClientMonitorInfo {
  std::string Service;
  std::string Method;
  rpctypes::CallInfo CallInfo;
  platform::Error Status;
};
struct ServerMonitorInfo {
  std::string Service;
  std::string Method;
  rpctypes::CallInfo CallInfo;
  platform::Error Status;
  std::string ReqExt;
  std::string EncryptedReqExt;
  MonitoringData PrivacyContextReceived;
  MonitoringData PrivacyContextSent;
};
struct ClientResponseMonitorInfo {
  MonitoringData PrivacyContextSent;
  MonitoringData PrivacyContextReceived;
};

using ClientMonitor = std::function<void(const ClientMonitorInfo&)>;
using ClientResponseMonitor = std::function<void(const ClientResponseMonitorInfo&)>;
using ServerMonitor = std::function<void(const platform::ContextPtr&, const ServerMonitorInfo&)>;
using ConnectErrorHook = std::function<void(const rpctypes::NetAddr&)>;
using ConnectionFailureStatusHook = std::function<void()>;

// A read-write-locked list of functions: added to under the write lock, run
// under the read lock.
template <class F>
class extensionList {
 public:
  void add(F f) {
    std::unique_lock<std::shared_mutex> l(mu_);
    fns_.push_back(std::move(f));
  }
  template <class... A>
  void run(const A&... args) const {
    std::shared_lock<std::shared_mutex> l(mu_);
    for (const F& f : fns_) f(args...);
  }
  size_t size() const {
    std::shared_lock<std::shared_mutex> l(mu_);
    return fns_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<F> fns_;
};

extensionList<ClientMonitor>& clientStartMonitors();
extensionList<ClientResponseMonitor>& clientResponseMonitors();
extensionList<ClientMonitor>& clientEndMonitors();
extensionList<ServerMonitor>& serverStartMonitors();
extensionList<ServerMonitor>& serverEndMonitors();
extensionList<ConnectErrorHook>& connectErrorHooks();
extensionList<ConnectionFailureStatusHook>& connectionFailureStatusHooks();

void RegisterClientStartMonitor(ClientMonitor f);
void RegisterClientResponseMonitor(ClientResponseMonitor f);
void RegisterClientEndMonitor(ClientMonitor f);
void RegisterServerStartMonitor(ServerMonitor f);
void RegisterServerEndMonitor(ServerMonitor f);
void RegisterConnectErrorHook(ConnectErrorHook f);
void RegisterConnectionFailureStatusHook(ConnectionFailureStatusHook f);

// When dialing `addr` failed.
void runConnectErrorHook(const rpctypes::NetAddr& addr);
// When a server's connection failure status arrived.
void runClientConnectionFailureStatusHook();

}  // namespace zb::rpc
