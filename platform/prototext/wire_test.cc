#include "platform/prototext/wire.h"

#include <gtest/gtest.h>

#include "platform/prototext/codec.h"
#include "prototext/testdata/text2.pb.h"
#include "prototext/testdata/text3.pb.h"

namespace zb::prototext {
namespace {

using tailwick::test::All3;

// A message that sets every kind of field: numbers of each wire type, packed
// and unpacked runs, text, maps with text keys, a oneof and nested messages.
std::string Sample() {
  All3 m;
  m.set_i32(-7);
  m.set_i64(1LL << 40);
  m.set_u32(9);
  m.set_s64(-3);
  m.set_f32(1);
  m.set_f64(2);
  m.set_sf32(-1);
  m.set_fl(1.5);
  m.set_db(2.5);
  m.set_b(true);
  m.set_s("h\xc3\xa9llo");
  m.set_by("\xff\x00", 2);
  m.set_color(static_cast<tailwick::test::Color>(1));
  m.mutable_nested()->set_n(4);
  m.mutable_nested()->set_label("lab");
  m.add_rep(1);
  m.add_rep(300);
  m.add_rep(-1);
  m.add_rep_s("a");
  m.add_rep_msg()->set_label("r");
  (*m.mutable_m_str())["k\xe2\x82\xac"] = 1;
  (*m.mutable_m_i32())[5] = "five";
  (*m.mutable_m_u64())[7].set_label("seven");
  m.set_c_str("choice");
  m.mutable_any()->set_type_url("type.example/x");
  m.mutable_any()->set_value("\xff");
  return m.SerializeAsString();
}

bool LibraryTakes(std::string_view wire) {
  All3 m;
  return m.ParsePartialFromArray(wire.data(), static_cast<int>(wire.size()));
}

bool CheckTakes(std::string_view wire) { return !WireSchema::For(All3::descriptor())->Check(wire); }

// Every prefix, and every byte replaced by values that hit the edges of tags,
// wire types, lengths and UTF-8, is judged as the library judges it.
TEST(WireSchema, JudgesMutationsAsTheLibrary) {
  const std::string base = Sample();
  ASSERT_TRUE(CheckTakes(base));
  int rejected = 0;
  for (size_t n = 0; n <= base.size(); ++n) {
    std::string cut = base.substr(0, n);
    ASSERT_EQ(LibraryTakes(cut), CheckTakes(cut)) << "prefix " << n;
  }
  const uint8_t kValues[] = {0x00, 0x01, 0x02, 0x04, 0x07, 0x0A, 0x0B, 0x0C, 0x0E, 0x0F, 0x7F, 0x80,
                             0x8F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  for (size_t i = 0; i < base.size(); ++i) {
    for (uint8_t v : kValues) {
      std::string w = base;
      w[i] = static_cast<char>(v);
      bool lib = LibraryTakes(w);
      ASSERT_EQ(lib, CheckTakes(w)) << "byte " << i << " = " << int(v);
      rejected += !lib;
    }
  }
  EXPECT_GT(rejected, 100);  // the mutations do reach the error paths
}

TEST(WireSchema, PackedRunsAndTheirEdges) {
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"packed varints", std::string("\xaa\x01\x03\x01\xac\x02", 6)},
      {"a packed run cut inside a varint", std::string("\xaa\x01\x02\x01\x80", 5)},
      {"an empty packed run", std::string("\xaa\x01\x00", 3)},
      {"a fixed field sent as a varint is unknown", std::string("\x38\x05", 2)},
      {"a fixed field cut short", std::string("\x3d\x01\x02", 3)},
      {"a map key that is not UTF-8", std::string("\xc2\x01\x04\x0a\x02\xc3\x28", 7)},
      {"a map entry with unknown fields", std::string("\xc2\x01\x04\x0a\x00\x18\x01", 7)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LibraryTakes(c.wire), CheckTakes(c.wire)) << c.name;
  }
}

TEST(WireSchema, ErrorTextsAndUnmirroredTypes) {
  EXPECT_EQ(WireSchema::For(All3::descriptor())->Check("\x0c").message(),
            "proto: cannot parse invalid wire-format data for tailwick.test.All3");
  // Required fields are judged after the parse: such types are not taken.
  EXPECT_EQ(WireSchema::For(tailwick::test::Req2::descriptor()), nullptr);
}

TEST(WireSchema, UTF8) {
  struct Case {
    std::string_view s;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text that is long", true},
      {"\xc3\xa9", true},
      {"\xef\xbf\xbf", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xc3", false},              // cut
      {"abcdefgh\x80", false},      // a stray continuation after a run
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUTF8(c.s), c.valid) << testing::PrintToString(c.s);
}

}  // namespace
}  // namespace zb::prototext
