// The peer-authentication schemas: registration, field options, extensions
// and the open and closed enums.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "platform/prototext/codec.h"
#include "security/quarn/l2/internal/lib/psp/psp.pb.h"
#include "security/quarn/l2/proto/common.pb.h"
#include "security/quarn/l2/proto/credstype.pb.h"
#include "security/quarn/l2/proto/identity_types.pb.h"
#include "security/quarn/l2/proto/instance.pb.h"
#include "security/quarn/l2/proto/usertype.pb.h"
#include "storage/quelmar/annotations/proto/semantic_annotations.pb.h"

namespace zb::quarn {
namespace {

namespace pb = google::protobuf;
namespace l2 = ::security_quarn_l2;

// Compares the linked descriptors with tables of expected names, numbers and syntax. The files
// share one package but not one syntax, so the syntax is listed per file; it decides, among other
// things, whether the enums declared there are open or closed.
TEST(QuarnSchemas, Registered) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  struct File {
    const char* path;
    pb::FileDescriptor::Syntax syntax;
  } files[] = {
      {"security/quarn/l2/proto/credstype.proto", pb::FileDescriptor::SYNTAX_PROTO3},
      {"security/quarn/l2/proto/usertype.proto", pb::FileDescriptor::SYNTAX_PROTO3},
      {"security/quarn/l2/proto/identity_types.proto", pb::FileDescriptor::SYNTAX_PROTO2},
      {"security/quarn/l2/proto/instance.proto", pb::FileDescriptor::SYNTAX_PROTO2},
      {"security/quarn/l2/proto/common.proto", pb::FileDescriptor::SYNTAX_PROTO2},
      {"security/quarn/l2/internal/lib/psp/psp.proto", pb::FileDescriptor::SYNTAX_PROTO2},
  };
  for (const File& f : files) {
    const pb::FileDescriptor* fd = pool->FindFileByName(f.path);
    ASSERT_NE(fd, nullptr) << f.path;
    EXPECT_EQ(fd->package(), "security_quarn_l2");
    EXPECT_EQ(fd->syntax(), f.syntax) << f.path;
  }
  // A nested type is found under its outer message's name, as with
  // TarnwayVmNetworkEndpoints.NetworkEndpoint.
  for (const char* name :
       {"security_quarn_l2.MachineCertDigest", "security_quarn_l2.PspTrafficKeyProto",
        "security_quarn_l2.Identity", "security_quarn_l2.AuthenticatedOptions",
        "security_quarn_l2.RpcWireProtocol", "security_quarn_l2.TarnwayVmNetworkEndpoints",
        "security_quarn_l2.TarnwayVmNetworkEndpoints.NetworkEndpoint",
        "security_quarn_l2.Bamm2MessageHash", "security_quarn_l2.SealFrameSize",
        "security_quarn_l2.InstanceInfo", "security_quarn_l2.InstanceConfidentiality",
        "security_quarn_l2.CloudVMInfo"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  // Enums need their own lookup, since FindMessageTypeByName returns null for an enum's name.
  for (const char* name :
       {"security_quarn_l2.CredentialsType", "security_quarn_l2.UserType",
        "security_quarn_l2.MachineCertDigest.Algorithm", "security_quarn_l2.HandshakeCipher",
        "security_quarn_l2.HashType", "security_quarn_l2.CurveType",
        "security_quarn_l2.NextProtocol", "security_quarn_l2.FingerprintAlgorithm",
        "security_quarn_l2.ConfidentialityState"}) {
    EXPECT_NE(pool->FindEnumTypeByName(name), nullptr) << name;
  }
  // The name shows where an extension is declared and the extendee which message it extends.
  // RpcWireProtocol.rpc_wire_protocol is declared inside its own message type, while cloud_vm
  // stands at file level.
  struct Ext {
    const char* name;
    int number;
    const char* extendee;
  } exts[] = {
      {"security_quarn_l2.RpcWireProtocol.rpc_wire_protocol", 1004,
       "security_quarn_l2.AuthenticatedOptions"},
      {"security_quarn_l2.tarnway_vm_network_endpoints", 1006,
       "security_quarn_l2.AuthenticatedOptions"},
      {"security_quarn_l2.Bamm2MessageHash.bamm2_message_hash", 1007,
       "security_quarn_l2.AuthenticatedOptions"},
      {"security_quarn_l2.SealFrameSize.seal_frame_size", 1010,
       "security_quarn_l2.AuthenticatedOptions"},
      {"security_quarn_l2.cloud_vm", 101, "security_quarn_l2.InstanceInfo"},
      {"security_quarn_l2.self_asserted_tarnway_vm_network_endpoints", 102,
       "security_quarn_l2.InstanceInfo"},
  };
  for (const Ext& e : exts) {
    const pb::FieldDescriptor* f = pool->FindExtensionByName(e.name);
    ASSERT_NE(f, nullptr) << e.name;
    EXPECT_EQ(f->number(), e.number);
    EXPECT_EQ(f->containing_type()->full_name(), e.extendee);
  }
  for (const pb::Descriptor* d :
       {l2::Identity::descriptor(), l2::AuthenticatedOptions::descriptor(),
        l2::InstanceInfo::descriptor()}) {
    // There must be exactly one range before range 0 is read. It runs from 100 to 536870911, the
    // highest field number protobuf allows, so the exclusive end is 2^29.
    ASSERT_EQ(d->extension_range_count(), 1) << d->full_name();
    EXPECT_EQ(d->extension_range(0)->start, 100);
    EXPECT_EQ(d->extension_range(0)->end, 536870912);  // exclusive
  }
}

TEST(QuarnSchemas, FieldOptions) {
  // Returns a field's semantic annotation, or 0 if it has none. Without the HasExtension test an
  // unannotated field would yield the extension's own default instead.
  auto semantic = [](const pb::FieldDescriptor* f) {
    return f->options().HasExtension(quelmar::semantic_type)
               ? f->options().GetExtension(quelmar::semantic_type)
               : quelmar::SemanticType(0);
  };
  const pb::Descriptor* ep = l2::TarnwayVmNetworkEndpoints::NetworkEndpoint::descriptor();
  // A result of 0 is what the lambda gives for a field without the annotation.
  EXPECT_EQ(semantic(ep->FindFieldByName("vnid")), 0);
  EXPECT_EQ(semantic(ep->FindFieldByName("network_project_number")),
            quelmar::ST_ZUNDERBY_RELATIONSHIP_ID);
  for (const char* name : {"vm_ipv6", "vm_ip", "vm_ip_alias"}) {
    EXPECT_EQ(semantic(ep->FindFieldByName(name)), quelmar::ST_IP_ADDRESS) << name;
  }

  const pb::Descriptor* vm = l2::CloudVMInfo::descriptor();
  // These pairs stand in declaration order, which differs from number order: project_name_fp is
  // second but has number 5.
  const std::vector<std::pair<std::string, int>> order = {{"project_number_fp", 1},
                                                          {"project_name_fp", 5},
                                                          {"instance_number", 2},
                                                          {"instance_name_fp", 6},
                                                          {"instance_creation_timestamp", 7},
                                                          {"zone_name", 3},
                                                          {"license_id", 8},
                                                          {"fingerprint_algorithm", 4},
                                                          {"instance_confidentiality", 9}};
  // The loop indexes order by the message's field count, so a mismatch has to stop the test here,
  // before it reads past the end of the vector.
  ASSERT_EQ(vm->field_count(), static_cast<int>(order.size()));
  for (int i = 0; i < vm->field_count(); ++i) {
    const pb::FieldDescriptor* f = vm->field(i);
    EXPECT_EQ(f->name(), order[i].first);
    EXPECT_EQ(f->number(), order[i].second);
    // The first five declared fields, project_number_fp to instance_creation_timestamp, map to
    // JavaScript strings and the other four keep the default. A JavaScript number cannot hold each
    // 64-bit integer above 2^53 exactly. The test i < 5 relies on declaration order, so a field
    // inserted among the first five moves the boundary.
    EXPECT_EQ(f->options().jstype(),
              i < 5 ? pb::FieldOptions::JS_STRING : pb::FieldOptions::JS_NORMAL)
        << f->name();
  }
  EXPECT_EQ(semantic(vm->FindFieldByName("instance_number")), quelmar::ST_ZUNDERBY_RELATIONSHIP_ID);
  EXPECT_EQ(vm->FindFieldByName("instance_creation_timestamp")->json_name(),
            "instanceCreationTimestamp");
}

TEST(QuarnSchemas, ExtensionsAndEnumsOnTheWire) {
  l2::AuthenticatedOptions opts;
  // MutableExtension creates the submessage on first use and marks the extension as present.
  opts.MutableExtension(l2::RpcWireProtocol::rpc_wire_protocol)->set_minor_version(3);
  opts.MutableExtension(l2::SealFrameSize::seal_frame_size)->set_max_frame_size(16384);
  auto bytes = prototext::Marshal(opts);
  ASSERT_TRUE(bytes.ok());
  // The tag is 1004 * 8 + 2 = 8034, which as a varint is e2 3e. Then come length 2 and field 1
  // with value 3. The frame size extension has the higher number 1010 and follows these five
  // bytes; it is checked after decoding.
  EXPECT_EQ(bytes.value().substr(0, 5),
            std::string("\xe2\x3e\x02\x08\x03", 5));  // field 1004, bytes
  l2::AuthenticatedOptions back;
  ASSERT_FALSE(prototext::Unmarshal(bytes.value(), &back));
  EXPECT_EQ(back.GetExtension(l2::RpcWireProtocol::rpc_wire_protocol).minor_version(), 3);
  EXPECT_EQ(back.GetExtension(l2::SealFrameSize::seal_frame_size).max_frame_size(), 16384u);
  // Presence is tested because GetExtension on an absent extension returns a default instance and
  // would not show the difference.
  EXPECT_FALSE(back.HasExtension(l2::Bamm2MessageHash::bamm2_message_hash));

  // A closed enum: an unknown algorithm goes to the unknown fields.
  l2::MachineCertDigest digest;
  // 0a 01 ff puts one byte in field 1, and 10 07 puts 7 in field 2, a number the algorithm enum
  // does not declare. The parse still succeeds.
  ASSERT_FALSE(prototext::Unmarshal(std::string("\x0a\x01\xff\x10\x07", 5), &digest));
  EXPECT_EQ(digest.value(), "\xff");
  // To the accessors the field looks unset, so the value 7 can be seen only through the unknown
  // fields below.
  EXPECT_FALSE(digest.has_algorithm());
  // Exactly one entry must exist before entry 0 is read. Keeping it there means that serializing
  // the message again does not lose the value.
  ASSERT_EQ(digest.GetReflection()->GetUnknownFields(digest).field_count(), 1);
  EXPECT_EQ(digest.GetReflection()->GetUnknownFields(digest).field(0).number(), 2);
  EXPECT_EQ(digest.GetReflection()->GetUnknownFields(digest).field(0).varint(), 7u);

  // Fields that were never set read as zero in a new message.
  EXPECT_EQ(l2::PspTrafficKeyProto().spi(), 0u);
  EXPECT_EQ(l2::RpcWireProtocol().minor_version(), 0);
  // The enumerator's number is what travels on the wire, so renumbering it would change the
  // meaning of data already encoded.
  EXPECT_EQ(l2::CECPQ2_SHA512_3DH, 105);
  EXPECT_EQ(l2::ZUNDERBY_SECUREWRAPPER_AES128_CTR_VMAC128, 101);
}

}  // namespace
}  // namespace zb::quarn
