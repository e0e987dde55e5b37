/*
 * Holds the text printed straight from wire bytes to the text and errors of decoding and
 * reflection, over hand-built messages, their prefixes and one-byte mutations. Expected text is
 * never spelled out: ReflectionText supplies it, and WireTextOutcome runs the checked walk, the
 * schema check and the plain walk on the same bytes. Because WireTextOutcome itself ends in
 * ReflectionText when both walks decline, equal outcomes alone prove little, so the tests also
 * look at the `decided` flag. The later tests call AppendChecked directly, to pin what it turns
 * down, the nesting depth at which it stops and that it restores its output.
 */
#include "platform/prototext/wiretext.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/prototext/wiretext_check.h"
#include "prototext/testdata/text2.pb.h"
#include "prototext/testdata/text3.pb.h"
#include "testing/wire.h"

namespace zb::prototext {
namespace {

using tailwick::test::All3;
using tailwick::test::Plain2;

using testutil::Fixed32;
using testutil::Fixed64;
using testutil::Int;
using testutil::Len;
using testutil::Tag;
using testutil::Varint;

// The conversion is modulo 2^64, so Neg(-5) is 2^64 - 5 and takes ten bytes as a varint, the form
// protobuf gives a negative int32 or enum number as well as an int64.
uint64_t Neg(int64_t v) { return static_cast<uint64_t>(v); }

// Every kind of field set, serialised as the library writes it.
std::string FullAll3() {
  All3 m;
  m.set_i32(-7);
  m.set_i64(1LL << 40);
  m.set_u32(9);
  // All 64 bits set, the largest varint value: ten bytes on the wire.
  m.set_u64(~uint64_t{0});
  m.set_s32(-5);
  m.set_s64(-3);
  m.set_f32(1);
  m.set_f64(2);
  m.set_sf32(-1);
  m.set_sf64(-2);
  m.set_fl(1.5);
  m.set_db(1e100);
  m.set_b(true);
  // Mixes what an escaping printer has to tell apart: a two-byte letter, quotes, a backslash,
  // named and unnamed control characters, and U+0085, a control character that is two bytes in
  // UTF-8.
  m.set_s("h\xc3\xa9llo \"q\" \\ \n\t\x01 \xc2\x85");
  // The length is passed explicitly because the value holds a NUL; built from the literal alone,
  // the string would end after its first byte.
  m.set_by(std::string("\xff\x00\x7f", 3));
  m.set_color(tailwick::test::GREEN);
  // These three hold default values yet are still serialised, since setting a field with explicit
  // presence records that it was set. A plain proto3 field set to zero would leave no bytes at
  // all.
  m.set_opt_i32(0);
  m.set_opt_s("");
  m.set_opt_color(tailwick::test::COLOR_UNSPECIFIED);
  m.mutable_nested()->set_n(4);
  m.mutable_nested()->set_label("lab");
  m.add_rep(1);
  m.add_rep(300);
  m.add_rep(-1);
  m.add_rep_s("a");
  // An empty element still counts in a repeated field, so it must reach the wire and the text,
  // unlike an empty singular string.
  m.add_rep_s("");
  m.add_rep_msg()->set_label("r");
  m.add_rep_msg();
  (*m.mutable_m_str())["k\xe2\x82\xac"] = 1;
  (*m.mutable_m_str())["a"] = 0;
  (*m.mutable_m_str())["B"] = -4;
  (*m.mutable_m_i32())[5] = "five";
  (*m.mutable_m_i32())[-5] = "minus";
  (*m.mutable_m_bool())[true] = "t";
  (*m.mutable_m_bool())[false] = "f";
  (*m.mutable_m_u64())[7].set_label("seven");
  (*m.mutable_m_u64())[~uint64_t{0}];
  (*m.mutable_m_s64())[-9] = 1;
  (*m.mutable_m_s64())[3] = 2;
  m.mutable_c_msg()->set_n(1);
  // The three Anys differ in what can be done with them: this one names a type linked into the
  // test and carries a valid value, the next names a type that does not exist, and the last has
  // another URL prefix and no value.
  m.mutable_any()->set_type_url("type.googleapis.com/tailwick.test.Nested");
  tailwick::test::Nested inner;
  inner.set_n(12);
  m.mutable_any()->set_value(inner.SerializeAsString());
  auto* plain = m.add_anys();
  plain->set_type_url("type.example/no.such.Type");
  plain->set_value("\xff");
  m.add_anys()->set_type_url("x/tailwick.test.Nested");
  m.mutable_rooted()->set_name("root");
  return m.SerializeAsString();
}

// Builds the body of an Any, type URL in field 1 and value in field 2, without the tag of the
// field that holds it. The value field is written even when `value` is empty.
std::string AnyOf(std::string_view type, std::string_view value) {
  return Len(1, std::string("type.googleapis.com/") + std::string(type)) + Len(2, value);
}

// `wire` must be bytes that decode without error, as the test asserts before comparing. `decided`
// is false where both walks are expected to decline and the reflection printer supplies the text.
struct Case {
  const char* name;
  const google::protobuf::Descriptor* type;
  std::string wire;
  bool decided;  // the wire printer writes it itself
};

std::vector<Case> Cases() {
  const auto* all = All3::descriptor();
  const auto* p2 = Plain2::descriptor();
  const auto* resp = tailwick::test::TailLogEntriesResponse::descriptor();
  // Fields 1000 to 1003 cover the varint, 64-bit, 32-bit and length-delimited wire types. Wire
  // type 3 opens a group and 4 closes it, so 1004 is a group holding field 1, an empty group 1005
  // and field 2; those inner numbers belong to the group, not to All3's own fields 1 and 2.
  std::string unknowns = Int(1000, 7) + Fixed64(1001, 0x1234) + Fixed32(1002, 0xabc) +
                         Len(1003, "\xff\x01") + Tag(1004, 3) + Int(1, 1) + Tag(1005, 3) +
                         Tag(1005, 4) + Len(2, "g") + Tag(1004, 4);
  std::string nested_any = AnyOf("tailwick.test.Nested", Int(1, 3));
  // Starting from an Any that holds a Nested, three wraps give four Anys, one inside the other,
  // with the Nested at the bottom.
  for (int i = 0; i < 3; ++i) nested_any = AnyOf("google.protobuf.Any", nested_any);
  std::string too_deep_any = AnyOf("tailwick.test.Nested", Int(1, 3));
  // Gives 71 levels of Any. An Any's value is a bytes field to the decoder, so these levels do not
  // use up its message nesting limit, and the case must still decode without error; only the
  // printer's expansion goes down through them.
  for (int i = 0; i < 70; ++i) too_deep_any = AnyOf("google.protobuf.Any", too_deep_any);
  tailwick::test::TailLogEntriesResponse r;
  // The entries differ only in their seconds and their "instance" label, so text carried over from
  // one entry to the next would show.
  for (int i = 0; i < 3; ++i) {
    auto* e = r.add_entries();
    e->set_log_name("projects/p/logs/app%2Fstdout");
    e->mutable_timestamp()->set_seconds(1614834367 + i);
    e->mutable_timestamp()->set_nanos(5);
    e->set_text_payload("served");
    e->mutable_http_request()->set_status(200);
    e->mutable_http_request()->mutable_latency()->set_nanos(7);
    (*e->mutable_resource()->mutable_labels())["zone"] = "z";
    (*e->mutable_resource()->mutable_labels())["a"] = "b";
    (*e->mutable_labels())["instance"] = std::to_string(i);
    e->set_severity(tailwick::test::INFO);
    e->set_trace_sampled(true);
  }
  // Calling the mutable accessor is enough to mark json_payload as present, so this entry carries
  // a message field of length zero.
  r.add_entries()->mutable_json_payload();
  r.add_suppression_info()->set_suppressed_count(3);
  // Some values change on decoding. Int(2, (1 << 32) | 7) keeps the low 32 bits and gives 7, while
  // 1 << 32 in field 16 becomes 0 and so is not printed. Zigzag 0xffffffff in field 5 is
  // -2147483648. The map case sends b:1, a:2, b:3 and prints a with 2, then b with 3. The Any of
  // Req2 is undecided, and Req2 is also the type for which WireText::For returns null in the last
  // test.
  return {
      {"every kind as the library writes it", all, FullAll3(), true},
      {"a response as the service writes it", resp, r.SerializeAsString(), true},
      {"empty", all, "", true},
      {"declaration order, not number order", all, Int(1, 5) + Int(2, 7), true},
      {"implicit zeros are not printed", all,
       Int(2, 0) + Len(14, "") + Int(16, 0) + Fixed32(11, 0) + Fixed64(12, 0) + Int(13, 0), true},
      {"negative zeros are printed", all, Fixed32(11, 0x80000000u) + Fixed64(12, uint64_t{1} << 63),
       true},
      {"nan and infinities", all,
       Fixed32(11, 0x7fc00000u) + Fixed64(12, 0x7ff0000000000000ull) +
           Fixed64(10, 0xfff0000000000000ull),
       true},
      {"explicit presence prints zeros", all, Int(17, 0) + Len(18, "") + Int(19, 0), true},
      {"negative int32 as ten bytes", all, Int(2, Neg(-5)) + Int(3, Neg(-1)), true},
      {"int32 takes the low bits", all,
       Int(2, (uint64_t{1} << 32) | 7) + Int(16, uint64_t{1} << 32), true},
      {"zigzag fields sent twice", all,
       Int(5, 3) + Int(6, 4) + Int(5, 0xffffffffu) + Int(6, ~uint64_t{0}), false},
      {"zigzag once each", all, Int(5, 0xffffffffu) + Int(6, ~uint64_t{0}), true},
      {"bool from a wide varint", all, Int(13, uint64_t{1} << 40), true},
      {"an open enum's unknown number", all, Int(16, 7) + Int(19, Neg(-2)), true},
      {"packed and unpacked runs", all, Len(21, Varint(1) + Varint(Neg(-2))) + Int(21, 3), true},
      {"an empty packed run", all, Len(21, ""), true},
      {"a list split by other fields", all, Int(21, 1) + Int(2, 5) + Len(22, "x") + Int(21, 2),
       true},
      {"a map in key order, the last of a key holding", all,
       Len(24, Len(1, "b") + Int(2, 1)) + Len(24, Len(1, "a") + Int(2, 2)) + Int(2, 9) +
           Len(24, Len(1, "b") + Int(2, 3)),
       true},
      {"map entries without key or value", all,
       Len(24, Int(2, 5)) + Len(24, Len(1, "k")) + Len(24, "") + Len(27, Int(1, 4)), true},
      {"a map entry's value before its key", all, Len(24, Int(2, 5) + Len(1, "z")), true},
      {"map keys of every order", all,
       Len(25, Int(1, Neg(-1)) + Len(2, "m")) + Len(25, Int(1, 2) + Len(2, "y")) +
           Len(26, Int(1, 1)) + Len(26, Int(1, 0)) + Len(28, Int(1, 3)) + Len(28, Int(1, 2)) +
           Len(27, Int(1, ~uint64_t{0}) + Len(2, Len(2, "big"))) + Len(27, Int(1, 1)),
       true},
      {"a map entry with an unknown field", all, Len(24, Len(1, "k") + Int(3, 1)), false},
      {"a map entry's key twice", all, Len(24, Len(1, "k") + Len(1, "j")), false},
      {"a singular field twice", all, Int(2, 1) + Int(2, 2), false},
      {"a message twice merges", all, Len(20, Int(1, 1)) + Len(20, Len(2, "x")), false},
      {"two members of a oneof", all, Len(29, "a") + Int(31, 5), false},
      {"a oneof member at its default", all, Int(31, 0), true},
      {"a oneof message left empty", all, Len(30, ""), true},
      {"unknown fields of every wire type after the known", all,
       Int(2, 1) + unknowns + Len(14, "s") + Int(77, 1), true},
      {"unknown fields in a sub-message", all, Len(20, Int(9, 1) + Int(1, 2)), true},
      {"a known number with another wire type is unknown", all,
       Int(14, 5) + Fixed32(2, 1) + Len(13, "x"), true},
      {"a message field sent as a group is unknown", all, Tag(20, 3) + Int(1, 1) + Tag(20, 4),
       true},
      {"a packed run of a singular field is unknown", all, Len(2, Varint(1)), true},
      {"an Any of a known type is expanded", all, Len(32, AnyOf("tailwick.test.Nested", Int(1, 3))),
       true},
      {"an Any of an unknown type is printed plainly", all,
       Len(32, AnyOf("no.such.Type", Int(1, 3))), true},
      {"an Any whose bytes do not decode is printed plainly", all,
       Len(32, AnyOf("tailwick.test.Nested", "\xff")), true},
      {"an Any with an empty URL", all, Len(32, Len(2, "v") + Int(3, 1)), true},
      {"an Any's unknown fields go when it expands", all,
       Len(32, Int(5, 1) + AnyOf("tailwick.test.Nested", Int(1, 3))), true},
      {"an Any's unknown fields stay when it does not", all,
       Len(32, Int(5, 1) + AnyOf("no.such.Type", "")), true},
      {"Anys within Anys", all, Len(33, nested_any) + Len(33, ""), true},
      {"Anys nested past the expansion limit", all, Len(32, too_deep_any), true},
      {"an Any with its URL twice", all, Len(32, AnyOf("x", "") + Len(1, "y")), false},
      {"an Any of a type with required fields", all, Len(32, AnyOf("tailwick.test.Req2", "")),
       false},
      {"an Any of an Any type by a short URL", all,
       Len(32, Len(1, "tailwick.test.Nested") + Len(2, Int(1, 1))), true},
      {"a message of another file", all, Len(34, Len(1, "r")), true},
      {"proto2 zeros are printed", p2, Int(1, 0) + Len(2, "") + Int(3, 0) + Fixed64(9, 0), true},
      {"a closed enum's known numbers", p2, Int(3, 1) + Int(4, 0) + Int(4, 1), true},
      {"a closed enum's unknown number", p2, Int(3, 5), false},
      {"a packed closed enum's unknown number", p2, Len(4, Varint(1) + Varint(9)), false},
      {"a group", p2, Tag(6, 3) + Int(7, 1) + Tag(6, 4), false},
      {"a packed field sent unpacked", p2, Int(5, 1) + Len(5, Varint(2) + Varint(3)), true},
      {"proto2 nesting", p2, Len(8, Len(8, Int(1, 2)) + Len(2, "x")), true},
  };
}

// Every case prints the same both ways; the wire printer writes the text
// itself where the bytes decide it. Every prefix of every case agrees too.
TEST(WireText, AgreesWithTheReflectionPrinter) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    bool decided = false;
    TextOutcome want = ReflectionText(c.type, c.wire);
    // Guards the table itself: a case whose bytes fail to decode would only compare two errors and
    // never reach the printers.
    ASSERT_EQ(want.error, "");
    EXPECT_EQ(WireTextOutcome(c.type, c.wire, &decided), want);
    EXPECT_EQ(decided, c.decided);
    // Cuts fall inside tags, varints, lengths and payloads, so some prefixes are valid messages
    // and others are errors; the comparison covers both text and error message. `decided` is
    // overwritten here and not checked, as a prefix of a declining case may well be decidable.
    for (size_t n = 0; n < c.wire.size(); ++n) {
      std::string_view cut(c.wire.data(), n);
      ASSERT_EQ(WireTextOutcome(c.type, cut, &decided), ReflectionText(c.type, cut)) << n;
    }
  }
}

