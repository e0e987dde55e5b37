/*
 * Converts between platform errors and RPC statuses and renders them as text. Building goes from a
 * code and message through Status::Err, which yields the nil error for kOK; reading goes through
 * FromError, which looks for a StatusCarrier in the error. The functions share no mutable state
 * and need no call order.
 */
#include "platform/grpc/status.h"

#include <array>

namespace zb::rpcstack {

std::string CodeName(Code c) {
  // Indexed by the numeric code, so the order must follow enum Code.
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(c);
  // A Code can hold a number outside the enum, so the index is checked: 5 gives "NotFound", 17
  // gives "Code(17)".
  if (n >= 0 && n < static_cast<int>(kNames.size())) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

std::string Status::String() const {
  return "rpc error: code = " + CodeName(code_) + " desc = " + message_;
}

platform::Error Status::Err() const {
  if (ok()) return {};
  return platform::MakeError<StatusError>(*this);
}

platform::Error NewStatusError(Code code, std::string message, std::string details) {
  return Status(code, std::move(message), std::move(details)).Err();
}

platform::Error UnmarshalError(std::string_view cause) {
  return NewStatusError(Code::kInternal,
                        "grpc: failed to unmarshal the received message: " + std::string(cause));
}

std::pair<Status, bool> FromError(const platform::Error& err) {
  if (!err) return {Status(), true};
  if (const auto* c = err.As<StatusCarrier>()) {
    if (auto s = c->GRPCStatus()) return {*s, true};
  }
  return {Status(Code::kUnknown, err.message()), false};
}

Status StatusFromError(const platform::Error& err) { return FromError(err).first; }

Code CodeOf(const platform::Error& err) {
  if (!err) return Code::kOK;
  // Same lookup as FromError, but an error without a status does not cost a Status built from its
  // text.
  if (const auto* c = err.As<StatusCarrier>()) {
    if (auto s = c->GRPCStatus()) return s->code();
  }
  return Code::kUnknown;
}

Status FromContextError(const platform::Error& err) {
  if (!err) return Status();
  // Context errors are tested before the carrier lookup, so a match decides the code even if the
  // error also carries a status.
  if (err.Is(platform::ErrCanceled())) return Status(Code::kCanceled, err.message());
  if (err.Is(platform::ErrDeadlineExceeded()))
    return Status(Code::kDeadlineExceeded, err.message());
  return StatusFromError(err);
}

}  // namespace zb::rpcstack
