/*
 * Expands the service's method list through admin_grpc_def.inc; both macros must be defined before
 * that include reads them.
 */
#include "api/zunderby/logging/v2/loggingpb/logging_billing_grpc.h"

#include <typeinfo>

#include "platform/grpc/init.h"
#include "platform/init.h"

namespace zb::loggingpb {

#define ZB_ADMIN_GRPC_SERVICE BillingService
#define ZB_ADMIN_GRPC_METHODS ZB_GRPC_BILLING_SERVICE_METHODS
#include "api/zunderby/logging/v2/loggingpb/admin_grpc_def.inc"

}  // namespace zb::loggingpb
