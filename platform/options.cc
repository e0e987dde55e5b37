/*
 * Turns an argument list into typed option values. A declaration stores the value object and its
 * default text in formal_; Parse then lets ParseOne consume one option at a time through next_,
 * find the name there, hand the text to the value's Set and note the option in actual_. A failure
 * goes through Fail, which writes the message and the usage before the error returns to Parse,
 * where the handling mode decides whether the process ends. Options have to be declared before the
 * Parse that is to recognise them.
 */
#include "platform/options.h"

#include <unistd.h>

#include <utility>

#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "platform/write.h"

namespace zb::platform {

// Allocated once and never freed, so the reference stays usable while static objects are being
// destroyed at exit. Parse compares its error with this one to choose the exit code.
const Error& ErrHelp() {
  static const Error* e = new Error(NewError("flag: help requested"));
  return *e;
}

namespace {

// What a value's Set reports for text it cannot parse; the number parsers'
// own errors are replaced so that the message stays short.
const Error& ErrParse() {
  static const Error* e = new Error(NewError("parse error"));
  return *e;
}
const Error& ErrValueRange() {
  static const Error* e = new Error(NewError("value out of range"));
  return *e;
}

// Swaps a number parser's error for the short text according to its cause: "abc" for an integer
// becomes "parse error", a number with too many digits "value out of range". An error that is no
// NumError, or has another cause, passes unchanged.
Error NumErrorText(const Error& err) {
  const auto* ne = err.As<NumError>();
  if (ne == nullptr) return err;
  if (ne->err == ErrSyntax()) return ErrParse();
  if (ne->err == ErrRange()) return ErrValueRange();
  return err;
}

// The built-in kinds keep their values atomic (texts behind a lock): the
// flag status page may set an imported option while the command reads it.
class StringValue final : public OptionValue {
 public:
  explicit StringValue(std::string_view v) : v_(std::string(v)) {}
  std::string String() const override { return v_.load(); }
  Error Set(std::string_view text) override {
    v_.store(std::string(text));
    return Error();
  }
  std::any Get() const override { return v_.load(); }
  std::string TypeName() const override { return "string"; }
  bool IsZeroText(std::string_view text) const override { return text.empty(); }
  Locked<std::string>* ptr() { return &v_; }

 private:
  Locked<std::string> v_;
};

class BoolValue final : public OptionValue {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  std::string String() const override { return FormatBool(v_.load()); }
  Error Set(std::string_view text) override {
    Result<bool> r = ParseBool(text);
    // Refused text stores false whatever the value was before, so a failed Set does not keep the
    // old value.
    v_.store(r.ok() && *r);
    return r.ok() ? Error() : ErrParse();
  }
  std::any Get() const override { return v_.load(); }
  bool IsBoolFlag() const override { return true; }
  // Empty, so the listing puts no word after the name of a boolean option.
  std::string TypeName() const override { return ""; }
  bool IsZeroText(std::string_view text) const override { return text == "false"; }
  std::atomic<bool>* ptr() { return &v_; }

 private:
  std::atomic<bool> v_;
};

class IntValue final : public OptionValue {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  std::string String() const override { return Itoa(v_.load()); }
  Error Set(std::string_view text) override {
    int64_t v = 0;
    // Base 0 lets a prefix choose the base, so "0x10" gives 16. The result is stored even on an
    // error: bad syntax leaves 0, and a number out of range leaves the nearest limit, such as
    // INT64_MAX.
    Error err = ParseIntValue(text, 0, 64, &v);
    v_.store(v);
    return err ? NumErrorText(err) : Error();
  }
  std::any Get() const override { return v_.load(); }
  std::string TypeName() const override { return "int"; }
  bool IsZeroText(std::string_view text) const override { return text == "0"; }
  std::atomic<int64_t>* ptr() { return &v_; }

 private:
  std::atomic<int64_t> v_;
};

class UintValue final : public OptionValue {
 public:
  explicit UintValue(uint64_t v) : v_(v) {}
  std::string String() const override { return FormatUint(v_.load(), 10); }
  Error Set(std::string_view text) override {
    uint64_t v = 0;
    // A minus sign is a syntax error here, so "-1" is refused instead of wrapping to a huge
    // number.
    Error err = ParseUintValue(text, 0, 64, &v);
    v_.store(v);
    return err ? NumErrorText(err) : Error();
  }
  std::any Get() const override { return v_.load(); }
  std::string TypeName() const override { return "uint"; }
  bool IsZeroText(std::string_view text) const override { return text == "0"; }
  std::atomic<uint64_t>* ptr() { return &v_; }

