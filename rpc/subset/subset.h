// Backend subsetting: each of many frontends talks to a subset of a large
// set of equivalent backends, so that every backend gets a balanced share
// of frontends and a frontend's subset stays stable while backends come and
// go. Algorithms register a factory under a name during start-up; the RPC
// core picks one by its rpc_subsetting_algorithm flag.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zb::subset {

// What a subsetter chooses from. Backends are numbered 0 to TotalSize-1;
// numbers in Down outside that range are ignored and duplicates allowed.
struct Params {
  int64_t TotalSize = 0;
  int64_t SubsetSize = 0;
  int64_t FrontendIndex = 0;
  std::vector<int64_t> Down;
};

// Subset is a pure function of its Params and the subsetter's own fields,
// so one subsetter may be shared by tasks.
class Subsetter {
 public:
  virtual ~Subsetter() = default;
  // The chosen backend numbers, in the order chosen.
  virtual std::vector<int64_t> Subset(const Params& p) const = 0;
};

using Factory = std::function<std::unique_ptr<Subsetter>()>;

// Adds an algorithm; a name registered before is a fatal error. Start-up
// only: the registry has no lock.
void Register(std::string_view name, Factory factory);
// The factory registered under `name`, or nullptr.
const Factory* Lookup(std::string_view name);

// This frontend's job identity, the same for every task of the job: the
// Adler-32 of the job's naming-service path, else a random non-negative
// number drawn at start-up.
int64_t DefaultFrontendID();
// This task's number in its job, from the cluster task handle (0 without).
int64_t DefaultFrontendIndex();

namespace internal {
struct Defaults {
  int64_t frontendID = 0;
  int64_t frontendIndex = 0;
};
// The defaults as the environment gives them now.
Defaults ComputeDefaults();
}  // namespace internal

void Init();

}  // namespace zb::subset
