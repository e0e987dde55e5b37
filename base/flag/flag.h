// The framework's flag set: named, typed settings that framework packages
// declare while they start up, apart from the command's own options.
//
// Each flag records who declared it (the declaring package's import path
// and function, from the call site), and the global set refuses a second
// declaration of a name unless the redefinition allow-list permits it:
//
//   namespace zb::mypkg {
//   std::atomic<int64_t>* max_items;
//   void Init() {
//     ZB_INIT_ONCE({
//       flag::Init();
//       max_items = flag::Int("mypkg_max_items", 100, "how many items to keep");
//     });
//   }
//   }
//
// Values that other threads read while the status page may set them are
// stored atomically (numbers, booleans) or behind a lock with copy-out reads
// (texts and lists, `Locked<T>`).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/locked.h"
#include "platform/options.h"

namespace zb::flag {

using platform::Error;

// The abstract value of one flag.
class Value {
 public:
  virtual ~Value() = default;
  // The current value as a value of the flag's type, or an empty any.
  virtual std::any Get() const = 0;
  // Parses `text` and stores it.
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
};

// Optional: a flag that may be given without a value.
class BoolFlag {
 public:
  virtual ~BoolFlag() = default;
  virtual bool IsBoolFlag() const = 0;
};

// Optional: a short name of the value's type for listings.
class TypeDescriber {
 public:
  virtual ~TypeDescriber() = default;
  virtual std::string TypeDescription() const = 0;
};

// A text or list that is read by copy under a lock.
template <class T>
using Locked = platform::Locked<T>;

struct Metadata {
  std::string registering_function;  // full name of the declaring function

  bool IsRegisteredByFunc(std::string_view name) const { return registering_function == name; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string def_value;    // value->String() at declaration
  std::string import_path;  // of the declaring package; "imported" for command options
  bool hidden = false;
  bool important = false;  // declared by the main package
  Metadata metadata;
};

// Whether an import path is the main package's: "main", alone or followed
// by a dot and more.
bool IsMainImportPath(std::string_view path);

enum class ErrorHandling { ContinueOnError = 0, ExitOnError = 1, PanicOnError = 2 };

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling error_handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares a flag. `frames` are the qualified names of the declaring code,
  // innermost first, starting at the function that called the public
  // declarer. A refused redefinition ends the process.
  void DeclareFlag(std::unique_ptr<Value> value, std::string_view name, std::string_view usage,
                   std::span<const std::string> frames);
  void DeclareFlag(std::unique_ptr<Value> value, std::string_view name, std::string_view usage,
                   const std::source_location& site);
  // Installs a built flag, applying the redefinition rules.
  void Install(std::unique_ptr<Flag> flag);

  // Sets a declared flag from text: "no such flag -<name>" for an unknown
  // name, else the value's own error.
  Error Set(std::string_view name, std::string_view text);
  // Calls `fn` for every flag declared so far, in ascending byte order of
  // names. The list is copied first, so `fn` may declare or set flags, and
  // flags it declares are not visited.
  void VisitAll(const std::function<void(Flag&)>& fn);
  // As VisitAll, for the flags that have been set.
  void Visit(const std::function<void(Flag&)>& fn);
  // The number of flags that have been set.
  size_t NFlag() const;
  // The declared flag, or nullptr. Flags are never destroyed, and a flag's
  // value may be read and set from any thread.
  Flag* Lookup(std::string_view name) const;

  // Fields of the set's parser, which is not part of this package.
  std::function<void()> usage;
  std::string name;
  bool parsed = false;
  std::vector<std::string> args;
  ErrorHandling error_handling;
  int output = -1;  // file descriptor for messages; -1 is standard error
  std::vector<std::string> undefineds;
  bool cflags_set = false;
  std::function<bool(const Flag&)> print_filter;

