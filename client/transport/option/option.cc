/*
 * Wraps a gRPC dial callback in an immutable option; Apply appends it to the record's list without
 * running it.
 */
#include "client/transport/option/option.h"

#include "platform/init.h"

namespace zb::transport::option {
namespace {

class WithGRPCDialOptionImpl final : public ClientOption {
 public:
  explicit WithGRPCDialOptionImpl(transport::internal::GRPCDialOption o) : opt_(std::move(o)) {}
  void Apply(transport::internal::DialSettings* s) const override {
    // The first dial option creates the list. Without one it stays absent, which validation tells
    // apart from empty.
    if (!s->GRPCDialOpts) s->GRPCDialOpts.emplace();
    s->GRPCDialOpts->push_back(opt_);
  }

 private:
  transport::internal::GRPCDialOption opt_;
};

}  // namespace

ClientOptionPtr WithGRPCDialOption(transport::internal::GRPCDialOption opt) {
  return std::make_shared<WithGRPCDialOptionImpl>(std::move(opt));
}

void Init() {
  ZB_INIT_ONCE({ zb::transport::internal::Init(); });
}

}  // namespace zb::transport::option
