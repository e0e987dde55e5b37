#include <string>

#include "base/stackdump/stackdump.h"
#include "env/reporting/reporting.h"
#include "platform/fmt.h"

namespace zb::reporting {

std::string StackTraceText(const std::vector<uintptr_t>& pcs) {
  std::string out;
  for (const stackdump::Frame& f : stackdump::Frames(pcs)) {
    out.append(f.file.empty() ? "??" : f.file);
    out.append(platform::Sprintf(":%d(", static_cast<int64_t>(f.line)));
    out.append(f.function.empty() ? "??" : f.function);
    out.append(")\n");
  }
  return out;
}

}  // namespace zb::reporting
