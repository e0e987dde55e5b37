// Adler-32 (RFC 1950) at memory speed. Every frame the RPC core reads is
// checked over its whole length, so on a loopback link zlib's byte-at-a-time
// loop would cost about as much as the socket itself; this one sums 32 bytes
// per step with AVX2 where the processor has it, and gives exactly zlib's
// value everywhere (zlib computes the short tails and serves processors
// without AVX2).
#pragma once

#include <cstdint>
#include <string_view>

namespace zb::platform {

// The checksum of `data` continued from `adler` (1 for a fresh sum), as
// zlib's adler32 gives it; `data` may be longer than 4 GiB.
uint32_t Adler32(uint32_t adler, std::string_view data);

namespace adler32_internal {
// The portable path alone, for tests and benchmarks.
uint32_t Portable(uint32_t adler, std::string_view data);
// Whether Adler32 takes the vector path on this processor.
bool VectorPathAvailable();
}  // namespace adler32_internal

}  // namespace zb::platform
