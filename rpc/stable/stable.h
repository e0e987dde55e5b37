// Random numbers whose sequence is fixed by the seed on every platform and
// in every release, for algorithms whose results other processes must be
// able to reproduce (backend subsetting). Not synchronised: a generator
// belongs to one task at a time.
#pragma once

#include <cstdint>
#include <functional>

namespace zb::stable {

// A generator whose output depends on nothing but its seed. Deriving from
// this type is the promise; nothing else may.
class Rand {
 public:
  virtual ~Rand() = default;
  virtual uint32_t Uint32() = 0;
};

// PCG-XSH-RR with a 64-bit state and 32-bit output.
class PCGRand32 final : public Rand {
 public:
  static constexpr uint64_t kMultiplier = 6364136223846793005ULL;
  static constexpr uint64_t kIncrement = 1442695040888963407ULL;

  PCGRand32() = default;
  explicit PCGRand32(uint64_t seed) { Reset(seed); }

  // The PCG seeding: from state 0, advance, add the seed, advance.
  void Reset(uint64_t seed) { state_ = (seed + kIncrement) * kMultiplier + kIncrement; }
  // Advances first, then permutes the new state.
  uint32_t Uint32() override;

  uint64_t State() const { return state_; }

 private:
  uint64_t state_ = 0;
};

// A number in [lo, hi] without bias (Lemire's multiply-and-reject); hi < lo
// is a fatal error. Always draws at least one output, even when lo == hi.
uint32_t UniformUint32(Rand& rand, uint32_t lo, uint32_t hi);

// Shuffles n elements by calling swap(i, j), i < j, for the pairs it
// exchanges. n below 0 or above 2^32 - 1 is a fatal error.
void Shuffle(Rand& rand, int64_t n, const std::function<void(int64_t, int64_t)>& swap);

void Init();

}  // namespace zb::stable
