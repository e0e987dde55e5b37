// The verdicts of the unauthenticated-HTTP check.
#pragma once

#include <string>

namespace zb::unauthenticatedhttpstats {

enum Verdict : int {
  Allowed = 0,
  Disallowed = 1,
  Blocked = 2,
};

// "allowed", "disallowed", "blocked"; any other value "Verdict(<n>)".
std::string String(Verdict v);
inline std::string ZbFormatValue(Verdict v) { return String(v); }

// Builds the name table.
void Init();

}  // namespace zb::unauthenticatedhttpstats