 private:
  std::atomic<uint64_t> v_;
};

class Float64Value final : public OptionValue {
 public:
  explicit Float64Value(double v) : v_(v) {}
  std::string String() const override { return FormatFloat(v_.load(), 'g', -1, 64); }
  Error Set(std::string_view text) override {
    double v = 0;
    // A number too large for a double is reported as out of range, yet v then holds the infinity
    // of its sign, which is stored: "-1e400" leaves minus infinity.
    Error err = ParseFloatValue(text, 64, &v);
    v_.store(v);
    return err ? NumErrorText(err) : Error();
  }
  std::any Get() const override { return v_.load(); }
  std::string TypeName() const override { return "float"; }
  bool IsZeroText(std::string_view text) const override { return text == "0"; }
  std::atomic<double>* ptr() { return &v_; }

 private:
  std::atomic<double> v_;
};

class DurationValue final : public OptionValue {
 public:
  explicit DurationValue(Duration v) : v_(v) {}
  std::string String() const override { return DurationString(v_.load()); }
  Error Set(std::string_view text) override {
    Result<Duration> r = ParseDuration(text);
    // A refused text resets the value to zero instead of keeping the previous duration.
    v_.store(r.ok() ? *r : Duration(0));
    return r.ok() ? Error() : ErrParse();
  }
  std::any Get() const override { return v_.load(); }
  std::string TypeName() const override { return "duration"; }
  // Has to match the text String gives for a zero duration; otherwise the listing would show a
  // zero default.
  bool IsZeroText(std::string_view text) const override { return text == "0s"; }
  std::atomic<Duration>* ptr() { return &v_; }

