#include "base/stackdump/stackdump.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <absl/debugging/symbolize.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/stackdump/stackdump_internal.h"
#include "platform/exit.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::stackdump {
namespace {

constexpr size_t kFirstTextSize = 1024;
constexpr size_t kMaxProbeSize = 1 << 20;
constexpr int kFirstPCCount = 256;
// What the printer's own frame looks like in its text.
constexpr std::string_view kPrinterName = "zb::stackdump::PrintStack";

// glibc's unwinder reads the unwind tables, so frames are found also in code
// built without frame pointers.
int Backtrace(std::vector<void*>* out) {
  return backtrace(out->data(), static_cast<int>(out->size()));
}

// The index of `ra`, the return address into the caller of the function
// that took the trace, among the first few entries; `fallback` when it is
// not there. Entries before it belong to the tracing function and to
// whatever sits between it and the unwinder (a sanitizer's interceptor).
size_t CallerIndex(const std::vector<void*>& pcs, size_t n, void* ra, size_t fallback) {
  for (size_t i = 0; i < n && i < 8; ++i) {
    if (pcs[i] == ra) return i;
  }
  return fallback;
}

class Appender {
 public:
  Appender(char* buf, size_t len) : buf_(buf), len_(len) {}
  void Add(std::string_view s) {
    size_t n = std::min(s.size(), len_ - used_);
    std::memcpy(buf_ + used_, s.data(), n);
    used_ += n;
  }
  bool full() const { return used_ == len_; }
  size_t used() const { return used_; }

 private:
  char* buf_;
  size_t len_;
  size_t used_ = 0;
};

// One frame, two lines: the function, then "\t<file>:<line> +0x<offset into
// the function>". Without debugging information the second line falls back
// to "\t<module>+0x<offset into the module>". `symbolize` is false while
// this thread is inside the symboliser already (a failure in it is being
// reported), so the printer never waits on itself.
void AddFrame(Appender* out, void* pc, bool symbolize) {
  // A return address may lie just past its call's function; look up the
  // call instruction instead.
  void* call = static_cast<char*>(pc) - 1;
  char name[1024];
  if (absl::Symbolize(call, name, sizeof name)) {
    out->Add(name);
  } else {
    out->Add("??");
  }
  out->Add("\n\t");
  const uintptr_t upc = reinterpret_cast<uintptr_t>(pc);
  Dl_info info;
  const bool in_module = dladdr(call, &info) != 0 && info.dli_fname != nullptr;
  const uintptr_t module_off = in_module ? upc - reinterpret_cast<uintptr_t>(info.dli_fbase) : upc;
  char pos[64];
  if (symbolize) {
    std::vector<Frame> frames;
    uintptr_t start = 0;
    internal::FramesOfLocked(upc, &frames, &start);
    // The last frame is the function the code belongs to, the one named above.
    const Frame& f = frames.back();
    if (!f.file.empty()) {
      out->Add(f.file);
      std::snprintf(pos, sizeof pos, ":%d +0x%zx\n", f.line,
                    start != 0 && start <= upc ? upc - start : module_off);
      out->Add(pos);
      return;
    }
  }
  if (in_module) {
    out->Add(info.dli_fname);
    std::snprintf(pos, sizeof pos, "+0x%zx\n", module_off);
  } else {
    std::snprintf(pos, sizeof pos, "0x%zx\n", upc);
  }
  out->Add(pos);
}

int ComputeProbe() {
  std::string buf;
  for (size_t size = kFirstTextSize; size < kMaxProbeSize; size *= 2) {
    buf.resize(size);
    size_t n = PrintStack(buf.data(), buf.size());
    std::string_view text(buf.data(), n);
    if (text.find(kPrinterName) != std::string_view::npos) return 1;
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (n < size || lines > 2) return 0;
  }
  return 0;
}

}  // namespace

__attribute__((noinline)) size_t PrintStack(char* buf, size_t len) {
  Appender out(buf, len);
  char head[64];
  std::snprintf(head, sizeof head, "thread %d [running]:\n", platform::Gettid());
  out.Add(head);
  std::vector<void*> pcs(kFirstPCCount);
  int got;
  while ((got = Backtrace(&pcs)) == static_cast<int>(pcs.size())) pcs.resize(pcs.size() * 2);
  const size_t n = static_cast<size_t>(got);
  // Start with this function's own frame, the one before its caller's.
  size_t caller = CallerIndex(pcs, n, __builtin_return_address(0), 1);
  internal::Hold hold;
  const bool symbolize = hold.owns();
  for (size_t i = caller > 0 ? caller - 1 : 0; i < n && !out.full(); ++i) {
    AddFrame(&out, pcs[i], symbolize);
  }
  return out.used();
}

std::string PruneFrames(std::string_view text, int n) {
  size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return std::string(text);
  std::string_view first = text.substr(0, eol + 1);
  std::string_view rest = text.substr(eol + 1);
  for (int dropped = 0; dropped < 2 * n; ++dropped) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::string(first);
    rest.remove_prefix(end + 1);
    if (!rest.empty() && rest[0] == '\n') break;
  }
  std::string out(first);
  out.append(rest);
  return out;
}

int Probe() {
  static const int probe = ComputeProbe();
  return probe;
}

__attribute__((noinline)) std::string CallerText(int depth) {
  std::string buf(kFirstTextSize, '\0');
  size_t n;
  while ((n = PrintStack(buf.data(), buf.size())) >= buf.size()) buf.resize(buf.size() * 2);
  buf.resize(n);
  return PruneFrames(buf, depth + Probe() + 1);
}

__attribute__((noinline)) std::vector<uintptr_t> CallerPC(int depth) {
  void* ra = __builtin_return_address(0);
  // Room for this function's frame and a few more that may precede it.
  const size_t extra = static_cast<size_t>(depth) + 8;
  for (size_t size = kFirstPCCount;; size *= 2) {
    std::vector<void*> pcs(size + extra);
    size_t got = static_cast<size_t>(Backtrace(&pcs));
    size_t skip = CallerIndex(pcs, got, ra, 1) + static_cast<size_t>(depth);
    size_t kept = got > skip ? got - skip : 0;
    // Filled completely: the stack may go on; try again with more room.
    if (got < pcs.size()) {
      std::vector<uintptr_t> out(kept);
      for (size_t i = 0; i < kept; ++i) out[i] = reinterpret_cast<uintptr_t>(pcs[skip + i]);
      return out;
    }
  }
}

__attribute__((noinline)) Stack Caller(int depth) {
  Stack s;
  s.text = CallerText(depth + 1);
  s.pc = CallerPC(depth + 1);
  return s;
}

__attribute__((noinline)) std::string AllThreadsText() {
  std::string out = CallerText(1);
  std::vector<int> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long id = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && id != platform::Gettid())
        ids.push_back(static_cast<int>(id));
    }
    ::closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  char line[64];
  for (int id : ids) {
    std::snprintf(line, sizeof line, "\nthread %d [stack not captured]:\n", id);
    out += line;
  }
  return out;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    platform::SetStackPrinter(+[] { return CallerText(1); });
    const auto& args = platform::ProcessArgs();
    // Records the program's path only; nothing is symbolised before the
    // first stack is printed (Probe runs then, too).
    absl::InitializeSymbolizer(args.empty() ? nullptr : args[0].c_str());
  });
}

}  // namespace zb::stackdump
