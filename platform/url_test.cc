/*
 * Checks the escaping, decoding and query-splitting helpers against fixed strings. The round-trip
 * table is run in both directions, the failure cases compare the whole message, and the ParseQuery
 * cases look at both the returned error and the pairs stored despite it.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

TEST(UrlTest, QueryEscapeRoundTrip) {
  struct Case {
    std::string_view plain, escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"abcABC123-_.~", "abcABC123-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"?&=#+%!<>#\"{}|\\^[]`☺\t:/@$'()*,;",
       "%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%2A%2C%3B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.plain), c.escaped);
    // The fallback text matches no row, so a failed decode cannot pass as the empty string of the
    // first row.
    EXPECT_EQ(QueryUnescape(c.escaped).value_or("<err>"), c.plain);
  }
  EXPECT_EQ(QueryUnescape("%41%6a%6A+").value_or(""), "Ajj ");
  EXPECT_EQ(PathUnescape("a+b%20c").value_or(""), "a+b c");
}

TEST(UrlTest, BadEscapes) {
  // The message quotes at most three bytes, starting at the percent sign, so "x%zzy" reports only
  // "%zz".
  for (auto [in, want] : {std::pair<std::string_view, std::string_view>{"%", "\"%\""},
                          {"%a", "\"%a\""},
                          {"x%zzy", "\"%zz\""},
                          {"%1g", "\"%1g\""}}) {
    Result<std::string> r = QueryUnescape(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message(), "invalid URL escape " + std::string(want));
  }
}

TEST(UrlTest, ParseQuery) {
  UrlValues v;
  // The pair d=4 follows the bad escape to show that parsing carries on after an error.
  Error e = ParseQuery("a=1&b=&a=2&&c&x%20y=z+w&bad=%zz&d=4", &v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "invalid URL escape \"%zz\"");
  UrlValues want = {{"a", {"1", "2"}}, {"b", {""}}, {"c", {""}}, {"x y", {"z w"}}, {"d", {"4"}}};
  EXPECT_EQ(v, want);

  UrlValues semi;
  // The semicolon spoils the whole piece up to the ampersand, so neither a nor b is stored.
  EXPECT_EQ(ParseQuery("a=1;b=2&c=3", &semi).message(), "invalid semicolon separator in query");
  EXPECT_EQ(semi, (UrlValues{{"c", {"3"}}}));
}

TEST(UrlTest, HtmlEscape) {
  // An entity already in the input is escaped again: its ampersand gets no special treatment.
  EXPECT_EQ(HtmlEscape("<a href=\"x\" title='y'>&amp;</a>"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("plain ☺"), "plain ☺");
}

}  // namespace
}  // namespace zb::platform