// Every byte of the fullest sample replaced by values at the edges of tags,
// wire types, lengths and UTF-8: whatever the bytes become, both ways agree.
TEST(WireText, AgreesOnMutations) {
  // Serialised once and kept for the whole loop: protobuf does not promise an order for map
  // entries, so a second call could place other bytes at the same index.
  const std::string base = FullAll3();
  int decided_count = 0;
  for (size_t i = 0; i < base.size(); ++i) {
    // 0x00 is a tag with field number zero, 0x08 and 0x0a are field 1 as varint and as
    // length-delimited, 0x7f is the largest one-byte varint, 0x80 asks for another byte, 0xc3
    // starts a two-byte UTF-8 character and 0xff never occurs in UTF-8.
    for (uint8_t b : {0x00, 0x01, 0x02, 0x08, 0x0a, 0x7f, 0x80, 0xc3, 0xff}) {
      // A fresh copy each time keeps every input at most one byte away from the base.
      std::string m = base;
      m[i] = static_cast<char>(b);
      bool decided = false;
      ASSERT_EQ(WireTextOutcome(All3::descriptor(), m, &decided),
                ReflectionText(All3::descriptor(), m))
          << "byte " << i << " = " << int{b};
      decided_count += decided;
    }
  }
  // If the walks declined every mutation, both sides above would come from ReflectionText and the
  // loop would pass without testing the wire printers.
  EXPECT_GT(decided_count, 0);
}

