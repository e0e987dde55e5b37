/*
 * Checks the raw message from three sides: the function table a codec drives, the text form, and
 * the type with its reflective view. Comparisons are made on exact bytes, which shows that nothing
 * is re-encoded on the way. The descriptor checks need Init to have run earlier in the process.
 */
#include "base/protoraw/protoraw.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace zb::protoraw {
namespace {

// Field 1 as a varint of 150: the tag 0x08 is 1 << 3 | 0, and 0x96 0x01 gives 22 + (1 << 7).
const std::string kField("\x08\x96\x01", 3);

TEST(Raw, SizeEncodeDecodeMerge) {
  const Methods& m = ProtoMethods();
  EXPECT_TRUE(m.deterministic);
  Message msg(kField);
  EXPECT_EQ(m.size(&msg), 3u);
  EXPECT_EQ(m.size(nullptr), 0u);

  // The leading "x" would be lost if encode assigned instead of appending.
  std::string out = "x";
  m.encode(&msg, &out);
  EXPECT_EQ(out, "x" + kField);  // appended, unchanged

  m.decode(&msg, kField);  // decoding appends; a non-merging decoder resets first
  EXPECT_EQ(msg.raw, kField + kField);
  EXPECT_EQ(m.size(&msg), 6u);
  msg.Reset();
  m.decode(&msg, kField);
  EXPECT_EQ(msg.Bytes(), kField);

  // Field 2, unlike kField, so the result also shows the order: the destination's bytes come
  // first.
  Message src("\x10\x01");
  EXPECT_TRUE(m.merge(&msg, &src));
  EXPECT_EQ(msg.raw, kField + "\x10\x01");
  EXPECT_FALSE(m.merge(&msg, nullptr));
  EXPECT_TRUE(m.check_initialized(&msg));
  EXPECT_EQ(Bytes(nullptr), "");
}

TEST(Raw, Text) {
  struct Case {
    std::string raw, text;
  };
  // The low three bits of a tag are the wire type and the rest the field number: 0x15 is field 2,
  // type 5, while 0x0b and 0x0c open and close group 1. The text holding a zero byte needs its
  // explicit length, since a plain literal would end there.
  const Case cases[] = {
      {"", ""},
      {kField, ""},
      {std::string("\x0a\x02hi\x15\x01\x02\x03\x04", 9), ""},  // bytes and fixed32 fields
      {"\x0b\x08\x01\x0c", ""},                                // a group
      {"\xff", "\"\\xff\""},                                   // truncated tag
      {std::string("\x00\x01", 2), "\"\\x00\\x01\""},          // field number 0
      {"\x0f\x01", "\"\\x0f\\x01\""},                          // wire type 7
      {"\x0a\x05hi", "\"\\n\\x05hi\""},                        // length past the end
      {"\x0c", "\"\\f\""},                                     // stray end of group
      {"\x0b\x08\x01", "\"\\v\\b\\x01\""},                     // group never closed
      {"\x07\x7f\"\\\xc3\xa9", "\"\\a\\x7f\\\"\\\\é\""},       // quoting rules
  };
  for (const Case& c : cases) {
    Message m(c.raw);
    EXPECT_EQ(m.String(), c.text);
  }
  EXPECT_EQ(String(nullptr), "<nil>");
}

TEST(Raw, TypeAndView) {
  const google::protobuf::Descriptor* d = Type().Descriptor();
  // Stops here on null, because the lines below dereference d.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name(), "Message");
  EXPECT_EQ(d->field_count(), 0);
  EXPECT_EQ(d->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // Registered nowhere.
  EXPECT_EQ(
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(d->full_name()),
      nullptr);

  Message m(kField);
  View v = m.ProtoReflect();
  EXPECT_EQ(v.Descriptor(), d);
  EXPECT_EQ(v.Interface(), &m);
  EXPECT_TRUE(v.IsValid());
  EXPECT_EQ(v.GetUnknown(), kField);
  // SetUnknown replaces the bytes, where decode appends, and writes through to m.
  v.SetUnknown("\x10\x02");
  EXPECT_EQ(m.raw, "\x10\x02");
  int visited = 0;
  v.Range([&](const google::protobuf::FieldDescriptor*) { return ++visited > 0; });
  EXPECT_EQ(visited, 0);
  EXPECT_EQ(v.New()->raw, "");

  View zero = Type().Zero();
  EXPECT_EQ(zero.Interface(), nullptr);
  EXPECT_EQ(zero.GetUnknown(), "");
  EXPECT_TRUE(zero.IsValid());
}

TEST(RawDeathTest, FieldOperationsAreProgrammingErrors) {
  Message m;
  View v = m.ProtoReflect();
  // EXPECT_DEATH runs the statement in a child process, so the checks after it still run.
  EXPECT_DEATH(v.Get(nullptr), "invalid field descriptor");
  EXPECT_DEATH(v.Has(nullptr), "invalid field descriptor");
  EXPECT_DEATH(v.Set(nullptr), "invalid field descriptor");
  EXPECT_DEATH(v.WhichOneof(nullptr), "invalid oneof descriptor");
}

}  // namespace
}  // namespace zb::protoraw
