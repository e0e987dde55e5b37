// The process-wide access-control hooks that pages and outgoing calls
// consult, and the rate-ACL page /rateaclz.
//
// Every hook starts as a default that allows everything: this program links
// no real access-control component. A program that serves its status pages
// must install a label ACL that fails closed before it starts serving
// (docs/ARCHITECTURE.md says how). Hooks are replaced only during start-up,
// before any request arrives; readers load them atomically.
//
//   if (platform::Error err = aclreg::LabelACL().CheckAccessHTTP(r, "admin")) {
//     platform::HttpError(w, err.message(), 403);
//     return;
//   }
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "production/dependency/rpc/outboundacl/proto/protocols.pb.h"
#include "security/rpcpolicycompliance/rpcpolicycompliance.h"

namespace zb::aclreg {

// May this request use a page or operation with this label? No error means
// yes; an error means no, and its text says why.
class LabelACLInterface {
 public:
  virtual ~LabelACLInterface() = default;
  virtual platform::Error CheckAccess(const std::string& user, const std::string& label) = 0;
  virtual platform::Error CheckAccessHTTP(const platform::HttpRequest& r,
                                          const std::string& label) = 0;
};

// The scopes a server declares for dependency control.
class DependencyScopes {
 public:
  DependencyScopes() = default;
  explicit DependencyScopes(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  // Yes when `s` is a record holding at least one scope.
  static bool HasModels(const DependencyScopes* s) { return s != nullptr && !s->m_.empty(); }
  bool HasModels() const { return !m_.empty(); }
  // The instance of scope `id`, if the record holds it.
  std::optional<std::string> Instance(const std::string& id) const;

 private:
  std::map<std::string, std::string> m_;  // ScopeID -> ScopeInstance
};

// The facts of one outgoing internal RPC.
struct OutboundInfo {
  std::string Service;
  std::string Method;
  std::string HivaneCell;
  std::string UnauthenticatedHost;
  std::string Username;
  std::string RemoteAddress;
  bool IsHivaneJob = false;
  double ServerLayer = 0;
  std::shared_ptr<const DependencyScopes> ServerScopes;  // may be empty
  bool IsExempt = false;
  ::production::dependency::rpc::outboundacl::Protocol Protocol =
      ::production::dependency::rpc::outboundacl::PROTOCOL_UNKNOWN;
  std::string DialAddr;
  std::string ProtoPackageName;
};

// May this outgoing call be sent?
class OutboundACLInterface {
 public:
  virtual ~OutboundACLInterface() = default;
  virtual bool IsAllowed(const OutboundInfo& info) = 0;
};

// What the internal RPC core's service multiplexer enforces on each call.
// This program provides no implementation.
class PolicyEnforcerInterface {
 public:
  virtual ~PolicyEnforcerInterface() = default;
  virtual platform::Error ApplyConstraint(rpcpolicycompliance::Constraint* c) = 0;
  virtual void CompleteObligations(const platform::ContextPtr& ctx, const std::any& msg,
                                   const platform::Error& status) = 0;
  virtual std::tuple<std::any, std::any, platform::Error> EnforcePlinket(
      const platform::ContextPtr& ctx, const std::any& msg) = 0;
};

// The process-wide label ACL (the null one, which warns once and allows,
// until replaced).
LabelACLInterface& LabelACL();
// The process-wide outbound ACL (allows every call until replaced).
OutboundACLInterface& OutboundACL();

// Replace a hook; only during start-up, before any request is served. The
// object must live for the rest of the process. Null restores the default.
void SetLabelACL(LabelACLInterface* acl);
void SetOutboundACL(OutboundACLInterface* acl);

using PageFunc = std::function<void(platform::HttpResponseWriter&, const platform::HttpRequest&)>;
// Replaces the rate-ACL page function (only during start-up); an empty
// function restores the default page.
void SetRateACLPage(PageFunc page);

// The /rateaclz handler: runs the rate-ACL page function.
void RateACLZ(platform::HttpResponseWriter& w, const platform::HttpRequest& r);

void Init();

}  // namespace zb::aclreg
