#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "observe/varz/varz.h"
#include "platform/error.h"
#include "platform/http.h"

namespace zb::varz::internal {

// A set of texts as a flag value. A Set replaces the whole set with a new
// immutable one, so a reader holding the old set keeps a consistent view.
class stringSet : public flag::Value {
 public:
  using Members = std::set<std::string, std::less<>>;

  std::any Get() const override { return members(); }
  // "" gives the empty set; otherwise every piece between commas, untrimmed
  // and possibly empty, is a member. Never fails.
  platform::Error Set(std::string_view text) override;
  // The members joined with ",".
  std::string String() const override;

  std::shared_ptr<const Members> members() const;
  bool Has(std::string_view s) const { return members()->count(s) != 0; }
  bool empty() const { return members()->empty(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Members> members_ = std::make_shared<const Members>();
};

// The page's view of a flag set.
class fset {
 public:
  virtual ~fset() = default;
  virtual flag::Flag* Lookup(std::string_view name) = 0;
  virtual platform::Error Set(std::string_view name, std::string_view value) = 0;
  virtual void Var(std::unique_ptr<flag::Value> value, std::string_view name,
                   std::string_view usage) = 0;
  virtual void VisitAll(const std::function<void(flag::Flag&)>& fn) = 0;
};

// The framework's flag set, with the command's options imported on first
// lookup.
fset& commandLine();

// A view of a private flag set (tests and fuzzing).
std::unique_ptr<fset> FlagSetView(flag::FlagSet* set);

// Creates a set holding `def`, declares it through `fs` and returns it; the
// flag set owns it.
stringSet* stringSetFlag(fset& fs, std::string_view name, std::string_view def,
                         std::string_view help);

// Makes sure the command's options are in the framework set; once per
// process.
void ImportCommandLineOnce();

// /flagz over any flag set.
void flagzHandler(fset& fs, platform::HttpResponseWriter& w, const platform::HttpRequest& r);

// The policy flags (set by Init).
struct Policy {
  std::atomic<bool>* varz_can_set = nullptr;
  std::atomic<bool>* flagz_can_set = nullptr;
  std::atomic<bool>* serverstatus_can_set = nullptr;
  stringSet* enabled = nullptr;
  stringSet* disabled = nullptr;
};
Policy& ThePolicy();
std::mutex& PolicyLock();

// Empties the variable registry (tests only).
void ResetRegistryForTest();

// Starts up the variable registry and /varz (after the policy and /flagz).
void InitVarz();

}  // namespace zb::varz::internal
