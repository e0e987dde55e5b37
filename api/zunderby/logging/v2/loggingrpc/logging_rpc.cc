/*
 * Defines the stream handlers of LoggingServiceV2 by hand-written macros, then its unary handlers
 * and descriptor through servicedef.inc. Each stream handler passes the call to an rpcbind
 * template, which is given the stream's wrapper type from logging_rpc_internal.h.
 */
#include "api/zunderby/logging/v2/loggingrpc/logging_rpc.h"

#include "api/zunderby/logging/v2/loggingrpc/logging_rpc_internal.h"

namespace zb::loggingrpc {

// One request, many responses: Q is passed along because this kind's wrapper has no typed Recv.
#define ZB_X_S(S, Q)                                                                         \
  platform::Error LoggingServiceV2_##S##_Handler(const platform::ContextPtr& ctx,            \
                                                 const std::any& srv, rpc::Stream* stream) { \
    return rpcbind::ServerStreaming<internal::LoggingServiceV2_##S##Server, Q>(#S, ctx, srv, \
                                                                               stream);      \
  }
// Both sides stream: Q goes unused, since the wrapper's own Recv already returns it.
#define ZB_X_B(S, Q)                                                                             \
  platform::Error LoggingServiceV2_##S##_Handler(const platform::ContextPtr& ctx,                \
                                                 const std::any& srv, rpc::Stream* stream) {     \
    return rpcbind::BidiStreaming<internal::LoggingServiceV2_##S##Server>(#S, ctx, srv, stream); \
  }
// Pasting K picks the generator: ReadLogEntries with kind S becomes ZB_X_S, TailLogEntries with
// kind B becomes ZB_X_B. A new kind needs its own ZB_X_ macro.
#define ZB_X(S, K, Q, R) ZB_X_##K(S, Q)
ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X
#undef ZB_X_S
#undef ZB_X_B

#define ZB_RPCBIND_SERVICE LoggingServiceV2
#define ZB_RPCBIND_METHODS ZB_LOGGING_SERVICE_V2_METHODS
#define ZB_RPCBIND_STREAMS ZB_LOGGING_SERVICE_V2_STREAMS
#define ZB_RPCBIND_DESC LoggingServiceV2Desc
#define ZB_RPCBIND_PACKAGE "zunderby.logging.v2"
#define ZB_RPCBIND_FILE "zunderby/logging/v2/logging.proto"
#define ZB_RPCBIND_STREAM_SECURITY "PRIVACY_AND_INTEGRITY"
#include "rpc/rpcbind/servicedef.inc"

}  // namespace zb::loggingrpc
