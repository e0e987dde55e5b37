/*
 * Turns a service record's declared security levels, deadlines and fail-fast flags into typed
 * values, renders records as text, and keeps the process-wide table from service name to record.
 * Registration joins these parts: it stores the record's pointer under a name, then runs Init on
 * its methods and streams to set their atomic security states from the level texts. Those states
 * can later be raised without the table's lock. Lookups share a mutex with registration, so they
 * wait for a running one to finish.
 */
#include "rpc/rpc/types.h"

#include <cmath>
#include <map>
#include <shared_mutex>

#include <google/protobuf/descriptor.h>

#include "base/log/log.h"
#include "platform/fmt.h"
#include "rpc/rpc/hooks.h"

namespace zb::rpc {

std::string String(secState s) {
  switch (s) {
    case secState::NONE: return "NONE";
    case secState::INTEGRITY: return "INTEGRITY";
    case secState::PRIVACY_AND_INTEGRITY: return "PRIVACY_AND_INTEGRITY";
    case secState::STRONG_PRIVACY_AND_INTEGRITY: return "STRONG_PRIVACY_AND_INTEGRITY";
  }
  return "";
}

secState secStateFromLevel(std::string_view name, std::string_view level,
                           const std::source_location& site) {
  // Matching is exact and case-sensitive. An empty level means NONE and is not logged, while an
  // unlisted text such as "integrity" falls through to the error.
  if (level.empty() || level == "NONE") return secState::NONE;
  if (level == "INTEGRITY") return secState::INTEGRITY;
  if (level == "PRIVACY_AND_INTEGRITY") return secState::PRIVACY_AND_INTEGRITY;
  if (level == "STRONG_PRIVACY_AND_INTEGRITY") return secState::STRONG_PRIVACY_AND_INTEGRITY;
  log::ErrorDepth(site, std::string("RPC: unknown security level at initialization: ") +
                            std::string(name) + std::string(level));
  return secState::NONE;
}

bool atomicSecState::raise(secState to) {
  uint32_t want = static_cast<uint32_t>(to);
  uint32_t cur = v_.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so the test is repeated on the newest value. If cur is 1, want
  // is 2 and another thread stores 3 first, the loop ends with false; a spurious failure just goes
  // round again.
  while (cur < want) {
    if (v_.compare_exchange_weak(cur, want, std::memory_order_acq_rel)) return true;
  }
  return false;
}

std::string HandlerType::name() const {
  return type ? platform::DemangledName(*type) : std::string("<nil>");
}

namespace {

// The value counts only when its presence bit is set, which keeps an explicit false (1) apart from
// a field left out (0).
failFastOption FailFastOf(bool given, bool v) {
  if (!given) return kFailFastUnset;
  return v ? kFailFastTrue : kFailFastFalse;
}

// The duration is computed even when the field was not given, so callers must check the flag.
// Seconds become nanoseconds: 2.5 gives 2,500,000,000.
std::pair<platform::Duration, bool> TimeoutOf(double deadline, bool given) {
  // Truncation toward zero, as a conversion of the product to an integer.
  double ns = std::trunc(deadline * 1e9);
  return {platform::Duration(static_cast<int64_t>(ns)), given};
}

std::string TypeText(const google::protobuf::Message* m) {
  return m ? "*" + m->GetDescriptor()->full_name() : std::string("<nil>");
}

}  // namespace

// Uses a plain store rather than raise, so a repeated registration puts back the declared level
// even if the state was raised meanwhile.
void MethodDesc::Init(const std::source_location& site) {
  securityState.store(secStateFromLevel(MethodName, SecurityLevel, site));
}
failFastOption MethodDesc::failFast() const {
  return FailFastOf(OptionalFields & kMethodFailFast, FailFast);
}
std::pair<platform::Duration, bool> MethodDesc::timeout() const {
  return TimeoutOf(Deadline, OptionalFields & kMethodDeadline);
}

void StreamDesc::Init(const std::source_location& site) {
  securityState.store(secStateFromLevel(StreamName, SecurityLevel, site));
}
failFastOption StreamDesc::failFast() const {
  return FailFastOf(OptionalFields & kStreamFailFast, FailFast);
}
std::pair<platform::Duration, bool> StreamDesc::timeout() const {
  return TimeoutOf(Deadline, OptionalFields & kStreamDeadline);
}

std::string MethodDesc::String() const {
  return platform::Sprintf(
      "{MethodName:%s PackageName:%s ArgumentType:%s ResultType:%s StreamType:%s Protocol:%s "
      "Deadline:%v DuplicateSuppression:%t FailFast:%t ClientLogging:%d ServerLogging:%d "
      "SecurityLevel:%s ResponseFormat:%s RequestFormat:%s SecurityLabel:%s "
      "EndUserCredsRequested:%t LegacyClientInitialTokens:%d LegacyServerInitialTokens:%d "
      "OptionalFields:%d Handler:%s isRegisteredHandler:%t securityState:%d}",
      MethodName, PackageName, TypeText(ArgumentType), TypeText(ResultType), TypeText(StreamType),
      Protocol, Deadline, DuplicateSuppression, FailFast, ClientLogging, ServerLogging,
      SecurityLevel, ResponseFormat, RequestFormat, SecurityLabel, EndUserCredsRequested,
      LegacyClientInitialTokens, LegacyServerInitialTokens, OptionalFields,
      Handler ? "<func>" : "<nil>", isRegisteredHandler,
      static_cast<uint32_t>(securityState.load()));
}

std::string StreamDesc::String() const {
  return platform::Sprintf(
      "{StreamName:%s PackageName:%s ClientMessageType:%s ServerMessageType:%s "
      "ClientInitialTokens:%d ServerInitialTokens:%d TokenUnit:%s SecurityLevel:%s "
      "SecurityLabel:%s ClientLogging:%d ServerLogging:%d Deadline:%v FailFast:%t "
      "EndUserCredsRequested:%t LegacyResultType:%s LegacyStreamType:%s OptionalFields:%d "
      "Handler:%s securityState:%d}",
      StreamName, PackageName, TypeText(ClientMessageType), TypeText(ServerMessageType),
      ClientInitialTokens, ServerInitialTokens, TokenUnit, SecurityLevel, SecurityLabel,
      ClientLogging, ServerLogging, Deadline, FailFast, EndUserCredsRequested,
      TypeText(LegacyResultType), TypeText(LegacyStreamType), OptionalFields,
      Handler ? "<func>" : "<nil>", static_cast<uint32_t>(securityState.load()));
}

std::string ServiceDesc::String() const {
  std::string methods = "[";
  for (size_t i = 0; i < Methods.size(); i++) methods += (i ? " " : "") + Methods[i].String();
  methods += "]";
  std::string streams = "[";
  for (size_t i = 0; i < Streams.size(); i++) streams += (i ? " " : "") + Streams[i].String();
  streams += "]";
  return platform::Sprintf(
      "{Filename:%s ServiceName:%s HandlerType:%s GRPCHandlerType:%s FullName:%s "
      "FailureDetectionDelay:%v Methods:%s Streams:%s OptionalFields:%d}",
      Filename, ServiceName, HandlerType.name(), GRPCHandlerType.name(), FullName,
      FailureDetectionDelay, methods, streams, OptionalFields);
}

platform::Result<google::protobuf::FileDescriptorProto> ServiceDesc::ProtoDesc() const {
  // The generated pool holds the schema files compiled into the program. The search goes by
  // Filename, but the error names FullName.
  const google::protobuf::FileDescriptor* fd =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(Filename);
  if (!fd) return platform::Errorf("rpc: could not find descriptor for %s", FullName);
  google::protobuf::FileDescriptorProto out;
  fd->CopyTo(&out);
  return out;
}

namespace {
struct Registry {
  std::shared_mutex mu;
  // std::less<> lets a string_view be searched without building a std::string. The records are not
  // owned and must outlive their registration.
  std::map<std::string, ServiceDesc*, std::less<>> m;
  std::vector<std::string> order;
};
// Built on first use, so static initializers in other files can register, and never destroyed, so
// lookups during exit still work.
Registry& Services() {
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

void RegisterServiceDesc(std::string_view name, ServiceDesc* desc,
                         const std::source_location& site) {
  initf("RegisterServiceDesc(%q, %+v)", name, *desc);
  Registry& r = Services();
  std::unique_lock<std::shared_mutex> l(r.mu);
  // The flag is true only for a new name, so replacing a record leaves the name at its first place
  // in order.
  if (r.m.insert_or_assign(std::string(name), desc).second) r.order.emplace_back(name);
  // Done under the exclusive lock, so no lookup can return this record while its states are half
  // set.
  for (MethodDesc& m : desc->Methods) m.Init(site);
  for (StreamDesc& s : desc->Streams) s.Init(site);
}

ServiceDesc* LookupServiceDesc(std::string_view name) {
  Registry& r = Services();
  std::shared_lock<std::shared_mutex> l(r.mu);
  auto it = r.m.find(name);
  return it == r.m.end() ? nullptr : it->second;
}

std::vector<std::string> RegisteredServiceNames() {
  Registry& r = Services();
  std::shared_lock<std::shared_mutex> l(r.mu);
  return r.order;
}

std::pair<std::string, std::string> ParseMethod(std::string_view text) {
  if (text.size() < 4 || text[0] != '/') return {};
  // The last slash splits, so "/a//b" gives "a/" and "b". When the leading slash is the only one,
  // rfind gives 0 and the dot form is tried.
  size_t slash = text.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    return {std::string(text.substr(1, slash - 1)), std::string(text.substr(slash + 1))};
  }
  // The first dot splits: in "/Svc.M.x" it is at index 4, so substr(1, 3) gives "Svc" and "M.x"
  // remains.
  size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    return {std::string(text.substr(1, dot - 1)), std::string(text.substr(dot + 1))};
  }
  return {};
}

}  // namespace zb::rpc
