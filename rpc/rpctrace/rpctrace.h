// What the RPC core records about one call: a request trace on /requestz
// (a summary line, the request and response payloads, the final status) and
// annotation records on the call's tracing span.
//
//   auto t = std::make_shared<rpctrace::Trace>();
//   t->SetClientInfo({.FailFast = false});
//   t->SetNetwork(net);
//   t->Start(ctx, "Sent.LogService", "Tail");
//   t->RecordPayload(p, &Request::default_instance());
//   t->Finish(status);
//
// A Trace is shared-owned: its summary event holds a share, so a page can
// show the summary long after the call's own objects are gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/status/status.h"
#include "env/netqos/netqos.h"
#include "google/protobuf/message.h"
#include "observe/requestz/requestz.h"
#include "platform/context.h"
#include "platform/duration.h"
#include "platform/safehtml.h"
#include "rpc/rpctypes/rpctypes.h"

namespace zb::rpctrace {

using TimePoint = std::chrono::system_clock::time_point;

struct ClientInfo {
  bool FailFast = false;
};

struct Lifetime {
  TimePoint Start;
  platform::Duration Deadline{0};  // 0: none
  platform::Duration Elapsed{0};
  TimePoint ServerStart;
  platform::Duration ServerElapsed{0};
};

struct Auth {
  std::string Security = "none";
  bool Encrypted = false;
  bool Signed = false;
  bool PrivacyBoosted = false;
};

struct Network {
  std::optional<rpctypes::NetAddr> LocalAddr;
  std::optional<rpctypes::NetAddr> RemoteAddr;
  rpctypes::Peer Peer;
  std::string Protocol;
  netqos::Class QOS;
};

struct StreamState {
  int32_t Seqno = 0;
  bool Final = false;
};

// One message as the RPC core hands it in.
struct Payload {
  std::optional<std::string_view> Pay;  // the serialized message, when there is one
  int64_t PayLen = 0;
  int64_t WirePayLen = 0;
  int64_t WireLen = 0;
};

// The request trace's extra title: the span's ids.
struct Title {
  uint64_t TraceID = 0;
  uint64_t ID = 0;
  uint64_t ParentID = 0;
  platform::SafeHtml HTML() const;
};

class Trace : public std::enable_shared_from_this<Trace> {
 public:
  void SetClientInfo(const ClientInfo& c);
  void SetStreamState(const StreamState& s);
  void SetAuth(const Auth& a);
  void SetLifetime(const Lifetime& l);
  void SetNetwork(const Network& n);

  // Opens the request trace; the Trace must be owned by a shared_ptr.
  void Start(const platform::ContextPtr& ctx, std::string_view family, std::string_view method);
  // Records one message of type `type` (its default instance).
  void RecordPayload(const Payload& p, const google::protobuf::Message* type);
  // Logs the final status (none: OK) and closes the request trace.
  void Finish(const status::Status* s);
  void LazyLog(std::shared_ptr<requestz::EventValue> v, bool sensitive);
  template <class... A>
  void Printf(std::string_view format, const A&... a) {
    if (tr_ == nullptr) {
      noTrace("BUG: Printf with no trace");
      return;
    }
    tr_->Printf(format, a...);
  }

  // Annotate the call's span (only when it is sampled).
  void OrvelRequestPayload(const platform::ContextPtr& ctx, const Payload& p);
  void OrvelResponsePayload(const platform::ContextPtr& ctx, const Payload& p,
                            const status::Status* s);

  // The call summary, as logged at Start.
  std::string String() const;
  platform::SafeHtml HTML() const;

 private:
  static void noTrace(std::string_view what);

  mutable std::mutex mu_;
  uint64_t spanID_ = 0;
  uint64_t traceID_ = 0;
  uint64_t parentID_ = 0;
  bool client_ = false;
  bool streaming_ = false;
  ClientInfo clientInfo_;
  Lifetime lifetime_;
  Auth auth_;
  Network network_;
  StreamState streamState_;
  requestz::Trace* tr_ = nullptr;
};

// The payload size limit (the flag rpc_max_proto_print_length).
int64_t MaxProtoPrintLength();

// The local agent's monitoring address; empty until the start-up hook runs.
std::string MonitorURL();

void Init();

}  // namespace zb::rpctrace
