// Named profiles of live objects: a process-wide, locked set of the objects
// of one kind that are alive now, for status pages and leak hunting.
//
//   static platform::Profile* conns = platform::NewProfile("rpc.ClientConn");
//   conns->Add(c);      // when it is made
//   conns->Remove(c);   // when it is closed
//
// A second profile under a name already in use ends the process: two
// packages would otherwise count into one set.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zb::platform {

class Profile {
 public:
  explicit Profile(std::string name) : name_(std::move(name)) {}
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  const std::string& Name() const { return name_; }
  // Adding an object twice is a fault of the caller; it returns false and
  // the set is unchanged.
  bool Add(const void* obj);
  // False when the object was not in the set.
  bool Remove(const void* obj);
  size_t Count() const;
  // The objects in the set, in no particular order.
  std::vector<const void*> List() const;

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::unordered_set<const void*> live_;
};

// Makes the profile of that name; a name already used is fatal.
Profile* NewProfile(std::string_view name);
// The profile of that name, or nullptr.
Profile* LookupProfile(std::string_view name);
// The names of every profile, sorted.
std::vector<std::string> ProfileNames();

}  // namespace zb::platform
