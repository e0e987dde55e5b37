/*
 * Builds the server side of the configuration service by expanding one method list several times:
 * into hook handlers, description entries, handler types and forwarding methods. An incoming call
 * enters a hook handler, which hands the stack a pointer to the matching server method; in the
 * handler-map server that method looks up the function set for its name. A service can also be
 * registered under another name, with a freshly generated description and schema metadata to
 * match. Start-up prepares the stack before it files the service there.
 */
#include "api/zunderby/logging/v2/loggingpb/logging_config_grpc.h"

#include <typeinfo>

#include "platform/grpc/init.h"
#include "platform/init.h"

namespace zb::loggingpb {

using platform::ContextPtr;
using platform::Result;
using rpcstack::MessagePtr;

// For ListBuckets this defines ConfigServiceV2_ListBuckets_Handler, which passes "ListBuckets" and
// &ConfigServiceV2Server::ListBuckets to the stack. The service name is read from the hook, not
// from the constant, so handlers of a renamed service report the new name. Req and Resp go unused
// but must stay, since the list passes three arguments.
#define ZB_X(M, Req, Resp)                                                             \
  Result<MessagePtr> ConfigServiceV2HandlerHook::ConfigServiceV2_##M##_Handler(        \
      rpcstack::Service* srv, ContextPtr ctx, const rpcstack::DecodeFunc& dec,         \
      const rpcstack::UnaryServerInterceptor* interceptor) const {                     \
    return rpcstack::UnaryHook(serviceName, #M, srv, std::move(ctx), dec, interceptor, \
                               &ConfigServiceV2Server::M);                             \
  }
ZB_GRPC_CONFIG_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X

rpcstack::ServiceDesc generateConfigServiceV2ServiceDesc(const std::string& serviceName,
                                                         std::any metadata) {
  using H = ConfigServiceV2HandlerHook;
  return rpcstack::UnaryServiceDesc<H, ConfigServiceV2Server>(
      serviceName, "zb::loggingpb::ConfigServiceV2Server",
      {
#define ZB_X(M, Req, Resp) {#M, &H::ConfigServiceV2_##M##_Handler},
          ZB_GRPC_CONFIG_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
      },
      std::move(metadata));
}

const rpcstack::ServiceDesc& ConfigServiceV2ServiceDesc() {
  // Built on the first call and deliberately never deleted, so the returned reference stays valid
  // even while other statics are destroyed at exit. The path is wrapped in std::string because
  // std::any keeps the exact type: a bare constant would be stored as const char*, unlike the
  // std::string that a renamed registration stores.
  static const rpcstack::ServiceDesc* d =
      new rpcstack::ServiceDesc(generateConfigServiceV2ServiceDesc(
          kConfigServiceV2Name, std::string(kConfigServiceV2ProtoPath)));
  return *d;
}

namespace {

const rpcstack::HandlerShapes& Shapes() {
  // Pairs each method name with the exact function type expected for it and that type's printable
  // name. A lambda put straight into std::any has its own closure type, not ListBucketsFunc, so
  // callers must wrap it first.
  static const auto* m = new rpcstack::HandlerShapes{
#define ZB_X(M, Req, Resp) {#M, {&typeid(M##Func), "zb::loggingpb::" #M "Func"}},
      ZB_GRPC_CONFIG_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
  };
  return *m;
}

}  // namespace

UnimplementedConfigServiceV2Server::UnimplementedConfigServiceV2Server()
    : handlers("ConfigServiceV2", Shapes()) {}

platform::Error UnimplementedConfigServiceV2Server::SetMethodHandler(std::string_view method,
                                                                     std::any fn) {
  return handlers.Set(method, std::move(fn));
}

#define ZB_X(M, Req, Resp)                                                                     \
  rpcstack::Owned<Resp> UnimplementedConfigServiceV2Server::M(ContextPtr ctx, const Req& in) { \
    return handlers.Call<M##Func>(#M, std::move(ctx), in);                                     \
  }
ZB_GRPC_CONFIG_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X

std::shared_ptr<rpcstack::UnimplementedService> NewUnimplementedConfigServiceV2Server() {
  return std::make_shared<UnimplementedConfigServiceV2Server>();
}

void registerUnimplementedConfigServiceV2Server(rpcstack::ServiceRegistrar& s,
                                                std::shared_ptr<rpcstack::UnimplementedService> srv,
                                                std::string_view name) {
  // The stack hands over a general service pointer, so the concrete handler-map type has to be
  // recovered before registration; the two strings name this function and the wanted type.
  auto impl = rpcstack::HandlerMapServerOrDie<UnimplementedConfigServiceV2Server>(
      srv, "registerUnimplementedConfigServiceV2Server", "UnimplementedConfigServiceV2Server");
  RegisterConfigServiceV2ServerWithServiceRenamed(s, std::move(impl), name);
}

void RegisterConfigServiceV2ServerWithServiceRenamed(rpcstack::ServiceRegistrar& s,
                                                     std::shared_ptr<ConfigServiceV2Server> srv,
                                                     std::string_view name) {
  // The default description is only read, so registering under "ops.admin.v1.Svc" leaves it as it
  // was. The new schema file and the new description must be given the same `name`, or the
  // metadata would describe a different service from the one registered.
  std::string gz =
      rpcstack::RenamedServiceFile(ConfigServiceV2ServiceDesc(), "ConfigServiceV2", name);
  s.RegisterService(generateConfigServiceV2ServiceDesc(std::string(name), std::move(gz)),
                    std::move(srv));
}

void InitConfigServiceV2() {
  // Order matters: the platform and the RPC stack are initialised before anything is filed with
  // the stack. The description's result is dropped because the call serves only to build it now,
  // not on first use. The last two arguments are passed as functions, not called here.
  ZB_INIT_ONCE({
    platform::Init();
    rpcstack::Init();
    ConfigServiceV2ServiceDesc();
    rpcstack::RegisterUnimplementedService(kConfigServiceV2Name,
                                           NewUnimplementedConfigServiceV2Server,
                                           registerUnimplementedConfigServiceV2Server);
  });
}

}  // namespace zb::loggingpb
