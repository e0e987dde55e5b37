// The symboliser shared by the stack printer and Frames.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/stackdump/stackdump.h"

namespace zb::stackdump::internal {

// Guards the symboliser's state.
std::mutex& Mu();
// Appends the frames of one return address (inlined calls first, the
// function the code belongs to last) and gives that function's start, or 0
// when the symbol table does not know it. Mu() must be held.
// Whether any address has been looked up in this process.
bool Symbolized();
void FramesOfLocked(uintptr_t pc, std::vector<Frame>* out, uintptr_t* function_start);

}  // namespace zb::stackdump::internal
