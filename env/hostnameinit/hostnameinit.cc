/*
 * Finds the host name from two sources, each with its own cache in a Resolver. Hostname asks
 * ZMIHostname first and falls back to SystemHostname when the file fails or names nothing. One
 * process-wide Resolver serves the free functions, and Init registers ResetCache so a framework
 * start empties both caches.
 */
#include "env/hostnameinit/hostnameinit.h"

#include "base/zunderby/zunderby.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"

namespace zb::hostnameinit {

using platform::Result;

Result<std::string> ZMIHostnameFromFile(std::string_view path) {
  auto data = platform::ReadFile(path);
  if (!data.ok()) return data.error();
  security_prodid::ZunderbyMachineIdentityProto id;
  if (platform::Error err = prototext::Unmarshal(*data, &id)) return err;
  return id.fqdn();
}

std::string Resolver::Hostname() {
  auto zmi = ZMIHostname();
  if (zmi.ok() && !zmi->empty()) return *zmi;
  return SystemHostname();
}

Result<std::string> Resolver::ZMIHostname() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Empty doubles as the mark for nothing cached, so an empty name is never served from here.
    if (!zmi_cache_.empty()) return zmi_cache_;
  }
  // Read outside the lock; a failed or empty read is tried again next time.
  auto name = ZMIHostnameFromFile(identity_file_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    zmi_cache_ = name.ok() ? *name : std::string();
  }
  return name;
}

std::string Resolver::SystemHostname() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!system_cache_.empty()) return system_cache_;
  }
  // Checked only when no name is cached. The variable must be exactly true; 1 or True does not
  // count.
  if (platform::Getenv("HIVANE_UTS_NS_ENABLED") == "true") return "";
  auto name = system_hostname_();
  if (!name.ok()) return "";
  std::lock_guard<std::mutex> lock(mu_);
  system_cache_ = *name;
  return *name;
}

void Resolver::ResetCache() {
  std::lock_guard<std::mutex> lock(mu_);
  zmi_cache_.clear();
  system_cache_.clear();
}

namespace {
Resolver& Process() {
  // Never deleted, so the free functions can still be called while the process exits.
  static Resolver* r =
      new Resolver(std::string(kIdentityFile), [] { return platform::Hostname(); });
  return *r;
}
}  // namespace

std::string Hostname() { return Process().Hostname(); }
Result<std::string> ZMIHostname() { return Process().ZMIHostname(); }
std::string SystemHostname() { return Process().SystemHostname(); }
void ResetCache() { Process().ResetCache(); }

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    prototext::Init();
    zunderby::Init();
    // A framework start-up drops names cached before it.
    zunderby::RegisterInit(ResetCache);
  });
}

}  // namespace zb::hostnameinit
