#include "api/zunderby/logging/v2/loggingrpc/logging_rpc.h"

#include "api/zunderby/logging/v2/loggingrpc/logging_rpc_internal.h"

namespace zb::loggingrpc {

#define ZB_X_S(S, Q)                                                                         \
  platform::Error LoggingServiceV2_##S##_Handler(const platform::ContextPtr& ctx,            \
                                                 const std::any& srv, rpc::Stream* stream) { \
    return rpcbind::ServerStreaming<internal::LoggingServiceV2_##S##Server, Q>(#S, ctx, srv, \
                                                                               stream);      \
  }
#define ZB_X_B(S, Q)                                                                             \
  platform::Error LoggingServiceV2_##S##_Handler(const platform::ContextPtr& ctx,                \
                                                 const std::any& srv, rpc::Stream* stream) {     \
    return rpcbind::BidiStreaming<internal::LoggingServiceV2_##S##Server>(#S, ctx, srv, stream); \
  }
#define ZB_X(S, K, Q, R) ZB_X_##K(S, Q)
ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X
#undef ZB_X_S
#undef ZB_X_B

const rpcbind::OperationTable* LoggingServiceV2Server::Operations() const {
  static const rpcbind::OperationTable* t = [] {
    auto* t = new rpcbind::OperationTable;
#define ZB_X(S, ...) t->Add(#S, &LoggingServiceV2Server::S);
    ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X
    return t;
  }();
  return t;
}

rpc::ServiceDesc& LoggingServiceV2Desc() {
  static rpc::ServiceDesc* d = [] {
    auto* d = new rpc::ServiceDesc;
    d->Filename = "zunderby/logging/v2/logging.proto";
    d->ServiceName = "LoggingServiceV2";
    d->HandlerType = rpc::HandlerTypeOf<LoggingServiceV2Server>();
    d->GRPCHandlerType = rpc::HandlerTypeOf<GRPCLoggingServiceV2Server>();
    d->FullName = "zunderby.logging.v2.LoggingServiceV2";
    d->FailureDetectionDelay = 0;
    d->OptionalFields = 1;  // the failure-detection delay is given
#define ZB_X(M, Q, R, SEC, REQF, RESPF)                                                          \
  d->Methods.push_back(rpcbind::MethodOf(#M, "zunderby.logging.v2", &Q::default_instance(),      \
                                         &R::default_instance(), LoggingServiceV2_##M##_Handler, \
                                         SEC, REQF, RESPF));
    ZB_LOGGING_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
    // Streams served as legacy streaming methods (kind S) name the empty
    // message as their legacy result.
#define ZB_LEGACY_S &::google::protobuf::Empty::default_instance()
#define ZB_LEGACY_B nullptr
#define ZB_X(S, K, Q, R)                                                                         \
  d->Streams.push_back(rpcbind::StreamOf(#S, "zunderby.logging.v2", &Q::default_instance(),      \
                                         &R::default_instance(), LoggingServiceV2_##S##_Handler, \
                                         "PRIVACY_AND_INTEGRITY", ZB_LEGACY_##K));
    ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X
#undef ZB_LEGACY_S
#undef ZB_LEGACY_B
    return d;
  }();
  return *d;
}

}  // namespace zb::loggingrpc
