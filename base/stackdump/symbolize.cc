// Return addresses to functions and source positions, through the
// toolchain's libbacktrace, which reads the program's own debugging
// information. Nothing is read before the first address is asked about, so
// start-up pays nothing for it.
#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/stackdump/stackdump.h"
#include "base/stackdump/stackdump_internal.h"

namespace zb::stackdump {
namespace internal {
namespace {

// Errors (such as a program without debugging information) only mean that
// frames stay unnamed.
void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Made on first use: creating the state reads nothing yet, the debugging
  // information is loaded by the first look-up.
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/0, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

struct Looked {
  uintptr_t pc;
  std::vector<Frame>* frames;
};

int OnPosition(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (file == nullptr && function == nullptr) return 0;  // nothing known
  auto* l = static_cast<Looked*>(data);
  l->frames->push_back(Frame{Demangle(function), file != nullptr ? file : "", line, l->pc});
  return 0;
}

struct Symbol {
  std::string name;
  uintptr_t value = 0;
};

void OnSymbol(void* data, uintptr_t, const char* symbol, uintptr_t value, uintptr_t) {
  if (symbol == nullptr) return;
  auto* s = static_cast<Symbol*>(data);
  s->name = Demangle(symbol);
  s->value = value;
}

}  // namespace

std::atomic<bool> g_symbolized{false};

bool Symbolized() { return g_symbolized.load(); }

namespace {
// libbacktrace's state is used under this lock only.
std::mutex& Mu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::atomic<std::thread::id> g_owner{};
}  // namespace

Hold::Hold() {
  if (g_owner.load() == std::this_thread::get_id()) return;
  Mu().lock();
  g_owner.store(std::this_thread::get_id());
  owns_ = true;
}

Hold::~Hold() {
  if (!owns_) return;
  g_owner.store(std::thread::id());
  Mu().unlock();
}

void FramesOfLocked(uintptr_t pc, std::vector<Frame>* out, uintptr_t* function_start) {
  *function_start = 0;
  g_symbolized.store(true);
  // A return address may lie past the end of its call's function or line:
  // look up the call instruction.
  const uintptr_t call = pc - 1;
  const size_t first = out->size();
  Symbol symbol;
  if (backtrace_state* state = State()) {
    Looked l{pc, out};
    backtrace_pcinfo(state, call, OnPosition, IgnoreError, &l);
    backtrace_syminfo(state, call, OnSymbol, IgnoreError, &symbol);
  }
  if (out->size() == first) out->push_back(Frame{"", "", 0, pc});
  // The debugging information may name a member function without its class;
  // the symbol table has the full name of the outermost one.
  if (!symbol.name.empty()) out->back().function = symbol.name;
  *function_start = symbol.value;
}

}  // namespace internal

std::vector<Frame> Frames(const std::vector<uintptr_t>& pcs) {
  std::vector<Frame> out;
  internal::Hold hold;
  for (uintptr_t pc : pcs) {
    if (!hold.owns()) {
      out.push_back(Frame{"", "", 0, pc});
      continue;
    }
    uintptr_t start;
    internal::FramesOfLocked(pc, &out, &start);
  }
  return out;
}

}  // namespace zb::stackdump
