// The current thread's call stack, as text and as program counters, from a
// chosen caller on. Log records carry such stacks; FATAL lines, status stacks
// and status pages print them.
//
// The text is the stack printer's: a first line naming the thread, then two
// lines per frame, innermost first:
//
//   thread 4711 [running]:
//   zb::log::Fatal()
//   	/proc/self/exe+0x1d2f3
//   main
//   	/proc/self/exe+0x10a2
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

// 1 when the printer's text starts with its own frame, else 0.
int Probe();

void Init();

}  // namespace zb::stackdump
