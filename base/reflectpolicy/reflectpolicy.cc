/*
 * Answers whether the marked fields of a message type are hidden. Init turns the constant
 * allow-list into lookup tables and installs UnexportField in the hook slot, through which
 * FieldHidden asks. Normally UnexportField looks only at the type's package and keeps one decision
 * per descriptor in a shared cache. In diagnostic mode it bypasses that cache, and a type whose
 * package is not allowed is judged by the inspecting code's frames, with refusals counted and some
 * of them printed.
 */
#include "base/reflectpolicy/reflectpolicy.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/write.h"

namespace zb::reflectpolicy {
namespace {

using u128 = unsigned __int128;

// The allow-list. Each line's comment names the package and the file whose
// hashes it holds.
constexpr std::array<Entry, 14> kAllowList = {{
    {{0x44e26a4971066900ull, 0x979d605bc9d800f7ull},
     {0x67eae5e3f3639017ull, 0x21157c183eec909aull},
     kRuntimeReflection},  // util/task, platform/prototext/text.cc
    {{0x44e26a4971066900ull, 0x979d605bc9d800f7ull},
     {0x7266a4e1e4824cb9ull, 0xe3f78be176115b2bull},
     kRuntimeReflection},  // util/task, platform/prototext/codec.cc
    {{0xcb18b0ff83715919ull, 0x97a8e86fcfc0a02aull},
     {0x67eae5e3f3639017ull, 0x21157c183eec909aull},
     kRuntimeReflection},  // net/proto2/bridge/proto, platform/prototext/text.cc
    {{0xcb18b0ff83715919ull, 0x97a8e86fcfc0a02aull},
     {0x7266a4e1e4824cb9ull, 0xe3f78be176115b2bull},
     kRuntimeReflection},  // net/proto2/bridge/proto, platform/prototext/codec.cc
    {{0xccab533ca2bf554aull, 0x1be8d60b6c4c0f50ull},
     {0x67eae5e3f3639017ull, 0x21157c183eec909aull},
     kRuntimeReflection},  // net/proto2/proto, platform/prototext/text.cc
    {{0xccab533ca2bf554aull, 0x1be8d60b6c4c0f50ull},
     {0x7266a4e1e4824cb9ull, 0xe3f78be176115b2bull},
     kRuntimeReflection},  // net/proto2/proto, platform/prototext/codec.cc
    {{0x5bd2ceaabc38dcd8ull, 0x00d4c72e046a7976ull},
     {0x67eae5e3f3639017ull, 0x21157c183eec909aull},
     kRuntimeReflection},  // privacy/data_governance/attributes/proto, platform/prototext/text.cc
    {{0x5bd2ceaabc38dcd8ull, 0x00d4c72e046a7976ull},
     {0x7266a4e1e4824cb9ull, 0xe3f78be176115b2bull},
     kRuntimeReflection},  // privacy/data_governance/attributes/proto, platform/prototext/codec.cc
    {{0x919e67a0511f7b0aull, 0xeb5426d6a46e31e8ull},
     {0x67eae5e3f3639017ull, 0x21157c183eec909aull},
     kRuntimeReflection},  // storage/quelmar/annotations/proto, platform/prototext/text.cc
    {{0x919e67a0511f7b0aull, 0xeb5426d6a46e31e8ull},
     {0x7266a4e1e4824cb9ull, 0xe3f78be176115b2bull},
     kRuntimeReflection},  // storage/quelmar/annotations/proto, platform/prototext/codec.cc
    {{0x5298818595c1132full, 0xeae84bfac68f866eull},
     {0x67eae5e3f3639017ull, 0x21157c183eec909aull},
     kRuntimeReflection},  // logs/proto/logs_annotations, platform/prototext/text.cc
    {{0x5298818595c1132full, 0xeae84bfac68f866eull},
     {0x7266a4e1e4824cb9ull, 0xe3f78be176115b2bull},
     kRuntimeReflection},  // logs/proto/logs_annotations, platform/prototext/codec.cc
    {{0x44e26a4971066900ull, 0x979d605bc9d800f7ull},
     {0xbda17bcf43270906ull, 0x757c731888c0711aull},
     kMessageDiff},  // util/task, base/status/status.cc
    {{0xcb18b0ff83715919ull, 0x97a8e86fcfc0a02aull},
     {0xbda17bcf43270906ull, 0x757c731888c0711aull},
     kMessageDiff},  // net/proto2/bridge/proto, base/status/status.cc
}};

// Source-path prefixes of the generic reflection users, most specific first.
struct Prefix {
  std::string_view prefix;
  Kind kind;
};
// The first match wins, so the message_differencer prefixes must stay ahead of the
// "google/protobuf/" ones that also match them. For instance
// "google/protobuf/util/message_differencer.h" is kMessageDiff, while
// "google/protobuf/text_format.h" is kRuntimeReflection.
constexpr std::array<Prefix, 7> kPrefixes = {{
    {"google/protobuf/util/message_differencer", kMessageDiff},
    {"/usr/include/google/protobuf/util/message_differencer", kMessageDiff},
    {"google/protobuf/", kRuntimeReflection},
    {"/usr/include/google/protobuf/", kRuntimeReflection},
    {"platform/prototext/", kTextForm},
    {"base/log/", kLogging},
    {"testing/", kTesting},
}};

// Orders by the high half and then the low half, the strict order that the set and map below need.
struct Hash128Less {
  bool operator()(const Hash128& a, const Hash128& b) const {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
  }
};

// The allow-list in searchable form: its 14 entries give 6 packages and 3 caller files. The
// pointers refer to the constant array, so they stay valid for the life of the process.
struct Tables {
  std::set<Hash128, Hash128Less> packages;
  std::map<Hash128, std::vector<const Entry*>, Hash128Less> by_caller;
};
// Null until Init has filled the tables. The pointer is plain and its readers take no lock, so
// Init has to finish before other threads ask.
const Tables* tables = nullptr;

const Tables& TheTables() {
  if (tables == nullptr) platform::Fatal("reflectpolicy: used before Init");
  return *tables;
}

// Hits take the lock shared and insertions take it exclusively. The key is the descriptor's
// address, so a decision belongs to that descriptor object and not to a type name.
struct Decisions {
  std::shared_mutex mu;
  std::unordered_map<const google::protobuf::Descriptor*, bool> hidden;
};
Decisions& TheDecisions() {
  // Never freed, so it can still be used while other static objects are being destroyed.
  static Decisions* d = new Decisions;
  return *d;
}

struct Reports {
  std::mutex mu;
  std::map<std::string, uint64_t> counts;
};
Reports& TheReports() {
  static Reports* r = new Reports;
  return *r;
}

std::atomic<bool> diagnostic{false};
// Goes from null to a hook once and does not change after that.
std::atomic<FieldHook> field_hook{nullptr};

Kind KindOf(std::string_view file) {
  for (const Prefix& p : kPrefixes) {
    // substr stops at the end of the name, so a file name shorter than the prefix simply compares
    // unequal.
    if (file.substr(0, p.prefix.size()) == p.prefix) return p.kind;
  }
  return kUnknownKind;
}

// The diagnostic decision: find the first frame outside every generic
// reflection user, and look for an entry of that file with the type's
// package and the kind of the frame just below it.
bool DiagnosticHide(const std::string& package, const Hash128& package_hash,
                    std::span<const Frame> frames) {
  constexpr size_t kMaxFrames = 256;
  std::string_view file;
  int line = 0;
  Kind kind = kUnknownKind;
  for (size_t i = 0; i < frames.size() && i < kMaxFrames; ++i) {
    Kind k = KindOf(frames[i].file);
    if (k == kUnknownKind) {
      file = frames[i].file;
      line = frames[i].line;
      break;
    }
    // Overwritten at each step, so what remains is the kind of the frame next to the caller, not
    // of the innermost one.
    kind = k;
  }
  for (const Entry* e : EntriesForCaller(FNV1a128(file))) {
    if (e->package == package_hash && e->kind == kind) return false;
  }
  const std::string key = platform::Sprintf("%s\n%s\n%d\n%d", file, line, package, int(kind));
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(TheReports().mu);
    // The new count is copied out under the lock, so the slower write to standard error happens
    // without it.
    n = ++TheReports().counts[key];
  }
  // True when n has a single bit set: 4 & 3 is 0 and prints, 5 & 4 is 4 and does not. Frequent
  // refusals thus give few lines.
  if ((n & (n - 1)) == 0) {
    (void)platform::WriteAll(2, platform::Sprintf("\nPROTO_DEBUG: {\"%v\", \"%v:%v\", %v},\n",
                                                  package, file, line, KindName(kind)));
  }
  return true;
}

}  // namespace

