// The error value of a failed client call. An APIError wraps an RPC status
// error (or an HTTP API error) and unpacks the status's detail messages, so
// that callers can read the reason, domain and metadata of a failure:
//
//   if (auto ae = apierror::FromError(err)) {
//     if ((*ae)->Reason() == "RATE_LIMIT_EXCEEDED") ...
//     platform::Error e = apierror::AsError(*ae);   // its text reads
//   }                                                // "rpc error: code = ...\nerror details: ..."
//
// APIError is a platform error value and an rpcstack::StatusCarrier (its
// GRPCStatus is the status it wraps) and a status::Statuser (its status is
// the wrapped error's in canonical form).
#pragma once

#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status/status.h"
#include "client/httperror/httperror.h"
#include "platform/error.h"
#include "platform/grpc/status.h"
#include "zunderby/rpc/error_details.pb.h"

namespace zb::apierror {

// One detail value: a decoded message, or the error of a detail that could
// not be decoded.
struct Detail {
  std::shared_ptr<const google::protobuf::Message> message;
  platform::Error error;

  // The message's single-line text form, or the error's text.
  std::string String() const;
};

struct ErrDetails {
  std::shared_ptr<const zunderby::rpc::ErrorInfo> ErrorInfo;
  std::shared_ptr<const zunderby::rpc::BadRequest> BadRequest;
  std::shared_ptr<const zunderby::rpc::PreconditionFailure> PreconditionFailure;
  std::shared_ptr<const zunderby::rpc::QuotaFailure> QuotaFailure;
  std::shared_ptr<const zunderby::rpc::RetryInfo> RetryInfo;
  std::shared_ptr<const zunderby::rpc::ResourceInfo> ResourceInfo;
  std::shared_ptr<const zunderby::rpc::RequestInfo> RequestInfo;
  std::shared_ptr<const zunderby::rpc::DebugInfo> DebugInfo;
  std::shared_ptr<const zunderby::rpc::Help> Help;
  std::shared_ptr<const zunderby::rpc::LocalizedMessage> LocalizedMessage;
  // Every other detail: messages of other types and decoding errors.
  std::vector<Detail> Unknown;

  // One "error details: ..." line per present kind, each ending in a line end.
  std::string String() const;
};

class APIError final : public platform::ErrorValue,
                       public rpcstack::StatusCarrier,
                       public status::Statuser {
 public:
  // Use FromError; public for make_shared.
  APIError(platform::Error err, rpcstack::Status status, ErrDetails details)
      : err_(std::move(err)), status_(std::move(status)), details_(std::move(details)) {}
  APIError(platform::Error err, httperror::Error http_err, ErrDetails details)
      : err_(std::move(err)), http_err_(std::move(http_err)), details_(std::move(details)) {}

  // The text: the head (the wrapped status error's text, or
  // "zunderbyapi: Error <code>: <message>" for an HTTP error), a line end and
  // the details text, trimmed at both ends.
  std::string Message() const override;
  platform::Error Unwrap() const override { return err_; }
  // The wrapped status; empty for an HTTP error.
  std::optional<rpcstack::Status> GRPCStatus() const override { return status_; }
  // The wrapped error's framework status in canonical form.
  status::StatusPtr GetStatus() const override;

  const std::optional<httperror::Error>& HTTPErr() const { return http_err_; }
  ErrDetails Details() const { return details_; }
  // Of the ErrorInfo detail; empty without one.
  std::string Reason() const;
  std::string Domain() const;
  // The ErrorInfo metadata; empty optional without an ErrorInfo.
  std::optional<std::map<std::string, std::string>> Metadata() const;

 private:
  platform::Error err_;
  std::optional<rpcstack::Status> status_;
  std::optional<httperror::Error> http_err_;
  ErrDetails details_;
};

using APIErrorPtr = std::shared_ptr<const APIError>;

// The APIError for `err`, when `err` itself carries an RPC status or is an
// HTTP API error; empty otherwise (the caller keeps its error).
std::optional<APIErrorPtr> FromError(const platform::Error& err);

// The platform error whose value is `e`.
platform::Error AsError(const APIErrorPtr& e);

// Sorts detail values into their kinds; a later value of a kind replaces an
// earlier one.
ErrDetails ParseDetails(const std::vector<Detail>& details);
// The details of an HTTP API error, read from its JSON body; empty when the
// body does not match the JSON error schema.
ErrDetails ParseHTTPDetails(const httperror::Error& e);
// The detail values of a status: its details decoded through the
// process-wide registry of message types.
std::vector<Detail> StatusDetails(const rpcstack::Status& s);

void Init();

}  // namespace zb::apierror
