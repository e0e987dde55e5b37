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

std::set<std::string, std::less<>>& ImportedNames() {
  static auto* names = new std::set<std::string, std::less<>>;
  return *names;
}

template <class V>
V* Declare(std::unique_ptr<V> value, std::string_view name, std::string_view usage, const Site& site) {
  V* raw = value.get();
  CommandLine()->DeclareFlag(std::move(value), name, usage, site);
  return raw;
}

}  // namespace

bool IsMainImportPath(std::string_view path) {
  if (path == "main") return true;
  // "^main(\..+)?$": at least one character, none of them a line end.
  return path.size() > 5 && path.substr(0, 5) == "main." &&
         path.substr(5).find('\n') == std::string_view::npos;
}

Error BoolValue::Set(std::string_view text) {
  auto r = platform::ParseBool(text);
  p_->store(r.ok() && *r);
  return r.ok() ? Error() : r.error();
}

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

std::any StandardFlag::Get() const {
  if (auto* g = dynamic_cast<const Getter*>(v_)) return g->Get();
  return {};
}

void ImportAll(const platform::OptionSet& options) {
  options.VisitAll([](const platform::Option& opt) {
    if (ImportedNames().count(opt.name) != 0) return;
    auto f = std::make_unique<Flag>();
    f->name = opt.name;
    f->usage = opt.usage;
    f->def_value = opt.def_value;
    f->value = std::make_unique<StandardFlag>(opt.value);
    f->import_path = "imported";
    CommandLine()->Install(std::move(f));
    ImportedNames().insert(opt.name);
  });
}

FlagSet::FlagSet(std::string name, ErrorHandling error_handling)
    : name(std::move(name)), error_handling(error_handling) {}

std::unique_ptr<FlagSet> NewFlagSet(std::string name, ErrorHandling error_handling) {
  return std::make_unique<FlagSet>(std::move(name), error_handling);
}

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
  f->def_value = value->String();
  f->metadata.registering_function = importpath::FunctionName(frames);
  f->value = std::move(value);
  Install(std::move(f));
}

void FlagSet::DeclareFlag(std::unique_ptr<Value> value, std::string_view flag_name,
                          std::string_view flag_usage, const std::source_location& site) {
  const std::string frames[] = {importpath::QualifiedName(site)};
  DeclareFlag(std::move(value), flag_name, flag_usage, frames);
}

void FlagSet::Install(std::unique_ptr<Flag> flag) {
  auto it = formal.find(flag->name);
  if (it != formal.end()) {
    bool allowed = this == CommandLine() &&
                   AllowList().count(std::make_pair(flag->name, flag->import_path)) != 0;
    if (!allowed) {
      std::string msg = platform::Sprintf("%s flag redefined: %s first defined at: %q redefined at: %q", name,
                                          flag->name, it->second->import_path, flag->import_path);
      (void)platform::WriteAll(output < 0 ? 2 : output, msg + "\n");
      platform::Fatal(msg);
    }
  }
  Flag* raw = flag.get();
  owned_.push_back(std::move(flag));
  formal[raw->name] = raw;
}

Error FlagSet::Set(std::string_view flag_name, std::string_view text) {
  auto it = formal.find(flag_name);
  if (it == formal.end()) return platform::Errorf("no such flag -%v", flag_name);
  if (Error err = it->second->value->Set(text)) return err;
  actual[std::string(flag_name)] = it->second;
  return Error();
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  // A copy of the names: flags declared by `fn` are not visited, and the
  // table may change under the loop.
  std::vector<std::string> names;
  names.reserve(formal.size());
  for (const auto& [n, f] : formal) names.push_back(n);
  for (const auto& n : names) {
    auto it = formal.find(n);
    if (it != formal.end()) fn(*it->second);
  }
}

Flag* FlagSet::Lookup(std::string_view flag_name) const {
  auto it = formal.find(flag_name);
  return it == formal.end() ? nullptr : it->second;
}

std::atomic<bool>* Bool(std::string_view name, bool def, std::string_view usage, const Site& site) {
  return Declare(std::make_unique<BoolValue>(def), name, usage, site)->var();
}

std::atomic<int64_t>* Int(std::string_view name, int64_t def, std::string_view usage, const Site& site) {
  return Declare(std::make_unique<IntValue>(def), name, usage, site)->var();
}

std::atomic<uint64_t>* Uint64(std::string_view name, uint64_t def, std::string_view usage, const Site& site) {
  return Declare(std::make_unique<Uint64Value>(def), name, usage, site)->var();
}

Locked<std::string>* String(std::string_view name, std::string_view def, std::string_view usage,
                            const Site& site) {
  return Declare(std::make_unique<StringValue>(std::string(def)), name, usage, site)->var();
}

std::atomic<double>* Float64(std::string_view name, double def, std::string_view usage, const Site& site) {
  return Declare(std::make_unique<Float64Value>(def), name, usage, site)->var();
}

Locked<std::vector<std::string>>* StringList(std::string_view name, std::vector<std::string> def,
                                             std::string_view usage, const Site& site) {
  return Declare(std::make_unique<StringListValue>(std::move(def)), name, usage, site)->var();
}

void BoolVar(std::atomic<bool>* var, std::string_view name, bool def, std::string_view usage,
             const Site& site) {
  var->store(def);
  Declare(std::make_unique<BoolValue>(var), name, usage, site);
}

void IntVar(std::atomic<int64_t>* var, std::string_view name, int64_t def, std::string_view usage,
            const Site& site) {
  var->store(def);
  Declare(std::make_unique<IntValue>(var), name, usage, site);
}

void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage, const Site& site) {
  CommandLine()->DeclareFlag(std::move(value), name, usage, site);
}

Error Set(std::string_view name, std::string_view text) { return CommandLine()->Set(name, text); }
void VisitAll(const std::function<void(Flag&)>& fn) { CommandLine()->VisitAll(fn); }
Flag* Lookup(std::string_view name) { return CommandLine()->Lookup(name); }

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    importpath::Init();
    CommandLine();
    AllowList();
    ImportedNames();
    StringList("undefok", {},
               "comma-separated list of flag names that it is OK to specify on the command line even if "
               "the program does not define a flag with that name.  IMPORTANT: flags in this list that "
               "have arguments MUST use the flag=value format");
  });
}

}  // namespace zb::flag
