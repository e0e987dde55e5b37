// The global process id: a non-zero 64-bit id of the running process,
// unique with high probability across machines and restarts. Trace records
// and the process-information record carry it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace zb::globalpid {

// The id; the first call computes it, later calls return the same value.
// Calling it before the framework is initialised ends the process with
// "globalpid.Get called before zunderby.Init".
uint64_t Get();

// Installs a generator that supplies the id instead of the built-in
// computation. Takes effect only before the first Get.
void SetGenerator(std::function<uint64_t()> gen);

// The built-in computation: the host name hashed with a seed mixed from the
// clock and the process id, repeated until the id is not 0.
uint64_t NewGlobalPid();
// One round of it, for given inputs (0 is possible).
uint64_t GlobalPidFrom(std::string_view host, uint64_t unix_seconds, uint64_t pid,
                       uint64_t unix_nanos);

// The framework's initialised mark (zunderby::Initialized). Tests that need
// the initialised state link base_zunderby_testinit and call
// zunderby::testinit::Start().
bool FrameworkInitialized();

void Init();

}  // namespace zb::globalpid
