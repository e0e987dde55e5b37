// Explicit package start-up.
//
// Every package has `void Init()` in its namespace. It runs once: first the
// Init() of every package it imports, in import order, then its own start-up
// work (declaring flags, registering pages, spaces and descriptors, starting
// background loops). Nothing of that happens in a static constructor.
//
//   namespace zb::flag {
//   void Init() {
//     ZB_INIT_ONCE({
//       zb::platform::Init();
//       ... own work ...
//     });
//   }
//   }
//
// The package's CMake target names its Init with `INIT zb::flag::Init`; the
// tool's main and every test main run the registered roots first.
#pragma once

#include <mutex>

#define ZB_INIT_ONCE(...)                              \
  do {                                                 \
    static std::once_flag zb_init_once_flag;           \
    std::call_once(zb_init_once_flag, [] __VA_ARGS__); \
  } while (0)

namespace zb::platform {
// The platform layer's own start-up.
void Init();
}  // namespace zb::platform
