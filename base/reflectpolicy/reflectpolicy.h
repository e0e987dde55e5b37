// Which code may inspect the marked fields of generated messages through
// generic reflection.
//
// Fields of the framework-style schemas (the status record, the MessageSet
// bridge, the data-governance and retention annotation schemas) carry a mark
// that hides them from reflective inspection. The policy decides per message
// type: the fields stay visible when the type's package is on the allow-list,
// and are hidden otherwise. The allow-list is a constant table of FNV-1a
// hashes (128 bits) of (defining package, inspecting source file, kind of
// generic reflection user in between); outside diagnostic mode only the set
// of packages matters, and each type's decision is computed once.
//
// The package of a message type is the directory of its schema file's
// registered path ("util/task" for util.StatusProto). Source files are named
// relative to the repository ("platform/prototext/text.cc").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace zb::reflectpolicy {

struct Hash128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const Hash128&) const = default;
};

// The standard FNV-1a hash with 128 bits (published offset basis and prime).
Hash128 FNV1a128(std::string_view s);

// The generic reflection users through which code reaches message fields.
enum Kind : int {
  kUnknownKind = 0,        // no generic user found between hook and caller
  kRuntimeReflection = 1,  // the runtime's reflection and text format
  kMessageDiff = 2,        // the runtime's message comparison
  kTextForm = 3,           // the framework's message text form
  kLogging = 4,            // the framework's logging package
  kTesting = 5,            // test frameworks
};
// "runtime_reflection", "message_diff", ...; "unknown" for kUnknownKind.
std::string KindName(Kind k);

struct Entry {
  Hash128 package;      // hash of the package that defines the messages
  Hash128 caller_file;  // hash of the source file that inspects them
  Kind kind;            // the generic user the caller goes through
};

// The constant allow-list.
std::span<const Entry> AllowList();
// Whether a package hash is in the allowed set.
bool PackageAllowed(const Hash128& package);
// The entries of one caller file hash (empty when there are none).
std::span<const Entry* const> EntriesForCaller(const Hash128& caller_file);

// The package of a message type (see above).
std::string PackagePath(const google::protobuf::Descriptor* type);

// One frame of the inspecting code, innermost first: its source file and line.
struct Frame {
  std::string_view file;
  int line = 0;
};

// The hook: true means hide the marked fields of `type` from the inspecting
// code. The field index takes no part in the decision. `frames` (the
// inspecting code's call sites, innermost first, starting at the code that
// asked) are used in diagnostic mode only.
bool UnexportField(const google::protobuf::Descriptor* type, int field_index,
                   std::span<const Frame> frames = {});

// Diagnostic mode: decisions are made per caller from the full allow-list,
// and every refusal is reported on standard error when its count is a power
// of two. Off; nothing in the system turns it on.
void SetDiagnosticMode(bool on);

// The number of message types whose decision is cached.
size_t CachedDecisions();

// The slot through which generic field inspection asks the policy. Init
// installs UnexportField; a second installation ends the process.
using FieldHook = bool (*)(const google::protobuf::Descriptor* type, int field_index,
                           std::span<const Frame> frames);
void SetFieldHook(FieldHook hook);
// Whether the marked field `field_index` of `type` is hidden from the asking
// code; false while no hook is installed.
bool FieldHidden(const google::protobuf::Descriptor* type, int field_index,
                 std::span<const Frame> frames = {});

void Init();

}  // namespace zb::reflectpolicy
