// gmock matchers for the platform's Error and Result<T>. Failures print the
// error's text, not the bytes of the object.
//
//   EXPECT_THAT(WriteAll(fd, "x"), IsOk());
//   EXPECT_THAT(ParseInt("12", 10, 64), IsOkAndHolds(12));
//   EXPECT_THAT(ParseInt("x", 10, 64), ErrorIs(HasSubstr("invalid syntax")));
//   EXPECT_THAT(OpenFile("/nope", O_RDONLY), ErrorIs("open /nope: no such file or directory"));
#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::platform {

// Found by gtest through argument-dependent lookup.
inline void PrintTo(const Error& e, std::ostream* os) {
  if (e) {
    *os << "error \"" << e.message() << "\"";
  } else {
    *os << "no error";
  }
}

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.ok()) {
    *os << "value " << ::testing::PrintToString(*r);
  } else {
    PrintTo(r.error(), os);
  }
}

}  // namespace zb::platform

namespace zb::testutil {
namespace matchers_internal {

inline const platform::Error& ErrorOf(const platform::Error& e) { return e; }
template <class T>
platform::Error ErrorOf(const platform::Result<T>& r) {
  return r.ok() ? platform::Error() : r.error();
}

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<platform::Result<T>> {
  using type = T;
};

class IsOkMatcher {
 public:
  template <class V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* l) const {
    const platform::Error err = ErrorOf(v);
    if (err) *l << "which is the error \"" << err.message() << "\"";
    return !err;
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

template <class R>
class IsOkAndHoldsImpl : public ::testing::MatcherInterface<R> {
 public:
  using Result = std::remove_cv_t<std::remove_reference_t<R>>;
  using T = typename ResultValue<Result>::type;

  template <class M>
  explicit IsOkAndHoldsImpl(const M& m) : inner_(::testing::SafeMatcherCast<const T&>(m)) {}

  bool MatchAndExplain(R r, ::testing::MatchResultListener* l) const override {
    if (!r.ok()) {
      *l << "which is the error \"" << r.error().message() << "\"";
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool matched = inner_.MatchAndExplain(*r, &inner);
    *l << "which holds " << ::testing::PrintToString(*r);
    if (!inner.str().empty()) *l << ", " << inner.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is OK and holds a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error or holds a value that ";
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const T&> inner_;
};

template <class M>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(M m) : m_(std::move(m)) {}
  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: converts on use
    return ::testing::Matcher<R>(new IsOkAndHoldsImpl<R>(m_));
  }

 private:
  M m_;
};

class ErrorIsMatcher {
 public:
  explicit ErrorIsMatcher(::testing::Matcher<const std::string&> text) : text_(std::move(text)) {}
  template <class V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* l) const {
    const platform::Error err = ErrorOf(v);
    if (!err) {
      *l << "which is OK";
      return false;
    }
    *l << "which is the error \"" << err.message() << "\"";
    return text_.Matches(err.message());
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error whose text ";
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is OK or an error whose text ";
    text_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> text_;
};

}  // namespace matchers_internal

// An Error that is nil, or a Result that holds a value.
inline ::testing::PolymorphicMatcher<matchers_internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(matchers_internal::IsOkMatcher());
}

// A Result that holds a value matching `m` (a value or a matcher).
template <class M>
matchers_internal::IsOkAndHoldsMatcher<M> IsOkAndHolds(M m) {
  return matchers_internal::IsOkAndHoldsMatcher<M>(std::move(m));
}

// An Error, or a Result's error, whose text matches `text` (a string or a
// string matcher).
template <class M>
::testing::PolymorphicMatcher<matchers_internal::ErrorIsMatcher> ErrorIs(M text) {
  return ::testing::MakePolymorphicMatcher(
      matchers_internal::ErrorIsMatcher(::testing::SafeMatcherCast<const std::string&>(text)));
}
inline ::testing::PolymorphicMatcher<matchers_internal::ErrorIsMatcher> ErrorIs(const char* text) {
  return ErrorIs(std::string(text));
}

}  // namespace zb::testutil
