/*
 * New and Slice fetch the arena through Live, which ends the process once Free has run.
 */
#include "base/arena/arena.h"

#include "platform/exit.h"
#include "platform/init.h"

namespace zb::arena {

google::protobuf::Arena* Arena::Live() {
  if (a_ == nullptr) platform::Fatal("arena: allocation after Free");
  return a_.get();
}

void Init() {
  ZB_INIT_ONCE({ platform::Init(); });
}

}  // namespace zb::arena
