/*
 * Turns a verdict into its name through a fixed table, and prints the number of a value that the
 * table lacks.
 */
#include "env/unauthenticatedhttpstats/unauthenticatedhttpstats.h"

#include <map>

#include "platform/fmt.h"
#include "platform/init.h"

namespace zb::unauthenticatedhttpstats {
namespace {

const std::map<int, std::string>& Names() {
  // Built on first use and never freed, so it stays readable while static objects are destroyed at
  // exit.
  static const auto* names = new std::map<int, std::string>{
      {Allowed, "allowed"},
      {Disallowed, "disallowed"},
      {Blocked, "blocked"},
  };
  return *names;
}

}  // namespace

std::string String(Verdict v) {
  auto it = Names().find(v);
  if (it != Names().end()) return it->second;
  return platform::Sprintf("Verdict(%d)", static_cast<int64_t>(v));
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    (void)Names();
  });
}

}  // namespace zb::unauthenticatedhttpstats
