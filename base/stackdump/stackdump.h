// The current thread's call stack, as text and as program counters, from a
// chosen caller on. Log records carry such stacks; FATAL lines, status stacks
// and status pages print them.
//
// The text is the stack printer's: a first line naming the thread, then two
// lines per frame, innermost first: the function, and its source position
// with the offset of the return address into the function:
//
//   thread 4711 [running]:
//   zb::log::Fatal()
//   	/src/base/log/log.cc:212 +0x53
//   main
//   	/src/cmd/tailwick/main.cc:190 +0x1d
//
// Code without debugging information gives "\t<module>+0x<offset>" instead.
// Source positions are looked up on first use, never at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zb::stackdump {

struct Stack {
  std::string text;           // the stack printer's text
  std::vector<uintptr_t> pc;  // the return addresses of the same frames

  const std::string& String() const { return text; }
};

// One frame as a value, for pages that list stacks.
struct Frame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
  uintptr_t pc = 0;  // the return address the frame was found at
};

// The frames of return addresses (as CallerPC gives them), innermost first.
// An address in inlined code gives one frame per inlined call, innermost
// first, all with the same pc.
std::vector<Frame> Frames(const std::vector<uintptr_t>& pcs);

// The one stack printer of the system: writes the current thread's stack into
// `buf` and gives the number of bytes written; a text longer than `len` is
// cut at `len`. Its own frame is the first one printed.
size_t PrintStack(char* buf, size_t len);

// The stack from the function `depth` frames above the caller (0: the caller
// itself).
Stack Caller(int depth);
std::string CallerText(int depth);
std::vector<uintptr_t> CallerPC(int depth);

// Keeps the first line of a stack text and drops the next n frames (2n
// lines, stopping after a line that an empty line follows). Fewer lines than
// that leave only the first line; a text without a line end is kept whole.
std::string PruneFrames(std::string_view text, int n);

// The caller's stack as CallerText(0) gives it, then, after an empty line
// each, one line "thread <id> [stack not captured]:" for every other thread
// of the process, in ascending id order. For the fatal fallback, which must
// say which threads were still there.
std::string AllThreadsText();

// 1 when the printer's text starts with its own frame, else 0.
int Probe();

void Init();

}  // namespace zb::stackdump
