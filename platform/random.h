// Random bytes fit for keys, nonces and identifiers that must not be guessed.
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace zb::platform {

// Fills buf[0, n) from the kernel's random source (getrandom(2)), waiting
// for it to be seeded. A failure is reported, never papered over with weaker
// bytes and never fatal: the caller decides. The error reads
// "getrandom: <errno text>".
Error CryptoRandom(void* buf, size_t n);

}  // namespace zb::platform
