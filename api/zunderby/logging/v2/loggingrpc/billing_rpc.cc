/*
 * Defines what billing_rpc.h declares for its single unary method, by handing servicedef.inc the
 * same list plus the package and schema file.
 */
#include "api/zunderby/logging/v2/loggingrpc/billing_rpc.h"

namespace zb::loggingrpc {

#define ZB_RPCBIND_SERVICE BillingService
#define ZB_RPCBIND_METHODS ZB_BILLING_SERVICE_METHODS
#define ZB_RPCBIND_DESC BillingServiceDesc
#define ZB_RPCBIND_PACKAGE "zunderby.logging.v2"
#define ZB_RPCBIND_FILE "zunderby/logging/v2/logging_billing.proto"
#include "rpc/rpcbind/servicedef.inc"

}  // namespace zb::loggingrpc
