// RPC status codes, status values and the status error of the RPC stack.
//
// A call that fails reports a platform Error whose value is a StatusError:
//
//   platform::Error err = conn->Invoke(ctx, "/pkg.Svc/Get", req, &resp, {});
//   rpcstack::Status s = rpcstack::StatusFromError(err);  // kOK for a nil error
//   if (s.code() == rpcstack::Code::kNotFound) ...
//   err.message()  // "rpc error: code = NotFound desc = no such thing"
//
// Other error types that stand for an RPC status (the client runtime's API
// error, for one) derive from StatusCarrier as well as from ErrorValue, so
// that StatusFromError sees through them to the status they carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace zb::rpcstack {

// The canonical RPC status codes.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The code's name as the stack renders it ("OK", "Canceled", "NotFound",
// "Unimplemented", ...); "Code(<n>)" for a number outside the list.
std::string CodeName(Code c);

// One RPC status: a code, a message and the binary status details (the
// serialized status message carried in the "grpc-status-details-bin"
// trailer; empty when the server sent none). The stack keeps the details as
// bytes; decoding them into detail messages is the caller's business.
class Status {
 public:
  Status() = default;  // OK
  Status(Code code, std::string message, std::string details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& details() const { return details_; }
  bool ok() const { return code_ == Code::kOK; }

  // "rpc error: code = <name> desc = <message>".
  std::string String() const;

  // A StatusError for this status, or a nil Error when the code is kOK.
  platform::Error Err() const;

  bool operator==(const Status&) const = default;

 private:
  Code code_ = Code::kOK;
  std::string message_;
  std::string details_;
};

// Implemented by every error value that stands for an RPC status.
class StatusCarrier {
 public:
  virtual ~StatusCarrier() = default;
  // The status this error stands for; empty when it stands for none (an
  // error type that only sometimes carries a status).
  virtual std::optional<Status> GRPCStatus() const = 0;
};

// The error value of a failed call.
class StatusError final : public platform::ErrorValue, public StatusCarrier {
 public:
  explicit StatusError(Status s) : status_(std::move(s)) {}
  std::string Message() const override { return status_.String(); }
  std::optional<Status> GRPCStatus() const override { return status_; }
  const Status& status() const { return status_; }

 private:
  Status status_;
};

// An error for (code, message); nil for kOK.
platform::Error NewStatusError(Code code, std::string message, std::string details = {});

// What a receive gives for a message that cannot be decoded: kInternal
// "grpc: failed to unmarshal the received message: <cause>".
platform::Error UnmarshalError(std::string_view cause);

// The status an error stands for, and whether it stands for one:
//   nil error                         -> (OK, true)
//   a StatusCarrier along the chain   -> (its status, true)
//   anything else                     -> (Unknown with the error's text, false)
// A carrier that gives no status counts as (Unknown with the text, false).
std::pair<Status, bool> FromError(const platform::Error& err);

// FromError(err).first.
Status StatusFromError(const platform::Error& err);

// The code of an error: kOK for nil, the carried code, else kUnknown.
Code CodeOf(const platform::Error& err);

// The status for a context error: kCanceled "context canceled" and
// kDeadlineExceeded "context deadline exceeded"; a status error's own
// status; kUnknown with the text otherwise.
Status FromContextError(const platform::Error& err);

}  // namespace zb::rpcstack
