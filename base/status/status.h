// Status values: errors that name a space (a registered table of codes), a
// code within it, a message and optional typed payloads.
//
//   platform::Error err = status::Error(5, "gone");   // "generic::not_found: gone"
//   auto [s, found] = status::FromError(err);          // the very record
//   status::StatusPtr c = status::Canonical(io_err);   // any error, canonical space
//
// A null StatusPtr (or const Status*) is accepted everywhere and means OK, as
// does the all-zero record. Records are plain values shared by reference: the
// error form of a status is the same record, so changing a status after
// taking its error form changes what the error reports. Nothing locks them.
//
// The canonical space "generic" is registered by Init(); the RPC spaces by
// the rpcstatus package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "platform/error.h"
#include "platform/fmt.h"
#include "platform/result.h"
#include "util/task/status.pb.h"

namespace zb::status {

// A code within some space; 0 means OK in every space.
using Code = int64_t;

// The name of `c` in the canonical code enumeration ("NOT_FOUND"), or its
// decimal digits when the enumeration has no such number.
std::string CodeString(Code c);

class Status;
using StatusPtr = std::shared_ptr<Status>;
using MessageSet = proto2::bridge::MessageSet;

// A table of codes. Spaces are stateless (or immutable) and may be used from
// any thread.
class Space {
 public:
  virtual ~Space() = default;
  // The canonical code that a status of this space stands for.
  virtual Code CanonicalCode(const Status* s) const = 0;
  // The name of `code` in this space; empty when the space has none.
  virtual std::string CodeText(Code code) const = 0;
  // The space's name, unique in the registry.
  virtual std::string Name() const = 0;
};
using SpacePtr = std::shared_ptr<const Space>;

// A space that also answers the network predicates of its statuses.
class NetSpace : public Space {
 public:
  virtual bool Temporary(const Status* s) const = 0;
  virtual bool Timeout(const Status* s) const = 0;
};

// The canonical space "generic" (codes OK 0 to UNAUTHENTICATED 16, and 20).
const SpacePtr& CanonicalSpace();

class Status {
 public:
  Status() = default;
  Status(SpacePtr space, Code code, std::string msg)
      : space(std::move(space)), code(code), msg(std::move(msg)) {}

  SpacePtr space;  // null: the canonical space
  Code code = 0;
  std::string msg;
  std::shared_ptr<MessageSet> message_set;  // typed payloads; may be null

  // The canonical code a producer of a non-canonical status recorded; 0 means
  // not recorded. Set it with SetCanonicalCode.
  Code recorded_canonical_code() const { return canonical_code_; }

  // The status text: "OK", or "<space>::<code text>", then ": <msg>" when
  // the message is not empty.
  std::string String() const;

