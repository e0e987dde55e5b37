/*
 * Turns one environment entry into a boolean: the public reader hands the current process
 * environment to a scan that can equally be run over any given list.
 */
#include "rpc/rpcinjectz2/envvar/envvar.h"

#include "base/log/log.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/strconv.h"

namespace zb::rpcinjectz2::envvar {

namespace internal {

platform::Result<bool> BoolFromEntries(const std::vector<std::string>& environ,
                                       std::string_view name, bool def) {
  for (std::string_view entry : environ) {
    // The first "=" splits, so "X=true=1" gives the value "true=1", which does not parse.
    const size_t eq = entry.find('=');
    // An entry without "=" names nothing: there is no value to read.
    if (eq == std::string_view::npos || entry.substr(0, eq) != name) continue;
    std::string value(entry.substr(eq + 1));
    for (char& c : value) {
      // Folding here lets mixed forms such as "tRuE" reach ParseBool as "true".
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    log::Infof("environment Variable being set: %s=%s", name, value);
    return platform::ParseBool(value);
  }
  return def;
}

}  // namespace internal

platform::Result<bool> BoolFromEnv(std::string_view name, bool def) {
  return internal::BoolFromEntries(platform::Environ(), name, def);
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    log::Init();
  });
}

}  // namespace zb::rpcinjectz2::envvar
