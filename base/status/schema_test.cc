// The status schemas: registered names, the codes enumeration, presence of
// the status record's fields and the MessageSet wire form of a payload.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/proto2/proto/empty.pb.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "testing/schema.h"
#include "util/task/codes.pb.h"
#include "util/task/status.pb.h"

namespace {

using google::protobuf::DescriptorPool;

// Writes two lowercase digits per byte, high half first, so byte 0xd7 becomes "d7". The loop
// variable is unsigned because a plain char of 0x80 or more could be negative, and its shifted
// value would then index before the digit table.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(StatusSchemas, EveryFileAndFullNameIsRegistered) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  zb::testutil::ExpectFileDeclares("util/task/codes.proto", {.enums = {"util.error.Code"}});
  zb::testutil::ExpectFileDeclares("util/task/status.proto", {.messages = {"util.StatusProto"}});
  zb::testutil::ExpectFileDeclares("net/proto2/bridge/proto/message_set.proto",
                                   {.messages = {"proto2.bridge.MessageSet"}});
  zb::testutil::ExpectFileDeclares("net/proto2/proto/empty.proto", {.messages = {"proto2.Empty"}});
  const auto* ext = pool->FindExtensionByName("util.StatusProto.message_set_extension");
  // Fatal on null, because the next line dereferences the extension.
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 10071);
  // The lookup by extended message and number must reach the same descriptor object as the lookup
  // by name. Comparing pointers is enough, since a pool holds one descriptor per extension.
  EXPECT_EQ(pool->FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(), 10071), ext);
  EXPECT_EQ(pool->FindFileByName("util/task/status.proto")->dependency(0)->name(),
            "net/proto2/bridge/proto/message_set.proto");
}

TEST(StatusSchemas, MessageSetShape) {
  const auto* d = proto2::bridge::MessageSet::descriptor();
  EXPECT_TRUE(d->options().message_set_wire_format());
  ASSERT_EQ(d->extension_range_count(), 1);
  EXPECT_EQ(d->extension_range(0)->start, 4);
  // A descriptor's range end is exclusive, so the last usable number is one below it.
  EXPECT_EQ(d->extension_range(0)->end - 1, 2147483646);
  EXPECT_EQ(d->field_count(), 0);
  EXPECT_EQ(proto2::Empty::descriptor()->field_count(), 0);
}

TEST(StatusSchemas, CodeNames) {
  const auto* e = util::error::Code_descriptor();
  EXPECT_EQ(e->value_count(), 18);
  // Declaration order keeps UNAUTHENTICATED after PERMISSION_DENIED.
  EXPECT_EQ(e->value(8)->name(), "UNAUTHENTICATED");
  // Here value(8) takes a position in the declaration, not a code: the ninth declared value
  // carries number 16. Code that indexes by position would mistake it for code 8.
  EXPECT_EQ(e->value(8)->number(), 16);
  // A number without a name is printed as digits. 17 lies in the gap between 16 and 20, while 20
  // does have a name.
  EXPECT_EQ(zb::prototext::EnumString(e, 17), "17");
  EXPECT_EQ(zb::prototext::EnumString(e, 20),
            "DO_NOT_USE_RESERVED_FOR_FUTURE_EXPANSION_USE_DEFAULT_IN_SWITCH_INSTEAD_");
}

TEST(StatusSchemas, StatusProtoFieldsAndPresence) {
  const auto* d = util::StatusProto::descriptor();
  ASSERT_EQ(d->field_count(), 5);
  const char* names[] = {"code", "space", "message", "canonical_code", "message_set"};
  // Paired by index with the names above, in declaration order. That is not number order:
  // canonical_code (6) is declared before message_set (5).
  const int numbers[] = {1, 2, 3, 6, 5};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(d->field(i)->name(), names[i]);
    EXPECT_EQ(d->field(i)->number(), numbers[i]);
    EXPECT_TRUE(d->field(i)->has_presence());
  }
  ASSERT_EQ(d->reserved_range_count(), 1);
  EXPECT_EQ(d->reserved_range(0)->start, 4);

  util::StatusProto p;
  p.set_code(5);
  EXPECT_EQ(zb::prototext::TextString(p), "code:5");
  EXPECT_FALSE(p.has_space());
  EXPECT_EQ(p.space(), "");
  // Zero is set explicitly to show that presence is tracked apart from the value: the field counts
  // as set and is printed, though it equals the default.
  p.set_canonical_code(0);
  EXPECT_TRUE(p.has_canonical_code());
  EXPECT_EQ(zb::prototext::TextString(p), "code:5  canonical_code:0");
}

TEST(StatusSchemas, StatusPayloadInMessageSetWireForm) {
  proto2::bridge::MessageSet ms;
  ms.MutableExtension(util::StatusProto::message_set_extension)->set_code(5);
  // In the expected bytes the type id is a varint, low seven bits first: 10071 is 78 * 128 + 87,
  // which gives d7 4e. The payload is two bytes long, 08 05, which is field 1 (code) with value 5.
  auto bytes = zb::prototext::Marshal(ms);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // One item group: type id 10071, then the payload's bytes.
  EXPECT_EQ(Hex(*bytes), "0b10d74e1a0208050c");
  EXPECT_EQ(zb::prototext::TextString(ms), "[util.StatusProto.message_set_extension]:{code:5}");

  proto2::bridge::MessageSet back;
  // Unmarshal returns an error that is false on success, so success is asserted with ASSERT_FALSE,
  // whereas Marshal returns a result with ok().
  ASSERT_FALSE(zb::prototext::Unmarshal(*bytes, &back));
  ASSERT_TRUE(back.HasExtension(util::StatusProto::message_set_extension));
  const auto& inner = back.GetExtension(util::StatusProto::message_set_extension);
  EXPECT_EQ(inner.code(), 5);
  // A field left unset must still be unset after the round trip, not come back as a present empty
  // string.
  EXPECT_FALSE(inner.has_space());

  // A status carried inside another status's payloads survives a round trip.
  util::StatusProto outer;
  // The outer status sets only a code and the inner one only a message, so the text found at the
  // end can only have come from the nested payload.
  outer.set_code(3);
  outer.mutable_message_set()
      ->MutableExtension(util::StatusProto::message_set_extension)
      ->set_message("inner");
  auto outer_bytes = zb::prototext::Marshal(outer);
  ASSERT_TRUE(outer_bytes.ok());
  util::StatusProto outer_back;
  ASSERT_FALSE(zb::prototext::Unmarshal(*outer_bytes, &outer_back));
  EXPECT_EQ(
      outer_back.message_set().GetExtension(util::StatusProto::message_set_extension).message(),
      "inner");
}

}  // namespace
