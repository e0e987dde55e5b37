// Trusted-proxy access lists: which proxies (peers that forward calls for
// others) are trusted, and with which roles. Each list is a flag value of
// entries "proxy:role,role,...;proxy:..." where the proxy "*" stands for
// every proxy, the role "*" for every role, and a role ending in "*" for a
// prefix.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "platform/error.h"

namespace zb::allowlist {

struct roleSet {
  bool anyRole = false;
  std::set<std::string, std::less<>> roles;
  std::set<std::string, std::less<>> rolePrefixes;
};

// One list; the flag value of one proxy-list flag.
struct proxyInfo {
  std::string value;                  // the entries as last set, joined by ";"
  std::shared_ptr<roleSet> anyProxy;  // the roles of the proxy "*"
  std::shared_ptr<std::map<std::string, roleSet, std::less<>>> proxies;
  bool setByFlag = false;

  // Parses `text` into a new list and takes it only when every entry
  // parses: a failed parse leaves the list as it was.
  platform::Error set(std::string_view text);
};

// The flag view of a proxyInfo that the ProxyACL owns.
class proxyFlagValue : public flag::Value {
 public:
  explicit proxyFlagValue(proxyInfo* p) : p_(p) {}
  std::any Get() const override { return {}; }
  platform::Error Set(std::string_view text) override;
  std::string String() const override { return p_->value; }

 private:
  proxyInfo* p_;
};

struct ProxyACL {
  proxyInfo allowlist;
  proxyInfo denylist;
  ProxyACL* mergedWith = nullptr;
  proxyInfo whitelist;  // deprecated twin of allowlist
  proxyInfo blacklist;  // deprecated twin of denylist
};

// Declares "<name>_whitelist", "<name>_blacklist", "<name>_allowlist" and
// "<name>_denylist" and fills the lists with the defaults after declaring
// them, so the recorded default texts are empty.
ProxyACL* ProxyFlag(std::string_view name, std::string_view label, std::string_view defAllow,
                    std::string_view defDeny);

}  // namespace zb::allowlist
