#include "api/zunderby/logging/v2/loggingpb/logging_billing_grpc.h"

#include <typeinfo>

#include "platform/grpc/init.h"
#include "platform/init.h"

namespace zb::loggingpb {

using platform::ContextPtr;
using platform::Result;
using rpcstack::MessagePtr;

#define ZB_X(M, Req, Resp)                                                             \
  Result<MessagePtr> BillingServiceHandlerHook::BillingService_##M##_Handler(          \
      rpcstack::Service* srv, ContextPtr ctx, const rpcstack::DecodeFunc& dec,         \
      const rpcstack::UnaryServerInterceptor* interceptor) const {                     \
    return rpcstack::UnaryHook(serviceName, #M, srv, std::move(ctx), dec, interceptor, \
                               &BillingServiceServer::M);                              \
  }
ZB_GRPC_BILLING_SERVICE_METHODS(ZB_X)
#undef ZB_X

rpcstack::ServiceDesc generateBillingServiceServiceDesc(const std::string& serviceName,
                                                        std::any metadata) {
  using H = BillingServiceHandlerHook;
  return rpcstack::UnaryServiceDesc<H, BillingServiceServer>(
      serviceName, "zb::loggingpb::BillingServiceServer",
      {
#define ZB_X(M, Req, Resp) {#M, &H::BillingService_##M##_Handler},
          ZB_GRPC_BILLING_SERVICE_METHODS(ZB_X)
#undef ZB_X
      },
      std::move(metadata));
}

const rpcstack::ServiceDesc& BillingServiceServiceDesc() {
  static const rpcstack::ServiceDesc* d =
      new rpcstack::ServiceDesc(generateBillingServiceServiceDesc(
          kBillingServiceName, std::string(kBillingServiceProtoPath)));
  return *d;
}

namespace {

const rpcstack::HandlerShapes& Shapes() {
  static const auto* m = new rpcstack::HandlerShapes{
#define ZB_X(M, Req, Resp) {#M, {&typeid(M##Func), "zb::loggingpb::" #M "Func"}},
      ZB_GRPC_BILLING_SERVICE_METHODS(ZB_X)
#undef ZB_X
  };
  return *m;
}

}  // namespace

UnimplementedBillingServiceServer::UnimplementedBillingServiceServer()
    : handlers("BillingService", Shapes()) {}

platform::Error UnimplementedBillingServiceServer::SetMethodHandler(std::string_view method,
                                                                    std::any fn) {
  return handlers.Set(method, std::move(fn));
}

#define ZB_X(M, Req, Resp)                                                                    \
  rpcstack::Owned<Resp> UnimplementedBillingServiceServer::M(ContextPtr ctx, const Req& in) { \
    return handlers.Call<M##Func>(#M, std::move(ctx), in);                                    \
  }
ZB_GRPC_BILLING_SERVICE_METHODS(ZB_X)
#undef ZB_X

std::shared_ptr<rpcstack::UnimplementedService> NewUnimplementedBillingServiceServer() {
  return std::make_shared<UnimplementedBillingServiceServer>();
}

void registerUnimplementedBillingServiceServer(rpcstack::ServiceRegistrar& s,
                                               std::shared_ptr<rpcstack::UnimplementedService> srv,
                                               std::string_view name) {
  auto impl = rpcstack::HandlerMapServerOrDie<UnimplementedBillingServiceServer>(
      srv, "registerUnimplementedBillingServiceServer", "UnimplementedBillingServiceServer");
  RegisterBillingServiceServerWithServiceRenamed(s, std::move(impl), name);
}

void RegisterBillingServiceServerWithServiceRenamed(rpcstack::ServiceRegistrar& s,
                                                    std::shared_ptr<BillingServiceServer> srv,
                                                    std::string_view name) {
  std::string gz =
      rpcstack::RenamedServiceFile(BillingServiceServiceDesc(), "BillingService", name);
  s.RegisterService(generateBillingServiceServiceDesc(std::string(name), std::move(gz)),
                    std::move(srv));
}

void InitBillingService() {
  ZB_INIT_ONCE({
    platform::Init();
    rpcstack::Init();
    BillingServiceServiceDesc();
    rpcstack::RegisterUnimplementedService(kBillingServiceName,
                                           NewUnimplementedBillingServiceServer,
                                           registerUnimplementedBillingServiceServer);
  });
}

}  // namespace zb::loggingpb
