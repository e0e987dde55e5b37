/*
 * Implements errors as shared immutable values linked by Unwrap, with one value class for text and
 * one for errno numbers. Queries on an Error walk from the outermost value towards its cause and
 * stop at the first link that answers. Constructors build new values, while the sentinel functions
 * each hand out one lasting value, which is what makes comparison by identity work.
 */
#include "platform/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zb::platform {

// Defined out of line because Error is still an incomplete type where ErrorValue is declared.
Error ErrorValue::Unwrap() const { return Error(); }
bool ErrorValue::Is(const Error&) const { return false; }

Error Error::cause() const { return v_ ? v_->Unwrap() : Error(); }

ErrorKind Error::kind() const {
  // Each step holds its own reference, so the link being examined stays alive when e is
  // reassigned. An outer kind hides those of its causes.
  for (Error e = *this; e; e = e.cause()) {
    ErrorKind k = e.v_->Kind();
    if (k != ErrorKind::kNone) return k;
  }
  return ErrorKind::kNone;
}

int Error::errno_value() const {
  for (Error e = *this; e; e = e.cause()) {
    if (e.v_->Kind() == ErrorKind::kErrno) return e.v_->Errno();
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  // A nil target has to be settled first, since the loop has no link that could stand for "no
  // error".
  if (!target) return !*this;
  for (Error e = *this; e; e = e.cause()) {
    // For PathError("open", "/x", ENOENT) and ErrNotExist(), the outer text value matches neither
    // way; the wrapped errno value then matches by its own rule.
    if (e == target || e.v_->Is(target)) return true;
  }
  return false;
}

namespace {

// The text is stored as given. Including the cause's text is up to whoever builds the value.
class TextError final : public ErrorValue {
 public:
  TextError(std::string text, Error cause, ErrorKind kind = ErrorKind::kNone)
      : text_(std::move(text)), cause_(std::move(cause)), kind_(kind) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  ErrorKind Kind() const override { return kind_; }

 private:
  std::string text_;
  Error cause_;
  ErrorKind kind_;
};

// Two values made from the same number are still different under ==; compare errno_value() or use
// Is with a sentinel.
class ErrnoValue final : public ErrorValue {
 public:
  explicit ErrnoValue(int e) : errno_(e) {}
  std::string Message() const override { return ErrnoText(errno_); }
  ErrorKind Kind() const override { return ErrorKind::kErrno; }
  int Errno() const override { return errno_; }
  bool Is(const Error& target) const override;

 private:
  int errno_;
};

}  // namespace

// The rule works one way: an ENOENT error counts as ErrNotExist(), but ErrNotExist() does not
// count as an ENOENT error.
bool ErrnoValue::Is(const Error& target) const {
  switch (errno_) {
    case EEXIST:
    case ENOTEMPTY: return target == ErrExist();
    case ENOENT: return target == ErrNotExist();
    case EACCES:
    case EPERM: return target == ErrPermission();
    default: return false;
  }
}

// Each call makes a new identity, so two errors with equal text do not compare equal.
Error NewError(std::string text) { return MakeError<TextError>(std::move(text), Error()); }

Error WrapError(std::string text, Error cause) {
  return MakeError<TextError>(std::move(text), std::move(cause));
}

Error Annotate(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  // The text must be read before cause is moved from below.
  text += cause.message();
  return WrapError(std::move(text), std::move(cause));
}

Error ErrnoError(int errnum) { return MakeError<ErrnoValue>(errnum); }

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnum);
  // Wrapping the errno error keeps kind(), errno_value() and Is working through the path text.
  return WrapError(std::move(text), ErrnoError(errnum));
}

// Sentinels are created on first use and never destroyed.
const Error& ErrEOF() {
  // Initialisation of a local static is thread-safe, and leaking the object keeps it usable in
  // destructors that run at exit.
  static const Error* e = new Error(MakeError<TextError>("EOF", Error(), ErrorKind::kEOF));
  return *e;
}
const Error& ErrUnexpectedEOF() {
  // Carries no kind and does not wrap ErrEOF(), so a test for end of input does not match
  // truncated input.
  static const Error* e = new Error(NewError("unexpected EOF"));
  return *e;
}
const Error& ErrCanceled() {
  static const Error* e =
      new Error(MakeError<TextError>("context canceled", Error(), ErrorKind::kCanceled));
  return *e;
}
const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(
      MakeError<TextError>("context deadline exceeded", Error(), ErrorKind::kDeadlineExceeded));
  return *e;
}

// Each expansion has its own static, so every sentinel gets a separate identity.
#define ZB_TEXT_SENTINEL(name, text)                   \
  const Error& name() {                                \
    static const Error* e = new Error(NewError(text)); \
    return *e;                                         \
  }
ZB_TEXT_SENTINEL(ErrShortWrite, "short write")
ZB_TEXT_SENTINEL(ErrShortBuffer, "short buffer")
ZB_TEXT_SENTINEL(ErrClosedPipe, "io: read/write on closed pipe")
ZB_TEXT_SENTINEL(ErrNoProgress, "multiple Read calls return no data or error")
ZB_TEXT_SENTINEL(ErrInvalid, "invalid argument")
ZB_TEXT_SENTINEL(ErrExist, "file already exists")
ZB_TEXT_SENTINEL(ErrNotExist, "file does not exist")
ZB_TEXT_SENTINEL(ErrPermission, "permission denied")
ZB_TEXT_SENTINEL(ErrNetClosing, "use of closed network connection")
#undef ZB_TEXT_SENTINEL

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text(s ? s : "");
  // Replaces the C library's wording for numbers it does not know: 9999 gives "errno 9999".
  if (text.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(errnum);
  // The platform's texts are the C library's with a lower-case first letter,
  // except where the text starts with an acronym ("RPC ...").
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    // "No such file" becomes "no such file". The casts matter because the ctype functions are
    // undefined for negative char values.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace zb::platform
