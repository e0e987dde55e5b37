/*
 * Turns proxy-list text into role sets and ties the lists to flags. A flag assignment passes
 * through proxyFlagValue::Set to proxyInfo::set, which splits the text at ";", ":" and "," and has
 * AddRole file each role in a fresh list. That list replaces the current one as the last step,
 * after every entry has parsed. ProxyFlag allocates the four lists and registers flag values that
 * point into them.
 */
#include "rpc/allowlist/allowlist.h"

#include "platform/fmt.h"

namespace zb::allowlist {

namespace {

// Gives one piece more than there are separators: "a;" yields "a" and "", and an empty string
// yields one empty piece. The pieces are views into the text behind s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

void AddRole(proxyInfo& p, std::string_view proxy, std::string_view role) {
  roleSet* rs;
  if (proxy == "*") {
    if (!p.anyProxy) p.anyProxy = std::make_shared<roleSet>();
    rs = p.anyProxy.get();
  } else {
    if (!p.proxies) p.proxies = std::make_shared<std::map<std::string, roleSet, std::less<>>>();
    // The proxy gets its record before the role is looked at, so "p:" lists p with no roles.
    rs = &(*p.proxies)[std::string(proxy)];
  }
  // The lone "*" has to be tested first, or the next branch would store it as an empty prefix.
  if (role == "*") {
    rs->anyRole = true;
  } else if (!role.empty() && role.back() == '*') {
    rs->rolePrefixes.emplace(role.substr(0, role.size() - 1));
  } else if (!role.empty()) {
    rs->roles.emplace(role);
  }
}

}  // namespace

platform::Error proxyInfo::set(std::string_view text) {
  proxyInfo next;
  // The mark is not part of the text, so it must be carried over before *this is overwritten.
  next.setByFlag = setByFlag;
  if (!text.empty()) {
    std::vector<std::string_view> kept;
    for (std::string_view entry : Split(text, ';')) {
      std::vector<std::string_view> kv = Split(entry, ':');
      if (kv.size() != 2) return platform::Errorf("bad mapping %v", entry);
      for (std::string_view role : Split(kv[1], ',')) AddRole(next, kv[0], role);
      kept.push_back(entry);
    }
    for (size_t i = 0; i < kept.size(); i++) {
      if (i) next.value += ';';
      next.value += kept[i];
    }
  }
  *this = std::move(next);
  return platform::Error();
}

platform::Error proxyFlagValue::Set(std::string_view text) {
  p_->setByFlag = true;
  return p_->set(text);
}

ProxyACL* ProxyFlag(std::string_view name, std::string_view label, std::string_view defAllow,
                    std::string_view defDeny) {
  // The flag values keep raw pointers into this object, so it must outlive them. The defaults go
  // straight to proxyInfo::set, which leaves setByFlag false.
  auto* acl = new ProxyACL;
  std::string n(name);
  flag::Var(
      std::make_unique<proxyFlagValue>(&acl->whitelist), n + "_whitelist",
      platform::Sprintf("%v allowlist. This flag is deprecated, please use %v_allowlist instead",
                        label, name));
  flag::Var(
      std::make_unique<proxyFlagValue>(&acl->blacklist), n + "_blacklist",
      platform::Sprintf("%v denylist. This flag is deprecated, please use %v_denylist instead",
                        label, name));
  (void)acl->whitelist.set(defAllow);
  (void)acl->blacklist.set(defDeny);
  flag::Var(std::make_unique<proxyFlagValue>(&acl->allowlist), n + "_allowlist",
            std::string(label) + " allowlist");
  flag::Var(std::make_unique<proxyFlagValue>(&acl->denylist), n + "_denylist",
            std::string(label) + " denylist");
  (void)acl->allowlist.set(defAllow);
  (void)acl->denylist.set(defDeny);
  return acl;
}

}  // namespace zb::allowlist
