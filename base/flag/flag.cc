/*
 * Keeps named flags that can be declared, set and listed from several threads. A declaration
 * builds a value, wraps it in a Flag with its default text and the import path of the declaring
 * code, and passes it to Install, which adds it to the set's tables or refuses a duplicate. One
 * table, formal_, holds the declared flags and another, actual_, those that were set, both under
 * mu_. The package-level functions work on the CommandLine set, which lives for the rest of the
 * process.
 */
#include "base/flag/flag.h"

#include <set>
#include <utility>

#include "base/flag/config_gen.h"
#include "base/importpath/importpath.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "platform/write.h"

namespace zb::flag {
namespace {

// (flag name, import path) pairs whose redeclaration the global set accepts.
const std::set<std::pair<std::string, std::string>, std::less<>>& AllowList() {
  static const auto* list = new std::set<std::pair<std::string, std::string>, std::less<>>{
      {"v", "main"},
      {"version", "main"},
      {"version", kVersionRedefinitionPath},
  };
  return *list;
}

// Names ImportAll has already copied, so that a later call skips them instead of running into the
// duplicate check in Install. ImportAll reads and changes the set under its own lock.
std::set<std::string, std::less<>>& ImportedNames() {
  static auto* names = new std::set<std::string, std::less<>>;
  return *names;
}

// The raw pointer is taken before ownership moves to the set. It stays valid because the set keeps
// the value in owned_ and is never destroyed.
template <class V>
V* Declare(std::unique_ptr<V> value, std::string_view name, std::string_view usage,
           const Site& site) {
  V* raw = value.get();
  CommandLine()->DeclareFlag(std::move(value), name, usage, site);
  return raw;
}

}  // namespace

// "main" and "main.x" match; "main." and "mainly" do not. DeclareFlag marks flags from matching
// paths as important.
bool IsMainImportPath(std::string_view path) {
  if (path == "main") return true;
  // "^main(\..+)?$": at least one character, none of them a line end.
  return path.size() > 5 && path.substr(0, 5) == "main." &&
         path.substr(5).find('\n') == std::string_view::npos;
}

// Text that does not parse stores false and returns the error, so the old value is lost either
// way.
Error BoolValue::Set(std::string_view text) {
  auto r = platform::ParseBool(text);
  p_->store(r.ok() && *r);
  return r.ok() ? Error() : r.error();
}

// Stores v even on an error, so the variable then takes what the parser left in v, or 0 if it
// wrote nothing.
Error IntValue::Set(std::string_view text) {
  int64_t v = 0;
  Error err = platform::ParseIntValue(text, 0, 64, &v);
  p_->store(v);
  return err;
}

std::string IntValue::String() const { return platform::FormatInt(p_->load(), 10); }

Error Uint64Value::Set(std::string_view text) {
  uint64_t v = 0;
  Error err = platform::ParseUintValue(text, 0, 64, &v);
  v_.store(v);
  return err;
}

std::string Uint64Value::String() const { return platform::FormatUint(v_.load(), 10); }

Error Float64Value::Set(std::string_view text) {
  double v = 0;
  Error err = platform::ParseFloatValue(text, 64, &v);
  v_.store(v);
  return err;
}

std::string Float64Value::String() const { return platform::FormatFloat(v_.load(), 'g', -1, 64); }

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and the empty text gives a list of one
// empty string. The new list replaces the old one whole.
Error StringListValue::Set(std::string_view text) {
  std::vector<std::string> list;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) break;
    list.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  list.emplace_back(text.substr(start));
  v_.store(std::move(list));
  return Error();
}

// An empty list and a list of one empty string both print as the empty text.
std::string StringListValue::String() const {
  std::string out;
  bool first = true;
  for (const auto& s : v_.load()) {
    if (!first) out.push_back(',');
    first = false;
    out += s;
  }
  return out;
}

