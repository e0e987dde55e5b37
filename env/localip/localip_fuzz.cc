// Fuzzes the hosts file as the address lookup reads it. The first line of
// the input is the machine's host name, the rest the file; the interfaces
// give one fixed address. Every address that comes out must be one the file
// or the interfaces could give: 4 or 16 bytes, never a loopback one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "env/localip/localip.h"
#include "platform/os.h"
#include "testing/fuzzscratch.h"

namespace {

const std::string& ScratchFile() { return zb::testutil::FuzzScratchFile(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string host(in.substr(0, nl));
  const std::string_view file =
      nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (platform::WriteFile(ScratchFile(), file, 0600)) return 0;

  localip::Sources src;
  src.hostname = [&]() -> platform::Result<std::string> { return host; };
  src.hosts_file = ScratchFile();
  src.interface_addrs = []() -> platform::Result<std::vector<ipaddress::IP>> {
    return std::vector<ipaddress::IP>{ipaddress::IPv4(10, 1, 2, 3)};
  };
  src.now = [] { return std::chrono::steady_clock::time_point{}; };
  src.report = [](std::string_view) {};
  platform::Result<std::vector<ipaddress::IP>> ips = localip::Resolve(src);
  if (!ips.ok()) {
    (void)ips.error().message();
    return 0;
  }
  for (const ipaddress::IP& ip : *ips) {
    if (ip.size() != 4 && ip.size() != 16) __builtin_trap();
    auto v4 = ipaddress::To4(ip);
    if (v4 && static_cast<uint8_t>((*v4)[0]) == 127) __builtin_trap();
    (void)ipaddress::String(ip);
  }
  localip::Cache cache(src);
  (void)cache.LocalIPs();
  return 0;
}
