// Return addresses to source positions, through the toolchain's libbacktrace,
// which reads the program's own debugging information.
#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "env/reporting/reporting.h"
#include "platform/fmt.h"

namespace zb::reporting {
namespace {

// Errors (such as a program without debugging information) only mean that
// frames stay unnamed.
void IgnoreError(void*, const char*, int) {}

// The library's state is used under this lock only: symbolizing runs in
// background tasks, where waiting costs the parser nothing.
std::mutex g_mu;

backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/0, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

struct Position {
  std::string file;  // empty: unknown
  int line = 0;
  std::string function;
};

int OnPosition(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (file == nullptr && function == nullptr) return 0;  // nothing known
  static_cast<std::vector<Position>*>(data)->push_back(
      Position{file != nullptr ? file : "", line, function != nullptr ? Demangle(function) : "??"});
  return 0;
}

void OnSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = Demangle(symbol);
}

}  // namespace

std::string StackTraceText(const std::vector<uintptr_t>& pcs) {
  std::string out;
  std::lock_guard<std::mutex> lock(g_mu);
  backtrace_state* state = State();
  for (uintptr_t pc : pcs) {
    // A return address may lie past the end of its call's function or line:
    // look up the call instruction.
    const uintptr_t call = pc - 1;
    // Inlined calls first, then the function the code belongs to.
    std::vector<Position> frames;
    std::string symbol;
    if (state != nullptr) {
      backtrace_pcinfo(state, call, OnPosition, IgnoreError, &frames);
      backtrace_syminfo(state, call, OnSymbol, IgnoreError, &symbol);
    }
    if (frames.empty()) frames.push_back(Position{});
    // The debugging information may name a member function without its
    // class; the symbol table has the full name of the outermost one.
    if (!symbol.empty()) frames.back().function = symbol;
    for (const Position& p : frames) {
      out.append(p.file.empty() ? "??" : p.file);
      out.append(platform::Sprintf(":%d(", static_cast<int64_t>(p.line)));
      out.append(p.function.empty() ? "??" : p.function);
      out.append(")\n");
    }
  }
  return out;
}

}  // namespace zb::reporting
