/*
 * Serves the metrics methods from one method list: expansions of that list generate the hook
 * handlers, the description entries, the function shapes and the handler-map methods, so these
 * stay in step when the list changes. A call enters through the description's handler, which
 * passes the matching server member to the unary hook; in the handler-map server that member runs
 * the function set for its name. Registration under another name builds a second description over
 * the same kind of handlers, with a renamed schema file as metadata.
 */
#include "api/zunderby/logging/v2/loggingpb/logging_metrics_grpc.h"

#include <typeinfo>

#include "platform/grpc/init.h"
#include "platform/init.h"

namespace zb::loggingpb {

using platform::ContextPtr;
using platform::Result;
using rpcstack::MessagePtr;

// The hook's own serviceName goes to UnaryHook rather than the constant name, so calls under a
// renamed description carry the new name; #M supplies the method part, such as GetLogMetric.
#define ZB_X(M, Req, Resp)                                                             \
  Result<MessagePtr> MetricsServiceV2HandlerHook::MetricsServiceV2_##M##_Handler(      \
      rpcstack::Service* srv, ContextPtr ctx, const rpcstack::DecodeFunc& dec,         \
      const rpcstack::UnaryServerInterceptor* interceptor) const {                     \
    return rpcstack::UnaryHook(serviceName, #M, srv, std::move(ctx), dec, interceptor, \
                               &MetricsServiceV2Server::M);                            \
  }
ZB_GRPC_METRICS_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X

rpcstack::ServiceDesc generateMetricsServiceV2ServiceDesc(const std::string& serviceName,
                                                          std::any metadata) {
  using H = MetricsServiceV2HandlerHook;
  return rpcstack::UnaryServiceDesc<H, MetricsServiceV2Server>(
      serviceName, "zb::loggingpb::MetricsServiceV2Server",
      {
#define ZB_X(M, Req, Resp) {#M, &H::MetricsServiceV2_##M##_Handler},
          ZB_GRPC_METRICS_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
      },
      std::move(metadata));
}

const rpcstack::ServiceDesc& MetricsServiceV2ServiceDesc() {
  // Built on first use and never deleted, so the reference stays valid during static destruction.
  // Without the std::string wrapper the std::any would hold a const char*.
  static const rpcstack::ServiceDesc* d =
      new rpcstack::ServiceDesc(generateMetricsServiceV2ServiceDesc(
          kMetricsServiceV2Name, std::string(kMetricsServiceV2ProtoPath)));
  return *d;
}

namespace {

// Keyed by method name; typeid is taken of the std::function alias, so a std::any holding a bare
// lambda has a different type.
const rpcstack::HandlerShapes& Shapes() {
  static const auto* m = new rpcstack::HandlerShapes{
#define ZB_X(M, Req, Resp) {#M, {&typeid(M##Func), "zb::loggingpb::" #M "Func"}},
      ZB_GRPC_METRICS_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
  };
  return *m;
}

}  // namespace

UnimplementedMetricsServiceV2Server::UnimplementedMetricsServiceV2Server()
    : handlers("MetricsServiceV2", Shapes()) {}

platform::Error UnimplementedMetricsServiceV2Server::SetMethodHandler(std::string_view method,
                                                                      std::any fn) {
  return handlers.Set(method, std::move(fn));
}

#define ZB_X(M, Req, Resp)                                                                      \
  rpcstack::Owned<Resp> UnimplementedMetricsServiceV2Server::M(ContextPtr ctx, const Req& in) { \
    return handlers.Call<M##Func>(#M, std::move(ctx), in);                                      \
  }
ZB_GRPC_METRICS_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X

std::shared_ptr<rpcstack::UnimplementedService> NewUnimplementedMetricsServiceV2Server() {
  return std::make_shared<UnimplementedMetricsServiceV2Server>();
}

void registerUnimplementedMetricsServiceV2Server(
    rpcstack::ServiceRegistrar& s, std::shared_ptr<rpcstack::UnimplementedService> srv,
    std::string_view name) {
  auto impl = rpcstack::HandlerMapServerOrDie<UnimplementedMetricsServiceV2Server>(
      srv, "registerUnimplementedMetricsServiceV2Server", "UnimplementedMetricsServiceV2Server");
  RegisterMetricsServiceV2ServerWithServiceRenamed(s, std::move(impl), name);
}

void RegisterMetricsServiceV2ServerWithServiceRenamed(rpcstack::ServiceRegistrar& s,
                                                      std::shared_ptr<MetricsServiceV2Server> srv,
                                                      std::string_view name) {
  // The short service name and the new full one are passed separately, for example
  // MetricsServiceV2 and ops.admin.v1.Svc. The result has to exist before the description that
  // takes it as metadata.
  std::string gz =
      rpcstack::RenamedServiceFile(MetricsServiceV2ServiceDesc(), "MetricsServiceV2", name);
  s.RegisterService(generateMetricsServiceV2ServiceDesc(std::string(name), std::move(gz)),
                    std::move(srv));
}

void InitMetricsServiceV2() {
  // The platform and the stack are initialised before the description is built, and building it
  // here takes that work out of the first renamed registration.
  ZB_INIT_ONCE({
    platform::Init();
    rpcstack::Init();
    MetricsServiceV2ServiceDesc();
    rpcstack::RegisterUnimplementedService(kMetricsServiceV2Name,
                                           NewUnimplementedMetricsServiceV2Server,
                                           registerUnimplementedMetricsServiceV2Server);
  });
}

}  // namespace zb::loggingpb