 private:
  // Guards the tables below: packages declare while the status page sets
  // and lists.
  mutable std::mutex mu_;
  std::map<std::string, Flag*, std::less<>> actual_;  // flags that were set
  std::map<std::string, Flag*, std::less<>> formal_;  // all declared flags
  // Every flag ever declared, also those an accepted redefinition replaced:
  // declarers keep pointers to their variables.
  std::vector<std::unique_ptr<Flag>> owned_;
};

std::unique_ptr<FlagSet> NewFlagSet(std::string name, ErrorHandling error_handling);

// The process-wide set, named after the process's first argument.
FlagSet* CommandLine();

// Typed values. Each wraps a variable; a value made by a declarer below owns
// its variable, one made over a caller's variable does not.
class BoolValue : public Value, public BoolFlag, public TypeDescriber {
 public:
  explicit BoolValue(std::atomic<bool>* p) : p_(p) {}
  explicit BoolValue(bool v) : own_(std::make_unique<std::atomic<bool>>(v)), p_(own_.get()) {}
  std::any Get() const override { return p_->load(); }
  Error Set(std::string_view text) override;
  std::string String() const override { return p_->load() ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string TypeDescription() const override { return "bool"; }
  std::atomic<bool>* var() const { return p_; }

 private:
  std::unique_ptr<std::atomic<bool>> own_;
  std::atomic<bool>* p_;
};

class IntValue : public Value, public TypeDescriber {
 public:
  explicit IntValue(std::atomic<int64_t>* p) : p_(p) {}
  explicit IntValue(int64_t v) : own_(std::make_unique<std::atomic<int64_t>>(v)), p_(own_.get()) {}
  std::any Get() const override { return p_->load(); }
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeDescription() const override { return "int"; }
  std::atomic<int64_t>* var() const { return p_; }

 private:
  std::unique_ptr<std::atomic<int64_t>> own_;
  std::atomic<int64_t>* p_;
};

class Uint64Value : public Value, public TypeDescriber {
 public:
  explicit Uint64Value(uint64_t v) : v_(v) {}
  std::any Get() const override { return v_.load(); }
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeDescription() const override { return "uint64"; }
  std::atomic<uint64_t>* var() { return &v_; }

 private:
  std::atomic<uint64_t> v_;
};

class StringValue : public Value, public TypeDescriber {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  std::any Get() const override { return v_.load(); }
  Error Set(std::string_view text) override {
    v_.store(std::string(text));
    return Error();
  }
  std::string String() const override { return v_.load(); }
  std::string TypeDescription() const override { return "string"; }
  Locked<std::string>* var() { return &v_; }

 private:
  Locked<std::string> v_;
};

class Float64Value : public Value, public TypeDescriber {
 public:
  explicit Float64Value(double v) : v_(v) {}
  std::any Get() const override { return v_.load(); }
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeDescription() const override { return "float64"; }
  std::atomic<double>* var() { return &v_; }

 private:
  std::atomic<double> v_;
};

class StringListValue : public Value, public TypeDescriber {
 public:
  explicit StringListValue(std::vector<std::string> v) : v_(std::move(v)) {}
  std::any Get() const override { return v_.load(); }
  // Splits at every ","; the whole list is replaced.
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeDescription() const override { return "comma delimited string"; }
  Locked<std::vector<std::string>>* var() { return &v_; }

 private:
  Locked<std::vector<std::string>> v_;
};

// A command option's value seen as a flag value.
class StandardFlag : public Value, public BoolFlag {
 public:
  explicit StandardFlag(platform::OptionValue* v) : v_(v) {}
  std::any Get() const override { return v_->Get(); }
  Error Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  bool IsBoolFlag() const override { return v_->IsBoolFlag(); }

 private:
  platform::OptionValue* v_;
};

// Copies the command's options into the global set, each once per process,
// with the import path "imported". An option named like a framework flag is a
// redefinition and ends the process. `options` must outlive the process's
// use of the flags.
void ImportAll(const platform::OptionSet& options);

// Declarers on the global set. The call site names the declaring code.
using Site = std::source_location;

std::atomic<bool>* Bool(std::string_view name, bool def, std::string_view usage,
                        const Site& site = Site::current());
std::atomic<int64_t>* Int(std::string_view name, int64_t def, std::string_view usage,
                          const Site& site = Site::current());
std::atomic<uint64_t>* Uint64(std::string_view name, uint64_t def, std::string_view usage,
                              const Site& site = Site::current());
Locked<std::string>* String(std::string_view name, std::string_view def, std::string_view usage,
                            const Site& site = Site::current());
std::atomic<double>* Float64(std::string_view name, double def, std::string_view usage,
                             const Site& site = Site::current());
Locked<std::vector<std::string>>* StringList(std::string_view name, std::vector<std::string> def,
                                             std::string_view usage,
                                             const Site& site = Site::current());
void BoolVar(std::atomic<bool>* var, std::string_view name, bool def, std::string_view usage,
             const Site& site = Site::current());
void IntVar(std::atomic<int64_t>* var, std::string_view name, int64_t def, std::string_view usage,
            const Site& site = Site::current());
// Declares any value, also kinds from other packages.
void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage,
         const Site& site = Site::current());

Error Set(std::string_view name, std::string_view text);
void VisitAll(const std::function<void(Flag&)>& fn);
Flag* Lookup(std::string_view name);

void Init();

}  // namespace zb::flag
