// Fuzzes the decode step of every unary handler of the usage, configuration
// and metrics services: the first byte picks the method, the rest is the
// request as it came off the wire. A request that does not decode must reach
// neither the interceptor nor the implementation; one that does reaches both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "api/zunderby/logging/v2/loggingpb/logging_billing_grpc.h"
#include "api/zunderby/logging/v2/loggingpb/logging_config_grpc.h"
#include "api/zunderby/logging/v2/loggingpb/logging_metrics_grpc.h"
#include "platform/grpc/status.h"

namespace {

struct Target {
  std::shared_ptr<zb::rpcstack::UnimplementedService> srv;
  const zb::rpcstack::MethodDesc* method;
};

const std::vector<Target>& Targets() {
  static const auto* v = [] {
    auto* out = new std::vector<Target>;
    using namespace zb::loggingpb;
    const std::pair<std::shared_ptr<zb::rpcstack::UnimplementedService>,
                    const zb::rpcstack::ServiceDesc*>
        services[] = {
            {NewUnimplementedBillingServiceServer(), &BillingServiceServiceDesc()},
            {NewUnimplementedConfigServiceV2Server(), &ConfigServiceV2ServiceDesc()},
            {NewUnimplementedMetricsServiceV2Server(), &MetricsServiceV2ServiceDesc()},
        };
    for (const auto& [srv, desc] : services) {
      for (const auto& m : desc->methods) out->push_back({srv, &m});
    }
    return out;
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Target& t = Targets()[data[0] % Targets().size()];
  const char* body = reinterpret_cast<const char*>(data + 1);
  const int len = static_cast<int>(size - 1);

  const zb::platform::Error bad = zb::platform::NewError("request does not decode");
  bool decoded = false;
  zb::rpcstack::DecodeFunc dec = [&](google::protobuf::Message* m) -> zb::platform::Error {
    if (!m->ParseFromArray(body, len)) return bad;
    decoded = true;
    return {};
  };
  int intercepted = 0;
  zb::rpcstack::UnaryServerInterceptor ic =
      [&](zb::platform::ContextPtr ctx, const google::protobuf::Message& req,
          const zb::rpcstack::UnaryServerInfo&, const zb::rpcstack::UnaryHandler& next) {
        ++intercepted;
        return next(std::move(ctx), req);
      };
  auto r = t.method->handler(t.srv.get(), zb::platform::Background(), dec, &ic);
  if (r.ok()) std::abort();  // no function is set: nothing may answer
  if (decoded) {
    // Reached the handler-map server, which answers 12.
    if (intercepted != 1 || zb::rpcstack::CodeOf(r.error()) != zb::rpcstack::Code::kUnimplemented)
      std::abort();
  } else if (intercepted != 0 || !(r.error() == bad)) {
    std::abort();
  }
  return 0;
}
