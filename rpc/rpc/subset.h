// The subsetting algorithm the RPC core's channels use, chosen by the
// rpc_subsetting_algorithm flag among the registered ones.
#pragma once

#include <memory>

#include "rpc/subset/subset.h"

namespace zb::rpc {

// A new subsetter of the algorithm the flag names. An unknown name, or a
// factory that makes nothing, is a fatal error naming the flag's text.
std::unique_ptr<subset::Subsetter> defaultSubsetter();

namespace internal {
// Queues the check of the flag for the framework's start-up, where a bad
// value stops the program before its first channel.
void QueueSubsetterCheck();
}  // namespace internal

}  // namespace zb::rpc