 private:
  std::atomic<Duration> v_;
};

// Shared by every set in the process; null means the platform's Exit. It is a plain pointer
// without a lock, so it must not change while another thread may be parsing.
OptionSet::ExitFunc g_exit_func = nullptr;

}  // namespace

void OptionSet::SetExitFuncForTesting(ExitFunc fn) { g_exit_func = fn; }

OptionSet& CommandLineOptions() {
  // Built on first use and never destroyed, so the value pointers it hands out last until the
  // process ends. With no process arguments the name is empty, and the usage heading is then just
  // "Usage:".
  static OptionSet* set = [] {
    const auto& args = ProcessArgs();
    return new OptionSet(args.empty() ? std::string() : args[0], ErrorHandling::kExitOnError);
  }();
  return *set;
}

// Only the first pair of back quotes counts. In "a `wait` time" the quotes are at 2 and 7, so the
// name is the 4 characters from 3, "wait", and the usage becomes "a wait time".
void UnquoteUsage(const Option& opt, std::string* name, std::string* usage) {
  *usage = opt.usage;
  const size_t i = usage->find('`');
  if (i != std::string::npos) {
    const size_t j = usage->find('`', i + 1);
    if (j != std::string::npos) {
      *name = usage->substr(i + 1, j - i - 1);
      *usage = usage->substr(0, i) + *name + usage->substr(j + 1);
      return;
    }
    // A lone back quote: fall back to the type word.
  }
  *name = opt.value->TypeName();
}

OptionSet::OptionSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

// Without an output function the text goes directly to the standard error descriptor, and a failed
// write is ignored.
void OptionSet::Write(std::string_view text) const {
  if (output_) {
    output_(text);
  } else {
    (void)WriteAll(STDERR_FILENO, text);
  }
}

// When the set made the value, `owned` and `value` refer to the same object and the set keeps it;
// Var passes null for `owned`, so the caller stays the owner. The name is checked before anything
// is stored.
void OptionSet::Declare(std::unique_ptr<OptionValue> owned, OptionValue* value,
                        std::string_view name, std::string_view usage) {
  std::string msg;
  if (!name.empty() && name[0] == '-') {
    msg = Sprintf("flag %q begins with -", name);
  } else if (name.find('=') != std::string_view::npos) {
    msg = Sprintf("flag %q contains =", name);
  } else if (formal_.find(name) != formal_.end()) {
    msg = name_.empty() ? Sprintf("flag redefined: %s", name)
                        : Sprintf("%s flag redefined: %s", name_, name);
  }
  if (!msg.empty()) {
    Write(msg + "\n");
    Fatal(msg);
  }
  if (owned) owned_.push_back(std::move(owned));
  // The default text is captured now, before a Set can change the value, so the listing shows the
  // declared default even after parsing.
  Option opt{std::string(name), std::string(usage), value, value->String()};
  // The key is copied before the move empties opt, because a pair builds its first member first.
  // Map nodes stay in place as the map grows, which keeps the Option pointers in actual_ and those
  // returned by Lookup valid.
  formal_.emplace(opt.name, std::move(opt));
}

Locked<std::string>* OptionSet::String(std::string_view name, std::string_view value,
                                       std::string_view usage) {
  auto v = std::make_unique<StringValue>(value);
  // Both pointers are taken before Declare because the move leaves v null. The heap object itself
  // does not move, so they stay valid for as long as owned_ holds it. The other typed declarations
  // work the same way.
  Locked<std::string>* p = v->ptr();
  OptionValue* raw = v.get();
  Declare(std::move(v), raw, name, usage);
  return p;
}

std::atomic<bool>* OptionSet::Bool(std::string_view name, bool value, std::string_view usage) {
  auto v = std::make_unique<BoolValue>(value);
  std::atomic<bool>* p = v->ptr();
  OptionValue* raw = v.get();
  Declare(std::move(v), raw, name, usage);
  return p;
}

std::atomic<int64_t>* OptionSet::Int(std::string_view name, int64_t value, std::string_view usage) {
  auto v = std::make_unique<IntValue>(value);
  std::atomic<int64_t>* p = v->ptr();
  OptionValue* raw = v.get();
  Declare(std::move(v), raw, name, usage);
  return p;
}

// Int already holds 64 bits, so this makes the same kind of value and is listed with the type word
// "int".
std::atomic<int64_t>* OptionSet::Int64(std::string_view name, int64_t value,
                                       std::string_view usage) {
  return Int(name, value, usage);
}

std::atomic<uint64_t>* OptionSet::Uint(std::string_view name, uint64_t value,
                                       std::string_view usage) {
  auto v = std::make_unique<UintValue>(value);
  std::atomic<uint64_t>* p = v->ptr();
  OptionValue* raw = v.get();
  Declare(std::move(v), raw, name, usage);
  return p;
}

std::atomic<uint64_t>* OptionSet::Uint64(std::string_view name, uint64_t value,
                                         std::string_view usage) {
  return Uint(name, value, usage);
}

std::atomic<double>* OptionSet::Float64(std::string_view name, double value,
                                        std::string_view usage) {
  auto v = std::make_unique<Float64Value>(value);
  std::atomic<double>* p = v->ptr();
  OptionValue* raw = v.get();
  Declare(std::move(v), raw, name, usage);
  return p;
}

std::atomic<platform::Duration>* OptionSet::Duration(std::string_view name,
                                                     platform::Duration value,
                                                     std::string_view usage) {
  auto v = std::make_unique<DurationValue>(value);
  std::atomic<platform::Duration>* p = v->ptr();
  OptionValue* raw = v.get();
  Declare(std::move(v), raw, name, usage);
  return p;
}

void OptionSet::Var(OptionValue* value, std::string_view name, std::string_view usage) {
  Declare(nullptr, value, name, usage);
}

const Option* OptionSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Returns the value's own error without the "invalid value" wording, writes nothing and never ends
// the process; those belong to Parse. A refused text may still have changed the value, but the
// option is not marked as set.
Error OptionSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%v", name);
  if (Error err = it->second.value->Set(value)) return err;
  // Keyed by name, so an option set twice has one entry and NFlag counts it once.
  actual_[it->first] = &it->second;
  return Error();
}

void OptionSet::VisitAll(const std::function<void(const Option&)>& fn) const {
  // Copy the order first: fn may declare more options, which are not visited.
  std::vector<const Option*> order;
  order.reserve(formal_.size());
  for (const auto& [name, opt] : formal_) order.push_back(&opt);
  for (const Option* o : order) fn(*o);
}

// Walks a copied list as VisitAll does, so fn may set further options without disturbing the walk;
// those are not visited.
void OptionSet::Visit(const std::function<void(const Option&)>& fn) const {
  std::vector<const Option*> order;
  order.reserve(actual_.size());
  for (const auto& [name, opt] : actual_) order.push_back(opt);
  for (const Option* o : order) fn(*o);
}

