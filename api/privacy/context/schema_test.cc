// The privacy-context schemas: registration, the trace record in a
// MessageSet, presence of an empty context, and the request-context enums
// with their priorities.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "platform/prototext/codec.h"
#include "privacy/context/monitoring_data.pb.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "privacy/ptoken/public/core/request_context.pb.h"
#include "privacy/ptoken/public/core/request_context_defs.pb.h"

namespace zb::privacyschema {
namespace {

namespace pb = google::protobuf;
using ::privacy::context::PrivacyContext;
using ::privacy::context::PrivacyContextTraceInfo;

// The generated pool knows a file only if its generated code is linked into the binary, so these
// lookups check linkage as well as declarations. ASSERT guards a pointer that later lines
// dereference; EXPECT lets the loop go on to the next name.
TEST(PrivacySchemas, Registered) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const char* path :
       {"privacy/context/proto/privacy_context.proto", "privacy/context/monitoring_data.proto",
        "privacy/ptoken/public/core/request_context_defs.proto",
        "privacy/ptoken/public/core/request_context.proto"}) {
    const pb::FileDescriptor* f = pool->FindFileByName(path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO2) << path;
  }
  for (const char* name :
       {"privacy.context.PrivacyContext", "privacy.context.PrivacyContextTraceInfo",
        "privacy.MonitoringData", "ptoken.PRequestContext"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  // An extension declared inside a message is found under that message's full name. Its containing
  // type is the message it extends, here MessageSet, not the one it is declared in.
  const pb::FieldDescriptor* ext =
      pool->FindExtensionByName("privacy.context.PrivacyContextTraceInfo.message_set_extension");
  ASSERT_NE(ext, nullptr);
  // This number is the type id of the record on the wire, so changing it breaks the byte
  // comparison in TraceRecordInAMessageSet too.
  EXPECT_EQ(ext->number(), 391707468);
  EXPECT_EQ(ext->containing_type()->full_name(), "proto2.bridge.MessageSet");
  const pb::FieldDescriptor* prio =
      pool->FindExtensionByName("ptoken.request_context_enum_priority");
  ASSERT_NE(prio, nullptr);
  EXPECT_EQ(prio->number(), 420396801);
  EXPECT_EQ(prio->containing_type()->full_name(), "google.protobuf.EnumValueOptions");

  // The option is set on the file, so it is reached through one of the file's enums.
  EXPECT_TRUE(ptoken::EssentialUseConsentState_descriptor()->file()->options().GetExtension(
      logs_proto::file_not_used_for_logging_except_enums));
  EXPECT_EQ(PrivacyContextTraceInfo::descriptor()->FindFieldByNumber(2)->json_name(),
            "privacyContext");
  EXPECT_EQ(privacy::MonitoringData::descriptor()->FindFieldByNumber(1)->json_name(), "hasDdt");

  // The request context: 13 optional fields, the named ones at their numbers.
  const pb::Descriptor* rc = ptoken::PRequestContext::descriptor();
  // The count and the loop below work together: 13 fields, with each number from 1 to 13 present,
  // leave no gap and no extra field.
  EXPECT_EQ(rc->field_count(), 13);
  for (int n = 1; n <= 13; ++n) EXPECT_NE(rc->FindFieldByNumber(n), nullptr) << n;
  EXPECT_EQ(rc->FindFieldByNumber(7)->name(), "essential_use_consent_state");
  EXPECT_EQ(rc->FindFieldByNumber(8)->name(), "user_sign_in_state");
  EXPECT_EQ(rc->FindFieldByNumber(9)->name(), "is_dark_launch_request");
  EXPECT_EQ(rc->FindFieldByNumber(13)->name(), "origin_associated_product_id");
  // Proto2 leaves repeated scalars unpacked unless the schema asks for packing, and packing
  // changes the bytes written.
  EXPECT_TRUE(rc->FindFieldByNumber(5)->is_packed());
  EXPECT_EQ(rc->FindFieldByNumber(7)->json_name(), "essentialUseConsentState");
}

TEST(PrivacySchemas, EnumPriorities) {
  // Lists an enum's values with their priority option. The -1 marks a value without the option,
  // which keeps it apart from an explicit priority of 0.
  auto priorities = [](const pb::EnumDescriptor* e) {
    std::vector<std::pair<int, int>> out;  // (number, priority), declaration order
    // The index is the place of declaration, not the enum number, so reordering the schema changes
    // the result.
    for (int i = 0; i < e->value_count(); ++i) {
      const pb::EnumValueOptions& o = e->value(i)->options();
      out.emplace_back(e->value(i)->number(),
                       o.HasExtension(ptoken::request_context_enum_priority)
                           ? o.GetExtension(ptoken::request_context_enum_priority)
                           : -1);
    }
    return out;
  };
  // Priority follows declaration order, not the number: value 4 comes third and has priority 2,
  // while value 2 comes fifth and has priority 4.
  EXPECT_EQ(priorities(ptoken::EssentialUseConsentState_descriptor()),
            (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {4, 2}, {5, 3}, {2, 4}, {3, 5}}));
  // No value here carries the option, so each one shows the -1 fallback.
  EXPECT_EQ(priorities(ptoken::UserSignInState_descriptor()),
            (std::vector<std::pair<int, int>>{{0, -1}, {1, -1}, {2, -1}}));
  struct Counted {
    const pb::EnumDescriptor* e;
    int count;
  } counted[] = {{ptoken::RequestFeature_descriptor(), 11},
                 {ptoken::RequestAcceptanceStatus_descriptor(), 7},
                 {ptoken::SurfaceRestriction_descriptor(), 6},
                 {ptoken::EmbeddedPlayerType_descriptor(), 3}};
  for (const Counted& c : counted) EXPECT_EQ(c.e->value_count(), c.count) << c.e->full_name();
  std::vector<int> acceptance, player;
  for (auto [n, p] : priorities(ptoken::RequestAcceptanceStatus_descriptor()))
    acceptance.push_back(p);
  for (auto [n, p] : priorities(ptoken::EmbeddedPlayerType_descriptor())) player.push_back(p);
  // Priorities may repeat: two of the seven values share 4 and two share 2.
  EXPECT_EQ(acceptance, (std::vector<int>{0, 3, 4, 4, 1, 2, 2}));
  EXPECT_EQ(player, (std::vector<int>{0, 2, 1}));
}

TEST(PrivacySchemas, TraceRecordInAMessageSet) {
  proto2::bridge::MessageSet ms;
  ms.MutableExtension(PrivacyContextTraceInfo::message_set_extension)->set_label("Sending");
  auto bytes = prototext::Marshal(ms);
  ASSERT_TRUE(bytes.ok());
  // 0x0b opens group 1. 0x10 and the five-byte varint give type id 391707468. 0x1a 0x09 starts a
  // nine-byte message in field 3, where 0x0a 0x07 introduces the seven letters of "Sending". 0x0c
  // closes the group.
  const unsigned char want[] = {0x0b, 0x10, 0xcc, 0xf6, 0xe3, 0xba, 0x01, 0x1a, 0x09, 0x0a,
                                0x07, 0x53, 0x65, 0x6e, 0x64, 0x69, 0x6e, 0x67, 0x0c};
  EXPECT_EQ(bytes.value(), std::string(reinterpret_cast<const char*>(want), sizeof want));

  // With a privacy context it decodes back whole.
  PrivacyContextTraceInfo* info =
      ms.MutableExtension(PrivacyContextTraceInfo::message_set_extension);
  // The extension already exists, so info points at the same record and the label set earlier
  // stays in place.
  info->mutable_privacy_context()->mutable_ddt()->set_confidentiality(
      ::privacy::data_governance::attributes::classification::CONFIDENTIALITY_NEED_TO_KNOW);
  info->mutable_privacy_context()->mutable_prequest()->set_user_sign_in_state(
      ptoken::USER_SIGN_IN_STATE_SIGNED_IN);
  bytes = prototext::Marshal(ms);
  ASSERT_TRUE(bytes.ok());
  proto2::bridge::MessageSet back;
  // The value returned by Unmarshal tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(prototext::Unmarshal(bytes.value(), &back));
  ASSERT_TRUE(back.HasExtension(PrivacyContextTraceInfo::message_set_extension));
  const PrivacyContextTraceInfo& got =
      back.GetExtension(PrivacyContextTraceInfo::message_set_extension);
  EXPECT_EQ(got.label(), "Sending");
  // Messages have no operator==, so the serialized forms are compared, which covers both parts of
  // the context at once.
  EXPECT_EQ(got.privacy_context().SerializeAsString(), info->privacy_context().SerializeAsString());
}

TEST(PrivacySchemas, AnEmptyContextIsPresentButEncodesToNothing) {
  PrivacyContext empty;
  auto bytes = prototext::Marshal(empty);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), "");

  PrivacyContextTraceInfo info;
  *info.mutable_privacy_context() = empty;
  bytes = prototext::Marshal(info);
  ASSERT_TRUE(bytes.ok());
  // 0x12 is the tag of field 2 and 0x00 its length. The explicit size is needed because a C string
  // would end at the zero byte.
  EXPECT_EQ(bytes.value(), std::string("\x12\x00", 2));
  PrivacyContextTraceInfo back;
  ASSERT_FALSE(prototext::Unmarshal(bytes.value(), &back));
  // A zero-length submessage still sets presence when it is decoded.
  ASSERT_TRUE(back.has_privacy_context());

  // What a call monitor learns of it: present, with neither part.
  privacy::MonitoringData md;
  md.set_has_ddt(back.privacy_context().has_ddt());
  md.set_has_prc(back.privacy_context().has_prequest());
  // Both flags were set to false explicitly, and a set field is written even at its default: 08 00
  // for field 1, 10 00 for field 2. Left unset, they would add no bytes.
  EXPECT_EQ(prototext::Marshal(md).value(), std::string("\x08\x00\x10\x00", 4));
}

}  // namespace
}  // namespace zb::privacyschema
