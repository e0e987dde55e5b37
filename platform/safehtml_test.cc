/*
 * Tests templates that escape values according to the place they land in, checked style values,
 * and time text built from layouts. The template tests follow one order: define templates, call
 * Prepare, then Execute, ExecuteHtml or Render by name with data of the declared type. An Error
 * that converts to true means failure, so ASSERT_FALSE around such a call demands success. Output
 * is compared as whole strings, so a change to a single escape or separator shows up.
 */
#include "platform/safehtml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http.h"

namespace zb::platform {
namespace {

struct Row {
  std::string name;
  std::string link;
  std::string note;
};
struct Table {
  std::vector<Row> rows;
};

// Builds the set shared by two tests and leaves Prepare to the caller. The row template writes
// values in four places: element text, a quoted href, a quoted title and a query value. The table
// template lists "row" in its last argument because its body calls it.
HtmlTemplate Pages() {
  HtmlTemplate t;
  t.Define<Row>("row", [](HtmlWriter& w, const Row& r) {
    w.Raw("<tr><td>")
        .Text(r.name)
        .Raw("</td><td><a href=\"")
        .Url(r.link)
        .Raw("\" title=\"")
        .Attr(r.note)
        .Raw("\">x</a> <a href=\"/q?v=")
        .UrlQueryValue(r.name)
        .Raw("\">q</a></td></tr>");
    return Error();
  });
  t.Define<Table>("table",
                  [](HtmlWriter& w, const Table& tb) {
                    w.Raw("<table>");
                    for (const Row& r : tb.rows) w.Call("row", r);
                    w.Raw("</table>");
                    return Error();
                  },
                  {"row"});
  DefineErrorTemplate(t);
  return t;
}

TEST(SafeHtml, EveryValueIsEscapedForWhereItLands) {
  HtmlTemplate t = Pages();
  ASSERT_FALSE(t.Prepare());
  std::string out;
  // The second row shows why the place matters: a blank becomes %20 in the href but + in the query
  // value, and & becomes &amp; in the href but %26 in the query value. The third row shows that an
  // upper-case scheme is accepted unchanged and that an empty note still yields an empty title.
  Table tb{{Row{"<script>alert(1)</script>", "javascript:alert(1)", "\" onmouseover=\"x"},
            Row{"a&b c", "/tracez?a=1&b=\"2\" 3", "it's"},
            Row{"ok", "HTTPS://example.test/p", ""}}};
  ASSERT_FALSE(t.Execute(&out, "table", tb));
  EXPECT_EQ(out,
            "<table>"
            "<tr><td>&lt;script&gt;alert(1)&lt;/script&gt;</td><td><a href=\"#unsafe-url\" "
            "title=\"&#34; onmouseover=&#34;x\">x</a> "
            "<a href=\"/q?v=%3Cscript%3Ealert%281%29%3C%2Fscript%3E\">q</a></td></tr>"
            "<tr><td>a&amp;b c</td><td><a href=\"/tracez?a=1&amp;b=%222%22%203\" "
            "title=\"it&#39;s\">x</a> <a href=\"/q?v=a%26b+c\">q</a></td></tr>"
            "<tr><td>ok</td><td><a href=\"HTTPS://example.test/p\" title=\"\">x</a> "
            "<a href=\"/q?v=ok\">q</a></td></tr>"
            "</table>");
}

TEST(SafeHtml, URLs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b?c=d#e", "/a/b?c=d#e"},
      {"mailto:x@y.test", "mailto:x@y.test"},
      {" JavaScript:alert(1)", "#unsafe-url"},  // a blank is not a scheme byte: still refused
      {"data:text/html,x", "#unsafe-url"},
      {"vbscript:x", "#unsafe-url"},
      {"rel/a:b", "rel/a:b"},        // ':' after '/' is no scheme
      {"/p%20q%zz", "/p%20q%25zz"},  // valid escapes kept, a stray '%' encoded
      {"/\xc3\xa9<>", "/%C3%A9%3C%3E"},
  };
  // The input is streamed so that a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(HtmlEscapeURL(c.in), c.want) << c.in;
}

TEST(SafeHtml, PrepareFindsMistakesAndGuardsExecution) {
  {
    HtmlTemplate t;
    t.Define<int>("a",
                  [](HtmlWriter& w, const int&) {
                    w.Call("b", 1);
                    return Error();
                  },
                  {"b"});
    // The repeated name and the missing callee are both planted before one Prepare, which must
    // gather the mistakes and join them with "; " instead of stopping at the first.
    t.Define<int>("a", [](HtmlWriter&, const int&) { return Error(); });
    Error err = t.Prepare();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "template: template \"a\" defined twice; template \"a\" calls undefined \"b\"");
    EXPECT_FALSE(t.prepared());
    // Starts non-empty so that the check below proves Execute clears its output even when it
    // refuses to run.
    std::string out = "stale";
    EXPECT_EQ(t.Execute(&out, "a", 1).message(), "template a: not prepared");
    EXPECT_EQ(out, "");
  }
  HtmlTemplate t = Pages();
  ASSERT_FALSE(t.Prepare());
  std::string out;
  EXPECT_EQ(t.Execute(&out, "nosuch", 1).message(), "template: no template \"nosuch\"");
  // 7 is an int while "table" was declared with Table, so the mismatch is reported at run time.
  EXPECT_EQ(t.Execute(&out, "table", 7).message(), "template table: wrong type of data");