Hash128 FNV1a128(std::string_view s) {
  constexpr u128 kBasis = (u128{0x6c62272e07bb0142ull} << 64) | 0x62b821756295c58dull;
  constexpr u128 kPrime = (u128{0x0000000001000000ull} << 64) | 0x000000000000013Bull;
  u128 h = kBasis;
  // Bytes are taken as unsigned: with a signed char, values from 0x80 up would be sign-extended
  // and disturb the upper bits of the hash.
  for (unsigned char c : s) {
    // XOR has to come before the multiplication; the other order gives different hashes, which
    // would not match the table. The product wraps modulo 2^128.
    h ^= c;
    h *= kPrime;
  }
  return {static_cast<uint64_t>(h >> 64), static_cast<uint64_t>(h)};
}

std::string KindName(Kind k) {
  switch (k) {
    case kRuntimeReflection: return "runtime_reflection";
    case kMessageDiff: return "message_diff";
    case kTextForm: return "text_form";
    case kLogging: return "logging";
    case kTesting: return "testing";
    default: return "unknown";
  }
}

std::span<const Entry> AllowList() { return kAllowList; }

bool PackageAllowed(const Hash128& package) { return TheTables().packages.count(package) != 0; }

// The span views a vector inside the tables, which are neither changed nor freed after Init, so
// callers may keep it.
std::span<const Entry* const> EntriesForCaller(const Hash128& caller_file) {
  const auto& m = TheTables().by_caller;
  auto it = m.find(caller_file);
  if (it == m.end()) return {};
  return it->second;
}

