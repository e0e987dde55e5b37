// The internal-RPC bindings of the logging API's five services, one header
// per service (analytics_rpc.h, config_rpc.h, logging_rpc.h, billing_rpc.h,
// metrics_rpc.h), and their start-up registration.
//
// Start-up registers each service's descriptor under its short and its full
// name, in this order: AnalyticsService, then (through longrunningrpc) the
// long-running Operations service, ConfigServiceV2, LoggingServiceV2,
// BillingService and MetricsServiceV2: twelve names in all. No descriptor of
// the transport-security handshaker service is registered: nothing defines
// one.
#pragma once

#include "api/zunderby/logging/v2/loggingrpc/analytics_rpc.h"
#include "api/zunderby/logging/v2/loggingrpc/billing_rpc.h"
#include "api/zunderby/logging/v2/loggingrpc/config_rpc.h"
#include "api/zunderby/logging/v2/loggingrpc/logging_rpc.h"
#include "api/zunderby/logging/v2/loggingrpc/metrics_rpc.h"

namespace zb::loggingrpc {

void Init();

}  // namespace zb::loggingrpc
