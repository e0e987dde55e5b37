/*
 * Computes one number for the process on first demand and gives the same number to later callers.
 * Get takes it from the installed generator or, without one, from NewGlobalPid. The once flag
 * protects the number and the mutex the generator, so a caller on any thread may be the first.
 */
#include "records/globalpid/globalpid.h"

#include <chrono>
#include <mutex>
#include <string>

#include "base/hash/hash.h"
#include "base/zunderby/zunderby.h"
#include "platform/exit.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::globalpid {
namespace {

struct State {
  std::once_flag once;
  std::mutex mu;  // guards gen
  std::function<uint64_t()> gen;
  uint64_t id = 0;
};

State& S() {
  // The object is never deleted, so Get still works while static objects are being destroyed at
  // exit.
  static State* s = new State();
  return *s;
}

}  // namespace

uint64_t GlobalPidFrom(std::string_view host, uint64_t unix_seconds, uint64_t pid,
                       uint64_t unix_nanos) {
  uint64_t a = unix_seconds, b = pid, c = unix_nanos;
  // Mix64 changes its arguments in place, and only the mixed c goes on as the seed.
  hash::Mix64(a, b, c);
  return hash::Hash64BytesWithSeed(host, c);
}

uint64_t NewGlobalPid() {
  // Without a host name the id still differs by clock and process id, which
  // is all the seed carries: an empty name is hashed then.
  const std::string host = platform::Hostname().value_or("");
  const auto pid = static_cast<uint64_t>(platform::Getpid());
  // Each round reads the clock again, so a round that gave 0 is followed by one with a new seed.
  while (true) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const uint64_t id = GlobalPidFrom(host, static_cast<uint64_t>(nanos / 1000000000), pid,
                                      static_cast<uint64_t>(nanos));
    if (id != 0) return id;
  }
}

bool FrameworkInitialized() { return zunderby::Initialized(); }

void SetGenerator(std::function<uint64_t()> gen) {
  std::lock_guard<std::mutex> l(S().mu);
  S().gen = std::move(gen);
}

uint64_t Get() {
  State& s = S();
  std::call_once(s.once, [&s] {
    if (!FrameworkInitialized()) platform::Fatal("globalpid.Get called before zunderby.Init");
    // The generator is copied under the lock and called outside it, so it may itself call
    // SetGenerator. It must not call Get, which would wait on the call_once it is running in.
    std::function<uint64_t()> gen;
    {
      std::lock_guard<std::mutex> l(s.mu);
      gen = s.gen;
    }
    s.id = gen ? gen() : NewGlobalPid();
  });
  return s.id;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    hash::Init();
    zunderby::Init();
  });
}

}  // namespace zb::globalpid
