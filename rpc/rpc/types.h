// Static descriptions of internal-RPC services and the process-wide service
// registry. Generated bindings fill one ServiceDesc per service, with one
// MethodDesc per unary (or legacy streaming) method and one StreamDesc per
// streamed method, and register it under its short and its full name. The
// registry holds references to those records and writes their security
// states in place.
//
//   static rpc::ServiceDesc desc = MakeSvcDesc();  // filled once, never copied
//   rpc::RegisterServiceDesc("Svc", &desc);
//   rpc::RegisterServiceDesc("pkg.Svc", &desc);
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/result.h"

namespace zb::rpc {

class Call;
class Stream;

// A security state: 0 NONE, 1 INTEGRITY, 2 PRIVACY_AND_INTEGRITY,
// 3 STRONG_PRIVACY_AND_INTEGRITY.
enum class secState : uint32_t {
  NONE = 0,
  INTEGRITY = 1,
  PRIVACY_AND_INTEGRITY = 2,
  STRONG_PRIVACY_AND_INTEGRITY = 3,
};
// The state's name; empty for any other value.
std::string String(secState s);
// The state a level text names; an unknown text is logged at ERROR,
// attributed to `site`, and gives NONE.
secState secStateFromLevel(std::string_view name, std::string_view level,
                           const std::source_location& site = std::source_location::current());

// Whether a descriptor sets fail-fast: 0 not given, 1 false, 2 true.
using failFastOption = int;
inline constexpr failFastOption kFailFastUnset = 0;
inline constexpr failFastOption kFailFastFalse = 1;
inline constexpr failFastOption kFailFastTrue = 2;

// The interface a service implementation must satisfy, named by its type.
struct HandlerType {
  const std::type_info* type = nullptr;
  std::string name() const;
  bool operator==(const HandlerType&) const = default;
};
template <class T>
HandlerType HandlerTypeOf() {
  return HandlerType{&typeid(T)};
}

using MethodHandler = std::function<platform::Error(const std::any& impl, Call* call,
                                                    const google::protobuf::Message* req)>;
using StreamHandler = std::function<platform::Error(const platform::ContextPtr& ctx,
                                                    const std::any& impl, Stream* stream)>;

// Bits of MethodDesc::OptionalFields.
enum : int32_t {
  kMethodStreamType = 1 << 0,
  kMethodProtocol = 1 << 1,
  kMethodDeadline = 1 << 2,
  kMethodDuplicateSuppression = 1 << 3,
  kMethodFailFast = 1 << 4,
  kMethodClientLogging = 1 << 5,
  kMethodServerLogging = 1 << 6,
  kMethodSecurityLevel = 1 << 7,
  kMethodResponseFormat = 1 << 8,
  kMethodRequestFormat = 1 << 9,
  kMethodSecurityLabel = 1 << 10,
  kMethodEndUserCredsRequested = 1 << 11,
  kMethodLegacyClientInitialTokens = 1 << 12,
  kMethodLegacyServerInitialTokens = 1 << 13,
};
// Bits of StreamDesc::OptionalFields.
enum : int32_t {
  kStreamClientInitialTokens = 1 << 0,
  kStreamServerInitialTokens = 1 << 1,
  kStreamTokenUnit = 1 << 2,
  kStreamSecurityLevel = 1 << 3,
  kStreamSecurityLabel = 1 << 4,
  kStreamClientLogging = 1 << 5,
  kStreamServerLogging = 1 << 6,
  kStreamDeadline = 1 << 7,
  kStreamFailFast = 1 << 8,
  kStreamEndUserCredsRequested = 1 << 9,
  kStreamLegacyResultType = 1 << 10,
  kStreamLegacyStreamType = 1 << 11,
};

// The view through which the call path reads either kind of descriptor.
class rpcDesc {
 public:
  virtual ~rpcDesc() = default;
  virtual int32_t clientLogging() const = 0;
  virtual bool endUserCredsRequested() const = 0;
  virtual failFastOption failFast() const = 0;
  virtual std::string name() const = 0;
  virtual rpc::secState secState() const = 0;
  virtual std::string securityLabel() const = 0;
  virtual std::string securityLevel() const = 0;
  virtual int32_t serverLogging() const = 0;
  virtual std::pair<platform::Duration, bool> timeout() const = 0;
  // Raises the state to `to` unless it is already at least that high;
  // true when this call raised it.
  virtual bool upgradeSecState(rpc::secState to) = 0;
};

// An atomic security state that copies as its value, so descriptors stay
// aggregates.
class atomicSecState {
 public:
  atomicSecState() = default;
  atomicSecState(const atomicSecState& o) : v_(o.v_.load()) {}
  atomicSecState& operator=(const atomicSecState& o) {
    v_.store(o.v_.load());
    return *this;
  }
  secState load() const { return static_cast<secState>(v_.load(std::memory_order_acquire)); }
  void store(secState s) { v_.store(static_cast<uint32_t>(s), std::memory_order_release); }
  // True when this call raised it.
  bool raise(secState to);

