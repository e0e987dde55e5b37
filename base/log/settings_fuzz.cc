// Texts the status page may hand to the logging settings and flag values.
// The first byte picks the parser; a text that is accepted must print in a
// form that is accepted again and prints the same.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/flag/flag.h"
#include "base/log/settings.h"

namespace {

void RoundTrip(zb::flag::Value& v, std::string_view text) {
  if (v.Set(text)) return;
  std::string once = v.String();
  if (v.Set(once)) __builtin_trap();
  if (v.String() != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      zb::log::VerboseFlags vf;
      zb::log::VModuleFlag vm(&vf);
      RoundTrip(vm, text);
      (void)vf.Enabled(std::source_location::current(), 1);
      break;
    }
    case 1: {
      zb::log::TraceLocations t;
      RoundTrip(t, text);
      (void)t.Match(text, 1);
      break;
    }
    case 2: {
      zb::log::SeverityFlag s(zb::logsink::Severity::ERROR);
      RoundTrip(s, text);
      break;
    }
    case 3: {
      zb::flag::IntValue v(int64_t{0});
      (void)v.Set(text);
      RoundTrip(v, v.String());
      break;
    }
    case 4: {
      zb::flag::Float64Value v(0);
      (void)v.Set(text);
      RoundTrip(v, v.String());
      break;
    }
    default: {
      zb::flag::StringListValue v({});
      RoundTrip(v, text);
      (void)zb::log::FilepathMatchCPPCompatible(text.substr(0, text.size() / 2),
                                                text.substr(text.size() / 2));
      break;
    }
  }
  return 0;
}