// The walk that checks as it prints turns down every input the check
// rejects, wherever the fault lies (including parts the printed text never
// shows), and leaves the text as it was; on the inputs the plain printer
// decides alone it prints the same.
TEST(WireText, TheCheckedWalkTakesOnlyWhatTheCheckTakes) {
  const auto* all = All3::descriptor();
  const auto* p2 = Plain2::descriptor();
  // The strings fail UTF-8 in different ways: "\xc3(" lacks its continuation byte, "\xed\xa0\x80"
  // encodes a surrogate, "\xc0\xaf" is an overlong slash, and "\xf5" would start a code point
  // above U+10FFFF. The end tag case closes a group that was never opened.
  struct Bad {
    const char* name;
    const google::protobuf::Descriptor* type;
    std::string wire;
  } bad[] = {
      {"a proto3 string that is not UTF-8", all, Len(14, "ok\xc3(")},
      {"a repeated string that is not UTF-8", all, Len(22, "a") + Len(22, "\xed\xa0\x80")},
      {"a map key that is not UTF-8", all, Len(24, Len(1, "\xff") + Int(2, 1))},
      {"an Any URL that is not UTF-8", all, Len(32, Len(1, "\xc0\xaf") + Len(2, ""))},
      {"a sub-message's string that is not UTF-8", all, Len(20, Len(2, "\xf5"))},
      {"field number zero", all, Int(2, 1) + Int(0, 1)},
      {"field number zero in an Any", all, Len(32, Int(0, 1))},
      {"an end tag out of place", all, Len(20, Tag(1, 4))},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // An Error converts to true when it holds one, so this asserts that the check rejects the
    // bytes; the good cases below assert the opposite.
    ASSERT_TRUE(WireSchema::For(b.type)->Check(b.wire));
    // Starting from text that is not empty catches both faults in a declining walk: leaving
    // partial output behind, and clearing what the caller already had.
    std::string out = "kept";
    EXPECT_FALSE(WireText::For(b.type)->AppendChecked(b.wire, &out));
    EXPECT_EQ(out, "kept");
  }
  // Bytes fields and proto2 strings take any bytes.
  const Bad good[] = {
      {"bytes that are not UTF-8", all, Len(15, "\xff\xfe")},
      {"a proto2 string that is not UTF-8", p2, Len(2, "\xff")},
  };
  for (const Bad& g : good) {
    SCOPED_TRACE(g.name);
    ASSERT_FALSE(WireSchema::For(g.type)->Check(g.wire));
    std::string checked, plain;
    EXPECT_TRUE(WireText::For(g.type)->AppendChecked(g.wire, &checked));
    EXPECT_TRUE(WireText::For(g.type)->Append(g.wire, &plain));
    EXPECT_EQ(checked, plain);
    // Two walks could agree on the same wrong text, so the reflection printer has the last word.
    EXPECT_EQ(checked, ReflectionText(g.type, g.wire).text);
  }
}

