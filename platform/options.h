// The command-line option parser, with the platform's standard semantics and
// messages.
//
//   OptionSet set(argv[0], ErrorHandling::kExitOnError);
//   Locked<std::string>* project = set.String("projectId", "", "Project Id ...");
//   set.Parse(args);  // arguments after the program name
//   project->load()
//
// Syntax: -name value, -name=value, with one or two dashes. A boolean option
// takes no separate value: -b sets it, -b=false clears it. Parsing stops
// before the first argument that is not an option ("-" alone is not one) or
// after "--"; Args() holds the rest. -h, -help and --help, unless declared,
// print the usage listing and give ErrHelp().
//
// Failures print one line on the set's output, then the usage listing:
//   flag provided but not defined: -x
//   flag needs an argument: -projectId
//   bad flag syntax: ---x
//   invalid value "abc" for flag -n: parse error
//   invalid boolean value "maybe" for -v: parse error
// With kExitOnError the process then ends with code 2 (0 for help).
//
// The usage listing is "Usage of <name>:" followed by PrintDefaults: for each
// option in name order "  -name type" and "    \tusage" (a one-letter
// boolean option keeps its usage on the same line after a tab), plus
// " (default ...)" when the default is not the type's zero value (quoted for
// string options). A name in back quotes inside the usage text replaces the
// type word: "a `file` to read" lists "-config file".
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"
#include "platform/locked.h"

namespace zb::platform {

// An option's value. Implement it to declare options of other kinds.
class OptionValue {
 public:
  virtual ~OptionValue() = default;
  // The current value as text; also gives the default text at declaration.
  virtual std::string String() const = 0;
  // Parses and stores `text`; the error is reported as
  // "invalid value %q for flag -%s: %v".
  virtual Error Set(std::string_view text) = 0;
  // A boolean option is written without a separate value.
  virtual bool IsBoolFlag() const { return false; }
  // The word after the option name in the listing when the usage text has
  // no back-quoted name: "value" for other kinds, nothing for booleans.
  virtual std::string TypeName() const { return IsBoolFlag() ? "" : "value"; }
  // Whether `text` is the text of the kind's zero value, which the listing
  // does not show as a default.
  virtual bool IsZeroText(std::string_view text) const {
    return text.empty() || text == "0" || text == "false";
  }
  // The current value, typed (std::string, bool, int64_t, uint64_t, double
  // or Duration for the built-in kinds); empty for a kind that offers none.
  virtual std::any Get() const { return {}; }
};

// One declared option.
struct Option {
  std::string name;
  std::string usage;
  OptionValue* value;  // owned by the set (or by the caller, for Var)
  std::string def_value;
};

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // the process ends: 0 after help, 2 after an error
};

// "flag: help requested"
const Error& ErrHelp();

// The message and name a usage text implies: the back-quoted name, if any,
// with the quotes removed from the usage; else the value's type word.
void UnquoteUsage(const Option& opt, std::string* name, std::string* usage);

class OptionSet {
 public:
  using Writer = std::function<void(std::string_view)>;
  using Value = OptionValue;

  OptionSet(std::string name, ErrorHandling handling);
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Declarations. The returned pointer stays valid for the set's life; the
  // value behind it may be read from any thread while another sets it. A
  // name declared twice, or one that starts with "-" or holds "=", is a
  // programming error: the message goes to the output and the process ends.
  Locked<std::string>* String(std::string_view name, std::string_view value,
                              std::string_view usage);
  std::atomic<bool>* Bool(std::string_view name, bool value, std::string_view usage);
  std::atomic<int64_t>* Int(std::string_view name, int64_t value, std::string_view usage);
  std::atomic<int64_t>* Int64(std::string_view name, int64_t value, std::string_view usage);
  std::atomic<uint64_t>* Uint(std::string_view name, uint64_t value, std::string_view usage);
  std::atomic<uint64_t>* Uint64(std::string_view name, uint64_t value, std::string_view usage);
  std::atomic<double>* Float64(std::string_view name, double value, std::string_view usage);
  std::atomic<platform::Duration>* Duration(std::string_view name, platform::Duration value,
                                            std::string_view usage);
  // Declares an option over a value the caller owns and keeps alive.
  void Var(OptionValue* value, std::string_view name, std::string_view usage);

  // Parses `args` (without the program name). See the file comment.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  // The number of options that have been set.
  size_t NFlag() const { return actual_.size(); }

  // The declared option, or nullptr.
  const Option* Lookup(std::string_view name) const;
  // Sets an option by name as if it had been given; "no such flag -<name>"
  // for an unknown one, or the value's own error.
  Error Set(std::string_view name, std::string_view value);

  // Every declared option, in ascending name order.
  void VisitAll(const std::function<void(const Option&)>& fn) const;
  // The options that have been set, in ascending name order.
  void Visit(const std::function<void(const Option&)>& fn) const;

  // The defaults listing (see the file comment), as text and written to the
  // output in one write.
  std::string DefaultsText() const;
  void PrintDefaults() const;

  // Where messages and the listing go; standard error by default. Each
  // message arrives as one complete buffer.
  void SetOutput(Writer w) { output_ = std::move(w); }
  void Write(std::string_view text) const;

  // Called for help and after a failure; prints "Usage of <name>:" and the
  // defaults when unset.
  std::function<void()> Usage;

  const std::string& Name() const { return name_; }
  ErrorHandling GetErrorHandling() const { return handling_; }

  // How kExitOnError ends the process; platform::Exit by default. Tests
  // replace it to observe the code (if it returns, Parse returns the error).
  using ExitFunc = void (*)(int);
  static void SetExitFuncForTesting(ExitFunc fn);

 private:
  // Parses one argument; sets *seen when it was an option.
  Error ParseOne(bool* seen);
  Error Fail(std::string msg);
  void CallUsage();
  void Declare(std::unique_ptr<OptionValue> owned, OptionValue* value, std::string_view name,
               std::string_view usage);

  std::string name_;
  ErrorHandling handling_;
  bool parsed_ = false;
  std::map<std::string, Option, std::less<>> formal_;
  std::map<std::string, const Option*, std::less<>> actual_;
  std::vector<std::unique_ptr<OptionValue>> owned_;
  std::vector<std::string> args_;
  size_t next_ = 0;  // index into args_ while parsing
  Writer output_;
};

// The command's own option set, one per process, named after the process's
// first argument and ending the process on a parse failure. The command
// declares its options here so that the framework's flag set can import them.
OptionSet& CommandLineOptions();

}  // namespace zb::platform
