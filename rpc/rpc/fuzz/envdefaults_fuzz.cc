// The binary-log defaults are read from the environment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/strconv.h"
#include "rpc/rpc/rpc.h"

// Gives the input to the bool and int readers as a variable's text and aborts when a result
// contradicts the platform parsers or a required default is missing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = zb::rpc::internal::boolFromEnvText("B", text, true, true);
  auto strictBool = zb::platform::ParseBool(text);
  if (!text.empty() && b.ok() != strictBool.ok()) std::abort();
  if (b.ok() && !text.empty() && b.value() != strictBool.value()) std::abort();
  if (!b.ok() && b.error().message().rfind("error parsing env variable \"B\"=", 0) != 0)
    std::abort();

  auto n = zb::rpc::internal::intFromEnvText("N", text, true, 256);
  if (text.empty() && (!n.ok() || n.value() != 256)) std::abort();
  // One-way, unlike the bool check: the reader may refuse text that ParseInt takes, but not the
  // reverse.
  if (n.ok() && !text.empty()) {
    auto again = zb::platform::ParseInt(text, 10, 64);
    if (!again.ok() || again.value() != n.value()) std::abort();
  }
  // With false as third argument the text must not matter: even "12" gives 5.
  auto unset = zb::rpc::internal::intFromEnvText("N", text, false, 5);
  if (!unset.ok() || unset.value() != 5) std::abort();
  return 0;
}
