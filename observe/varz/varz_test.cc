// The variable registry and /varz: every selection, both formats, the flag
// requests and the counter under concurrent updates.
#include "observe/varz/varz.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "observe/varz/varz_internal.h"
#include "platform/http.h"

namespace zb::varz {
namespace {

struct Reply {
  std::string body;
  std::string type;
};

// Calls the handler directly, without the mux. Status 200 is expected even for error messages, so
// tests tell outcomes apart by body and type.
Reply Get(const std::string& target) {
  platform::RecordingResponseWriter w;
  Handler(w, platform::NewHttpRequest("GET", target));
  EXPECT_EQ(w.status_code(), 200) << target;
  return {w.body(), w.headers().Get("Content-Type")};
}

// Implements both interfaces on one object, which is what the HTML formatter's cast needs to find
// the documentation. The texts are fixed, so escaping can be compared exactly.
class DocVar : public Var, public internal::docer {
 public:
  DocVar(std::string v, std::string doc) : v_(std::move(v)), doc_(std::move(doc)) {}
  std::string String() const override { return v_; }
  std::unique_ptr<Var> clone() const override { return std::make_unique<DocVar>(v_, doc_); }
  std::string Doc() const override { return doc_; }

 private:
  std::string v_, doc_;
};

constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kHtml[] = "text/html; charset=utf-8";

class VarzTest : public ::testing::Test {
 protected:
  // The registry is shared by the whole process and a repeated name ends it, so each test must
  // start empty.
  void SetUp() override { internal::ResetRegistryForTest(); }
  // Runs before the fixture's counters are destroyed, so no pointer to them stays registered.
  void TearDown() override { internal::ResetRegistryForTest(); }
  // a_ keeps its initial 0 and b_ gets 5, so the two can be told apart in the output.
  void PublishAB() {
    b_.Set(5);
    Publish("a", &a_);
    Publish("b", &b_);
  }
  Int a_, b_;
};

// Without variables, text output is empty, while HTML still has its full header directly followed
// by the footer.
TEST_F(VarzTest, EmptyRegistry) {
  EXPECT_EQ(Get("/varz?output=text").body, "");
  const Reply html = Get("/varz");
  EXPECT_EQ(html.type, kHtml);
  EXPECT_TRUE(html.body.starts_with("<html><head><title>All Variables</title>\n")) << html.body;
  EXPECT_TRUE(html.body.ends_with("</head>\n<body>\n<tt>\n</tt>\n</body></html>\n")) << html.body;
}

// The rows cover the bare value for "a" against the named entry for "a:", the skipped empty piece
// in "a::b", and "^b" tied to the start of the name. The conflict and "value" rows ask for no
// format, yet they must be text because they are answered before any HTML header.
TEST_F(VarzTest, Selections) {
  PublishAB();
  const struct {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/varz?output=text", "a 0\nb 5\n", kText},
      {"/varz?var=a&output=text", "0\n", kText},
      {"/varz?var=a:&output=text", "a 0\n", kText},
      {"/varz?var=x&output=text", "(Variable not found)\n", kText},
      {"/varz?var=a:x:b&output=text", "a 0\nx (Variable not found)\nb 5\n", kText},
      {"/varz?var=a::b&output=text", "a 0\nb 5\n", kText},
      {"/varz?varregexp=^b&output=text", "b 5\n", kText},
      {"/varz?varregexp=.&output=text", "a 0\nb 5\n", kText},
      {"/varz?var=a&flag=b",
       "Can specify only one of 'var=' or 'varregexp=' or 'flag=' parameters\n", kText},
      {"/varz?var=a&varregexp=b",
       "Can specify only one of 'var=' or 'varregexp=' or 'flag=' parameters\n", kText},
      {"/varz?value=1", "Cannot set variables\n", kText},
      {"/varz?flag=nosuch_varz_flag", "Flag nosuch_varz_flag not found\n", kText},
  };
  for (const auto& c : cases) {
    const Reply r = Get(c.target);
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.type, c.type) << c.target;
  }
}

// "HTML" in capitals is not a known output value and shows that unknown ones fall back to HTML.
// The unknown name x must keep its place between a and b.
TEST_F(VarzTest, HtmlEntriesAndNotFound) {
  PublishAB();
  const Reply r = Get("/varz?var=a:x:b&output=HTML");
  EXPECT_EQ(r.type, kHtml);
  EXPECT_TRUE(r.body.starts_with("<html><head><title>Variables: a:x:b</title>\n")) << r.body;
  EXPECT_NE(r.body.find("<tt>\n<b>a</b> 0<br>\nx (Variable not found)\n<b>b</b> 5<br>\n</tt>\n"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(r.body.ends_with("</tt>\n</body></html>\n"));
  EXPECT_NE(r.body.find("<link rel=\"shortcut icon\""), std::string::npos);
  EXPECT_NE(r.body.find("span:hover div { display: block; }"), std::string::npos);
  // A single name goes through str (the value alone); an unknown one is
  // written straight, unescaped by the formatter.
  EXPECT_NE(Get("/varz?var=b").body.find("<tt>\n5\n</tt>"), std::string::npos);
  EXPECT_NE(Get("/varz?var=x").body.find("<tt>\n(Variable not found)\n</tt>"), std::string::npos);
}

// The same value must appear untouched in text output and escaped in HTML. The second variable has
// empty documentation, so even htmldoc prints it in the plain form.
TEST_F(VarzTest, EscapingAndDocumentation) {
  DocVar v("<script>'&\"", "the <doc>");
  DocVar undocumented("1", "");
  Publish("s<", &v);
  Publish("u", &undocumented);
  EXPECT_EQ(Get("/varz?output=text").body, "s< <script>'&\"\nu 1\n");
  const std::string plain = Get("/varz").body;
  EXPECT_NE(plain.find("<b>s&lt;</b> &lt;script&gt;&#39;&amp;&#34;<br>\n"), std::string::npos)
      << plain;
  // No unescaped copy of the value may appear anywhere in the page, not just in the entry checked
  // above.
  EXPECT_EQ(plain.find("<script>"), std::string::npos);
  const std::string doc = Get("/varz?output=htmldoc").body;
  EXPECT_NE(doc.find("<span><b>s&lt;</b><div>the &lt;doc&gt;</div></span>&nbsp;"
                     "&lt;script&gt;&#39;&amp;&#34;<br>\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<b>u</b> 1<br>\n"), std::string::npos) << doc;
  // A title from the query is escaped too.
  EXPECT_NE(Get("/varz?var=<i>").body.find("<title>Variables: &lt;i&gt;</title>"),
            std::string::npos);
}

// The request would default to HTML, but compilation fails before the header is written, so the
// type stays plain text.
TEST_F(VarzTest, BadRegexpIsReportedAsText) {
  const Reply r = Get("/varz?varregexp=(");
  EXPECT_EQ(r.type, kText);
  EXPECT_EQ(r.body, "Regexp `(` failed to compile: missing ): (\n");
  // %60 decodes to a backquote. A pattern containing one cannot be shown between backquotes, so
  // the message switches to double quotes.
  EXPECT_TRUE(Get("/varz?varregexp=a%60(").body.starts_with("Regexp \"a`(\" failed to compile: "));
}

// Works on the framework's global flags. The pointer x reads the stored value directly, so the
// test sees whether a request really changed it.
TEST(VarzFlags, ReadListAndPolicy) {
  std::atomic<bool>* x = flag::Bool("varz_test_x", false, "a flag for the test");
  EXPECT_EQ(Get("/varz?flag=varz_test_x").body, "false\n");
  // An empty name asks for all flags, in contrast to leaving "flag" out.
  const std::string listing = Get("/varz?flag=").body;
  EXPECT_NE(listing.find("--varz_test_x=false\n"), std::string::npos);
  EXPECT_NE(listing.find("--flagz_can_set_cmdline_flags=false\n"), std::string::npos);
  // The listing is sorted by name, so a flag starting with "f" comes before one starting with "v".
  EXPECT_LT(listing.find("--flagz_can_set_cmdline_flags"), listing.find("--varz_test_x"));

  // The /varz switch is off by default, and the load below confirms that the refused request
  // changed nothing.
  EXPECT_EQ(Get("/varz?flag=varz_test_x&value=true").body, "Setting flag value is disallowed.\n");
  EXPECT_FALSE(x->load());
  ASSERT_FALSE(flag::Set("varz_can_set_cmdline_flags", "true"));
  EXPECT_EQ(Get("/varz?flag=varz_test_x&value=true").body, "varz_test_x set to true");
  EXPECT_TRUE(x->load());
  // The flag exists, but "maybe" is no boolean; it gets the same message as the unknown name that
  // follows.
  EXPECT_EQ(Get("/varz?flag=varz_test_x&value=maybe").body,
            "(Command-line flag does not exist.)\n");
  EXPECT_EQ(Get("/varz?flag=nosuch_varz_flag&value=1").body,
            "(Command-line flag does not exist.)\n");
  // No fixture resets flags here, so the switch is turned off by hand for the tests that run
  // later.
  ASSERT_FALSE(flag::Set("varz_can_set_cmdline_flags", "false"));
}

// Eight threads add 100000 each, and a single lost update would leave less than 800000.
TEST(Int, ConcurrentAddsAndNegatives) {
  Int n;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&n] {
      for (int i = 0; i < 100000; ++i) n.Add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(n.Get(), 800000);
  n.Set(-5);
  EXPECT_EQ(n.String(), "-5");
  n.Set(INT64_MAX);
  // Atomic addition wraps by definition, so passing the maximum gives INT64_MIN rather than
  // undefined behaviour.
  n.Add(1);
  EXPECT_EQ(n.Get(), INT64_MIN);
}

// The statement runs in a child process, so the parent's registry does not gain "death-a". The
// first Publish must succeed for the second to be the reuse.
TEST(PublishDeathTest, ReuseEndsTheProcess) {
  EXPECT_DEATH(
      {
        static Int v;
        Publish("death-a", &v);
        Publish("death-a", &v);
      },
      "Reuse of varz name:death-a");
}

// Renders pages while other threads update the variable being printed. Four threads add 200 times
// each, which gives the 800 checked after they are joined.
TEST(Varz, ConcurrentPagesAndCounters) {
  internal::ResetRegistryForTest();
  // Static storage lets the lambdas use the counter without capturing it and keeps it alive for as
  // long as it is registered.
  static Int c;
  Publish("concurrent", &c);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        c.Add(1);
        Get("/varz?output=text");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Get("/varz?var=concurrent&output=text").body, "800\n");
  // Removes the name again, since publishing "concurrent" a second time would end the process.
  internal::ResetRegistryForTest();
}

}  // namespace
}  // namespace zb::varz
