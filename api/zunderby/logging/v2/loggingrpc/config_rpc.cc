/*
 * Defines what config_rpc.h declares, expanding the same method list through servicedef.inc so
 * that declarations and definitions cannot drift apart.
 */
#include "api/zunderby/logging/v2/loggingrpc/config_rpc.h"

namespace zb::loggingrpc {

#define ZB_RPCBIND_SERVICE ConfigServiceV2
#define ZB_RPCBIND_METHODS ZB_CONFIG_SERVICE_V2_METHODS
#define ZB_RPCBIND_DESC ConfigServiceV2Desc
#define ZB_RPCBIND_PACKAGE "zunderby.logging.v2"
#define ZB_RPCBIND_FILE "zunderby/logging/v2/logging_config.proto"
#include "rpc/rpcbind/servicedef.inc"

}  // namespace zb::loggingrpc
