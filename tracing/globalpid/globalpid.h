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

// The framework's initialised mark, read through a check that the
// framework's start-up (or a test) installs. Seam: the start-up registry
// package is not linked here yet; until it is, the check defaults to "not
// initialised", which is the state of the tool for its whole run.
void SetInitializedCheck(std::function<bool()> check);
bool FrameworkInitialized();

// The 64-bit mix step of the lookup8 hash.
void Mix64(uint64_t& a, uint64_t& b, uint64_t& c);

void Init();

}  // namespace zb::globalpid
