// A call site in a second source file, for the per-file verbosity tests.
#include <source_location>

namespace zb::log {
std::source_location OtherFileSite() { return std::source_location::current(); }
}  // namespace zb::log
