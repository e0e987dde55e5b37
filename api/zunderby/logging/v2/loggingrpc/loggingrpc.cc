#include "api/zunderby/logging/v2/loggingrpc/loggingrpc.h"

#include "api/zunderby/logging/v2/loggingpb/logging_client.h"
#include "api/zunderby/longrunning/longrunningrpc/operations_rpc.h"
#include "platform/init.h"
#include "rpc/rpc/rpc.h"

namespace zb::loggingrpc {

namespace {
void Register(rpc::ServiceDesc& d) {
  rpc::RegisterServiceDesc(d.ServiceName, &d);
  rpc::RegisterServiceDesc(d.FullName, &d);
}
}  // namespace

void Init() {
  ZB_INIT_ONCE({
    loggingpb::Init();
    rpc::Init();
    // The registrations keep the order the service bindings have always
    // started in: the analytics service's comes before the operations
    // service's, which the configuration service's operations return.
    Register(AnalyticsServiceDesc());
    longrunningrpc::Init();
    Register(ConfigServiceV2Desc());
    Register(LoggingServiceV2Desc());
    Register(BillingServiceDesc());
    Register(MetricsServiceV2Desc());
  });
}

}  // namespace zb::loggingrpc
