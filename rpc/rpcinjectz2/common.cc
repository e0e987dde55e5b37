// The switches, loading rules from text, and the package's start-up.
#include <string>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "base/zunderby/zunderby.h"
#include "net/rpc/contrib/rpcinjectz2/rpcinjectz2.pb.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "rpc/rpcinjectz2/envvar/envvar.h"
#include "rpc/rpcinjectz2/rpcinjectz2.h"
#include "rpc/rpcinjectz2/rpcinjectz2_internal.h"

namespace zb::rpcinjectz2 {

// These stay null until Init registers the flags, so no code may dereference them earlier. The
// same holds for the two switches below, which are built from the flags.
std::atomic<bool>* enable_rpcinjectz;
std::atomic<bool>* enable_rpcinjectz2_subsystem;
std::atomic<bool>* enable_rpcinjectz2_fake_responses;
flag::Locked<std::string>* initial_rpcinjectz2_rules;
flag::Locked<std::string>* initial_rpcinjectz2_rules_path;

namespace internal {

Switch* subsystemEnabled;
Switch* fakeResponsesEnabled;

namespace {

// The writable slot behind RPCSpace. Init fills it once, and it is never destroyed, so references
// handed out stay valid through process exit.
status::SpacePtr& RPCSpaceSlot() {
  static auto* const p = new status::SpacePtr;
  return *p;
}

// Keeps the parser's first complaint instead of letting the library log it.
class FirstError final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (text.empty()) text = platform::Sprintf("%d:%d: %s", line + 1, column + 1, message);
  }
  // Warnings leave text empty, so they don't make readRule fail.
  void AddWarning(int, int, const std::string&) override {}
  std::string text;
};

}  // namespace

// Null until Init has looked up the space. Init ends the process if the lookup fails, so callers
// after it needn't check.
const status::SpacePtr& RPCSpace() { return RPCSpaceSlot(); }

platform::Result<::rpcinjectz2::Rule> readRule(std::string_view text) {
  ::rpcinjectz2::Rule m;
  FirstError errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  const bool ok = parser.ParseFromString(std::string(text), &m);
  // Either sign of trouble rejects the rule. The fixed text covers a parse that fails without
  // reporting any error to the collector.
  if (!ok || !errors.text.empty()) {
    return platform::Errorf("Invalid proto: %v",
                            errors.text.empty() ? std::string("malformed rule text") : errors.text);
  }
  return m;
}

// Parses, converts and inserts one rule. A failure at any step is logged and ends the work on this
// rule, but is not returned, so a bad start-up rule doesn't stop initRuleManager from going on to
// the next source.
void readAndInsertRule(std::string_view text) {
  platform::Result<::rpcinjectz2::Rule> m = readRule(text);
  if (!m.ok()) {
    log::Errorf("Failed to parse the rule : %s , error : %s", text, m.error().message());
    return;
  }
  platform::Result<Rule> r = ToStruct(&*m);
  if (!r.ok()) {
    log::Errorf("Failed to convert rule proto to rule");
    return;
  }
  // A rule given at start-up that is refused would otherwise vanish without
  // a trace.
  platform::Result<int64_t> id = InsertRule(*r);
  if (!id.ok()) {
    log::Errorf("Failed to insert the rule : %s , error : %s", text, id.error().message());
  }
}

// Registered by Init to run later as a zunderby initializer, because the flag values it acts on
// are settled only after the flags have been registered and parsed.
void initRuleManager() {
  // The shortcut only turns things on: when it is false, the two separate flags keep their own
  // values. It has to be applied before the checks below, or both switches would be detached
  // despite it.
  if (enable_rpcinjectz->load()) {
    enable_rpcinjectz2_subsystem->store(true);
    enable_rpcinjectz2_fake_responses->store(true);
  }
  // The two switches are judged apart. With the subsystem flag true and the fake response flag
  // false, only fakeResponsesEnabled is detached.
  if (!enable_rpcinjectz2_subsystem->load()) subsystemEnabled->Detach();
  if (!enable_rpcinjectz2_fake_responses->load()) fakeResponsesEnabled->Detach();
  // The inline rule goes in before the one from the file, and giving both inserts both. Each
  // source is parsed as a single Rule message, not as a list.
  if (const std::string rule = initial_rpcinjectz2_rules->load(); !rule.empty()) {
    readAndInsertRule(rule);
  }
  if (const std::string path = initial_rpcinjectz2_rules_path->load(); !path.empty()) {
    platform::Result<std::string> content = platform::ReadFile(path);
    // An unreadable file costs only its own rule; an inline rule inserted above stays in place.
    if (!content.ok()) {
      log::Errorf("Failed to read the path : %s , error : %s", path, content.error().message());
    } else {
      readAndInsertRule(*content);
    }
  }
}

}  // namespace internal

void Init() {
  // The order inside matters. The packages used here are initialized first, the flags exist before
  // the switches that wrap them, and the rule manager is registered last, once every pointer it
  // dereferences has been set.
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    log::Init();
    zunderby::Init();
    status::Init();
    rpcstatus::Init();
    prototext::Init();
    envvar::Init();

    enable_rpcinjectz2_subsystem =
        flag::Bool("enable_rpcinjectz2_subsystem", false,
                   "Enable the RPCInjectz2 subsystem, see rpc/rpcinjectz2/rpcinjectz2.h");
    enable_rpcinjectz2_fake_responses =
        flag::Bool("enable_rpcinjectz2_fake_responses", false, "Enable RPCInjectz2 fake responses");
    initial_rpcinjectz2_rules = flag::String(
        "initial_rpcinjectz2_rules", "", "Enable RPCInjectz2 initialization with injected rule.");
    initial_rpcinjectz2_rules_path =
        flag::String("initial_rpcinjectz2_rules_path", "",
                     "path for RPCInjectz2 initialization with injected rule.");
    internal::subsystemEnabled = new Switch(enable_rpcinjectz2_subsystem);
    internal::fakeResponsesEnabled = new Switch(enable_rpcinjectz2_fake_responses);

    internal::RPCSpaceSlot() = status::FindSpace("RPC");
    if (internal::RPCSpaceSlot() == nullptr) {
      // Stopping here keeps RPCSpace from handing out a null space later on.
      platform::Fatal("rpcinjectz2: the status space \"RPC\" is not registered");
    }

    platform::Result<bool> on = envvar::BoolFromEnv("ENABLE_RPCINJECTZ", false);
    if (!on.ok()) {
      // The value read from the environment becomes the default of enable_rpcinjectz below, so it
      // must be known before that flag is registered. A value that can't be read as a boolean ends
      // the process instead of quietly counting as false.
      log::Fatalf(
          "init(): error %s while getting the value of the environment variable "
          "`ENABLE_RPCINJECTZ`.",
          on.error().message());
    }
    enable_rpcinjectz =
        flag::Bool("enable_rpcinjectz", *on,
                   "Enable the RPCInjectz2 subsystem and fake responses. It's a shortcut to "
                   "--enable_rpcinjectz2_subsystem and --enable_rpcinjectz2_fake_responses.");

    zunderby::RegisterInit(internal::initRuleManager);
  });
}

}  // namespace zb::rpcinjectz2
