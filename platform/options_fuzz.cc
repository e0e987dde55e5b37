// Fuzzes the option parser with the tail command's options: the input is
// split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  zb::platform::OptionSet set("tailwick", zb::platform::ErrorHandling::kContinueOnError);
  set.String("projectId", "", "Project Id for which to tail logs.");
  set.String("filter", "", "Filter rules to be apply during log tailing.");
  set.String("format", "", "Format of log to be presented.");
  set.Duration("process-up-time", zb::platform::Duration(0),
               "Time duration the log tailing will run. For example, 1h, 1m30s. Empty means "
               "forever.");
  set.SetOutput([](std::string_view) {});
  (void)set.Parse(args);

  // What is left is always a tail of the input.
  const auto& rest = set.Args();
  if (rest.size() > args.size()) std::abort();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
  }
  return 0;
}
