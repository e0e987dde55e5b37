// The error of a failed HTTP API call: the response's status code, the
// message and details read from its JSON body, the raw body and header.
//
//   httperror::Error e{.Code = 404, .Message = "not found"};
//   platform::Error err = httperror::AsError(e);
//   err.message()                  // "zunderbyapi: Error 404: not found"
//   const httperror::Error* h = httperror::Of(err);   // the very record
//
// The record is plain data; `HTTPError` is its platform error value (the
// field `Message` and the error text cannot share one C++ name).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"

namespace zb::httperror {

// One item of the legacy error list of a response body.
struct ErrorItem {
  std::string Reason{};
  std::string Message{};
};

struct Error {
  int Code = 0;                           // the HTTP status code
  std::string Message{};                  // the body's error message
  std::vector<nlohmann::json> Details{};  // the body's "details" items
  std::string Body{};                     // the raw body
  platform::HttpHeader Header{};          // the response header
  std::vector<ErrorItem> Errors{};        // the legacy error list

  // The error text.
  std::string Text() const;
};

// The error value carrying an Error.
class HTTPError final : public platform::ErrorValue {
 public:
  explicit HTTPError(Error e) : e_(std::move(e)) {}
  std::string Message() const override { return e_.Text(); }
  const Error& error() const { return e_; }

 private:
  Error e_;
};

platform::Error AsError(Error e);

// The record when `err` itself (not an error it wraps) is an HTTP API error,
// else nullptr.
const Error* Of(const platform::Error& err);

// The details as an indented JSON array (two blanks per level) followed by a
// line end, with <, > and & written as \u003c, \u003e and \u0026; empty when
// the list does not encode (a NaN or infinite number somewhere in it).
std::string EncodeDetails(const std::vector<nlohmann::json>& details);

void Init();

}  // namespace zb::httperror