  // A template that calls itself is stopped, not left to overflow the stack.
  HtmlTemplate loop;
  loop.Define<int>("self",
                   [](HtmlWriter& w, const int& n) {
                     // Writes its x before recursing, so the output length counts the levels
                     // entered. The body returns success after Call, so the nesting error reaches
                     // Execute without passing through this return value.
                     w.Raw("x").Call("self", n);
                     return Error();
                   },
                   {"self"});
  ASSERT_FALSE(loop.Prepare());
  EXPECT_EQ(loop.Execute(&out, "self", 0).message(), "template self: calls nested too deep");
  EXPECT_EQ(out, std::string(64, 'x'));
}

TEST(SafeHtml, RenderWritesHtmlAndKeepsPartialOutput) {
  HtmlTemplate t;
  t.Define<int>("half", [](HtmlWriter& w, const int&) {
    w.Raw("<p>before</p>");
    return NewError("broke");
  });
  DefineErrorTemplate(t);
  ASSERT_FALSE(t.Prepare());

  RecordingResponseWriter w;
  EXPECT_EQ(t.Render(w, "half", 0).message(), "broke");
  EXPECT_EQ(w.body(), "<p>before</p>");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");

  RecordingResponseWriter e;
  // DefineErrorTemplate registered "error". The data is itself an Error, and its message is
  // escaped as text.
  ASSERT_FALSE(t.Render(e, "error", NewError("bad <input> & \"more\"")));
  EXPECT_EQ(e.body(), "<html>bad &lt;input&gt; &amp; &#34;more&#34;</html>");
  // Render does not derive a failure code from the error it shows; the status stays 200.
  EXPECT_EQ(e.status_code(), 200);
}

TEST(SafeHtml, FragmentsEmbedAsTheyStand) {
  HtmlTemplate t;
  t.Define<std::string>("frag", [](HtmlWriter& w, const std::string& v) {
    w.Raw("<b>").Text(v).Raw("</b>");
    return Error();
  });
  t.Define<SafeHtml>("page", [](HtmlWriter& w, const SafeHtml& v) {
    w.Raw("<div>").Html(v).Raw("</div>");
    return Error();
  });
  ASSERT_FALSE(t.Prepare());
  SafeHtml frag;
  ASSERT_FALSE(t.ExecuteHtml(&frag, "frag", std::string("a<b")));
  EXPECT_EQ(frag.str(), "<b>a&lt;b</b>");
  std::string out;
  // The fragment was escaped once when it was made. Html adds it unchanged, so &lt; does not turn
  // into &amp;lt;.
  ASSERT_FALSE(t.Execute(&out, "page", frag));
  EXPECT_EQ(out, "<div><b>a&lt;b</b></div>");
  EXPECT_EQ(SafeHtml::FromText("<i>").str(), "&lt;i&gt;");
  EXPECT_EQ(SafeHtml::FromLiteral("<hr>").str(), "<hr>");
  // A failing template still hands over what it wrote.
  EXPECT_TRUE(t.ExecuteHtml(&frag, "frag", 42));
  // The type mismatch leaves nothing written, and the text that frag held from the earlier call is
  // replaced by an empty fragment.
  EXPECT_TRUE(frag.empty());
}

