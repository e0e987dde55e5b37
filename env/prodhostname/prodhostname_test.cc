/*
 * Checks host-name parsing from the outside: each input goes through NewProdHostname, and the
 * tests then compare spans, accessor results, stored errors or the reporter's calls. Good names
 * are compared by span text and by span position, and for bad ones ExpectStatus checks code,
 * message and text together. The reporter test installs a process-wide pointer and removes it
 * before its recorder goes away. The last test pins the field layout and wire bytes of the usage
 * record.
 */
#include "env/prodhostname/prodhostname.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "base/status/status.h"
#include "platform/strconv.h"
#include "production/machine_locality/proto/prodhostname.pb.h"

namespace zb::prodhostname {
namespace {

// One input with the text expected for its spans; the three offsets pin where an empty span sits,
// which its text alone can't show.
struct Want {
  std::string name, basename, baseSuffix, prefix, number, suffix, domain, port;
  int16_t suffixAt, domainAt, portAt;  // start of each span (for empty ones)
};

// The error's text is its status's text; the status is of the canonical
// space with the given code and message.
void ExpectStatus(const platform::Error& err, status::Code code, const std::string& msg) {
  auto st = status::Canonical(err);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, code);
  // Compared as a boolean so that a mismatch prints at most 200 characters of each text; one
  // failing input is 32768 bytes long.
  EXPECT_EQ(st->msg == msg, true) << st->msg.substr(0, 200) << "\nwant: " << msg.substr(0, 200);
  EXPECT_EQ(status::SpaceName(st.get()), "generic");
  EXPECT_EQ(err.message() == status::String(st.get()), true) << err.message().substr(0, 200);
}

TEST(NewProdHostname, Components) {
  // In the second case the spans meet end to end: base name [0, 11), suffix [11, 14), domain [14,
  // 20), port [20, 25).
  const Want cases[] = {
      {"abc1", "abc1", "abc1", "ab", "1", "", "", "", 4, 4, 4},
      {"abcdef-gh12x-y.ab.c1:8080", "abcdef-gh12", "abcdef-gh12x-y", "abcdef", "12", "x-y",
       ".ab.c1", ":8080", 11, 14, 20},
      {"abcdefghijklm12", "abcdefghijklm12", "abcdefghijklm12", "ab", "12", "", "", "", 15, 15, 15},
      {"abcdefghij-ab1", "abcdefghij-ab1", "abcdefghij-ab1", "abcdefghij", "1", "", "", "", 14, 14,
       14},
      {"abcdef-x0", "abcdef-x0", "abcdef-x0", "abcdef", "0", "", "", "", 9, 9, 9},
      {"abc0", "abc0", "abc0", "ab", "0", "", "", "", 4, 4, 4},
      {"abc10a", "abc10", "abc10a", "ab", "10", "a", "", "", 5, 6, 6},
      {"abc1-", "abc1", "abc1-", "ab", "1", "-", "", "", 4, 5, 5},
      {"abc1.", "abc1", "abc1", "ab", "1", "", ".", "", 4, 4, 5},
      {"abc1:0", "abc1", "abc1", "ab", "1", "", "", ":0", 4, 4, 4},
      {"abc1:80", "abc1", "abc1", "ab", "1", "", "", ":80", 4, 4, 4},
      {"abc1.x-y.z:9", "abc1", "abc1", "ab", "1", "", ".x-y.z", ":9", 4, 4, 10},
      {"ABC1x.Prod:1", "ABC1", "ABC1x", "AB", "1", "x", ".Prod", ":1", 4, 5, 10},
  };
  for (const auto& c : cases) {
    ProdHostname h = NewProdHostname(c.name);
    ASSERT_FALSE(h.err) << c.name << ": " << h.err.message();
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.Text(h.basename), c.basename) << c.name;
    EXPECT_EQ(h.Text(h.baseSuffix), c.baseSuffix) << c.name;
    EXPECT_EQ(h.Text(h.prefix), c.prefix) << c.name;
    EXPECT_EQ(h.Text(h.number), c.number) << c.name;
    EXPECT_EQ(h.Text(h.suffix), c.suffix) << c.name;
    EXPECT_EQ(h.Text(h.domain), c.domain) << c.name;
    EXPECT_EQ(h.Text(h.port), c.port) << c.name;
    // For "abc1" all three are empty and start at 4, the end of the name, unlike the all-zero
    // spans of a failed parse.
    EXPECT_EQ(h.suffix.start, c.suffixAt) << c.name;
    EXPECT_EQ(h.domain.start, c.domainAt) << c.name;
    EXPECT_EQ(h.port.start, c.portAt) << c.name;
    EXPECT_EQ(h.baseSuffix.start, 0);
  }
}

