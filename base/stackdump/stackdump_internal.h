// The symboliser shared by the stack printer and Frames.
#pragma once

#include <cstdint>
#include <vector>

#include "base/stackdump/stackdump.h"

namespace zb::stackdump::internal {

// Holds the lock of the symboliser's state while it lives, unless this
// thread holds it already (a failure inside the symboliser being reported),
// in which case it holds nothing and owns() is false: the caller then prints
// without symbolising instead of waiting on itself.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool owns() const { return owns_; }

 private:
  bool owns_ = false;
};
// Appends the frames of one return address (inlined calls first, the
// function the code belongs to last) and gives that function's start, or 0
// when the symbol table does not know it. A Hold that owns the lock must be
// alive.
// Whether any address has been looked up in this process.
bool Symbolized();
void FramesOfLocked(uintptr_t pc, std::vector<Frame>* out, uintptr_t* function_start);

}  // namespace zb::stackdump::internal
