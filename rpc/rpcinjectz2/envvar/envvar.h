// Boolean switches read from the process environment.
//
//   platform::Result<bool> on = envvar::BoolFromEnv("ENABLE_RPCINJECTZ", false);
//
// The first entry of the environment whose name is exactly `name` counts
// (letter case matters in the name, not in the value). Its value in any
// letter case of "1", "t", "true", "0", "f" or "false" gives the boolean; any
// other value, the empty one included, is a syntax error that quotes the
// lower-cased value. No entry gives `def`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zb::rpcinjectz2::envvar {

platform::Result<bool> BoolFromEnv(std::string_view name, bool def);

void Init();

namespace internal {
// BoolFromEnv over a given list of "NAME=value" entries.
platform::Result<bool> BoolFromEntries(const std::vector<std::string>& environ,
                                       std::string_view name, bool def);
}  // namespace internal

}  // namespace zb::rpcinjectz2::envvar
