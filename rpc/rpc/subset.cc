/*
 * Looks up the flag's current value on each call, so a later store takes effect; the queued check
 * builds one subsetter and drops it.
 */
#include "rpc/rpc/subset.h"

#include "base/zunderby/zunderby.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "rpc/rpc/rpc.h"

namespace zb::rpc {

std::unique_ptr<subset::Subsetter> defaultSubsetter() {
  const std::string name = rpc_subsetting_algorithm->load();
  std::unique_ptr<subset::Subsetter> s;
  const subset::Factory* factory = subset::Lookup(name);
  // A null entry or an empty factory leaves s null for the fatal check.
  if (factory != nullptr && *factory) s = (*factory)();
  if (!s) platform::Fatal(platform::Sprintf("Unknown --rpc_subsetting_algorithm %q", name));
  return s;
}

namespace internal {

void QueueSubsetterCheck() {
  zunderby::RegisterInit([] { (void)defaultSubsetter(); });
}

}  // namespace internal

}  // namespace zb::rpc
