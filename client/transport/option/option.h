// Client options: each writes one or more fields of the DialSettings of an
// API client. Options apply in list order, so a later option of a kind
// overwrites an earlier one (dial options append after it).
//
//   std::vector<transport::option::ClientOptionPtr> opts = {
//       transport::option::WithGRPCDialOption([](transport::internal::GRPCDialConfig* c) {
//         c->args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
//       })};
#pragma once

#include <memory>

#include "client/transport/internal/settings.h"

namespace zb::transport::option {

class ClientOption {
 public:
  virtual ~ClientOption() = default;
  virtual void Apply(transport::internal::DialSettings* s) const = 0;
};
using ClientOptionPtr = std::shared_ptr<const ClientOption>;

// Appends one gRPC dial option to GRPCDialOpts.
ClientOptionPtr WithGRPCDialOption(transport::internal::GRPCDialOption opt);

void Init();

}  // namespace zb::transport::option
