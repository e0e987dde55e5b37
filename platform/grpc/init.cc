#include "platform/grpc/init.h"

#include <grpc/support/log.h>

#include "platform/grpc/internal.h"
#include "platform/init.h"
#include "platform/prototext/codec.h"

namespace zb::rpcstack {
namespace {

// gRPC's own diagnostics have no reader in this tool; failures reach callers
// as status errors instead.
void DropLog(gpr_log_func_args*) {}

}  // namespace

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    prototext::Init();
    gpr_set_log_function(DropLog);
    internal::StartReleaseThread();
  });
}

}  // namespace zb::rpcstack
