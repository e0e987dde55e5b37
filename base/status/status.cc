/*
 * Converts statuses to and from errors, protos and text, and maps codes of other spaces to
 * canonical ones. A null status counts as OK and a status without a space belongs to the canonical
 * space; nearly every function here relies on both rules. Err wraps a status in an error,
 * FromError finds it again along the chain of causes, and Canonical falls back to a table of
 * system errors when there is none. FromProto finds spaces by name in a registry guarded by a
 * lock, so a space must be registered before its statuses are read. Until Init has run, errors
 * carry no stacks and the human texts are empty.
 */
#include "base/status/status.h"

#include <google/protobuf/util/message_differencer.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <source_location>

#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/stackdump/stackdump.h"
#include "platform/exit.h"
#include "platform/init.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "platform/strconv.h"
#include "util/task/codes.pb.h"

namespace zb::status {
namespace {

// Null until Init registers the flag, hence the null test in StackWanted.
std::atomic<bool>* save_stack_trace = nullptr;

// The range is tested before the cast: a code beyond 32 bits, such as 4294967301, would otherwise
// be narrowed to 5 and pass as a known code. Gaps in the enumeration, such as 17, give false.
bool InCanonicalEnum(Code c) {
  return c >= INT32_MIN && c <= INT32_MAX &&
         util::error::Code_descriptor()->FindValueByNumber(static_cast<int>(c)) != nullptr;
}

class CanonicalSpaceImpl final : public NetSpace {
 public:
  Code CanonicalCode(const Status* s) const override {
    // A status of another space cannot be judged by its number here, so it becomes 2 (unknown). A
    // missing space counts as this one.
    if (s != nullptr && s->space && s->space.get() != this) return 2;
    const Code c = s == nullptr ? 0 : s->code;
    return InCanonicalEnum(c) ? c : 2;
  }
  // Lowercases the enumeration's name, so 5 gives "not_found" and the unnamed 17 gives "17"; only
  // OK stays in capitals. The cast to unsigned char is needed because tolower is undefined for
  // negative values other than EOF.
  std::string CodeText(Code code) const override {
    if (code == 0) return "OK";
    std::string name = CodeString(code);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return name;
  }
  std::string Name() const override { return "generic"; }
  bool Timeout(const Status* s) const override { return s != nullptr && s->code == 4; }
  bool Temporary(const Status* s) const override { return s != nullptr && s->code == 14; }
};

// Never null. The pointer is borrowed from the status or from the canonical singleton, so it must
// not outlive the status.
const Space* EffectiveSpace(const Status* s) {
  if (s == nullptr || !s->space) return CanonicalSpace().get();
  return s->space.get();
}

bool IsCanonical(const Status* s) { return EffectiveSpace(s) == CanonicalSpace().get(); }

// Copies the payload itself, not just the pointer, so that changing one status's payload leaves
// the other's alone. Null stays null.
std::shared_ptr<MessageSet> CopyMessageSet(const std::shared_ptr<MessageSet>& m) {
  return m ? std::make_shared<MessageSet>(*m) : nullptr;
}

// The human texts, indexed by code; built at start-up.
std::array<std::string, 17>* human_texts = nullptr;

void BuildHumanTexts() {
  human_texts = new std::array<std::string, 17>{
      "",
      "canceled",
      "unknown",
      "invalid argument",
      "deadline exceeded",
      "not found",
      "already exists",
      "permission denied",
      "resource exhausted",
      "failed precondition",
      "aborted",
      "out of range",
      "unimplemented",
      "internal",
      "unavailable",
      "data loss",
      "unauthenticated",
  };
}

// The space registry: created on first registration, never shrinks.
struct Registry {
  // Held shared by FindSpace and exclusively by RegisterSpace; it guards both the map and the
  // pointer to it.
  std::shared_mutex mu;
  // The transparent comparator lets FindSpace search with a string_view without building a string.
  std::map<std::string, SpacePtr, std::less<>>* spaces = nullptr;
};
// Created on first call and never destroyed, so it can be used during static initialisation and at
// exit, whatever the order.
Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

std::string WithStack(std::string msg, const std::string& stack) {
  msg += "\n== STACK ==\n";
  msg += stack;
  return msg;
}

bool StackWanted() { return save_stack_trace != nullptr && save_stack_trace->load(); }

// Whether the error, or the cause it directly wraps (a path error and its kin
// wrap the system call's error one level deep), is the file-layer kind
// `kind`; errno errors count as their kind.
bool OwnOrWrappedIs(const platform::Error& err, const platform::Error& kind) {
  if (err == kind || err.value()->Is(kind)) return true;
  platform::Error cause = err.cause();
  return cause && (cause == kind || cause.value()->Is(kind));
}

// Range errors become 11 and syntax errors 3. Bad bases and bit sizes are recognised by the start
// of their message, which a value such as "invalid base 99" continues with the number. Anything
// else is 2.
Code NumErrorCode(const platform::NumError& ne) {
  if (ne.err == platform::ErrRange()) return 11;
  if (ne.err == platform::ErrSyntax()) return 3;
  const std::string text = ne.err.message();
  if (text.rfind("invalid base ", 0) == 0 || text.rfind("invalid bit size ", 0) == 0) return 3;
  return 2;
}

// The conversion table. An error that holds no system error anywhere it is
// looked for ends at UNKNOWN; nothing here yields OK, so a failure is never
// reported as success.
Code ConversionCode(const platform::Error& err) {
  if (err == platform::ErrEOF()) return 11;
  if (err == platform::ErrClosedPipe()) return 9;
  if (err == platform::ErrNoProgress()) return 9;
  if (err == platform::ErrShortBuffer()) return 9;
  if (err == platform::ErrShortWrite()) return 9;
  if (err == platform::ErrUnexpectedEOF()) return 9;
  if (err == platform::ErrInvalid()) return 3;
  if (err == platform::ErrCanceled()) return 1;
  if (err == platform::ErrDeadlineExceeded()) return 4;
  if (OwnOrWrappedIs(err, platform::ErrExist())) return 6;
  if (OwnOrWrappedIs(err, platform::ErrNotExist())) return 5;
  if (OwnOrWrappedIs(err, platform::ErrPermission())) return 7;
  if (auto* ne = dynamic_cast<const platform::NumError*>(err.value())) return NumErrorCode(*ne);
  return 2;
}

}  // namespace

// Codes that do not fit the enumeration's 32 bits are printed as numbers instead of being narrowed
// to some other code's name.
std::string CodeString(Code c) {
  if (c < INT32_MIN || c > INT32_MAX) return platform::Itoa(c);
  return prototext::EnumString(util::error::Code_descriptor(), static_cast<int>(c));
}

// One object for the whole process, never freed. IsCanonical compares addresses, so a second
// instance would be taken for a foreign space.
const SpacePtr& CanonicalSpace() {
  static const SpacePtr* s = new SpacePtr(std::make_shared<CanonicalSpaceImpl>());
  return *s;
}

std::string Status::String() const { return status::String(this); }

std::string SpaceName(const Status* s) { return EffectiveSpace(s)->Name(); }

// A null or OK status gives the empty error, so success never turns into a failure.
platform::Error Err(const StatusPtr& s) {
  if (!s || s->code == 0) return platform::Error();
  return platform::MakeError<StatusError>(s);
}

std::string ShortString(const Status* s) {
  if (s == nullptr || s->code == 0) return "OK";
  const Space* space = EffectiveSpace(s);
  std::string text = space->CodeText(s->code);
  // A space may have no text for a code; the number then takes its place, as in "name::42".
  if (text.empty()) text = platform::Itoa(s->code);
  return space->Name() + "::" + text;
}

// A message is appended even to an OK status: code 0 with message "done" gives "OK: done".
std::string String(const Status* s) {
  if (s == nullptr || s->msg.empty()) return ShortString(s);
  return ShortString(s) + ": " + s->msg;
}

// For a foreign space, a recorded canonical code wins over the space's own mapping; 0 means none
// was recorded. In the canonical space the code stands for itself, but one outside the
// enumeration, such as 17, becomes 2.
Code CanonicalCode(const Status* s) {
  if (s == nullptr) return 0;
  if (IsCanonical(s)) return InCanonicalEnum(s->code) ? s->code : 2;
  if (s->recorded_canonical_code() != 0) return s->recorded_canonical_code();
  return s->space->CanonicalCode(s);
}

// Does nothing for canonical statuses, whose code already is the canonical one.
void SetCanonicalCode(Status& s, Code code) {
  if (s.space && s.space != CanonicalSpace()) s.canonical_code_ = code;
}

// A status already in the canonical space is returned as the same shared object, not a copy, even
// if its code is outside the enumeration. Otherwise a new status keeps the message and a copy of
// the payload, but loses the original space and code.
StatusPtr Canonical(const StatusPtr& s) {
  if (!s) return nullptr;
  if (IsCanonical(s.get())) return s;
  auto c = std::make_shared<Status>(nullptr, CanonicalCode(s.get()), s->msg);
  c->message_set = CopyMessageSet(s->message_set);
  return c;
}

void ToProto(const Status* s, util::StatusProto* p) {
  p->Clear();
  if (s == nullptr) return;
  // An OK status writes neither code nor space, though its message and payload are still written
  // below.
  if (s->code != 0) {
    p->set_code(static_cast<int32_t>(s->code));
    p->set_space(SpaceName(s));
  }
  // Written for foreign spaces only, so that a reader that does not know the space can fall back
  // on this code (see FromProto).
  if (s->space && s->space != CanonicalSpace()) {
    p->set_canonical_code(static_cast<int32_t>(CanonicalCode(s)));
  }
  if (!s->msg.empty()) p->set_message(s->msg);
  if (s->message_set) *p->mutable_message_set() = *s->message_set;
}

util::StatusProto Proto(const Status* s) {
  util::StatusProto p;
  ToProto(s, &p);
  return p;
}

// Spaces are compared by name, not by address. Null equals any status with code 0 in the canonical
// space, but not code 0 in another space.
bool ShallowEqual(const Status* a, const Status* b) {
  const Code ca = a == nullptr ? 0 : a->code;
  const Code cb = b == nullptr ? 0 : b->code;
  return ca == cb && SpaceName(a) == SpaceName(b);
}

bool Equal(const Status* a, const Status* b) {
  static const Status zero;
  if (a == nullptr) a = &zero;
  if (b == nullptr) b = &zero;
  if (!ShallowEqual(a, b) || a->recorded_canonical_code() != b->recorded_canonical_code() ||
      a->msg != b->msg) {
    return false;
  }
  // A missing payload equals only another missing one, not an empty one.
  if (!a->message_set || !b->message_set) return !a->message_set && !b->message_set;
  return google::protobuf::util::MessageDifferencer::Equals(*a->message_set, *b->message_set);
}

const platform::Error& ErrNilStatus() {
  static const platform::Error* e =
      new platform::Error(platform::NewError("status: the current status is nil"));
  return *e;
}

const platform::Error& ErrMissingExtension() {
  static const platform::Error* e =
      new platform::Error(platform::NewError("proto: missing extension"));
  return *e;
}

// Matches by canonical code, so a status of a foreign space whose code maps to 5 matches
// CanonicalError(5). Targets of other kinds never match.
bool StatusError::Is(const platform::Error& target) const {
  auto* ce = dynamic_cast<const CanonicalErrorValue*>(target.value());
  return ce != nullptr && ce->code() == CanonicalCode(s_.get());
}

// A space that is a NetSpace decides for itself; for others the canonical code must be 4 (deadline
// exceeded). Temporary works the same way with 14 (unavailable).
bool StatusError::Timeout() const {
  if (auto* ns = dynamic_cast<const NetSpace*>(EffectiveSpace(s_.get())))
    return ns->Timeout(s_.get());
  return CanonicalCode(s_.get()) == 4;
}

bool StatusError::Temporary() const {
  if (auto* ns = dynamic_cast<const NetSpace*>(EffectiveSpace(s_.get()))) {
    return ns->Temporary(s_.get());
  }
  return CanonicalCode(s_.get()) == 14;
}

// Empty for 0, for codes outside 0 to 16 (20 included) and for every code before Init.
std::string HumanText(Code code) {
  if (human_texts == nullptr || code < 0 || code >= static_cast<Code>(human_texts->size())) {
    return "";
  }
  return (*human_texts)[static_cast<size_t>(code)];
}

// Code 5 gives "not found" from the table; codes without a human text fall back to the space's
// text, so 0 gives "OK" and 17 gives "17".
std::string CanonicalErrorValue::Message() const {
  std::string text = HumanText(code_);
  return text.empty() ? CanonicalSpace()->CodeText(code_) : text;
}

StatusPtr CanonicalErrorValue::GetStatus() const {
  return std::make_shared<Status>(nullptr, code_, "");
}

platform::Error CanonicalError(Code code) {
  // One value per number of the enumeration (0 to 20).
  static std::array<platform::Error, 21>* values = [] {
    auto* v = new std::array<platform::Error, 21>;
    for (Code c = 0; c < 21; ++c) {
      // Slots 17 to 19 stay empty, so those codes take the path for unlisted codes and get a new
      // value on each call, while named codes share one.
      if (InCanonicalEnum(c)) (*v)[c] = platform::MakeError<CanonicalErrorValue>(c);
    }
    return v;
  }();
  if (code >= 0 && code < 21 && (*values)[code]) return (*values)[code];
  return platform::MakeError<CanonicalErrorValue>(code);
}

// Must not be inlined: depth 1 skips this function's own frame, so the stack starts at its caller.
// For the same reason it does not go through NewStatus, whose stack would then start here. Code 0
// gives the empty error and drops the message.
[[gnu::noinline]] platform::Error Error(Code code, std::string_view msg) {
  if (code == 0) return platform::Error();
  std::string text(msg);
  if (StackWanted()) text = WithStack(std::move(text), stackdump::CallerText(1));
  return Err(std::make_shared<Status>(nullptr, code, std::move(text)));
}

// Unlike Error, keeps a status with code 0, message and all, and adds the stack to it too when
// stacks are wanted.
[[gnu::noinline]] StatusPtr NewStatus(Code code, std::string msg) {
  if (StackWanted()) msg = WithStack(std::move(msg), stackdump::CallerText(1));
  return std::make_shared<Status>(nullptr, code, std::move(msg));
}

// The flag tells two null results apart: {null, true} means there was no error, {null, false} that
// an error holds no usable status.
std::pair<StatusPtr, bool> FromError(const platform::Error& err) {
  if (!err) return {nullptr, true};
  // An error that carries a status itself is decisive: if that status is null or OK, its causes
  // are not searched.
  if (auto* own = dynamic_cast<const Statuser*>(err.value())) {
    StatusPtr s = own->GetStatus();
    if (s && s->code != 0) return {s, true};
    return {nullptr, false};
  }
  for (platform::Error e = err.cause(); e; e = e.cause()) {
    auto* su = dynamic_cast<const Statuser*>(e.value());
    if (su == nullptr) continue;
    StatusPtr found = su->GetStatus();
    if (!found || found->code == 0) return {nullptr, false};
    // The first status among the causes is rebuilt with the outer error's message, so the context
    // added by wrapping is kept. It is a new object because the found one may be shared; the
    // recorded code and payload are carried over.
    auto s = std::make_shared<Status>(found->space, found->code, err.message());
    s->canonical_code_ = found->canonical_code_;
    s->message_set = CopyMessageSet(found->message_set);
    return {s, true};
  }
  return {nullptr, false};
}

StatusPtr Canonical(const platform::Error& err) {
  if (err) {
    // Number parsing errors are converted first and with an empty message, so only their code is
    // kept.
    if (auto* ne = dynamic_cast<const platform::NumError*>(err.value()); ne && ne->err) {
      return std::make_shared<Status>(nullptr, NumErrorCode(*ne), "");
    }
  }
  // Without an error, FromError gives {null, true}, and the result is null rather than an OK
  // status.
  if (auto [s, found] = FromError(err); found) return Canonical(s);
  return std::make_shared<Status>(nullptr, ConversionCode(err), err.message());
}

// Never returns null: a null proto is read as an empty one and gives an OK status. With code 0,
// message, space and payload are ignored.
StatusPtr FromProto(const util::StatusProto* p) {
  static const util::StatusProto empty;
  if (p == nullptr) p = &empty;
  auto s = std::make_shared<Status>();
  if (p->code() == 0) return s;
  s->code = p->code();
  s->msg = p->message();
  if (p->has_message_set()) s->message_set = std::make_shared<MessageSet>(p->message_set());
  if (p->space().empty() || p->space() == "generic") return s;
  // An unregistered space cannot be kept, so the status becomes canonical and its origin moves
  // into the message. For example, space "db", code 7, canonical code 5 and message "gone" give
  // code 5 with "invalid status db::7: gone"; without a canonical code the result is 2. The
  // payload set above stays.
  if (SpacePtr space = FindSpace(p->space())) {
    s->space = std::move(space);
    s->canonical_code_ = p->canonical_code();
    return s;
  }
  s->code = p->canonical_code() != 0 ? p->canonical_code() : 2;
  s->msg = platform::Sprintf("invalid status %s::%d: %s", p->space(), p->code(), p->message());
  return s;
}

void RegisterSpace(SpacePtr space) {
  // Taken before the pointer is moved into the map, since the failure message needs it too.
  const std::string name = space->Name();
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  if (r.spaces == nullptr) r.spaces = new std::map<std::string, SpacePtr, std::less<>>;
  if (!r.spaces->emplace(name, std::move(space)).second) {
    // Released before Fatal, so that a FindSpace on this thread during the shutdown cannot block
    // on the lock it holds itself.
    lock.unlock();
    platform::Fatal(importpath::PackageOf(std::source_location::current().file_name()) +
                    ": duplicate RegisterSpace: " + name);
  }
}

// Returns its own reference, so the space stays valid after the lock is released; null when the
// name is unknown.
SpacePtr FindSpace(std::string_view name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  if (r.spaces == nullptr) return nullptr;
  auto it = r.spaces->find(name);
  return it == r.spaces->end() ? nullptr : it->second;
}

void Init() {
  // The body must run only once, since registering the canonical space again would be a fatal
  // duplicate. The registration also reserves the name "generic", which FromProto handles without
  // a look-up.
  ZB_INIT_ONCE({
    platform::Init();
    prototext::Init();
    flag::Init();
    importpath::Init();
    stackdump::Init();
    save_stack_trace = flag::Bool("util_status_save_stack_trace", false,
                                  "Save and display the full stack trace of the point of non-ok "
                                  "util statuses");
    BuildHumanTexts();
    ErrNilStatus();
    RegisterSpace(CanonicalSpace());
  });
}

}  // namespace zb::status