 private:
  friend void SetCanonicalCode(Status& s, Code code);
  friend StatusPtr FromProto(const util::StatusProto* p);
  friend std::pair<StatusPtr, bool> FromError(const platform::Error& err);
  Code canonical_code_ = 0;
};

// Null-safe operations on one status.
// The effective space's name: "generic" for null, absent or canonical.
std::string SpaceName(const Status* s);
// The error form of the same record; a nil error when `s` is null or OK.
platform::Error Err(const StatusPtr& s);
std::string String(const Status* s);
// The status text without the message.
std::string ShortString(const Status* s);
Code CanonicalCode(const Status* s);
// Records the canonical code of a status of a non-canonical space; does
// nothing for the canonical space.
void SetCanonicalCode(Status& s, Code code);
// The status in the canonical space: null for null, the same object for a
// canonical status, else a new status with a deep copy of the payloads.
StatusPtr Canonical(const StatusPtr& s);
// Fills `p` with the wire form (after clearing it). The runtime owns a
// message's submessages, so the payloads are copied into `p`.
void ToProto(const Status* s, util::StatusProto* p);
util::StatusProto Proto(const Status* s);
// Codes, space names, recorded canonical codes, messages and payloads equal.
bool Equal(const Status* a, const Status* b);
// Codes and space names equal.
bool ShallowEqual(const Status* a, const Status* b);

// "status: the current status is nil"
const platform::Error& ErrNilStatus();
// "proto: missing extension"
const platform::Error& ErrMissingExtension();

// Payloads, keyed by extension of the MessageSet:
//   status::SetExtension(s.get(), util::StatusProto::message_set_extension, inner);
//   platform::Result<util::StatusProto> r =
//       status::GetExtension(s.get(), util::StatusProto::message_set_extension);
template <class Id>
using ExtensionMessage = std::remove_cvref_t<typename Id::TypeTraits::ConstType>;

template <class Id>
platform::Error SetExtension(Status* s, const Id& id, const ExtensionMessage<Id>& m) {
  if (s == nullptr) return ErrNilStatus();
  if (!s->message_set) s->message_set = std::make_shared<MessageSet>();
  *s->message_set->MutableExtension(id) = m;
  return platform::Error();
}

template <class Id>
platform::Result<ExtensionMessage<Id>> GetExtension(const Status* s, const Id& id) {
  if (s == nullptr) return ErrNilStatus();
  if (!s->message_set || !s->message_set->HasExtension(id)) return ErrMissingExtension();
  return ExtensionMessage<Id>(s->message_set->GetExtension(id));
}

template <class Id>
bool HasExtension(const Status* s, const Id& id) {
  return s != nullptr && s->message_set && s->message_set->HasExtension(id);
}

// Anything that can give its status (the error form, and other packages'
// error values). Error values implement it beside platform::ErrorValue.
class Statuser {
 public:
  virtual ~Statuser() = default;
  // May be null.
  virtual StatusPtr GetStatus() const = 0;
};

// The error form of a status.
class StatusError final : public platform::ErrorValue, public Statuser {
 public:
  explicit StatusError(StatusPtr s) : s_(std::move(s)) {}
  std::string Message() const override { return String(s_.get()); }
  StatusPtr GetStatus() const override { return s_; }
  // True exactly for a canonical error value of this status's canonical code.
  bool Is(const platform::Error& target) const override;
  bool Timeout() const;
  bool Temporary() const;
  bool Equal(const StatusError& other) const { return status::Equal(s_.get(), other.s_.get()); }

 private:
  StatusPtr s_;
};

// A canonical code used directly as an error value; one value per code of
// the enumeration (other codes get a fresh value each time). Its text is the
// code's human text ("not found"), its status a canonical status of that code.
class CanonicalErrorValue final : public platform::ErrorValue, public Statuser {
 public:
  explicit CanonicalErrorValue(Code code) : code_(code) {}
  std::string Message() const override;
  StatusPtr GetStatus() const override;
  Code code() const { return code_; }
  bool Temporary() const { return code_ == 14; }
  bool Timeout() const { return code_ == 4; }

 private:
  Code code_;
};
platform::Error CanonicalError(Code code);

// The human text kept for a canonical code ("deadline exceeded"); empty for
// OK, 20 and numbers outside the enumeration.
std::string HumanText(Code code);

// A new canonical status with `code` and `msg` in its error form; a nil error
// for code 0. With util_status_save_stack_trace set, the message gets the
// caller's stack appended after "\n== STACK ==\n".
platform::Error Error(Code code, std::string_view msg);

// A new canonical status whose message is the formatted text (also for code
// 0), with the stack suffix as for Error.
StatusPtr NewStatus(Code code, std::string msg);
template <class... Args>
StatusPtr Newf(Code code, std::string_view format, const Args&... args) {
  return NewStatus(code, platform::Sprintf(format, args...));
}

// The status an error carries. (null, true) for a nil error; the very record
// when `err` itself gives a present non-OK status; a copy with the outer
// error's whole text as message when a wrapped cause gives one; else
// (null, false).
std::pair<StatusPtr, bool> FromError(const platform::Error& err);

// Any error as a status of the canonical space (null for a nil error).
StatusPtr Canonical(const platform::Error& err);

// A status from its wire form; never null. An unregistered space name gives
// a canonical status with the recorded canonical code (or 2) whose message
// names the recorded space, code and message.
StatusPtr FromProto(const util::StatusProto* p);
inline StatusPtr FromProto(const util::StatusProto& p) { return FromProto(&p); }

// Adds a space under its Name; a name registered twice ends the process.
void RegisterSpace(SpacePtr space);
// The registered space of that name, or null.
SpacePtr FindSpace(std::string_view name);

void Init();

}  // namespace zb::status