void ImportAll(const platform::OptionSet& options) {
  static std::mutex* mu = new std::mutex;  // two pages importing at once add each name once
  std::lock_guard<std::mutex> l(*mu);
  options.VisitAll([](const platform::Option& opt) {
    if (ImportedNames().count(opt.name) != 0) return;
    // Filled in by hand because DeclareFlag would take the default from the value's current text
    // and the import path from a call site; here the option's own default text is kept.
    auto f = std::make_unique<Flag>();
    f->name = opt.name;
    f->usage = opt.usage;
    f->def_value = opt.def_value;
    f->value = std::make_unique<StandardFlag>(opt.value);
    f->import_path = "imported";
    CommandLine()->Install(std::move(f));
    // Noted after Install, which does not return if the name is already taken by another flag.
    ImportedNames().insert(opt.name);
  });
}

FlagSet::FlagSet(std::string name, ErrorHandling error_handling)
    : name(std::move(name)), error_handling(error_handling) {}

std::unique_ptr<FlagSet> NewFlagSet(std::string name, ErrorHandling error_handling) {
  return std::make_unique<FlagSet>(std::move(name), error_handling);
}

// Built on first use, so flags can be declared before Init has run. The first call fixes the set's
// name: the program's first argument, or empty when there are no arguments.
FlagSet* CommandLine() {
  static FlagSet* set = [] {
    const auto& args = platform::ProcessArgs();
    return new FlagSet(args.empty() ? std::string() : args[0], ErrorHandling::ExitOnError);
  }();
  return set;
}

void FlagSet::DeclareFlag(std::unique_ptr<Value> value, std::string_view flag_name,
                          std::string_view flag_usage, std::span<const std::string> frames) {
  auto f = std::make_unique<Flag>();
  f->name = std::string(flag_name);
  f->usage = std::string(flag_usage);
  f->import_path = importpath::ImportPath(frames);
  f->important = IsMainImportPath(f->import_path);
  // The default text is read from the value, which must therefore hold its default by now and must
  // not yet have been moved into the flag.
  f->def_value = value->String();
  f->metadata.registering_function = importpath::FunctionName(frames);
  f->value = std::move(value);
  Install(std::move(f));
}

void FlagSet::DeclareFlag(std::unique_ptr<Value> value, std::string_view flag_name,
                          std::string_view flag_usage, const std::source_location& site) {
  // A single frame made from the call site serves for both the import path and the function name.
  const std::string frames[] = {importpath::QualifiedName(site)};
  DeclareFlag(std::move(value), flag_name, flag_usage, frames);
}

// Takes ownership of the flag and enters it, or ends the process when the name is taken and the
// redeclaration is not allowed. The refusal is first written to output, or to descriptor 2 when
// output is negative.
void FlagSet::Install(std::unique_ptr<Flag> flag) {
  std::string refused;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = formal_.find(flag->name);
    if (it != formal_.end()) {
      // The path compared is that of the new flag, not the first one: a second "v" declared from
      // "main" is accepted in the command line set, and one from another path is refused.
      bool allowed = this == CommandLine() &&
                     AllowList().count(std::make_pair(flag->name, flag->import_path)) != 0;
      if (!allowed) {
        refused = platform::Sprintf("%s flag redefined: %s first defined at: %q redefined at: %q",
                                    name, flag->name, it->second->import_path, flag->import_path);
      }
    }
    if (refused.empty()) {
      Flag* raw = flag.get();
      // An allowed redeclaration replaces the table entry but leaves the earlier flag in owned_,
      // so pointers already handed out for it stay valid.
      owned_.push_back(std::move(flag));
      formal_[raw->name] = raw;
      return;
    }
  }
  // Outside the lock: the exit hook may still list flags.
  (void)platform::WriteAll(output < 0 ? 2 : output, refused + "\n");
  platform::Fatal(refused);
}

Error FlagSet::Set(std::string_view flag_name, std::string_view text) {
  // Lookup takes and releases mu_ itself, so the lock must not be held here.
  Flag* f = Lookup(flag_name);
  if (f == nullptr) return platform::Errorf("no such flag -%v", flag_name);
  // The value guards itself; the lock covers only the tables.
  if (Error err = f->value->Set(text)) return err;
  // Reached only when the value took the text, so Visit and NFlag pass over flags whose Set
  // failed. Setting a flag twice still counts once.
  std::lock_guard<std::mutex> l(mu_);
  actual_[f->name] = f;
  return Error();
}

