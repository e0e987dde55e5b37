/*
 * Init builds the error and then the picker, once per process, and stores them in two plain
 * globals that Process and ErrNoUnusedPort read without a lock, so it has to finish before other
 * threads call either. Nothing here deletes the two objects.
 */
#include "env/portpicker/portpicker.h"

#include <chrono>

#include "platform/init.h"
#include "platform/os.h"

namespace zb::portpicker {
namespace {

picker* g_picker = nullptr;
platform::Error* g_no_unused_port = nullptr;

picker* newPicker() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return new picker(internal::Seed(now, platform::Getpid()));
}

}  // namespace

picker::picker(uint64_t seed) : rng(seed), recycleLog{.Interval = std::chrono::seconds(1)} {}

picker* Process() { return g_picker; }

const platform::Error& ErrNoUnusedPort() {
  static const platform::Error none;
  return g_no_unused_port ? *g_no_unused_port : none;
}

namespace internal {
uint64_t Seed(int64_t unix_nanos, int pid) {
  // The sum is unsigned, so it wraps instead of overflowing; 1000 and pid 7 give 1007.
  return static_cast<uint64_t>(unix_nanos) + static_cast<uint64_t>(static_cast<int64_t>(pid));
}
}  // namespace internal

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    rate::Init();
    g_no_unused_port = new platform::Error(platform::NewError("portpicker: no unused port"));
    g_picker = newPicker();
  });
}

}  // namespace zb::portpicker
