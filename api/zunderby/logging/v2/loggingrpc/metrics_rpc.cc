/*
 * Sets the macros that servicedef.inc reads to define the MetricsServiceV2 binding, so they must
 * come before its include.
 */
#include "api/zunderby/logging/v2/loggingrpc/metrics_rpc.h"

namespace zb::loggingrpc {

#define ZB_RPCBIND_SERVICE MetricsServiceV2
#define ZB_RPCBIND_METHODS ZB_METRICS_SERVICE_V2_METHODS
#define ZB_RPCBIND_DESC MetricsServiceV2Desc
#define ZB_RPCBIND_PACKAGE "zunderby.logging.v2"
#define ZB_RPCBIND_FILE "zunderby/logging/v2/logging_metrics.proto"
#include "rpc/rpcbind/servicedef.inc"

}  // namespace zb::loggingrpc