TEST(SafeStyle, AllowsOnlyKnownPropertiesAndPlainValues) {
  Result<SafeStyle> ok = SafeStyle::Make({{"background-color", "blue"},
                                          {"height", "1em"},
                                          {"width", "175"},
                                          {"color", "#a0b1c2"},
                                          {"padding", "0 0.25em"}});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok.value().str(),
            "background-color:blue;height:1em;width:175;color:#a0b1c2;padding:0 0.25em;");
  // Each case uses either a property outside the accepted set, such as "background", or an
  // accepted one with an empty value or with characters that plain values do not need, such as
  // quotes, parentheses, braces or angle brackets.
  struct Case {
    const char* property;
    const char* value;
  } refused[] = {
      {"color", "red;}"}, {"color", "url(x)"}, {"color", "\"\" onload"},   {"background", "blue"},
      {"behavior", "x"},  {"width", ""},       {"color", "expression(1)"}, {"color", "red</style>"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.property) + ": " + c.value);
    EXPECT_FALSE(SafeStyle::Make({{c.property, c.value}}).ok());
  }
  HtmlWriter w;
  w.Raw("<div style=\"").Style(ok.value()).Raw("\"></div>");
  EXPECT_EQ(w.str(),
            "<div style=\"background-color:blue;height:1em;width:175;color:#a0b1c2;padding:0 "
            "0.25em;\"></div>");
}

TEST(TimeText, InstantAndLayouts) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::TimeZone east = absl::FixedTimeZone(5 * 3600 + 30 * 60);
  const absl::TimeZone west = absl::FixedTimeZone(-7 * 3600);
  // This instant is 22:04:05 on 2 January in UTC and 03:34:05 on 3 January at +05:30, so a zone
  // conversion shows in the date as well as the hour.
  const absl::Time base = absl::FromCivil(absl::CivilSecond(2006, 1, 2, 15, 4, 5), west);
  EXPECT_EQ(InstantText(base, west), "2006-01-02 15:04:05 -0700 -07");
  EXPECT_EQ(InstantText(base + absl::Milliseconds(120), utc), "2006-01-02 22:04:05.12 +0000 UTC");
  EXPECT_EQ(InstantText(base + absl::Nanoseconds(1), east),
            "2006-01-03 03:34:05.000000001 +0530 +0530");
  struct Case {
    const char* layout;
    // Added to base before formatting. Forty days after Monday 2 January gives Saturday 11
    // February, and small offsets exercise the fraction forms: .000 keeps its zeros, while .999
    // trims them and drops the point when nothing is left.
    absl::Duration plus;
    absl::TimeZone zone;
    const char* want;
  } cases[] = {
      {"2006/01/02 15:04:05", absl::ZeroDuration(), west, "2006/01/02 15:04:05"},
      {"Mon Jan _2 3:4:5 PM 06", absl::ZeroDuration(), west, "Mon Jan  2 3:4:5 PM 06"},
      {"Monday, January 2", absl::Hours(24 * 40), utc, "Saturday, February 11"},
      {"15:04:05.000", absl::Milliseconds(7), utc, "22:04:05.007"},
      {"15:04:05.999", absl::Milliseconds(70), utc, "22:04:05.07"},
      {"15:04:05.999", absl::ZeroDuration(), utc, "22:04:05"},
      {"05.000000", absl::Microseconds(1), utc, "05.000001"},
      {"-0700|-07:00|-07|Z07:00|Z0700", absl::ZeroDuration(), east,
       "+0530|+05:30|+05|+05:30|+0530"},
      {"Z07:00 MST", absl::ZeroDuration(), utc, "Z UTC"},
      {"03pm 1/2", absl::ZeroDuration(), utc, "10pm 1/2"},
      {"v1.02", absl::ZeroDuration(), utc, "v1.02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(FormatTimeLayout(base + c.plus, c.layout, c.zone), c.want);
  }
}

}  // namespace
}  // namespace zb::platform
