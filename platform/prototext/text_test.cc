/*
 * Pins the exact text that TextString and EnumString give for the test schema. Most tests are
 * tables: a row fills a fresh message through the generated setters, the loop prints it and
 * compares the whole string, so a changed blank, order or escape shows up at once. Input that the
 * setters cannot produce, such as unknown fields, is written byte by byte with Wire and parsed
 * first. The tests share no state and can run in any order.
 */
#include "platform/prototext/text.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "prototext/testdata/text2.pb.h"
#include "prototext/testdata/text3.pb.h"

namespace zb::prototext {
namespace {

using tailwick::test::All3;

// Hand-built wire bytes for fixtures the generated API cannot make.
struct Wire {
  // The bytes so far. The writers append here and return the same object, so calls chain in wire
  // order; nothing checks that the result is well formed.
  std::string b;
  // Base-128, low seven bits first, with the top bit set on every byte but the last. For 300 the
  // loop writes 0xAC and leaves 2, which is then written as 0x02. Zero skips the loop and still
  // gives one byte.
  Wire& Varint(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<char>(v));
    return *this;
  }
  // A tag is the field number shifted left by three, with the wire type in the low bits. Field 103
  // with type 2 gives 826, written as 0xBA 0x06. The number is widened first so that the shift
  // happens in 64 bits.
  Wire& Tag(int num, int type) { return Varint((static_cast<uint64_t>(num) << 3) | type); }
  Wire& V(int num, uint64_t v) { return Tag(num, 0).Varint(v); }
  Wire& F32(int num, uint32_t v) {
    Tag(num, 5);
    // Fixed-width values go lowest byte first whatever the host's byte order: 0xa becomes 0a 00 00
    // 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Wire& F64(int num, uint64_t v) {
    Tag(num, 1);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // Length-delimited: the byte count goes between tag and content. The same form carries strings
  // and nested messages, so another Wire's b can be passed as s.
  Wire& Bytes(int num, const std::string& s) {
    Tag(num, 2).Varint(s.size());
    b += s;
    return *this;
  }
  // A group has no length. It runs until an end tag with the same number, so the caller must pair
  // the two calls.
  Wire& StartGroup(int num) { return Tag(num, 3); }
  Wire& EndGroup(int num) { return Tag(num, 4); }
};

TEST(TextString, NullAndEmpty) {
  EXPECT_EQ(TextString(nullptr), "<nil>");
  All3 empty;
  EXPECT_EQ(TextString(&empty), "");
  tailwick::test::Req2 empty2;
  EXPECT_EQ(TextString(&empty2), "");  // partial messages print too
}

// One row: set fills an empty All3, want is the complete text of the result, and name only labels
// a failure.
struct FieldCase {
  const char* name;
  std::function<void(All3*)> set;
  std::string want;
};

TEST(TextString, SingleFields) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0.1f prints as 0.1 only if the digits are chosen at 32-bit precision; widened to double it
  // would need 0.10000000149011612. The switch to an exponent shows in 100000, which stays plain,
  // against 1234567, which becomes 1.234567e+06. Negative zero counts as set although it compares
  // equal to zero.
  const FieldCase cases[] = {
      {"int32", [](All3* m) { m->set_i32(-5); }, "i32:-5"},
      {"int64 min", [](All3* m) { m->set_i64(std::numeric_limits<int64_t>::min()); },
       "i64:-9223372036854775808"},
      {"uint32 max", [](All3* m) { m->set_u32(4294967295u); }, "u32:4294967295"},
      {"uint64 max", [](All3* m) { m->set_u64(std::numeric_limits<uint64_t>::max()); },
       "u64:18446744073709551615"},
      {"sint32", [](All3* m) { m->set_s32(-1); }, "s32:-1"},
      {"sint64", [](All3* m) { m->set_s64(-7); }, "s64:-7"},
      {"fixed32 is decimal", [](All3* m) { m->set_f32(255); }, "f32:255"},
      {"fixed64 is decimal", [](All3* m) { m->set_f64(4096); }, "f64:4096"},
      {"sfixed32", [](All3* m) { m->set_sf32(-2); }, "sf32:-2"},
      {"sfixed64", [](All3* m) { m->set_sf64(-3); }, "sf64:-3"},
      {"bool", [](All3* m) { m->set_b(true); }, "b:true"},
      {"implicit zero is absent",
       [](All3* m) {
         // These fields do not track presence, so storing the default is the same as never setting
         // them. The opt_ rows below store the same kind of values in fields that do track it, and
         // those are printed.
         m->set_i32(0);
         m->set_s("");
         m->set_b(false);
       },
       ""},
      {"explicit zero is present", [](All3* m) { m->set_opt_i32(0); }, "opt_i32:0"},
      {"explicit empty string", [](All3* m) { m->set_opt_s(""); }, "opt_s:\"\""},
      {"explicit enum zero", [](All3* m) { m->set_opt_color(tailwick::test::COLOR_UNSPECIFIED); },
       "opt_color:COLOR_UNSPECIFIED"},
      {"enum name", [](All3* m) { m->set_color(tailwick::test::GREEN); }, "color:GREEN"},
      {"enum without name", [](All3* m) { m->set_color(static_cast<tailwick::test::Color>(42)); },
       "color:42"},
      {"negative enum without name",
       [](All3* m) { m->set_color(static_cast<tailwick::test::Color>(-3)); }, "color:-3"},
      {"empty message", [](All3* m) { m->mutable_nested(); }, "nested:{}"},
      {"oneof zero member", [](All3* m) { m->set_c_int(0); }, "c_int:0"},
      {"oneof message member", [](All3* m) { m->mutable_c_msg()->set_n(1); }, "c_msg:{n:1}"},
      {"oneof last set wins",
       [](All3* m) {
         // Setting one member of a oneof clears the other, so the string leaves no trace in the
         // text.
         m->set_c_str("x");
         m->set_c_int(4);
       },
       "c_int:4"},
      {"repeated",
       [](All3* m) {
         m->add_rep(1);
         m->add_rep(0);
         m->add_rep(-1);
       },
       "rep:1  rep:0  rep:-1"},
      {"repeated messages",
       [](All3* m) {
         // The first element stays empty, yet it must print as {} so that the number and order of
         // elements can be read from the text.
         m->add_rep_msg();
         m->add_rep_msg()->set_label("b");
       },
       "rep_msg:{}  rep_msg:{label:\"b\"}"},
      {"message from another root", [](All3* m) { m->mutable_rooted()->set_name("r"); },
       "rooted:{name:\"r\"}"},
      // Floats: shortest form, exponent below -4 or from 6 on.
      {"float 1e6", [](All3* m) { m->set_fl(1e6f); }, "fl:1e+06"},
      {"float 100000", [](All3* m) { m->set_fl(100000.0f); }, "fl:100000"},
      {"float shortest at 32 bits", [](All3* m) { m->set_fl(0.1f); }, "fl:0.1"},
      {"float max", [](All3* m) { m->set_fl(std::numeric_limits<float>::max()); },
       "fl:3.4028235e+38"},
      {"double 1e-05", [](All3* m) { m->set_db(1e-05); }, "db:1e-05"},
      {"double 0.0001", [](All3* m) { m->set_db(0.0001); }, "db:0.0001"},
      {"double fraction", [](All3* m) { m->set_db(123456.789); }, "db:123456.789"},
      {"double 7 digits", [](All3* m) { m->set_db(1234567); }, "db:1.234567e+06"},
      {"double small", [](All3* m) { m->set_db(-0.00001234); }, "db:-1.234e-05"},
      {"double inf", [inf](All3* m) { m->set_db(inf); }, "db:inf"},
      {"double -inf", [inf](All3* m) { m->set_db(-inf); }, "db:-inf"},
      {"float nan", [](All3* m) { m->set_fl(std::nanf("")); }, "fl:nan"},
      {"negative zero is set", [](All3* m) { m->set_db(-0.0); }, "db:-0"},
  };
  for (const auto& c : cases) {
    // A new message for each row, so that no field set by one row leaks into the next.
    All3 m;
    c.set(&m);
    EXPECT_EQ(TextString(&m), c.want) << c.name;
  }
}

TEST(TextString, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc xyz", R"("abc xyz")"},
      {"backslash escapes", "a\"b\\c\n\r\t", R"("a\"b\\c\n\r\t")"},
      {"other controls and DEL", std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"UTF-8 kept", "h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80\""},
      {"C1 controls as \\u", "\xc2\x80\xc2\x85\xc2\x9f", R"("\u0080\u0085\u009f")"},
      {"U+00A0 kept", "\xc2\xa0", "\"\xc2\xa0\""},
      {"invalid bytes",
       "\xff\xfe"
       "a",
       R"("\xff\xfea")"},
      {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong", "\xc0\x80", R"("\xc0\x80")"},
      {"replacement char kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    All3 m;
    m.set_by(c.in);  // bytes: no UTF-8 rule in the way
    EXPECT_EQ(TextString(&m), "by:" + c.want) << c.name;
  }
  All3 s;
  // The same escaping holds for a string field: a C1 control and a quote, both valid UTF-8, come
  // out escaped.
  s.set_s("\xc2\x85\"");
  EXPECT_EQ(TextString(&s), R"(s:"\u0085\"")");
}

// Ordering by field number or by the order of the setter calls would both put i64 first; the
// expected text starts with i32 because the schema declares it first.
TEST(TextString, DeclarationOrderAndSeparators) {
  All3 m;
  m.set_i64(2);  // number 1, declared second
  m.set_i32(1);  // number 2, declared first
  m.mutable_nested()->set_n(3);
  m.mutable_nested()->set_label("x");
  m.add_rep(4);
  m.set_c_str("c");
  EXPECT_EQ(TextString(&m), R"(i32:1  i64:2  nested:{n:3  label:"x"}  rep:4  c_str:"c")");
}

TEST(TextString, MapsOrderedByKey) {
  struct Case {
    const char* name;
    std::function<void(All3*)> set;
    std::string want;
  };
  // A protobuf map promises no iteration order, so the printer has to sort. The keys are picked to
  // expose a wrong comparison: as text, 10 would come before 2; as a signed number, the largest
  // uint64 would come before 1; and with signed chars, the byte c3 would come before Z.
  const Case cases[] = {
      {"strings b,a prints a first",
       [](All3* m) {
         (*m->mutable_m_str())["b"] = 1;
         (*m->mutable_m_str())["a"] = 2;
       },
       R"(m_str:{key:"a"  value:2}  m_str:{key:"b"  value:1})"},
      {"strings by byte order",
       [](All3* m) {
         (*m->mutable_m_str())["\xc3\xa9"] = 1;
         (*m->mutable_m_str())["z"] = 2;
         (*m->mutable_m_str())["Z"] = 3;
       },
       "m_str:{key:\"Z\"  value:3}  m_str:{key:\"z\"  value:2}  m_str:{key:\"\xc3\xa9\"  value:1}"},
      {"zero value still printed", [](All3* m) { (*m->mutable_m_str())[""] = 0; },
       R"(m_str:{key:""  value:0})"},
      {"signed numbers ascending",
       [](All3* m) {
         (*m->mutable_m_i32())[10] = "ten";
         (*m->mutable_m_i32())[-1] = "minus";
         (*m->mutable_m_i32())[2] = "two";
       },
       R"(m_i32:{key:-1  value:"minus"}  m_i32:{key:2  value:"two"}  m_i32:{key:10  value:"ten"})"},
      {"false before true",
       [](All3* m) {
         (*m->mutable_m_bool())[true] = "t";
         (*m->mutable_m_bool())[false] = "f";
       },
       R"(m_bool:{key:false  value:"f"}  m_bool:{key:true  value:"t"})"},
      {"unsigned 64-bit keys, message values",
       [](All3* m) {
         (*m->mutable_m_u64())[std::numeric_limits<uint64_t>::max()].set_n(1);
         (*m->mutable_m_u64())[1];
       },
       R"(m_u64:{key:1  value:{}}  m_u64:{key:18446744073709551615  value:{n:1}})"},
      {"sint64 keys",
       [](All3* m) {
         (*m->mutable_m_s64())[std::numeric_limits<int64_t>::min()] = 1;
         (*m->mutable_m_s64())[0] = 2;
       },
       R"(m_s64:{key:-9223372036854775808  value:1}  m_s64:{key:0  value:2})"},
  };
  for (const auto& c : cases) {
    All3 m;
    c.set(&m);
    EXPECT_EQ(TextString(&m), c.want) << c.name;
  }
}

TEST(TextString, Any) {
  tailwick::test::Nested inner;
  inner.set_n(7);
  All3 m;
  m.mutable_any()->PackFrom(inner);
  EXPECT_EQ(TextString(&m), "any:{[type.googleapis.com/tailwick.test.Nested]:{n:7}}");
  // An Any passed directly prints the same expansion as one held in a field, without the field
  // name and outer braces.
  EXPECT_EQ(TextString(&m.any()), "[type.googleapis.com/tailwick.test.Nested]:{n:7}");

  // A type URL without a host part still resolves by the name after the last slash.
  m.mutable_any()->set_type_url("tailwick.test.Nested");
  EXPECT_EQ(TextString(&m), "any:{[tailwick.test.Nested]:{n:7}}");

  // Repeated Any, one nested in another, next to a plain field.
  All3 outer;
  google::protobuf::Any wrapped;
  // Packs the Any whose URL was just shortened, so the expected text has the full URL outside and
  // the bare name inside.
  wrapped.PackFrom(m.any());
  *outer.add_anys() = wrapped;
  outer.add_anys()->PackFrom(inner);
  // An empty plain field after the two Anys shows that the printer returns to the outer message
  // and its two-blank separator.
  outer.mutable_rooted();
  EXPECT_EQ(TextString(&outer),
            "anys:{[type.googleapis.com/google.protobuf.Any]:{[tailwick.test.Nested]:{n:7}}}  "
            "anys:{[type.googleapis.com/tailwick.test.Nested]:{n:7}}  rooted:{}");
}

TEST(TextString, AnyThatCannotExpandPrintsPlainlyAndSilently) {
  struct Case {
    const char* name;
    std::string url;
    std::string value;
    std::string want;
  };
  // The bytes 08 07 would decode as field 1 with value 7, so the first row fails on the type
  // alone. In the second the type is known, but a lone ff is an unfinished varint. In the third
  // the empty URL is itself absent from the text, as an unset field is.
  const Case cases[] = {
      {"unknown type", "type.googleapis.com/no.Such", "\x08\x07",
       R"(any:{type_url:"type.googleapis.com/no.Such"  value:"\x08\x07"})"},
      {"bytes do not decode", "type.googleapis.com/tailwick.test.Nested", "\xff",
       R"(any:{type_url:"type.googleapis.com/tailwick.test.Nested"  value:"\xff"})"},
      {"no type url", "", "\x08\x01", R"(any:{value:"\x08\x01"})"},
  };
  for (const auto& c : cases) {
    All3 m;
    m.mutable_any()->set_type_url(c.url);
    m.mutable_any()->set_value(c.value);
    // The capture wraps just the print call, so anything in err was written while printing. It
    // must be ended by GetCapturedStderr before the next row starts another.
    testing::internal::CaptureStderr();
    std::string got = TextString(&m);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
}

TEST(TextString, DeeplyNestedAnyStopsExpandingAndStaysBounded) {
  // Any values nest through bytes, beyond the decoder's depth limit. Past 64
  // expanded levels the rest prints plainly (as escaped bytes).
  google::protobuf::Any any;
  tailwick::test::Nested leaf;
  leaf.set_n(1);
  // The prefix x gives short type URLs such as x/google.protobuf.Any, which the searches below
  // rely on.
  any.PackFrom(leaf, "x");
  // Makes 201 Anys in all: the innermost holds the leaf and the 200 around it each hold another
  // Any, far more than the 64 levels that may expand.
  for (int i = 0; i < 200; ++i) {
    google::protobuf::Any outer;
    outer.PackFrom(any, "x");
    any = std::move(outer);
  }
  std::string text = TextString(&any);
  size_t expanded = 0;
  // Stepping one past each match keeps find from returning the same place forever.
  for (size_t at = 0; (at = text.find("[x/google.protobuf.Any]:{", at)) != std::string::npos; ++at)
    ++expanded;
  EXPECT_EQ(expanded, 64u);
  // The 65th Any shows its type_url and value as ordinary fields. The leaf lies far below it,
  // inside escaped bytes, so its text form must not appear anywhere.
  EXPECT_NE(text.find("{type_url:\"x/google.protobuf.Any\"  value:\""), std::string::npos);
  EXPECT_EQ(text.find("{n:1}"), std::string::npos);
}

TEST(TextString, UnknownFieldsLastInOrderReceived) {
  Wire w;
  // Field 103 comes before 100 to tell order of arrival from numeric order, and the known field 2
  // sits among the unknown ones to show that it still prints first. Unknown varints print as
  // unsigned decimals, fixed-width values as hexadecimal without padding.
  w.Bytes(103, "hi\n").V(100, 5).F32(101, 0xa).V(2, 1).F64(102, 0xff);
  w.StartGroup(104).V(1, 3).Bytes(2, "g").EndGroup(104);
  w.F64(105, 0).V(106, std::numeric_limits<uint64_t>::max());
  // Unknown fields inside a nested message stay inside its braces.
  Wire nested;
  nested.V(1, 2).V(9, 8);
  // Known field 20 arrives last on the wire but prints ahead of the outer unknown fields.
  w.Bytes(20, nested.b);
  All3 m;
  ASSERT_TRUE(m.ParseFromString(w.b));
  EXPECT_EQ(
      TextString(&m),
      "i32:1  nested:{n:2  9:8}  103:\"hi\\n\"  100:5  101:0xa  102:0xff  104:{1:3  2:\"g\"}  "
      "105:0x0  106:18446744073709551615");
}

TEST(TextString, Proto2ExtensionsByFullNameThenUnknown) {
  using namespace tailwick::test;
  Req2 m;
  m.set_id(1);
  // Set out of order on purpose. Sorting by full name is by byte, so Holder.beta comes before
  // alpha, since H is lower than a.
  m.SetExtension(zeta, 9);
  m.SetExtension(alpha, "a");
  m.AddExtension(multi, 1);
  m.AddExtension(multi, 2);
  m.MutableExtension(part_ext)->set_key("k");
  m.SetExtension(Holder::beta, 3);
  // A closed enum keeps an unnamed number as an unknown field.
  std::string bytes = m.SerializePartialAsString() + Wire().V(5, 7).b;
  Req2 got;
  // The partial calls skip the check for required fields, so the fixture need not fill them in.
  ASSERT_TRUE(got.ParsePartialFromString(bytes));
  EXPECT_EQ(
      TextString(&got),
      "id:1  [tailwick.test.Holder.beta]:3  [tailwick.test.alpha]:\"a\"  [tailwick.test.multi]:1  "
      "[tailwick.test.multi]:2  [tailwick.test.part_ext]:{key:\"k\"}  [tailwick.test.zeta]:9  5:7");
}

TEST(TextString, Proto2PresenceDefaultsAndGroups) {
  using namespace tailwick::test;
  Req2 m;
  // Reading the unset field gives its default. Setting it to that same value below still makes it
  // present, so it is printed, as is the explicit zero.
  EXPECT_EQ(m.name(), "*");
  m.set_zero(0);
  m.set_name("*");
  m.set_closed(CLOSED_ZERO);
  // Groups print under their type name, Grp and Rgrp, not under the lower-case names of the
  // accessors.
  m.mutable_grp()->set_gx(1);
  m.add_rgrp()->set_rx(2);
  m.add_rgrp();
  m.mutable_part();
  EXPECT_EQ(TextString(&m),
            R"(name:"*"  part:{}  closed:CLOSED_ZERO  zero:0  Grp:{gx:1}  Rgrp:{rx:2}  Rgrp:{})");
}

TEST(TextString, MessageSetExtensions) {
  using namespace tailwick::test;
  MSetHolder h;
  h.mutable_set()->MutableExtension(MSetItem::item)->set_s("x");
  MSetHolder back;
  // The round trip makes the printer work on an extension read from the message set encoding, not
  // on the object just built in memory.
  ASSERT_TRUE(back.ParseFromString(h.SerializeAsString()));
  EXPECT_EQ(TextString(&back), R"(set:{[tailwick.test.MSetItem.item]:{s:"x"}})");
}

TEST(TextString, TailResponses) {
  using namespace tailwick::test;
  struct Case {
    const char* name;
    std::function<void(TailLogEntriesResponse*)> set;
    std::string want;
  };
  const Case cases[] = {
      {"one entry",
       [](TailLogEntriesResponse* r) {
         auto* e = r->add_entries();
         e->set_log_name("projects/p/logs/l");
         e->set_text_payload("hi");
         e->set_severity(INFO);
       },
       R"(entries:{log_name:"projects/p/logs/l"  text_payload:"hi"  severity:INFO})"},
      {"suppression only",
       [](TailLogEntriesResponse* r) {
         auto* s = r->add_suppression_info();
         s->set_reason(TailLogEntriesResponse::SuppressionInfo::RATE_LIMIT);
         s->set_suppressed_count(3);
       },
       "suppression_info:{reason:RATE_LIMIT  suppressed_count:3}"},
      {"zero suppression record", [](TailLogEntriesResponse* r) { r->add_suppression_info(); },
       "suppression_info:{}"},
      {"unnamed reason",
       [](TailLogEntriesResponse* r) {
         // The enum is open, so 9 is stored in the field itself and prints as digits in its usual
         // place, not among the unknown fields.
         r->add_suppression_info()->set_reason(
             static_cast<TailLogEntriesResponse::SuppressionInfo::Reason>(9));
       },
       "suppression_info:{reason:9}"},
      {"entry fields in declaration order",
       [](TailLogEntriesResponse* r) {
         // The setters run in an order unlike the schema's: trace is set first and printed last.
         // Severity 250 has no name and so prints as a number.
         auto* e = r->add_entries();
         e->set_trace("t");
         e->set_severity(static_cast<LogSeverity>(250));
         (*e->mutable_labels())["k"] = "v";
         e->mutable_timestamp()->set_seconds(1);
         e->set_insert_id("i");
         e->set_log_name("l");
         e->mutable_resource()->set_type("global");
       },
       R"(entries:{log_name:"l"  resource:{type:"global"}  timestamp:{seconds:1}  severity:250  )"
       R"(insert_id:"i"  labels:{key:"k"  value:"v"}  trace:"t"})"},
  };
  for (const auto& c : cases) {
    TailLogEntriesResponse r;
    c.set(&r);
    EXPECT_EQ(TextString(&r), c.want) << c.name;
  }
}

TEST(EnumString, NameOrDigits) {
  using namespace tailwick::test;
  struct Case {
    const google::protobuf::EnumDescriptor* e;
    int number;
    std::string want;
  };
  const Case cases[] = {
      {Color_descriptor(), 1, "RED"},
      {Color_descriptor(), 0, "COLOR_UNSPECIFIED"},
      {LogSeverity_descriptor(), 200, "INFO"},
      {LogSeverity_descriptor(), 250, "250"},
      {LogSeverity_descriptor(), -3, "-3"},
      {TailLogEntriesResponse::SuppressionInfo::Reason_descriptor(), 2, "NOT_CONSUMED"},
      {nullptr, 5, "5"},
  };
  // The rows have no name of their own, so the expected text labels a failure. The last row passes
  // a null descriptor and must still give digits.
  for (const auto& c : cases) EXPECT_EQ(EnumString(c.e, c.number), c.want) << c.want;
}

}  // namespace
}  // namespace zb::prototext