// The nesting limit falls where the check puts it, through lists, through
// map values and through unknown groups: the checked walk prints at the
// last depth the check takes and turns down the first it does not.
TEST(WireText, TheCheckedWalkStopsAtTheNestingLimit) {
  const auto* resp = tailwick::test::TailLogEntriesResponse::descriptor();
  // Value.list_value -> ListValue.values -> Value ...
  auto lists = [](int n) {
    // The innermost Value is field 4 set to 1. Each turn adds two messages around it, a ListValue
    // and the Value that holds it, and the return line places the result under key "k" of a map
    // inside an entry.
    std::string v = Int(4, 1);
    for (int i = 0; i < n; ++i) v = Len(6, Len(1, v));
    return Len(1, Len(6, Len(1, Len(1, "k") + Len(2, v))));
  };
  // Value.struct_value -> Struct.fields (a map) -> Value ...
  auto structs = [](int n) {
    // Each turn adds three nested layers here, the Struct, its map entry and the Value, against
    // two for lists, so the same n means a different depth for each shape.
    std::string v = Int(4, 1);
    for (int i = 0; i < n; ++i) v = Len(5, Len(1, Len(1, "k") + Len(2, v)));
    return Len(1, Len(6, Len(1, Len(1, "k") + Len(2, v))));
  };
  // The whole input is groups of a number the response does not know: n = 2 gives start, start,
  // end, end. The depth limit must hold even though no known field is involved.
  auto groups = [](int n) {
    std::string w;
    for (int i = 0; i < n; ++i) w = Tag(900, 3) + w + Tag(900, 4);
    return w;
  };
  // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and the braced list needs one common type for `auto` to be deduced.
  for (auto make : {+lists, +structs, +groups}) {
    // Searches for the first depth the check rejects instead of fixing a number, since each shape
    // reaches the limit at its own n. The bound of 200 ends the loop if nothing is ever rejected,
    // and the assertion after it then fails.
    int n = 1;
    while (n < 200 && !WireSchema::For(resp)->Check(make(n))) ++n;
    ASSERT_LT(n, 200);
    std::string out = "kept";
    EXPECT_FALSE(WireText::For(resp)->AppendChecked(make(n), &out)) << n;
    EXPECT_EQ(out, "kept");
    std::string last;
    // One step less is the deepest input the check accepted, so refusing it would mean the walk
    // counts depth more strictly than the check does.
    EXPECT_TRUE(WireText::For(resp)->AppendChecked(make(n - 1), &last)) << n;
    EXPECT_EQ(last, ReflectionText(resp, make(n - 1)).text);
  }
}

TEST(WireText, TypesTheCheckDoesNotMirrorHaveNoPrinter) {
  // A caller has to test the result of For before using it, since a type with required fields
  // gives null.
  EXPECT_EQ(WireText::For(tailwick::test::Req2::descriptor()), nullptr);
  EXPECT_NE(WireText::For(All3::descriptor()), nullptr);
  // Compares addresses, not contents: a repeated call must hand back the same printer, not build
  // another.
  EXPECT_EQ(WireText::For(All3::descriptor()), WireText::For(All3::descriptor()));
}

}  // namespace
}  // namespace zb::prototext
