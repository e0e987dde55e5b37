// The process-info and build-information schemas: registered names, shape,
// wire form and travel inside a MessageSet.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "devtools/api/buildinfo/buildinfo.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/proto/process_info.pb.h"
#include "platform/prototext/codec.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace {

using devtools::api::buildinfo::BuildInfo;
using google::protobuf::DescriptorPool;
using perftools::tracing::ProcessInfo;

using zb::testutil::Hex;
using zb::testutil::Wire;

// Checks the names, numbers and types that other programs and stored data depend on, as the
// linked-in descriptors give them.
TEST(TracingSchemas, EveryFileAndFullNameIsRegistered) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  zb::testutil::ExpectFileDeclares(
      "devtools/api/buildinfo/buildinfo.proto",
      {.messages = {"devtools.api.buildinfo.BuildInfo"},
       .enums = {"devtools.api.buildinfo.BuildInfo.BuildClientStatus"}});
  zb::testutil::ExpectFileDeclares(
      "perftools/tracing/proto/process_info.proto",
      {.messages = {"perftools.tracing.ArtifactMapping", "perftools.tracing.BuildData",
                    "perftools.tracing.ProcessInfo", "perftools.tracing.ProcessInfo.HivaneData"}});

  const auto* ms = pool->FindMessageTypeByName("proto2.bridge.MessageSet");
  ASSERT_NE(ms, nullptr);
  struct Ext {
    const char* name;
    int number;
    const char* type;
  };
  // Each extension is found by name, then by its number on MessageSet. Both lookups have to return
  // the same descriptor, and since a pool holds one object per definition, comparing pointers is
  // enough.
  for (Ext e : {Ext{"perftools.tracing.ProcessInfo.message_set_extension", 6295415,
                    "perftools.tracing.ProcessInfo"},
                Ext{"devtools.api.buildinfo.BuildInfo.message_set_extension", 39194249,
                    "devtools.api.buildinfo.BuildInfo"}}) {
    const auto* f = pool->FindExtensionByName(e.name);
    ASSERT_NE(f, nullptr) << e.name;
    EXPECT_EQ(f->number(), e.number);
    EXPECT_EQ(f->containing_type(), ms);
    EXPECT_EQ(f->message_type()->full_name(), e.type);
    EXPECT_EQ(pool->FindExtensionByNumber(ms, e.number), f);
  }

  const auto* pi = ProcessInfo::descriptor();
  ASSERT_EQ(pi->extension_range_count(), 1);
  // Extension numbers 200 to 300 are open, since the end is one past the last.
  EXPECT_EQ(pi->extension_range(0)->start, 200);
  EXPECT_EQ(pi->extension_range(0)->end, 301);  // exclusive
  ASSERT_EQ(pi->reserved_range_count(), 1);
  // A reserved number and name cannot be given to a new field, which would otherwise misread data
  // written with the old one.
  EXPECT_EQ(pi->reserved_range(0)->start, 15);
  EXPECT_TRUE(pi->IsReservedName("preferred_job_name"));
  EXPECT_EQ(pi->FindFieldByName("process_start_time")->json_name(), "processStartTime");
  // A group is framed by a start and an end tag instead of a length, which gives the first and
  // last byte of the task record in the next test.
  EXPECT_EQ(pi->FindFieldByName("hivanedata")->type(),
            google::protobuf::FieldDescriptor::TYPE_GROUP);
  EXPECT_TRUE(perftools::tracing::BuildData::descriptor()->options().deprecated());
  EXPECT_TRUE(pi->FindFieldByName("build_data")->options().deprecated());
  // The two change numbers differ in width, which is why the record builder narrows the one for
  // BuildData.
  EXPECT_EQ(BuildInfo::descriptor()->FindFieldByName("build_changelist")->cpp_type(),
            google::protobuf::FieldDescriptor::CPPTYPE_INT64);
  EXPECT_EQ(perftools::tracing::BuildData::descriptor()->FindFieldByName("changelist")->cpp_type(),
            google::protobuf::FieldDescriptor::CPPTYPE_INT32);
}

