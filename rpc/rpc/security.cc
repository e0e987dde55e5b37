/*
 * Looks up security protocols in one process-wide registry and starts a connection's session with
 * the version asked for. The registry holds an ordered version list per protocol and the callbacks
 * per (protocol, version), both under one reader-writer lock. The functions that list versions or
 * info texts join the two tables through Available, while initSecurity reads the callbacks alone.
 * Callbacks are copied out under the lock and run after its release.
 */
#include "rpc/rpc/security.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/log/log.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/testhook.h"

namespace zb::rpc {
namespace {

struct registry {
  std::shared_mutex mu;
  // The two tables are set independently: a listed version without callbacks is skipped by
  // Available, and callbacks without a listing can still be reached by initSecurity.
  std::map<std::string, std::vector<uint32_t>> versions;
  std::map<securityVersion, SecurityFuncs> funcs;
};

registry& Registry() {
  // Never freed, so the reference stays valid through process exit.
  static auto* r = new registry;
  return *r;
}

// The enabled entries of the protocol's versions, in list order.
std::vector<std::pair<uint32_t, SecurityFuncs>> Available(const std::string& protocol) {
  registry& r = Registry();
  std::vector<std::pair<uint32_t, SecurityFuncs>> out;
  std::vector<std::pair<uint32_t, SecurityFuncs>> candidates;
  {
    std::shared_lock<std::shared_mutex> l(r.mu);
    auto it = r.versions.find(protocol);
    if (it == r.versions.end()) return out;
    for (uint32_t v : it->second) {
      auto f = r.funcs.find({protocol, v});
      // A copy, because the map entry may be replaced or cleared once the lock is gone.
      if (f != r.funcs.end()) candidates.emplace_back(v, f->second);
    }
  }
  // Enabled may take locks of its own: asked outside the registry's.
  for (auto& [v, f] : candidates) {
    // An unset Enabled counts as disabled; calling an empty std::function would throw.
    if (f.Enabled && f.Enabled()) out.emplace_back(v, std::move(f));
  }
  return out;
}

}  // namespace

namespace testhook {

void SetSecurityProtocolVersions(const std::string& protocol, std::vector<uint32_t> versions) {
  registry& r = Registry();
  std::unique_lock<std::shared_mutex> l(r.mu);
  r.versions[protocol] = std::move(versions);
}

void SetSecurityFuncs(const securityVersion& v, SecurityFuncs funcs) {
  registry& r = Registry();
  std::unique_lock<std::shared_mutex> l(r.mu);
  r.funcs[v] = std::move(funcs);
}

void ResetSecurityRegistry() {
  registry& r = Registry();
  std::unique_lock<std::shared_mutex> l(r.mu);
  r.versions.clear();
  r.funcs.clear();
}

}  // namespace testhook

std::vector<uint32_t> availableSecurityVersions(const std::string& protocol) {
  std::vector<uint32_t> out;
  for (const auto& [v, f] : Available(protocol)) out.push_back(v);
  return out;
}

std::string securityVersionHeader(const std::string& protocol) {
  std::string s;
  for (uint32_t v : availableSecurityVersions(protocol)) {
    // Filters this header only: with versions {2, 1} and the flag off it yields "2", while
    // securityInfo still includes version 1's text.
    if (protocol == "quarn" && v == 1 && !rpc_client_enable_quarn1->load()) continue;
    if (!s.empty()) s += " ";
    s += std::to_string(v);
  }
  return s;
}

std::string securityInfo(const std::string& protocol) {
  std::string s;
  for (const auto& [v, f] : Available(protocol)) {
    std::string info = f.SecurityInfo ? f.SecurityInfo() : std::string();
    if (info.empty()) continue;
    if (!s.empty()) s += ",";
    s += info;
  }
  return s;
}

platform::Result<std::shared_ptr<AuthInfo>> initSecurity(const std::string& protocol,
                                                         uint32_t version, AuthIO* io) {
  SecurityFuncs f;
  bool found = false;
  {
    registry& r = Registry();
    std::shared_lock<std::shared_mutex> l(r.mu);
    auto it = r.funcs.find({protocol, version});
    if (it != r.funcs.end()) {
      f = it->second;
      found = true;
    }
  }
  // Neither the version list nor the quarn flag is consulted here.
  if (found && f.Enabled && f.Enabled() && f.InitSecurity) return f.InitSecurity(io);
  return initNoSecurity(io);
}

platform::Result<std::shared_ptr<AuthInfo>> initNoSecurity(AuthIO* io) {
  const status::StatusPtr& st = Canned().statusSecurityRequired;
  log::Errorf("connection to %s: %s", io->Addr(), st->msg);
  return status::Err(st);
}

}  // namespace zb::rpc
