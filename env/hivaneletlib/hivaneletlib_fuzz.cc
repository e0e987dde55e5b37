// Task handles from the environment: a handle that parses must give back
// its parts, and a failure must leave nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "env/hivaneletlib/hivaneletlib.h"
#include "platform/strconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string handle(reinterpret_cast<const char*>(data), size);
  auto info = zb::hivaneletlib::ParseTaskHandle(handle);
  if (!info.ok()) return 0;
  if (info->Task < 0 || info->UID < 0 || info->Job.empty() || info->User.empty()) std::abort();
  if (info->User.find('.') != std::string::npos) std::abort();
  const std::string core = info->Job + "." + info->User;
  if (handle.find(core) == std::string::npos) std::abort();
  return 0;
}