TEST(TracingSchemas, WireForms) {
  ProcessInfo empty;
  EXPECT_EQ(Wire(empty), "");
  EXPECT_FALSE(empty.has_hivanedata());
  // Reading through an absent group gives the default values and does not create the group.
  EXPECT_EQ(empty.hivanedata().taskid(), 0);
  EXPECT_EQ(empty.hivanedata().hivane_cell(), "");

  ProcessInfo task;
  task.mutable_hivanedata()->set_taskid(5);
  // A tag is the field number times 8 plus the wire type. 33 opens group 6 (6*8+3), 58 is field 11
  // as a varint (11*8+0), 05 is the value and 34 closes the group (6*8+4).
  EXPECT_EQ(Hex(Wire(task)), "33 58 05 34");

  // fixed32, first octet most significant, one tag per entry (not packed).
  ProcessInfo ips;
  ips.add_ip_address(0x0A010203);
  ips.add_ip_address(0x0A000001);
  // 25 is field 4 as fixed32 (4*8+5). The value follows with its lowest byte first, so 0x0A010203
  // appears as 03 02 01 0a.
  EXPECT_EQ(Hex(Wire(ips)), "25 03 02 01 0a 25 01 00 00 0a");

  ProcessInfo back;
  // Presence survives the round trip as well: the task number is set and the user id, never
  // written, stays unset.
  ASSERT_FALSE(zb::prototext::Unmarshal(Wire(task), &back));
  EXPECT_TRUE(back.has_hivanedata());
  EXPECT_EQ(back.hivanedata().taskid(), 5);
  EXPECT_FALSE(back.hivanedata().has_taskuid());

  // An absent client status reads as the explicit zero; only presence and
  // the wire tell them apart.
  BuildInfo absent, zero;
  zero.set_build_client_status(BuildInfo::BUILD_CLIENT_STATUS_UNSPECIFIED);
  EXPECT_EQ(absent.build_client_status(), zero.build_client_status());
  EXPECT_FALSE(absent.has_build_client_status());
  EXPECT_TRUE(zero.has_build_client_status());
  EXPECT_EQ(Hex(Wire(absent)), "");
  // 70 is field 14 as a varint (14*8+0), followed by the value 0.
  EXPECT_EQ(Hex(Wire(zero)), "70 00");
  // 64-bit change numbers.
  BuildInfo cl;
  // 2^40 has no bits in its low 32, so a narrowing anywhere on the way would bring back 0.
  cl.set_build_changelist(int64_t{1} << 40);
  BuildInfo cl_back;
  ASSERT_FALSE(zb::prototext::Unmarshal(Wire(cl), &cl_back));
  EXPECT_EQ(cl_back.build_changelist(), int64_t{1} << 40);
}

TEST(TracingSchemas, TravelInAMessageSet) {
  proto2::bridge::MessageSet set;
  set.MutableExtension(ProcessInfo::message_set_extension)->set_process_id(0x0102030405060708);
  set.MutableExtension(BuildInfo::message_set_extension)->set_build_target("//x:y");
  const std::string wire = Wire(set);
  // An item group (field 1), type id 6295415 (field 2), the message (field 3).
  EXPECT_EQ(Hex(wire.substr(0, 5)), "0b 10 f7 9e 80");

  proto2::bridge::MessageSet back;
  // The parser picks each item's type by its id, so both messages come back typed because both
  // extensions are linked into the test.
  ASSERT_FALSE(zb::prototext::Unmarshal(wire, &back));
  ASSERT_TRUE(back.HasExtension(ProcessInfo::message_set_extension));
  EXPECT_EQ(back.GetExtension(ProcessInfo::message_set_extension).process_id(),
            0x0102030405060708u);
  EXPECT_EQ(back.GetExtension(BuildInfo::message_set_extension).build_target(), "//x:y");
}

}  // namespace
