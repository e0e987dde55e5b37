/*
 * Checks the test helpers against values whose answer is known: the matchers for errors and
 * results, the schema expectation and the log captures. The matchers are run on values they must
 * accept and on values they must reject, and Explain calls them directly to pin the words a
 * failing expectation prints. Expectations meant to fail run inside gtest's failure-catching
 * macros, so the enclosing test still passes. The log tests send lines through the real loggers
 * while a capture stands in for the usual output.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/logsink/logsink.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "platform/result.h"
#include "platform/strconv.h"
#include "testing/logcapture.h"
#include "testing/matchers.h"
#include "testing/schema.h"

namespace zb::testutil {
namespace {

using platform::Error;
using platform::Result;
using ::testing::HasSubstr;
using ::testing::Not;

// What a matcher says about a value, as a failing expectation prints it.
template <class M, class V>
std::string Explain(const M& m, const V& v) {
  ::testing::StringMatchResultListener l;
  ::testing::Matcher<const V&>(m).MatchAndExplain(v, &l);
  // The verdict is dropped, so a test can compare the text whether or not the value matched.
  return l.str();
}

TEST(Matchers, IsOk) {
  EXPECT_THAT(Error(), IsOk());
  EXPECT_THAT(Result<int>(3), IsOk());
  EXPECT_THAT(platform::NewError("boom"), Not(IsOk()));
  EXPECT_THAT(Result<int>(platform::NewError("boom")), Not(IsOk()));
  // The failure names the error by its text.
  EXPECT_EQ(Explain(IsOk(), platform::NewError("disk full")), "which is the error \"disk full\"");
  EXPECT_EQ(Explain(IsOk(), Result<std::string>(platform::NewError("gone"))),
            "which is the error \"gone\"");
}

TEST(Matchers, IsOkAndHolds) {
  EXPECT_THAT(platform::ParseInt("12", 10, 64), IsOkAndHolds(12));
  EXPECT_THAT(Result<std::string>("abc"), IsOkAndHolds(HasSubstr("b")));
  EXPECT_THAT(Result<int>(3), Not(IsOkAndHolds(4)));
  // The wildcard accepts every value, so only the error can cause the mismatch; the matcher must
  // return before it reads a value that is not there.
  EXPECT_THAT(Result<int>(platform::NewError("boom")), Not(IsOkAndHolds(::testing::_)));
  EXPECT_EQ(Explain(IsOkAndHolds(4), Result<int>(platform::NewError("no number"))),
            "which is the error \"no number\"");
  // A plain 4 explains nothing about 3, so no comma and inner explanation follow the held value.
  EXPECT_EQ(Explain(IsOkAndHolds(4), Result<int>(3)), "which holds 3");
}

TEST(Matchers, ErrorIs) {
  const Error e = platform::NewError("open /x: no such file or directory");
  EXPECT_THAT(e, ErrorIs("open /x: no such file or directory"));
  EXPECT_THAT(e, ErrorIs(HasSubstr("no such file")));
  // A plain string must equal the whole text; a part of it needs HasSubstr, as above.
  EXPECT_THAT(e, Not(ErrorIs("open /y")));
  // Even a wildcard text does not match success: the matcher rejects an OK value before it looks
  // at the text.
  EXPECT_THAT(Error(), Not(ErrorIs(::testing::_)));
  EXPECT_THAT(platform::ParseInt("x", 10, 64), ErrorIs(HasSubstr("invalid syntax")));
  EXPECT_THAT(Result<int>(1), Not(ErrorIs(::testing::_)));
  EXPECT_EQ(Explain(ErrorIs("a"), Error()), "which is OK");
  EXPECT_EQ(::testing::PrintToString(e), "error \"open /x: no such file or directory\"");
  EXPECT_EQ(::testing::PrintToString(Result<int>(5)), "value 5");
}

TEST(Schema, ExpectFileDeclares) {
  // The protobuf runtime registers this schema itself, so the test needs none of its own. Type is
  // nested, hence the message's name within its full name.
  ExpectFileDeclares(
      "google/protobuf/descriptor.proto",
      {.messages = {"google.protobuf.FileDescriptorProto", "google.protobuf.FieldDescriptorProto"},
       .enums = {"google.protobuf.FieldDescriptorProto.Type"}});
  // The macro wants exactly one non-fatal failure holding this text, so each call names a single
  // missing declaration.
  EXPECT_NONFATAL_FAILURE(ExpectFileDeclares("google/protobuf/descriptor.proto",
                                             {.messages = {"google.protobuf.Nope"}}),
                          "message google.protobuf.Nope is not registered");
  EXPECT_NONFATAL_FAILURE(ExpectFileDeclares("google/protobuf/descriptor.proto",
                                             {.services = {"google.protobuf.Nope"}}),
                          "service google.protobuf.Nope is not registered");
  // An unknown file is a fatal failure: ASSERT_NE returns before any name is looked up.
  EXPECT_FATAL_FAILURE(ExpectFileDeclares("no/such.proto", {}), "no/such.proto is not registered");
}

TEST(LogCaptures, PlatformLoggerLinesAreKeptWhole) {
  {
    PlatformLogCapture cap;
    platform::LogPrint("hello");
    ASSERT_EQ(cap.Lines().size(), 1u);
    // MatchesRegex must cover the whole line, so this also proves that the date, the time and the
    // final newline are kept.
    EXPECT_THAT(cap.Lines()[0], ::testing::MatchesRegex("[0-9/]+ [0-9:]+ hello\n"));
    cap.Clear();
    EXPECT_TRUE(cap.Lines().empty());
  }
}

TEST(LogCaptures, LeveledLinesGetTheirSeverityLetter) {
  LogCapture cap;
  logsink::Meta m;
  m.severity = logsink::Severity::WARNING;
  (void)logsink::Printf(&m, "careful %d", 3);
  m.severity = logsink::Severity::ERROR;
  (void)logsink::Printf(&m, "bad");
  // Matching works on a copy and leaves the lines in place, so Take below still finds both, in the
  // order logged, and then empties the capture.
  EXPECT_EQ(cap.Matching("careful"), std::vector<std::string>{"W careful 3"});
  EXPECT_EQ(cap.Take(), (std::vector<std::string>{"W careful 3", "E bad"}));
  EXPECT_TRUE(cap.Lines().empty());
}

}  // namespace
}  // namespace zb::testutil
