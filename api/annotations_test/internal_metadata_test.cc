// The log entry's internal records: entity ids, grouping metadata and the
// service's bookkeeping.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "platform/prototext/text.h"
#include "storage/quelmar/annotations/proto/semantic_annotations.pb.h"
#include "testing/wire.h"
#include "zunderby/api/field_behavior.pb.h"
#include "zunderby/api/policy.pb.h"
#include "zunderby/api/visibility.pb.h"
#include "zunderby/logging/data_governance.pb.h"
#include "zunderby/logging/v2/grouping_metadata.pb.h"
#include "zunderby/logging/v2/internal_entity_id.pb.h"
#include "zunderby/logging/v2/internal_metadata.pb.h"

namespace zb::annotations_test {
namespace {

using testutil::Decode;
using testutil::Int;
using testutil::Len;
using testutil::Tag;
using testutil::Varint;
using testutil::Wire;

namespace v2 = zunderby::logging::v2;
namespace cls = privacy::data_governance::attributes::classification;
using Sink = v2::InternalMetadata::LogBucketWithSinkInfo::SinkInfo;

// Looks up the three schema files and their message types in the generated pool by path and by
// full name, since other code may find them only that way.
TEST(InternalRecords, FilesAndNamesRegister) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  struct Case {
    const char* path;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"zunderby/logging/v2/internal_entity_id.proto", {"InternalEntityId"}},
      {"zunderby/logging/v2/grouping_metadata.proto",
       {"GroupingMetadata", "GroupingMetadata.GroupSpec",
        "GroupingMetadata.GroupSpec.ErrorGroupInfo", "GroupingMetadata.GroupSpec.GroupLocation"}},
      {"zunderby/logging/v2/internal_metadata.proto",
       {"InternalMetadata", "InternalMetadata.LogBucketWithSinkInfo",
        "InternalMetadata.TailSession", "InternalMetadata.QueryAnnotations",
        "InternalMetadata.BucketUUID", "InternalMetadata.RegionalMetadata",
        "InternalMetadata.LogBucketWithSinkInfo.SinkInfo"}},
  };
  for (const Case& c : cases) {
    // Tags failures with the file being checked; a missing message adds its own name as well.
    SCOPED_TRACE(c.path);
    const auto* f = pool->FindFileByName(c.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    for (const std::string& m : c.messages) {
      // Nested types are addressed with dots after the package, for example
      // zunderby.logging.v2.InternalMetadata.TailSession.
      const auto* d = pool->FindMessageTypeByName("zunderby.logging.v2." + m);
      ASSERT_NE(d, nullptr) << m;
      // Checks that the name comes from the expected file and not from another one that declares
      // the same package.
      EXPECT_EQ(d->file(), f) << m;
    }
  }
  const auto* status = pool->FindEnumTypeByName(
      "zunderby.logging.v2.InternalMetadata.LogBucketWithSinkInfo.SinkInfo.AccessStatus");
  ASSERT_NE(status, nullptr);
  // Six counts the declared values, so number 9 in the access-status test below is certain to be
  // checked against a fixed set.
  EXPECT_EQ(status->value_count(), 6);
}

// Members of a oneof have presence even with a zero or empty value, which ordinary proto3 scalars
// lack. An empty billing account is thus a different id from no id.
TEST(InternalEntityId, OneOfWithEmptyTextPresent) {
  v2::InternalEntityId none;
  EXPECT_EQ(Wire(none), "");
  EXPECT_EQ(none.project_number(), 0);
  EXPECT_EQ(none.id_case(), v2::InternalEntityId::ID_NOT_SET);

  v2::InternalEntityId billing;
  billing.set_billing_account_id("");
  // Field 19 with wire type 2 gives tag 154, or 9a 01, followed by length 0. The length argument
  // keeps the final zero byte in the expected string.
  EXPECT_EQ(Wire(billing), std::string("\x9a\x01\x00", 3));
  EXPECT_EQ(Decode<v2::InternalEntityId>(Wire(billing)).id_case(),
            v2::InternalEntityId::kBillingAccountId);

  v2::InternalEntityId id;
  id.set_project_number(12);
  id.set_folder_number(34);
  // Choosing the folder cleared the project, so its getter is back to 0 and only 18 22, field 3
  // with value 34, is written.
  EXPECT_EQ(id.project_number(), 0);
  EXPECT_EQ(Wire(id), Int(3, 34));
  EXPECT_EQ(zb::prototext::TextString(id), "folder_number:34");
}

// One field carries options from three schemas. Each must resolve through its own extension, and
// parts left unset, such as confidentiality, must remain absent.
TEST(InternalEntityId, FieldOptions) {
  const auto& o = v2::InternalEntityId::descriptor()->FindFieldByName("project_number")->options();
  EXPECT_EQ(o.GetExtension(zunderby::api::field_policy).resource_type(),
            "CloudResource.logging.project.velkor_id");
  EXPECT_EQ(o.GetExtension(kelvane::data_governance).source(), cls::SOURCE_CUSTOMER);
  EXPECT_EQ(o.GetExtension(kelvane::data_governance).semantic_context(), cls::CONTEXT_METADATA);
  EXPECT_FALSE(o.GetExtension(kelvane::data_governance).has_confidentiality());
  EXPECT_EQ(o.GetExtension(quelmar::semantic_type), quelmar::ST_IDENTIFYING_ID);
}

TEST(InternalMetadata, UndeclaredAccessStatusKept) {
  Sink s = Decode<Sink>(Int(1, 7) + Int(2, 9));
  // The enum is open, so 9 is returned as it stands. Code that switches on the status has to cope
  // with numbers that have no name.
  EXPECT_EQ(s.status(), 9);
  EXPECT_EQ(Wire(s), Int(1, 7) + Int(2, 9));
  EXPECT_EQ(zb::prototext::TextString(s), "sink_uuid:7  status:9");
}

// Numbers 1 and 2 are carried along as unknown data while number 3 is read as a normal list.
TEST(InternalMetadata, ReservedNumbersSurvive) {
  const std::string in = Int(1, 1) + Len(2, "old") + Int(3, 5);
  v2::InternalMetadata m = Decode<v2::InternalMetadata>(in);
  // A single tagged element is enough for a packed list; it goes in as 18 05 and is written as 1a
  // 01 05.
  EXPECT_EQ(m.harf_sinks_size(), 1);
  // Known fields first (proto3 packs the list), then the unknown ones as
  // received.
  EXPECT_EQ(Wire(m), Len(3, Varint(5)) + Int(1, 1) + Len(2, "old"));
}

// Fills the fields in roughly the reverse of the expected order, so the output cannot match by
// following the setters.
TEST(InternalMetadata, TextFormInDeclarationOrder) {
  v2::InternalMetadata m;
  m.set_user_agent_type("cli");
  m.set_log_bucket_default_sink(true);
  m.add_log_bucket_with_sink_info()->set_uid("u1");
  m.add_harf_sinks(1);
  // Each call creates its message if needed, so one chain builds three levels. The id 0xabc prints
  // in decimal: 10*256 + 11*16 + 12 = 2748.
  m.mutable_grouping_metadata()->add_groups()->mutable_error_group()->set_group_id(0xabc);
  EXPECT_EQ(zb::prototext::TextString(m),
            "harf_sinks:1  log_bucket_with_sink_info:{uid:\"u1\"}  log_bucket_default_sink:true  "
            "grouping_metadata:{groups:{error_group:{group_id:2748}}}  user_agent_type:\"cli\"");
}

// Goes through a small table of fields, giving for each whether it is marked optional and whether
// it has a governance option.
TEST(InternalMetadata, BehaviourAndGovernanceOptions) {
  const auto* d = v2::InternalMetadata::descriptor();
  EXPECT_EQ(d->options().GetExtension(zunderby::api::message_visibility).restriction(),
            "ZUNDERBY_INTERNAL");

  struct Case {
    const char* field;
    bool optional;
    bool gov;
  };
  // The rows hold all four combinations of the two flags, so neither option can be mistaken for a
  // consequence of the other.
  for (const Case& c : std::vector<Case>{{"harf_sinks", true, true},
                                         {"log_bucket_with_sink_info", false, false},
                                         {"tail_sessions", true, false},
                                         {"morvid_shard_names", false, true},
                                         {"user_agent_type", true, true}}) {
    SCOPED_TRACE(c.field);
    const auto& o = d->FindFieldByName(c.field)->options();
    // Checking for a size of 0 matters as much as 1: it catches a behaviour added to a field that
    // should have none.
    EXPECT_EQ(o.ExtensionSize(zunderby::api::field_behavior), c.optional ? 1 : 0);
    if (c.optional) {
      EXPECT_EQ(o.GetExtension(zunderby::api::field_behavior, 0), zunderby::api::OPTIONAL);
    }
    EXPECT_EQ(o.HasExtension(kelvane::data_governance), c.gov);
    // The source is compared only where the option is expected, since an absent one would read as
    // the undefined zero value.
    if (c.gov) {
      EXPECT_EQ(o.GetExtension(kelvane::data_governance).source(), cls::SOURCE_ZUNDERBY);
    }
  }
}

}  // namespace
}  // namespace zb::annotations_test