std::string OptionSet::DefaultsText() const {
  std::string out;
  VisitAll([&](const Option& opt) {
    std::string line = "  -" + opt.name;
    std::string name, usage;
    UnquoteUsage(opt, &name, &usage);
    if (!name.empty()) {
      line += ' ';
      line += name;
    }
    // One-letter boolean options keep their usage on the same line.
    if (line.size() <= 4) {
      // Two blanks, the dash and one letter make exactly 4 characters, as in "  -v"; a type word
      // would make the line longer.
      line += '\t';
    } else {
      // Four blanks before the tab align for both 4- and 8-column tab stops.
      line += "\n    \t";
    }
    // Each further line of the usage text gets the same indent as the first.
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!opt.value->IsZeroText(opt.def_value)) {
      // Only the built-in string kind is quoted. A caller's own kind declared through Var shows
      // its default bare, even when that is text.
      if (dynamic_cast<const StringValue*>(opt.value) != nullptr) {
        line += Sprintf(" (default %q)", opt.def_value);
      } else {
        line += Sprintf(" (default %v)", opt.def_value);
      }
    }
    line += '\n';
    out += line;
  });
  return out;
}

void OptionSet::PrintDefaults() const { Write(DefaultsText()); }

// A replaced Usage takes over the whole output, heading and listing. Otherwise both are joined
// first so that they arrive as one write.
void OptionSet::CallUsage() {
  if (Usage) {
    Usage();
    return;
  }
  std::string text = name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_);
  text += DefaultsText();
  Write(text);
}

// Writes the message line, then the usage, and returns the same text as the error, so ParseOne can
// report and return in one step. msg is moved only after its last use.
Error OptionSet::Fail(std::string msg) {
  Write(msg + "\n");
  CallUsage();
  return NewError(std::move(msg));
}

// Has three outcomes: *seen true when an option was consumed, false without an error when the
// options end here, and false with an error for a failure or help. next_ moves past what was
// consumed, so at a stop it marks the first argument to keep.
Error OptionSet::ParseOne(bool* seen) {
  *seen = false;
  if (next_ >= args_.size()) return Error();
  const std::string s = args_[next_];
  // An empty argument or a lone "-" ends the options and is itself kept for Args.
  if (s.size() < 2 || s[0] != '-') return Error();
  size_t numMinuses = 1;
  if (s[1] == '-') {
    ++numMinuses;
    if (s.size() == 2) {  // "--" ends the options
      ++next_;
      return Error();
    }
  }
  std::string name = s.substr(numMinuses);
  // In "---x" two dashes are stripped and the name still starts with one. next_ has not moved yet,
  // so after this failure the bad argument is the first one in Args.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Sprintf("bad flag syntax: %s", s));
  }
  // From here the argument counts as consumed, even if its name proves unknown or its value is
  // refused.
  ++next_;
  bool hasValue = false;
  std::string value;
  // The '=' cannot be the first character of the name.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    // The split is at the first '=' only, so "--filter=a b=c" gives the name "filter" and the
    // value "a b=c".
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      // Help does not go through Fail, so the usage appears without a message line before it.
      CallUsage();
      return ErrHelp();
    }
    return Fail(Sprintf("flag provided but not defined: -%s", name));
  }
  OptionValue* v = it->second.value;
  if (v->IsBoolFlag()) {
    if (hasValue) {
      if (Error err = v->Set(value)) {
        return Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
      }
    } else if (Error err = v->Set("true")) {
      return Fail(Sprintf("invalid boolean flag %s: %v", name, err));
    }
  } else {
    // The value may be the next argument.
    if (!hasValue && next_ < args_.size()) {
      hasValue = true;
      // The argument is taken whatever it looks like, empty or with a leading dash, and next_
      // passes it, so a refused value does not turn up in Args.
      value = args_[next_++];
    }
    if (!hasValue) return Fail(Sprintf("flag needs an argument: -%s", name));
    if (Error err = v->Set(value)) {
      return Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  // Refused values have returned above, so NFlag and Visit do not count them.
  actual_[it->first] = &it->second;
  *seen = true;
  return Error();
}

// Replaces the arguments but keeps the values and the record of set options from earlier calls, so
// a second Parse adds to the first. Parsed() turns true even when parsing fails.
Error OptionSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  next_ = 0;
  Error err;
  for (;;) {
    bool seen;
    // ParseOne assigns seen before anything else, so it needs no initial value here.
    err = ParseOne(&seen);
    if (seen) continue;
    break;
  }
  // Drops what was consumed, after an error as well, so that Args starts at the first argument
  // left: with "-projectId", "p", "rest" next_ is 2 and only "rest" stays.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  if (!err) return Error();
  if (handling_ == ErrorHandling::kExitOnError) {
    const int code = err == ErrHelp() ? 0 : 2;
    if (g_exit_func != nullptr) {
      g_exit_func(code);
    } else {
      Exit(code);
    }
  }
  return err;
}

}  // namespace zb::platform
