// The status spaces of the framework's internal RPC system: "RPC" for errors
// of the RPC layer itself, "APP" and "ZERO_APP" for application errors a
// server reports with its own code, and UnknownSpace for a space name that
// arrives on the wire unregistered. Also the legacy RPC statuses and the
// table from RPC code to legacy status.
//
//   status::StatusPtr s = std::make_shared<status::Status>(
//       rpcstatus::RPCSpace(), rpcstatus::kNoSuchMethod, "");
//   status::String(s.get())  // "RPC::CLIENT_ERROR (no such method)"
#pragma once

#include <cstdint>
#include <string>

#include "base/status/status.h"
#include "platform/error.h"

namespace zb::rpcstatus {

// A code of the space "RPC", 0 to 24.
using Code = int64_t;
enum : Code {
  kOK = 0,
  kError = 1,
  kClientError = 2,
  kServerError = 3,
  kDeadlineExceeded = 4,
  kUnreachable = 5,
  kCancelled = 6,
  kStreamBroken = 7,
  kRateACLLimited = 8,
  kRateACLRejected = 9,
  kEarlyRejected = 10,
  kDuplicateRequest = 11,
  kIncompleteRequest = 12,
  kNoSuchMethod = 13,
  kServerDeadlineExceeded = 14,
  kInsufficientSecurity = 15,
  kCredsPolicyRejected = 16,
  kFlowControlDenyRetryable = 17,
  kFlowControlDenyNonretryable = 18,
  kDependencyBlocked = 19,
  kLabelACLRejected = 20,
  kInvalidDelegationToken = 21,
  kClientPayloadTooLarge = 22,
  kServerPayloadTooLarge = 23,
  kPayloadOverRequestedMax = 24,
};

// A legacy RPC status, 0 to 8.
using Legacy = int64_t;
enum : Legacy {
  kLegacyOK = 0,
  kLegacyDeadlineExceeded = 2,
  kLegacyClientError = 3,
  kLegacyServerError = 4,
  kLegacyUnreachable = 5,
  kLegacyAppError = 6,
  kLegacyCancelled = 7,
  kLegacyStreamBroken = 8,
};

// The code's text ("STREAM_BROKEN"), or "unknown status <n>".
std::string CodeString(Code c);
// The legacy status's text ("APP_ERROR"), or "unknown legacy status <n>" (also
// for 1, whose text is empty).
std::string LegacyString(Legacy l);
// The legacy status of an RPC code (the table the RPC core counts calls by);
// -1 for a code outside 0 to 24.
Legacy LegacyOf(Code c);
// The legacy status a call that ended with `s` is counted by: 0 for no
// status or code 0, the table's entry for an RPC status, and APP_ERROR (6)
// for a status of any other space and for RPC codes outside the table.
Legacy LegacyOfStatus(const status::Status* s);

// The space "RPC": texts, canonical codes and network predicates per code.
class RPCSpaceImpl final : public status::NetSpace {
 public:
  status::Code CanonicalCode(const status::Status* s) const override;
  std::string CodeText(status::Code code) const override;
  std::string Name() const override { return "RPC"; }
  // A status of another space is neither; code 4 is a time-out (14 is not).
  bool Timeout(const status::Status* s) const override;
  // Whatever is not persistent, including code 0 and codes above 24.
  bool Temporary(const status::Status* s) const override;
  std::string String() const { return "RPC-Space"; }
};

// The application spaces: no code texts, canonical code always UNKNOWN, so
// an application status prints its code as digits ("APP::7").
class APPSpaceImpl final : public status::Space {
 public:
  status::Code CanonicalCode(const status::Status*) const override { return 2; }
  std::string CodeText(status::Code) const override { return ""; }
  std::string Name() const override { return "APP"; }
  std::string String() const { return "APP-Space"; }
};
class ZeroAPPSpaceImpl final : public status::Space {
 public:
  status::Code CanonicalCode(const status::Status*) const override { return 2; }
  std::string CodeText(status::Code) const override { return ""; }
  std::string Name() const override { return "ZERO_APP"; }
  std::string String() const { return "ZERO_APP-Space"; }
};

// The singletons, registered by Init in this order.
const status::SpacePtr& RPCSpace();
const status::SpacePtr& APPSpace();
const status::SpacePtr& ZeroAPPSpace();

// A space named by a text that arrived on the wire. Never registered; it has
// no code texts and maps every status to UNKNOWN.
class UnknownSpace final : public status::Space {
 public:
  explicit UnknownSpace(std::string name) : name_(std::move(name)) {}
  status::Code CanonicalCode(const status::Status*) const override { return 2; }
  std::string CodeText(status::Code) const override { return ""; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// The error as an RPC status: the status it carries when that is in "RPC",
// null for a nil error, else a new RPC status with `code` and the error's
// whole text as message.
status::StatusPtr Default(const platform::Error& err, Code code);
// Whether the error carries an RPC status of `code` (a nil error counts as
// code 0).
bool IsCode(const platform::Error& err, Code code);

struct ApplicationError {
  status::Code code = 0;
  std::string message;
  bool found = false;
};
// The code and message of an "APP" status; code 0 for a "ZERO_APP" status.
ApplicationError IsApplicationError(const platform::Error& err);
// The Localized / Persistent flag of an RPC status's code; false otherwise.
bool IsLocalizedError(const platform::Error& err);
bool IsPersistentError(const platform::Error& err);

void Init();

}  // namespace zb::rpcstatus