TEST(NewProdHostname, Accessors) {
  ProdHostname h = NewProdHostname("ABC1X-Y.z");
  // The accessors lower the case; the spans and the name keep the input's.
  auto base = h.Basename();
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*base, "abc1");
  auto suffix = h.Suffix();
  ASSERT_TRUE(suffix.ok());
  EXPECT_EQ(*suffix, "x-y");

  suffix = NewProdHostname("abc1").Suffix();
  ASSERT_FALSE(suffix.ok());
  ExpectStatus(suffix.error(), 5, "requested component \"suffix\" not found in hostname: \"abc1\"");

  // A default object holds no stored error, only an empty span, so Basename makes its own message.
  base = ProdHostname{}.Basename();
  ASSERT_FALSE(base.ok());
  ExpectStatus(base.error(), 3, "not a valid prod hostname: \"\": unable to get basename");
}

// Offsets name the byte where parsing stopped: "ab1" has a digit at 2 where a third letter is
// needed, and "abc1:01" has a digit after a leading zero at 6. The last input is one byte longer
// than 32767, the largest end an int16_t span can hold.
TEST(NewProdHostname, Failures) {
  struct Case {
    std::string name;
    std::string inner;
  } cases[] = {
      {"ab1", "parse error at offset 2"},         {"", "parse error at offset 0"},
      {"abc1:01", "parse error at offset 6"},     {"a\"b", "parse error at offset 1"},
      {std::string(32768, 'a'), "input too big"},
  };
  for (const auto& c : cases) {
    ProdHostname h = NewProdHostname(c.name);
    ASSERT_TRUE(h.err) << c.name.substr(0, 50);
    EXPECT_EQ(h.name == c.name, true);
    EXPECT_EQ(h.basename, Span{});
    EXPECT_EQ(h.port, Span{});
    ExpectStatus(h.err, 3,
                 "not a valid prod hostname: " + platform::Quote(c.name) + ": " + c.inner);
    // Basename gives the stored failure; Suffix looks only at the span.
    auto base = h.Basename();
    ASSERT_FALSE(base.ok());
    EXPECT_EQ(base.error(), h.err);
    auto suffix = h.Suffix();
    ASSERT_FALSE(suffix.ok());
    EXPECT_NE(suffix.error().As<NotFoundError>(), nullptr);
  }
}

class Recorder : public ParseReporter {
 public:
  // Copies the view, since the caller's text may be gone once the call returns.
  void ReportParsed(std::string_view name) override { names.emplace_back(name); }
  std::vector<std::string> names;
};

TEST(NewProdHostname, ReportsNamespacedNames) {
  EXPECT_TRUE(IsUTSSuffix("-u1f3e"));
  EXPECT_TRUE(IsUTSSuffix("-uABCD"));
  EXPECT_TRUE(IsUTSSuffix("-" + std::string(32, 'f')));
  // Among the near misses are an upper-case U, three or five digits instead of four, and a
  // trailing non-hexadecimal g.
  for (std::string s : {"", "-U1f3e", "-u1f3", "-u1f3eg", "-x1f3e", "-1f3e", "-u1f3e0"}) {
    EXPECT_FALSE(IsUTSSuffix(s)) << s;
  }
  EXPECT_FALSE(IsUTSSuffix("-" + std::string(31, 'f')));

  Recorder rec;
  SetParseReporter(&rec);
  NewProdHostname("abc1-U1F3E.prod");  // lower-cased before the test
  NewProdHostname("abc1-u1f3e0");
  NewProdHostname("abc1");
  NewProdHostname("ab1-u1f3e");  // does not parse
  NewProdHostname("abc1-0123456789abcdef0123456789abcdef:80");
  // The reporter is held by pointer, so it has to be removed before rec leaves scope; the next
  // parse then goes unreported.
  SetParseReporter(nullptr);
  NewProdHostname("abc1-u1f3e");
  // Reports carry the whole input in its own case, domain and port included.
  EXPECT_EQ(rec.names, (std::vector<std::string>{"abc1-U1F3E.prod",
                                                 "abc1-0123456789abcdef0123456789abcdef:80"}));
}

TEST(Schema, UsageRecord) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "production.machine_locality.ProdHostnameUsage");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file()->name(), "production/machine_locality/proto/prodhostname.proto");
  const char* names[] = {"parsing_hostname", "timestamp",   "stack_trace",
                         "build_id",         "target_name", "symbolize_url"};
  ASSERT_EQ(d->field_count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(d->field(i)->name(), names[i]);
    EXPECT_EQ(d->field(i)->number(), i + 1);
  }
  EXPECT_EQ(d->field(1)->message_type()->full_name(), "google.protobuf.Timestamp");

  production::machine_locality::ProdHostnameUsage u;
  EXPECT_FALSE(u.has_timestamp());
  u.mutable_timestamp()->set_seconds(1);
  u.set_parsing_hostname("abc1-u1f3e");
  EXPECT_TRUE(u.has_timestamp());
  // A two-byte header, ten name bytes and four bytes for the timestamp make 16. The literal is
  // split because \x takes every hexadecimal digit that follows, so an unbroken "\x0aabc1" would
  // swallow the start of the name.
  EXPECT_EQ(u.SerializeAsString(), std::string("\x0a\x0a"
                                               "abc1-u1f3e"
                                               "\x12\x02\x08\x01",
                                               16));
  u.clear_timestamp();
  EXPECT_FALSE(u.has_timestamp());
}

}  // namespace
}  // namespace zb::prodhostname
