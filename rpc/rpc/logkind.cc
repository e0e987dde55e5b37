#include "rpc/rpc/logkind.h"

#include <utility>

#include "platform/fmt.h"

namespace zb::rpc {

namespace {
constexpr std::pair<std::string_view, uint32_t> kNames[] = {
    {"client_request", 0x01},
    {"client_response", 0x02},
    {"server_request", 0x04},
    {"server_response", 0x08},
    {"client_stream_request", 0x10},
    {"client_stream_response", 0x20},
    {"server_stream_request", 0x40},
    {"server_stream_response", 0x80},
    {"all", 0xff},
    {"client", 0x33},
    {"server", 0xcc},
};
}  // namespace

platform::Error binaryLogType::Set(std::string_view text) {
  uint32_t bits = 0;
  if (!text.empty()) {
    size_t start = 0;
    for (;;) {
      size_t i = text.find(',', start);
      std::string_view item = text.substr(start, i == std::string_view::npos ? i : i - start);
      bool found = false;
      for (const auto& [name, b] : kNames) {
        if (item == name) {
          bits |= b;
          found = true;
          break;
        }
      }
      if (!found) return platform::Errorf("unknown rpc_log_full_messages value: %q", item);
      if (i == std::string_view::npos) break;
      start = i + 1;
    }
  }
  bits_.store(bits, std::memory_order_relaxed);
  return platform::Error();
}

std::string binaryLogType::String() const {
  std::string out;
  uint32_t b = bits();
  for (int i = 0; i < 8; i++) {
    if (!(b & kNames[i].second)) continue;
    if (!out.empty()) out += ',';
    out += kNames[i].first;
  }
  return out;
}

}  // namespace zb::rpc
