// The machine's host name: the fully qualified name from the machine
// identity file when it has one, else the operating system's host name
// (unless the task has a host-name namespace of its own, whose name is not
// trusted). Both names are cached until ResetCache.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zb::hostnameinit {

inline constexpr std::string_view kIdentityFile =
    "/etc/zunderbymachineidentity/live/machine_identity.pb";

// The machine's host name; possibly empty.
std::string Hostname();
// The identity file's fqdn; empty with no error when the field is unset.
platform::Result<std::string> ZMIHostname();
// The operating system's host name; empty when HIVANE_UTS_NS_ENABLED is
// "true" or the query fails.
std::string SystemHostname();
// Empties both caches.
void ResetCache();

// Reads `path` as one binary machine identity record and gives its fqdn.
platform::Result<std::string> ZMIHostnameFromFile(std::string_view path);

// The caches over one identity file and one system query; the functions
// above use one over kIdentityFile and the operating system.
class Resolver {
 public:
  Resolver(std::string identity_file,
           std::function<platform::Result<std::string>()> system_hostname)
      : identity_file_(std::move(identity_file)), system_hostname_(std::move(system_hostname)) {}

  std::string Hostname();
  platform::Result<std::string> ZMIHostname();
  std::string SystemHostname();
  void ResetCache();

 private:
  const std::string identity_file_;
  const std::function<platform::Result<std::string>()> system_hostname_;
  std::mutex mu_;  // held only around the caches
  std::string zmi_cache_;
  std::string system_cache_;
};

void Init();

}  // namespace zb::hostnameinit
