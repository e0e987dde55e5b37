// Fuzzes the machine identity file: arbitrary bytes as the binary identity
// record, read through the file and through the resolver's caches. A name
// read must be the record's fqdn, and the resolver must give it (or, for an
// empty or unreadable record, the system's name).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "env/hostnameinit/hostnameinit.h"
#include "platform/os.h"
#include "testing/fuzzscratch.h"

namespace {

const std::string& ScratchFile() { return zb::testutil::FuzzScratchFile(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (platform::WriteFile(ScratchFile(), in, 0600)) return 0;
  platform::Result<std::string> fqdn = hostnameinit::ZMIHostnameFromFile(ScratchFile());
  if (!fqdn.ok()) (void)fqdn.error().message();

  hostnameinit::Resolver r(ScratchFile(),
                           [] { return platform::Result<std::string>(std::string("sys")); });
  const std::string name = r.Hostname();
  const std::string want = fqdn.ok() && !fqdn->empty() ? *fqdn : "sys";
  if (name != want) __builtin_trap();
  return 0;
}
