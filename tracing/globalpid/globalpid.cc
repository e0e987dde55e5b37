/*
 * Computes the process's id on the first Get and hands out the stored value from then on. That
 * first call demands a passing initialised check, then takes the id from the installed generator
 * or, without one, from a hash of host name, clock and process id. The hooks and the id share one
 * State, so both hooks must be installed before the first Get to have an effect on it.
 */
#include "tracing/globalpid/globalpid.h"

#include <chrono>
#include <mutex>
#include <string>

#include "base/hash/hash.h"
#include "platform/exit.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::globalpid {
namespace {

struct State {
  std::once_flag once;
  std::mutex mu;  // guards gen
  std::function<uint64_t()> gen;
  // Also read and written under mu; while empty, it counts as "not initialised".
  std::function<bool()> initialized;
  // Written inside call_once, which makes it visible to every caller that returns from there, so
  // reading it takes no lock.
  uint64_t id = 0;
};

State& S() {
  static State* s = new State();
  return *s;
}

}  // namespace

// Each step uses the words just changed by the steps before it, so their order is part of the
// result. Subtraction wraps modulo 2^64.
void Mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= (c >> 43);
  b -= c; b -= a; b ^= (a << 9);
  c -= a; c -= b; c ^= (b >> 8);
  a -= b; a -= c; a ^= (c >> 38);
  b -= c; b -= a; b ^= (a << 23);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 35);
  b -= c; b -= a; b ^= (a << 49);
  c -= a; c -= b; c ^= (b >> 11);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 18);
  c -= a; c -= b; c ^= (b >> 22);
}

uint64_t GlobalPidFrom(std::string_view host, uint64_t unix_seconds, uint64_t pid,
                       uint64_t unix_nanos) {
  uint64_t a = unix_seconds, b = pid, c = unix_nanos;
  Mix64(a, b, c);
  // Only c goes on as the seed; a and b have served their purpose in the mixing.
  return hash::Hash64BytesWithSeed(host, c);
}

uint64_t NewGlobalPid() {
  // Without a host name the id still differs by clock and process id, which
  // is all the seed carries: an empty name is hashed then.
  const std::string host = platform::Hostname().value_or("");
  const auto pid = static_cast<uint64_t>(platform::Getpid());
  while (true) {
    // The clock is read anew on each round, so a retry after an id of 0 gets another seed. For
    // 1500000000 ns the inputs are 1 second and the full 1500000000, not the remainder.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const uint64_t id = GlobalPidFrom(host, static_cast<uint64_t>(nanos / 1000000000), pid,
                                      static_cast<uint64_t>(nanos));
    if (id != 0) return id;
  }
}

void SetInitializedCheck(std::function<bool()> check) {
  std::lock_guard<std::mutex> l(S().mu);
  S().initialized = std::move(check);
}

bool FrameworkInitialized() {
  std::function<bool()> check;
  {
    std::lock_guard<std::mutex> l(S().mu);
    // Copied out so that the check runs without the lock and may itself call the setters.
    check = S().initialized;
  }
  return check && check();
}

void SetGenerator(std::function<uint64_t()> gen) {
  std::lock_guard<std::mutex> l(S().mu);
  S().gen = std::move(gen);
}

uint64_t Get() {
  State& s = S();
  std::call_once(s.once, [&s] {
    if (!FrameworkInitialized()) platform::Fatal("globalpid.Get called before zunderby.Init");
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
  });
}

}  // namespace zb::globalpid