std::string PackagePath(const google::protobuf::Descriptor* type) {
  const std::string& path = type->file()->name();
  const size_t slash = path.rfind('/');
  // "util/task/status.proto" gives "util/task"; a name without a slash gives ".".
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool UnexportField(const google::protobuf::Descriptor* type, int /*field_index*/,
                   std::span<const Frame> frames) {
  // Read once, so a call keeps to one mode even if another thread switches it meanwhile.
  const bool diag = diagnostic.load(std::memory_order_relaxed);
  Decisions& d = TheDecisions();
  if (!diag) {
    std::shared_lock lock(d.mu);
    auto it = d.hidden.find(type);
    if (it != d.hidden.end()) return it->second;
  }
  const std::string package = PackagePath(type);
  const Hash128 h = FNV1a128(package);
  bool hide = !PackageAllowed(h);
  // Diagnostic answers depend on the caller, so both diagnostic returns leave before the per-type
  // cache is written.
  if (hide && diag) return DiagnosticHide(package, h, frames);
  if (diag) return false;
  // The shared lock was released earlier, so another thread may have stored this type by now.
  // emplace then keeps the existing entry and returns it; both threads got the same answer from
  // the constant table.
  std::unique_lock lock(d.mu);
  return d.hidden.emplace(type, hide).first->second;
}

void SetDiagnosticMode(bool on) { diagnostic.store(on); }

size_t CachedDecisions() {
  Decisions& d = TheDecisions();
  std::shared_lock lock(d.mu);
  return d.hidden.size();
}

void SetFieldHook(FieldHook hook) {
  FieldHook none = nullptr;
  // The exchange succeeds only from null, so of two racing installations one wins and the other
  // ends the process, even with the same hook.
  if (!field_hook.compare_exchange_strong(none, hook)) {
    platform::Fatal("reflectpolicy: field hook installed twice");
  }
}

bool FieldHidden(const google::protobuf::Descriptor* type, int field_index,
                 std::span<const Frame> frames) {
  // Loaded once, so the null test and the call use the same pointer.
  FieldHook hook = field_hook.load();
  return hook != nullptr && hook(type, field_index, frames);
}

// The order matters: the tables are filled before the pointer is published, and the hook comes
// last, so FieldHidden cannot reach UnexportField while the tables are missing.
void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    auto* t = new Tables;
    for (const Entry& e : kAllowList) {
      t->packages.insert(e.package);
      // The loop variable is a reference, so this is the address of the array element; a copy
      // would leave a dangling pointer.
      t->by_caller[e.caller_file].push_back(&e);
    }
    tables = t;
    SetFieldHook(UnexportField);
  });
}

}  // namespace zb::reflectpolicy
