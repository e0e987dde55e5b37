/*
 * Keeps a process-wide table of subsetting algorithms and this task's default identity. Register
 * and Lookup share the table, while the two default getters return values that Init computed once
 * from the environment. Before Init those getters give 0.
 */
#include "rpc/subset/subset.h"

#include <zlib.h>

#include <chrono>
#include <map>
#include <random>

#include "base/log/log.h"
#include "env/hivaneletlib/hivaneletlib.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::subset {

namespace {

std::map<std::string, Factory, std::less<>>& registry() {
  // Built on first use and never destroyed, so it works for registrations made before Init and
  // during exit.
  static auto* r = new std::map<std::string, Factory, std::less<>>;
  return *r;
}

internal::Defaults& defaults() {
  static auto* d = new internal::Defaults;
  return *d;
}

}  // namespace

void Register(std::string_view name, Factory factory) {
  auto& r = registry();
  // Checked first because emplace would silently keep the older factory.
  if (r.find(name) != r.end()) log::Fatalf("subset.Register: duplicate %s", name);
  r.emplace(std::string(name), std::move(factory));
}

const Factory* Lookup(std::string_view name) {
  auto& r = registry();
  auto it = r.find(name);
  // Map nodes don't move, so the pointer stays valid as other names are added.
  return it == r.end() ? nullptr : &it->second;
}

int64_t DefaultFrontendID() { return defaults().frontendID; }
int64_t DefaultFrontendIndex() { return defaults().frontendIndex; }

namespace internal {

Defaults ComputeDefaults() {
  Defaults d;
  auto task = hivaneletlib::ParseTaskHandle(platform::Getenv("HIVANE_TASK_HANDLE"));
  // An unparsable handle leaves the index at 0.
  if (task.ok()) d.frontendIndex = task.value().Task;
  const std::string hns = hivaneletlib::JobHNS();
  if (!hns.empty()) {
    d.frontendID = static_cast<int64_t>(
        adler32(1, reinterpret_cast<const Bytef*>(hns.data()), static_cast<uInt>(hns.size())));
  } else {
    // Tasks without a job identity still spread over the backends.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::mt19937_64 rng(static_cast<uint64_t>(platform::Getpid()) ^ static_cast<uint64_t>(nanos));
    // The shift clears the top bit, so the signed result is not negative.
    d.frontendID = static_cast<int64_t>(rng() >> 1);
  }
  return d;
}

}  // namespace internal

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    log::Init();
    hivaneletlib::Init();
    (void)registry();
    defaults() = internal::ComputeDefaults();
  });
}

}  // namespace zb::subset
