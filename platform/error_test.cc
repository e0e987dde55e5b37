/*
 * Checks what callers of Error and Result lean on: comparison by identity, exact message texts,
 * and searches through a chain of causes. The chain test nests errors, with CodeError as a
 * user-defined link, and queries the outermost one, so a pass shows that the lookups reach the
 * inner links. The Result test covers both the value state and the error state.
 */
#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/result.h"

namespace zb::platform {
namespace {

class CodeError : public ErrorValue {
 public:
  CodeError(int code, Error cause) : code_(code), cause_(std::move(cause)) {}
  std::string Message() const override { return "code " + std::to_string(code_); }
  // Handing back the cause lets a search continue below this link, here down to the errno error.
  Error Unwrap() const override { return cause_; }
  int code() const { return code_; }

 private:
  int code_;
  Error cause_;
};

TEST(Error, NilAndIdentity) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.ok());
  EXPECT_EQ(nil.message(), "");
  EXPECT_TRUE(nil.Is(Error()));

  Error a = NewError("same"), b = NewError("same");
  EXPECT_NE(a, b) << "errors compare by identity, not text";
  EXPECT_EQ(a, a);
  EXPECT_FALSE(a.Is(Error()));
}

TEST(Error, ChainInspection) {
  Error wrapped = Annotate("reading x", ErrEOF());
  EXPECT_EQ(wrapped.message(), "reading x: EOF");
  EXPECT_TRUE(wrapped.Is(ErrEOF()));
  EXPECT_FALSE(wrapped.Is(ErrUnexpectedEOF()));
  EXPECT_EQ(wrapped.kind(), ErrorKind::kEOF);

  // The chain built here is "outer", CodeError 7, "op", then the ENOENT error. As has to go one
  // link down to find code 7, errno_value and kind three links.
  Error typed = MakeError<CodeError>(7, Annotate("op", ErrnoError(ENOENT)));
  Error outer = Annotate("outer", typed);
  ASSERT_NE(outer.As<CodeError>(), nullptr);
  EXPECT_EQ(outer.As<CodeError>()->code(), 7);
  EXPECT_EQ(outer.errno_value(), ENOENT);
  EXPECT_EQ(outer.kind(), ErrorKind::kErrno);
  EXPECT_EQ(ErrEOF().As<CodeError>(), nullptr);
}

TEST(Error, Texts) {
  EXPECT_EQ(ErrCanceled().message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().message(), "context deadline exceeded");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(PathError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
  EXPECT_EQ(PathError("open", "/x", ENOENT).errno_value(), ENOENT);
}

TEST(Error, FileKindsMatchTheirErrnoValues) {
  struct Case {
    int errnum;
    const Error* kind;  // the one kind it counts as, or nullptr
  };
  const Case cases[] = {
      {EEXIST, &ErrExist()},      {ENOTEMPTY, &ErrExist()},  {ENOENT, &ErrNotExist()},
      {EACCES, &ErrPermission()}, {EPERM, &ErrPermission()}, {EIO, nullptr},
  };
  // Both tables hold addresses and the loop compares them, so each accessor must return a
  // reference to the same object on every call.
  const Error* kinds[] = {&ErrExist(), &ErrNotExist(), &ErrPermission(), &ErrInvalid()};
  for (const Case& c : cases) {
    // Found through a path error's cause, as callers meet them.
    Error e = PathError("open", "/x", c.errnum);
    for (const Error* k : kinds) {
      // Trying every kind catches false matches as well as missed ones; EIO must match none.
      EXPECT_EQ(e.Is(*k), k == c.kind) << c.errnum << " vs " << k->message();
    }
  }
  // Sentinels are distinct values even where texts look alike.
  EXPECT_NE(ErrShortWrite(), NewError("short write"));
  EXPECT_EQ(ErrShortWrite(), ErrShortWrite());
  EXPECT_EQ(ErrNetClosing().message(), "use of closed network connection");
}

TEST(Result, ValueOrError) {
  Result<int> v = 3;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 3);
  Result<int> e = ErrEOF();
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(ErrEOF()));
  EXPECT_EQ(e.value_or(9), 9);
}

}  // namespace
}  // namespace zb::platform
