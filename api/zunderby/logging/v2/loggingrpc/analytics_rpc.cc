/*
 * Defines the server bindings, handlers and descriptor that analytics_rpc.h declares, by setting
 * the ZB_RPCBIND_ macros that servicedef.inc expands over the method list.
 */
#include "api/zunderby/logging/v2/loggingrpc/analytics_rpc.h"

namespace zb::loggingrpc {

#define ZB_RPCBIND_SERVICE AnalyticsService
#define ZB_RPCBIND_METHODS ZB_ANALYTICS_SERVICE_METHODS
#define ZB_RPCBIND_DESC AnalyticsServiceDesc
#define ZB_RPCBIND_PACKAGE "zunderby.logging.v2"
#define ZB_RPCBIND_FILE "zunderby/logging/v2/logging_analytics.proto"
#include "rpc/rpcbind/servicedef.inc"

}  // namespace zb::loggingrpc
