/*
 * Serves the flags over HTTP as plain text and decides whether a flag may be changed at run time.
 * A request lists all flags, reads one or sets one, depending on which form keys it carries; a set
 * must pass the ACL and then the policy before it reaches the flag set. The policy is itself made
 * of flags, which Init registers and keeps pointers to, so Init has to run before any check. One
 * mutex covers the policy checks and the handler's reads and writes of flag values.
 */
#include <mutex>
#include <string>

#include "base/flag/flag.h"
#include "observe/aclreg/aclreg.h"
#include "observe/help/help.h"
#include "observe/varz/varz.h"
#include "observe/varz/varz_internal.h"
#include "platform/fmt.h"
#include "platform/http.h"
#include "platform/init.h"
#include "platform/options.h"

namespace zb::varz {
namespace internal {

// Splits on commas and keeps each piece as it stands: spaces are not trimmed, so "a, b" holds "a"
// and " b", and "a,,b" also holds an empty name. No text is refused.
platform::Error stringSet::Set(std::string_view text) {
  auto next = std::make_shared<Members>();
  // Empty text must give an empty set. Splitting it would yield one empty name, and an enabled
  // list holding that would refuse every other flag.
  if (!text.empty()) {
    size_t start = 0;
    while (true) {
      const size_t comma = text.find(',', start);
      next->emplace(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // The new set is built before the lock is taken, so the lock covers just the pointer swap.
  std::lock_guard l(mu_);
  members_ = std::move(next);
  return platform::Error();
}

std::string stringSet::String() const {
  std::string out;
  bool first = true;
  for (const std::string& m : *members()) {
    if (!first) out += ',';
    first = false;
    out += m;
  }
  return out;
}

// Hands out shared ownership of the current set. A caller that keeps the pointer goes on reading
// the same members after Set has put another set in place.
std::shared_ptr<const stringSet::Members> stringSet::members() const {
  std::lock_guard l(mu_);
  return members_;
}

// Concurrent first callers wait until the one import has finished, so none of them goes on with a
// half-filled flag set.
void ImportCommandLineOnce() {
  static std::once_flag once;
  std::call_once(once, [] { flag::ImportAll(platform::CommandLineOptions()); });
}

namespace {

class CommandLineSet : public fset {
 public:
  flag::Flag* Lookup(std::string_view name) override {
    // Has to come before the search, so that the lookup can see what the import brings in.
    ImportCommandLineOnce();
    return flag::Lookup(name);
  }
  platform::Error Set(std::string_view name, std::string_view value) override {
    return flag::Set(name, value);
  }
  void Var(std::unique_ptr<flag::Value> value, std::string_view name,
           std::string_view usage) override {
    flag::Var(std::move(value), name, usage);
  }
  void VisitAll(const std::function<void(flag::Flag&)>& fn) override { flag::VisitAll(fn); }
};

// Gives a caller's flag set the same interface as the process-wide one, so the handler can work on
// either. It does not own the set, which must outlive the view.
class PrivateSet : public fset {
 public:
  explicit PrivateSet(flag::FlagSet* set) : set_(set) {}
  flag::Flag* Lookup(std::string_view name) override { return set_->Lookup(name); }
  platform::Error Set(std::string_view name, std::string_view value) override {
    return set_->Set(name, value);
  }
  void Var(std::unique_ptr<flag::Value> value, std::string_view name,
           std::string_view usage) override {
    set_->DeclareFlag(std::move(value), name, usage, std::source_location::current());
  }
  void VisitAll(const std::function<void(flag::Flag&)>& fn) override { set_->VisitAll(fn); }

 private:
  flag::FlagSet* set_;
};

}  // namespace

fset& commandLine() {
  static fset* s = new CommandLineSet();
  return *s;
}

std::unique_ptr<fset> FlagSetView(flag::FlagSet* set) { return std::make_unique<PrivateSet>(set); }

// Returns a pointer to a value it no longer owns: ownership goes to `fs`, so the pointer is good
// only while `fs` keeps that value. The default is set first, so the value already holds it when
// it is registered.
stringSet* stringSetFlag(fset& fs, std::string_view name, std::string_view def,
                         std::string_view help) {
  auto s = std::make_unique<stringSet>();
  s->Set(def);
  stringSet* raw = s.get();
  fs.Var(std::move(s), name, help);
  return raw;
}

// Never destroyed, so it stays usable during shutdown.
Policy& ThePolicy() {
  static Policy* p = new Policy();
  return *p;
}

// Not recursive: code that holds it must not call CanChangeFlag, which locks it too. A stringSet's
// own lock is taken inside this one, so keep that order.
std::mutex& PolicyLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

void flagzHandler(fset& fs, platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  // Asked before anything else so that the default ACL's one-time warning
  // shows on the first visit, whatever it asks for.
  const platform::Error denied = aclreg::LabelACL().CheckAccessHTTP(r, "admin");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  const std::string name = r.FormValue("flag");
  // Kept apart from the value because an empty value is a real one: "?flag=foo&value=" sets foo to
  // empty text, while "?flag=foo" only reads it.
  const bool has_value = r.HasFormKey("value");
  const std::string value = r.FormValue("value");

  if (name.empty()) {
    std::string out;
    {
      std::lock_guard l(PolicyLock());
      fs.VisitAll(
          [&](flag::Flag& f) { out += platform::Sprintf("--%s=%v\n", f.name, f.value->String()); });
    }
    // Written after the lock is released, so a slow client does not hold up other users of the
    // flags.
    w.Write(out);
    return;
  }
  if (!has_value) {
    std::string out;
    {
      std::lock_guard l(PolicyLock());
      if (flag::Flag* f = fs.Lookup(name)) {
        out = f->value->String() + "\n";
      } else {
        out = platform::Sprintf("Flag %s not found\n", name);
      }
    }
    w.Write(out);
    return;
  }
  // The ACL result matters only from here on; the list and read requests have already returned.
  if (denied) {
    w.Write("Setting flag value is disallowed due to LabelACL.\n");
    return;
  }
  // Called with the lock free, since the check takes it itself.
  if (!CanChangeFlag(name, kFlagz)) {
    w.Write(
        "Setting flag value is disallowed. See docs/ARCHITECTURE.md#changing-flags-at-run-time.\n");
    return;
  }
  platform::Error err;
  {
    std::lock_guard l(PolicyLock());
    err = fs.Set(name, value);
  }
  if (err) {
    w.Write("(Command-line flag does not exist.)\n");
    return;
  }
  w.Write(platform::Sprintf("%s set to %s\n", name, value));
}

}  // namespace internal

// Applies three tests in turn: the switch of the calling source, then the disabled list, then the
// enabled list. The first refusal decides.
bool CanChangeFlag(std::string_view name, int source) {
  internal::Policy& p = internal::ThePolicy();
  std::lock_guard l(internal::PolicyLock());
  switch (source) {
    case kVarz:
      if (!p.varz_can_set->load()) return false;
      break;
    case kFlagz:
      if (!p.flagz_can_set->load()) return false;
      break;
    case kServerStatus:
      if (!p.serverstatus_can_set->load()) return false;
      break;
    // Any other source has no switch of its own and is judged by the two lists alone.
    default: break;
  }
  const auto disabled = p.disabled->members();
  // Comes before the enabled list, so a name on both is refused. "all" is special only here; in
  // the enabled list it is an ordinary name.
  if (disabled->count("all") != 0 || disabled->count(name) != 0) return false;
  const auto enabled = p.enabled->members();
  // A non-empty list admits only its own names: with "a" enabled, a passes and b does not. With
  // both lists empty, any name passes.
  if (!enabled->empty()) return enabled->count(name) != 0;
  return true;
}

void FlagzHandler(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  internal::flagzHandler(internal::commandLine(), w, r);
}

// The policy pointers are filled before /flagz is registered, so no request through it can meet an
// unset one. The three switches start as false, so a set through /flagz is refused until
// flagz_can_set_cmdline_flags is turned on by other means.
void Init() {
  ZB_INIT_ONCE({
    flag::Init();
    aclreg::Init();
    help::Init();
    internal::Policy& p = internal::ThePolicy();
    p.varz_can_set = flag::Bool("varz_can_set_cmdline_flags", false,
                                "Enable the '/varz' handler to change flags at runtime.");
    p.flagz_can_set = flag::Bool("flagz_can_set_cmdline_flags", false,
                                 "Enable the '/flagz' handler to change flags at runtime.");
    p.serverstatus_can_set =
        flag::Bool("serverstatus_setflag_can_set_cmdline_flags", false,
                   "Enable the ServerStatus.SetFlag handler to change flags at runtime.");
    p.enabled = internal::stringSetFlag(
        internal::commandLine(), "flagz_enabled_flags", "",
        "Comma separated list of command line flags that can be changed through /flagz, /varz, "
        "or ServerStatus.SetFlag. If this flag is empty, all flags not blocked by "
        "--flagz_disabled_flags may be changed.");
    p.disabled = internal::stringSetFlag(
        internal::commandLine(), "flagz_disabled_flags", "",
        "Comma separated list of command line flags that may not be changed through /flagz and "
        "/varz, or ServerStatus.SetFlag. \"all\" means no flags may be changed.");
    platform::HandleFunc("/flagz", FlagzHandler);
    help::Add("/flagz", "prints this server's commandline flags.");
    help::Add("/flagz?flag=logtostderr", "prints the value of the \"logtostderr\" flag.");
    help::Add("/flagz?flag=foo&value=bar", "sets the value of the \"foo\" flag to \"bar\".");
    internal::InitVarz();
  });
}

}  // namespace zb::varz