namespace {
// Gives the flags in name order, as the map is sorted. The caller holds the lock.
std::vector<Flag*> Values(const std::map<std::string, Flag*, std::less<>>& table) {
  std::vector<Flag*> out;
  out.reserve(table.size());
  for (const auto& [n, f] : table) out.push_back(f);
  return out;
}
}  // namespace

// Copies the pointers under the lock and calls fn without it, so fn may itself look up, set or
// declare flags in this set without a deadlock. Flags declared meanwhile are not visited.
void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  std::vector<Flag*> flags;
  {
    std::lock_guard<std::mutex> l(mu_);
    flags = Values(formal_);
  }
  for (Flag* f : flags) fn(*f);
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) {
  std::vector<Flag*> flags;
  {
    std::lock_guard<std::mutex> l(mu_);
    flags = Values(actual_);
  }
  for (Flag* f : flags) fn(*f);
}

size_t FlagSet::NFlag() const {
  std::lock_guard<std::mutex> l(mu_);
  return actual_.size();
}

// The result stays usable after the lock is released, since owned_ keeps the flag.
Flag* FlagSet::Lookup(std::string_view flag_name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = formal_.find(flag_name);
  return it == formal_.end() ? nullptr : it->second;
}

std::atomic<bool>* Bool(std::string_view name, bool def, std::string_view usage, const Site& site) {
  return Declare(std::make_unique<BoolValue>(def), name, usage, site)->var();
}

std::atomic<int64_t>* Int(std::string_view name, int64_t def, std::string_view usage,
                          const Site& site) {
  return Declare(std::make_unique<IntValue>(def), name, usage, site)->var();
}

std::atomic<uint64_t>* Uint64(std::string_view name, uint64_t def, std::string_view usage,
                              const Site& site) {
  return Declare(std::make_unique<Uint64Value>(def), name, usage, site)->var();
}

Locked<std::string>* String(std::string_view name, std::string_view def, std::string_view usage,
                            const Site& site) {
  return Declare(std::make_unique<StringValue>(std::string(def)), name, usage, site)->var();
}

std::atomic<double>* Float64(std::string_view name, double def, std::string_view usage,
                             const Site& site) {
  return Declare(std::make_unique<Float64Value>(def), name, usage, site)->var();
}

Locked<std::vector<std::string>>* StringList(std::string_view name, std::vector<std::string> def,
                                             std::string_view usage, const Site& site) {
  return Declare(std::make_unique<StringListValue>(std::move(def)), name, usage, site)->var();
}

void BoolVar(std::atomic<bool>* var, std::string_view name, bool def, std::string_view usage,
             const Site& site) {
  // Stored before Declare, which reads the default text back from the variable. The flag only
  // points to var, so var must live as long as the flag is used.
  var->store(def);
  Declare(std::make_unique<BoolValue>(var), name, usage, site);
}

void IntVar(std::atomic<int64_t>* var, std::string_view name, int64_t def, std::string_view usage,
            const Site& site) {
  var->store(def);
  Declare(std::make_unique<IntValue>(var), name, usage, site);
}

void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage,
         const Site& site) {
  CommandLine()->DeclareFlag(std::move(value), name, usage, site);
}

Error Set(std::string_view name, std::string_view text) { return CommandLine()->Set(name, text); }
void VisitAll(const std::function<void(Flag&)>& fn) { CommandLine()->VisitAll(fn); }
Flag* Lookup(std::string_view name) { return CommandLine()->Lookup(name); }

void Init() {
  // The bare calls build the shared objects at start-up. importpath starts before StringList,
  // which needs it to work out where undefok was declared. Running once matters: Install would
  // refuse a second undefok.
  ZB_INIT_ONCE({
    platform::Init();
    importpath::Init();
    CommandLine();
    AllowList();
    ImportedNames();
    StringList(
        "undefok", {},
        "comma-separated list of flag names that it is OK to specify on the command line even if "
        "the program does not define a flag with that name.  IMPORTANT: flags in this list that "
        "have arguments MUST use the flag=value format");
  });
}

}  // namespace zb::flag
