/*
 * Keeps sets of object addresses, each behind its own mutex, and a process-wide registry that
 * finds them by name. The addresses are only stored and compared, never followed. NewProfile
 * enters a set in the registry and nothing takes it out or frees it, so the returned pointers stay
 * valid until the process ends.
 */
#include "platform/profile.h"

#include <algorithm>
#include <map>

#include "platform/exit.h"

namespace zb::platform {

bool Profile::Add(const void* obj) {
  std::lock_guard<std::mutex> l(mu_);
  return live_.insert(obj).second;
}

bool Profile::Remove(const void* obj) {
  std::lock_guard<std::mutex> l(mu_);
  return live_.erase(obj) > 0;
}

size_t Profile::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_.size();
}

std::vector<const void*> Profile::List() const {
  std::lock_guard<std::mutex> l(mu_);
  return {live_.begin(), live_.end()};
}

namespace {
struct Profiles {
  std::mutex mu;
  // std::less<> allows lookup by string_view without building a string; the map's order makes
  // ProfileNames sorted.
  std::map<std::string, Profile*, std::less<>> m;
};
Profiles& All() {
  static auto* p = new Profiles;
  return *p;
}
}  // namespace

Profile* NewProfile(std::string_view name) {
  Profiles& all = All();
  // Held across check and insert, so two threads cannot both claim one name.
  std::lock_guard<std::mutex> l(all.mu);
  if (all.m.count(name)) {
    Fatal("profile: NewProfile of a name already in use: " + std::string(name));
  }
  auto* p = new Profile(std::string(name));
  all.m.emplace(std::string(name), p);
  return p;
}

Profile* LookupProfile(std::string_view name) {
  Profiles& all = All();
  std::lock_guard<std::mutex> l(all.mu);
  auto it = all.m.find(name);
  return it == all.m.end() ? nullptr : it->second;
}

std::vector<std::string> ProfileNames() {
  Profiles& all = All();
  std::lock_guard<std::mutex> l(all.mu);
  std::vector<std::string> out;
  for (const auto& [n, p] : all.m) out.push_back(n);
  return out;
}

}  // namespace zb::platform
