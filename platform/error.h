// The project's one error type.
//
// An `Error` is a nullable, immutable, shared value: a default-constructed
// Error is "no error" and tests false. A present error has a text, an optional
// cause (the error it wraps), an optional kind (errno, end of file, canceled,
// deadline exceeded) and can be inspected along its cause chain:
//
//   if (err.Is(platform::ErrEOF())) ...          // identity along the chain
//   if (auto* s = err.As<StatusError>()) ...     // first value of a type
//
// Sentinel errors are made once and compare by identity (operator== compares
// the shared value, never the text). Packages with their own error types
// derive from `ErrorValue` and build an Error with `MakeError<T>(...)`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zb::platform {

enum class ErrorKind {
  kNone,              // an ordinary error
  kErrno,             // an operating-system error; errno_value() holds it
  kEOF,               // end of input
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
};

class Error;

// The shared body of an error. Subclass it for typed errors.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The full text of this error, including its cause's text when it wraps one.
  virtual std::string Message() const = 0;
  // The wrapped error, or a nil Error.
  virtual Error Unwrap() const;
  // Extra identity rule: report whether this error counts as `target`
  // (beyond plain identity, which Error::Is checks first).
  virtual bool Is(const Error& target) const;
  virtual ErrorKind Kind() const { return ErrorKind::kNone; }
  virtual int Errno() const { return 0; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  // True when an error is present.
  explicit operator bool() const { return v_ != nullptr; }
  bool ok() const { return v_ == nullptr; }

  // The error's text; empty for a nil error.
  std::string message() const { return v_ ? v_->Message() : std::string(); }
  // The wrapped error (nil if none).
  Error cause() const;
  // The kind of the first error along the chain that has one.
  ErrorKind kind() const;
  // The errno of the first errno error along the chain, else 0.
  int errno_value() const;

  // Identity of the shared value.
  bool operator==(const Error& o) const { return v_ == o.v_; }
  bool operator!=(const Error& o) const { return v_ != o.v_; }

  // Whether this error or any error it wraps is `target` (by identity or by
  // the value's own Is rule). A nil target matches only a nil error.
  bool Is(const Error& target) const;

  // The first value of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.cause()) {
      if (auto* p = dynamic_cast<const T*>(e.v_.get())) return p;
    }
    return nullptr;
  }

  const ErrorValue* value() const { return v_.get(); }
  const std::shared_ptr<const ErrorValue>& shared() const { return v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain error with a text and no cause.
Error NewError(std::string text);
// An error whose text is `text` and which wraps `cause` (the text usually
// already contains the cause's text, as "doing x: " + cause.message()).
Error WrapError(std::string text, Error cause);
// Prefixes the cause's text: "<prefix>: <cause>", wrapping the cause.
Error Annotate(std::string_view prefix, Error cause);
// An operating-system error with the platform's lower-case text ("no such
// file or directory").
Error ErrnoError(int errnum);
// An operating-system error about an operation on a path:
// "<op> <path>: <errno text>", wrapping ErrnoError(errnum).
Error PathError(std::string_view op, std::string_view path, int errnum);

// Sentinels.
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrShortWrite();        // "short write"
const Error& ErrShortBuffer();       // "short buffer"
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
const Error& ErrNoProgress();        // "multiple Read calls return no data or error"
// The file layer's kinds. An errno error counts as the matching kind under
// Is (EEXIST and ENOTEMPTY exist, ENOENT does not exist, EACCES and EPERM are
// permission), so callers test kinds, not numbers.
const Error& ErrInvalid();     // "invalid argument"
const Error& ErrExist();       // "file already exists"
const Error& ErrNotExist();    // "file does not exist"
const Error& ErrPermission();  // "permission denied"
// Use of a network connection after it was closed.
const Error& ErrNetClosing();  // "use of closed network connection"

// The platform's text for an errno value, lower case ("permission denied").
std::string ErrnoText(int errnum);

}  // namespace zb::platform