 private:
  std::atomic<uint32_t> v_{0};
};

struct MethodDesc : rpcDesc {
  std::string MethodName;
  std::string PackageName;
  const google::protobuf::Message* ArgumentType = nullptr;
  const google::protobuf::Message* ResultType = nullptr;
  const google::protobuf::Message* StreamType = nullptr;
  std::string Protocol;
  double Deadline = 0;
  bool DuplicateSuppression = false;
  bool FailFast = false;
  int32_t ClientLogging = 0;
  int32_t ServerLogging = 0;
  std::string SecurityLevel;
  std::string ResponseFormat;
  std::string RequestFormat;
  std::string SecurityLabel;
  bool EndUserCredsRequested = false;
  int64_t LegacyClientInitialTokens = 0;
  int64_t LegacyServerInitialTokens = 0;
  int32_t OptionalFields = 0;
  MethodHandler Handler;
  bool isRegisteredHandler = false;
  atomicSecState securityState;

  void Init(const std::source_location& site = std::source_location::current());
  int32_t clientLogging() const override { return ClientLogging; }
  bool endUserCredsRequested() const override { return EndUserCredsRequested; }
  failFastOption failFast() const override;
  std::string name() const override { return MethodName; }
  rpc::secState secState() const override { return securityState.load(); }
  std::string securityLabel() const override { return SecurityLabel; }
  std::string securityLevel() const override { return SecurityLevel; }
  int32_t serverLogging() const override { return ServerLogging; }
  std::pair<platform::Duration, bool> timeout() const override;
  bool upgradeSecState(rpc::secState to) override { return securityState.raise(to); }
  std::string String() const;
};

struct StreamDesc : rpcDesc {
  std::string StreamName;
  std::string PackageName;
  const google::protobuf::Message* ClientMessageType = nullptr;
  const google::protobuf::Message* ServerMessageType = nullptr;
  int64_t ClientInitialTokens = 0;
  int64_t ServerInitialTokens = 0;
  std::string TokenUnit;
  std::string SecurityLevel;
  std::string SecurityLabel;
  int32_t ClientLogging = 0;
  int32_t ServerLogging = 0;
  double Deadline = 0;
  bool FailFast = false;
  bool EndUserCredsRequested = false;
  const google::protobuf::Message* LegacyResultType = nullptr;
  const google::protobuf::Message* LegacyStreamType = nullptr;
  int32_t OptionalFields = 0;
  StreamHandler Handler;
  atomicSecState securityState;

  void Init(const std::source_location& site = std::source_location::current());
  int32_t clientLogging() const override { return ClientLogging; }
  bool endUserCredsRequested() const override { return EndUserCredsRequested; }
  failFastOption failFast() const override;
  std::string name() const override { return StreamName; }
  rpc::secState secState() const override { return securityState.load(); }
  std::string securityLabel() const override { return SecurityLabel; }
  std::string securityLevel() const override { return SecurityLevel; }
  int32_t serverLogging() const override { return ServerLogging; }
  std::pair<platform::Duration, bool> timeout() const override;
  bool upgradeSecState(rpc::secState to) override { return securityState.raise(to); }
  std::string String() const;
};

struct ServiceDesc {
  std::string Filename;
  std::string ServiceName;
  rpc::HandlerType HandlerType;
  rpc::HandlerType GRPCHandlerType;
  std::string FullName;
  double FailureDetectionDelay = 0;
  std::vector<MethodDesc> Methods;
  std::vector<StreamDesc> Streams;
  int32_t OptionalFields = 0;

  // The schema file in its message form, from the process-wide registry;
  // "rpc: could not find descriptor for <FullName>" when it is not there.
  platform::Result<google::protobuf::FileDescriptorProto> ProtoDesc() const;
  // With field names, as "%+v" shows a record.
  std::string String() const;
};

// Registers `desc` under `name`, replacing any earlier one, and sets the
// security state of each of its methods and streams.
void RegisterServiceDesc(std::string_view name, ServiceDesc* desc,
                         const std::source_location& site = std::source_location::current());
// The descriptor registered under `name`, or nullptr.
ServiceDesc* LookupServiceDesc(std::string_view name);
// Every name registered, in the order of its first registration.
std::vector<std::string> RegisteredServiceNames();

// "/pkg.Svc/Method" -> {"pkg.Svc", "Method"}; "/Svc.Method" -> {"Svc",
// "Method"}; anything else -> two empty texts.
std::pair<std::string, std::string> ParseMethod(std::string_view text);

}  // namespace zb::rpc
