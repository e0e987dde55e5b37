/*
 * Pins the exact text of HTTP API errors and the lookup that gets the record back from a platform
 * error. The text cases form a table, and each row is checked both on the plain record and after
 * wrapping, so the two routes cannot drift apart. The lookup test then covers a direct, a wrapped,
 * a foreign and an empty error.
 */
#include "client/httperror/httperror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zb::httperror {
namespace {

TEST(HTTPErrorText, Forms) {
  struct Case {
    const char* name;
    Error e;
    std::string want;
  };
  // Whitespace is where the rows differ most. Without legacy items the text is trimmed, so the
  // line end after the details disappears; with items it is kept, which is why one row expects
  // "]", a line end and then ", invalid". A lone item adds just its reason when its message equals
  // the main one, otherwise the longer "More details" list appears.
  const std::vector<Case> cases = {
      {"no message, no items",
       {.Code = 502, .Body = "<html>bad gateway</html>"},
       "zunderbyapi: got HTTP response code 502 with body: <html>bad gateway</html>"},
      {"message only, trimmed",
       {.Code = 400, .Message = "bad request \n"},
       "zunderbyapi: Error 400: bad request"},
      {"one item repeating the message",
       {.Code = 404, .Message = "not found", .Errors = {{"notFound", "not found"}}},
       "zunderbyapi: Error 404: not found, notFound"},
      {"one item with another message",
       {.Code = 403, .Message = "denied", .Errors = {{"forbidden", "no access"}}},
       "zunderbyapi: Error 403: denied\nMore details:\nReason: forbidden, Message: no access\n"},
      {"items without a message",
       {.Code = 400, .Errors = {{"a", "first"}, {"b", "second"}}},
       "zunderbyapi: Error 400: \nMore details:\nReason: a, Message: first\n"
       "Reason: b, Message: second\n"},
      {"details, escaped and indented",
       {.Code = 400, .Message = "bad", .Details = {nlohmann::json{{"@type", "t<&>"}, {"n", 1}}}},
       "zunderbyapi: Error 400: bad\nDetails:\n[\n  {\n    \"@type\": \"t\\u003c\\u0026\\u003e\",\n"
       "    \"n\": 1\n  }\n]"},
      {"details with one matching item: no trimming",
       {.Code = 400,
        .Message = "bad",
        .Details = {nlohmann::json("x")},
        .Errors = {{"invalid", "bad"}}},
       "zunderbyapi: Error 400: bad\nDetails:\n[\n  \"x\"\n]\n, invalid"},
      {"details that do not encode add nothing",
       {.Code = 500,
        .Message = "oops",
        .Details = {nlohmann::json{{"v", std::numeric_limits<double>::quiet_NaN()}}}},
       "zunderbyapi: Error 500: oops"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Text(), c.want) << c.name;
    // AsError takes its argument by value, so the row itself stays unchanged.
    EXPECT_EQ(AsError(c.e).message(), c.want) << c.name;
  }
}

TEST(HTTPErrorText, OfSeesOnlyTheValueItself) {
  platform::Error err = AsError({.Code = 404, .Message = "not found"});
  ASSERT_NE(Of(err), nullptr);
  EXPECT_EQ(Of(err)->Code, 404);
  // Annotate puts another value on the outside, and Of does not search the chain below it.
  EXPECT_EQ(Of(platform::Annotate("wrapped", err)), nullptr);
  EXPECT_EQ(Of(platform::NewError("plain")), nullptr);
  // An empty error must give nullptr too, so callers may ask without testing for an error first.
  EXPECT_EQ(Of(platform::Error()), nullptr);
}

}  // namespace
}  // namespace zb::httperror
