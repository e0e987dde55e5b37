// A service registrar for binding tests: keeps what is registered instead of
// serving it, so a test can read the descriptions and implementations.
#pragma once

#include <memory>
#include <vector>

#include "platform/grpc/server.h"

namespace zb::testutil {

struct CapturingRegistrar : rpcstack::ServiceRegistrar {
  void RegisterService(const rpcstack::ServiceDesc& desc,
                       std::shared_ptr<rpcstack::Service> impl) override {
    descs.push_back(desc);
    impls.push_back(std::move(impl));
  }
  std::vector<rpcstack::ServiceDesc> descs;
  std::vector<std::shared_ptr<rpcstack::Service>> impls;
};

}  // namespace zb::testutil
