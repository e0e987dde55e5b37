#include "client/transport/option/option.h"

#include "platform/init.h"

namespace zb::option {
namespace {

class WithGRPCDialOptionImpl final : public ClientOption {
 public:
  explicit WithGRPCDialOptionImpl(internal::GRPCDialOption o) : opt_(std::move(o)) {}
  void Apply(internal::DialSettings* s) const override {
    if (!s->GRPCDialOpts) s->GRPCDialOpts.emplace();
    s->GRPCDialOpts->push_back(opt_);
  }

 private:
  internal::GRPCDialOption opt_;
};

}  // namespace

ClientOptionPtr WithGRPCDialOption(internal::GRPCDialOption opt) {
  return std::make_shared<WithGRPCDialOptionImpl>(std::move(opt));
}

void Init() {
  ZB_INIT_ONCE({ zb::internal::Init(); });
}

}  // namespace zb::option
