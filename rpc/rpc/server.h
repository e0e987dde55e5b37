// The pieces of the server side of a call that generated handlers and a
// server's dispatcher use: response frames, cancelling a server call, the
// read-only view of the incoming call, and the ranges trusted to proxy
// incoming connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "base/flag/flag.h"
#include "base/status/status.h"
#include "env/ipaddress/ipaddress.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "observe/requestz/requestz.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/fmt.h"
#include "rpc/rpc/duplicate.h"
#include "rpc/rpc/message.h"
#include "rpc/rpctypes/rpctypes.h"

namespace zb::rpc {

class Call;

// The read-only view of an incoming call that service code gets from its
// context (Inbound).
class InboundCall {
 public:
  virtual ~InboundCall() = default;
  virtual bool Encrypted() const = 0;
  virtual std::shared_ptr<status::MessageSet> EncryptedReqExt() const = 0;
  virtual std::pair<uint64_t, bool> ID() const = 0;
  virtual rpctypes::CallInfo Info() const = 0;
  virtual void LazyLog(std::shared_ptr<requestz::EventValue> v, bool sensitive) = 0;
  // Ends the process for a call without connection (a client call).
  virtual std::pair<std::optional<rpctypes::NetAddr>, bool> LocalAddr() const = 0;
  virtual std::string Method() const = 0;
  // Runs `f` on the response extensions (made when absent) under the call's
  // mutex; `f` must not use the call.
  virtual void ModifyRespExt(const std::function<void(status::MessageSet*)>& f) = 0;
  virtual std::pair<std::optional<rpctypes::NetAddr>, bool> RemoteAddr() const = 0;
  virtual rpctypes::Peer RemotePeer() const = 0;
  virtual std::shared_ptr<status::MessageSet> ReqExt() const = 0;
  virtual uint64_t SchedulingHash() const = 0;
  virtual bool Signed() const = 0;
  template <class... A>
  void Tracef(std::string_view format, const A&... a) {
    tracef(platform::Sprintf(format, a...));
  }

 protected:
  virtual void tracef(std::string line) = 0;
};
using InboundCallRef = std::shared_ptr<InboundCall>;

// The view of the call a context stores, and whether there is one.
std::pair<InboundCallRef, bool> Inbound(const platform::ContextPtr& ctx);
// Replaces what Inbound answers for a found view: (context, found) -> answer.
// Start-up only.
using inboundHook =
    std::function<std::pair<InboundCallRef, bool>(const platform::ContextPtr&, InboundCallRef)>;
void SetInboundHook(inboundHook h);

namespace internal {
// The view a call's context answers with. It refers to the call without
// owning it: the call owns the context that hands the view out.
class inboundCall final : public InboundCall {
 public:
  explicit inboundCall(std::weak_ptr<Call> c) : c_(std::move(c)) {}

  bool Encrypted() const override;
  std::shared_ptr<status::MessageSet> EncryptedReqExt() const override;
  std::pair<uint64_t, bool> ID() const override;
  rpctypes::CallInfo Info() const override;
  void LazyLog(std::shared_ptr<requestz::EventValue> v, bool sensitive) override;
  std::pair<std::optional<rpctypes::NetAddr>, bool> LocalAddr() const override;
  std::string Method() const override;
  void ModifyRespExt(const std::function<void(status::MessageSet*)>& f) override;
  std::pair<std::optional<rpctypes::NetAddr>, bool> RemoteAddr() const override;
  rpctypes::Peer RemotePeer() const override;
  std::shared_ptr<status::MessageSet> ReqExt() const override;
  uint64_t SchedulingHash() const override;
  bool Signed() const override;

  // "rpc.InboundCall(/S.M, #00000000000000ff, inbound)".
  std::string String() const;
  // The request's package_name, "" when absent.
  std::string PackageName() const;

 protected:
  void tracef(std::string line) override;

 private:
  Call& call() const;
  std::weak_ptr<Call> c_;
};

InboundCallRef newInboundCall(std::weak_ptr<Call> c);
}  // namespace internal

class conn;

// What the connection's frame writer reports for one response frame.
struct responseWrite {
  int64_t n = 0;                       // bytes written
  status::StatusPtr st;                // none or OK: written
  bool encodeFailed = false;           // the payload did not encode; nothing was written
  bool timedOut = false;               // the write timed out
  bool completeTimeout = false;        // ... with nothing of the frame written
  std::optional<std::string> payCopy;  // the payload bytes, when asked for
};

// What sendResponse needs of the connection a server call came on. The
// connection unit installs it at start-up; tests may replace it before any
// call.
struct serverConnOps {
  // Under the connection's mutex: true the first time it is asked, so that
  // only the first response on a connection carries the protocol version.
  std::function<bool(conn*)> takeVersionUnsent;
  std::function<bool(conn*)> sendResponseExtensionsOnAbortedStream;
  std::function<responseWrite(conn*, Message* m, ::RPC_Response* h,
                              const google::protobuf::Message* payValue,
                              std::optional<std::string_view> pay, const Call& c, bool copyPayload)>
      writeRPC;
  std::function<std::string(conn*)> String;
  std::function<std::optional<rpctypes::NetAddr>(conn*)> LocalAddr;
  std::function<bool(conn*)> streamingGatlow;
};
// The installed operations, or null.
const serverConnOps* ServerConnOps();
void SetServerConnOps(serverConnOps ops);

// Whether an error (never none) is the use of a closed connection.
bool isErrClosing(const platform::Error& err);

// The legacy stream wrapper check: the type must have the fields
// "stream_message" and "result_message".
platform::Error mixedResultMessage(const google::protobuf::Message& m);

// A list of IP networks as a flag value: "a/n,b/m".
class cidrFlag : public flag::Value {
 public:
  struct network {
    ipaddress::IP base;  // 4 or 16 bytes, masked
    ipaddress::IP mask;  // the same length
  };

  std::any Get() const override { return {}; }
  // Parses the whole list and replaces the current one only when every piece
  // parses; otherwise the parser's error, and the list stays as it was, so a
  // typo never leaves a half-trusted list behind.
  platform::Error Set(std::string_view text) override;
  // The networks in address/prefix form joined by ",".
  std::string String() const override;
  // Whether any network holds `ip` (4 or 16 bytes).
  bool Contains(const ipaddress::IP& ip) const;

 private:
  mutable std::mutex mu_;
  std::vector<network> list_;
};

// The rpc_trampoline_ip_range flag's value; null before start-up.
cidrFlag* TrampolineIPRange();

namespace internal {
// Start-up: sets the default and declares rpc_trampoline_ip_range.
void DeclareTrampolineRange();
}  // namespace internal

}  // namespace zb::rpc
