// Registry, defaults and wire form of the internal RPC schema files.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <google/protobuf/descriptor.h>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/loadbalancing-feedback.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "testing/matchers.h"
#include "testing/schema.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using zb::prototext::Marshal;
using zb::prototext::Unmarshal;

// Builds a string from byte values. A plain literal would end at the first 0x00, and the explicit
// cast lets values above 0x7f through.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Marshals and records a failure without ending the test, since a helper that returns a value
// can't use ASSERT. The empty string it then returns lets the caller go on.
std::string Wire(const google::protobuf::Message& m) {
  auto w = Marshal(m);
  EXPECT_TRUE(w.ok()) << w.error().message();
  return w.ok() ? *w : "";
}

TEST(RPCSchema, FilesRegisterUnderTheirPaths) {
  // The generated pool knows the schema files linked into this binary, so a null result means that
  // a file was not linked or was registered under another path.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* path : {"net/rpc/rpc.proto", "net/rpc/stream.proto",
                           "net/rpc/common/security-level-insufficient.proto",
                           "net/rpc/loadbalancing-feedback.proto"}) {
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;
  }
  const FileDescriptor* f = pool->FindFileByName("net/rpc/rpc.proto");
  // Must stop the test here, because the descriptor is dereferenced from the next line on.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(f->message_type_count(), 35);
  // The totals cover the top level and one level inside each message; anything nested deeper is
  // not counted. Adding a message, enum or extension to the schema means updating these numbers.
  int nested = 0;
  int enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) {
    nested += f->message_type(i)->nested_type_count();
    enums += f->message_type(i)->enum_type_count();
  }
  EXPECT_EQ(nested, 5);
  EXPECT_EQ(enums, 11);
  int extensions = f->extension_count();
  for (int i = 0; i < f->message_type_count(); ++i)
    extensions += f->message_type(i)->extension_count();
  EXPECT_EQ(extensions, 1);

  // A set makes the order of imports irrelevant, while the exact comparison still catches one that
  // is added or dropped.
  std::set<std::string> imports;
  for (int i = 0; i < f->dependency_count(); ++i) imports.insert(f->dependency(i)->name());
  EXPECT_EQ(imports,
            (std::set<std::string>{
                "google/protobuf/duration.proto", "net/proto2/bridge/proto/message_set.proto",
                "net/rpc/stream.proto", "net/rpc/veltrum-context.proto",
                "perftools/tracing/proto/rpc_traced_request.proto",
                "privacy/context/proto/privacy_context.proto",
                "security/quarn/l2/internal/lib/psp/psp.proto", "util/task/status.proto"}));

  zb::testutil::ExpectFileDeclares("net/rpc/stream.proto", {.messages = {"rpc.StreamHeader"}});
  zb::testutil::ExpectFileDeclares("net/rpc/common/security-level-insufficient.proto",
                                   {.messages = {"rpc.NeedsBetterSecurityLevel"},
                                    .enums = {"rpc.NeedsBetterSecurityLevel.SecurityLevel"}});
  zb::testutil::ExpectFileDeclares("net/rpc/loadbalancing-feedback.proto",
                                   {.messages = {"rpc.LoadBalancingFeedback"}});
}

// Puts three unrelated records into one MessageSet and reads them back after a trip through the
// wire form, where each item is identified by its extension number.
TEST(RPCSchema, MessageSetItemsDecodeIntoTheirRecords) {
  proto2::bridge::MessageSet set;
  RPC_LogEntry* entry = set.MutableExtension(RPC_LogEntry::message_set_extension);
  entry->set_type(RPC_LogEntry::SERVER_RESPONSE);
  // An entry with only its type set does not marshal, as the "log entry" case further down shows,
  // so the size has to be filled in too.
  entry->set_bytes(12);
  set.MutableExtension(rpc::NeedsBetterSecurityLevel::message_set_extension)
      ->set_needed_security_level(rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);
  set.MutableExtension(rpc::LoadBalancingFeedback::message_set_extension)->set_qps(3);

  proto2::bridge::MessageSet back;
  ASSERT_THAT(Unmarshal(Wire(set), &back), zb::testutil::IsOk());
  ASSERT_TRUE(back.HasExtension(RPC_LogEntry::message_set_extension));
  EXPECT_EQ(back.GetExtension(RPC_LogEntry::message_set_extension).bytes(), 12);
  EXPECT_EQ(back.GetExtension(rpc::NeedsBetterSecurityLevel::message_set_extension)
                .needed_security_level(),
            rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);
  EXPECT_EQ(back.GetExtension(rpc::LoadBalancingFeedback::message_set_extension).qps(), 3);
  // These numbers are the type ids of the items on the wire. If one changed, peers and stored data
  // using the old number would no longer decode into the record.
  EXPECT_EQ(RPC_LogEntry::message_set_extension.number(), 70673443);
  EXPECT_EQ(rpc::NeedsBetterSecurityLevel::message_set_extension.number(), 34012622);
  EXPECT_EQ(rpc::LoadBalancingFeedback::message_set_extension.number(), 41997751);
}

// Reads unset fields of fresh messages. A field left out on the wire is read as its default, so
// changing one, such as the -1 token counts or the true flags, changes what existing messages
// mean.
TEST(RPCSchema, Defaults) {
  EXPECT_EQ(RPC_Request().type(), RPC_Request::REQUEST);
  EXPECT_TRUE(RPC_Response().final_response());
  EXPECT_EQ(rpc::StreamHeader().initial_client_tokens(), -1);
  EXPECT_EQ(rpc::StreamHeader().initial_server_tokens(), -1);
  EXPECT_EQ(RPC_ClientLoadBalancingMetadata().client_policy(), 1);
  EXPECT_TRUE(RPC_StreamingOption().server_streaming_supported());
  EXPECT_TRUE(RPC_ClientStreamingOption().send_response_extensions_on_abort());
  EXPECT_FALSE(RPC_LoadBalancingFeedbackOption().enable_feedback());
  EXPECT_FALSE(RPC_ClientChannelOptions().request_method_map());
  EXPECT_EQ(RPC_ServerChannelOptions::Option().type(), RPC_ServerChannelOptions::UNKNOWN);
  EXPECT_TRUE(RPC_EnhancedHCResponse().insecure_allowed());
  EXPECT_EQ(rpc::LoadBalancingFeedback().utilization_adjustment(), 1);
  EXPECT_EQ(rpc::LoadBalancingFeedback().utilization(), 0);
  EXPECT_EQ(rpc::NeedsBetterSecurityLevel().needed_security_level(),
            rpc::NeedsBetterSecurityLevel::NONE);
}

// Fixes exact bytes. A tag is the field number times 8 plus the wire type, written as a varint
// with the low seven bits first.
TEST(RPCSchema, WireForms) {
  RPC_Request req;
  req.mutable_privacy_context();
  // 0x8a 0x02 is 10 + 2 * 128 = 266, which is field 33 with wire type 2, and the 0x00 is its
  // length. An empty submessage that was touched is still sent.
  EXPECT_EQ(Wire(req), Bytes({0x8a, 0x02, 0x00}));
  RPC_Response resp;
  resp.mutable_privacy_context();
  // 0xda 0x01 is 90 + 128 = 218: field 27, wire type 2.
  EXPECT_EQ(Wire(resp), Bytes({0xda, 0x01, 0x00}));
  RPC_Request tagged;
  tagged.mutable_veltrum_context()->set_tracking_tag("");
  // 0x5a is field 11 with 2 bytes inside: 0x12 for field 2, then length 0. A string set to ""
  // counts as present and is written.
  EXPECT_EQ(Wire(tagged), Bytes({0x5a, 0x02, 0x12, 0x00}));

  // Repeated scalars are not packed.
  RPC_ClientChannelOptions opts;
  opts.add_sensitive_options(10);
  opts.add_sensitive_options(9);
  // The tag 0x90 0x01 is 144, field 18 as a varint, and it comes before each value. A packed list
  // would have one tag and a length.
  EXPECT_EQ(Wire(opts), Bytes({0x90, 0x01, 0x0a, 0x90, 0x01, 0x09}));
  // A client option is a group.
  RPC_ClientChannelOptions grouped;
  grouped.add_option()->set_type(RPC_ClientChannelOptions::NETMON_REMOTE_LABEL);
  // 0x0b opens group 1 and 0x0c closes it, so there is no length. Between them, 0x10 0x02 is field
  // 2 with the value 2.
  EXPECT_EQ(Wire(grouped), Bytes({0x0b, 0x10, 0x02, 0x0c}));
  EXPECT_EQ(zb::prototext::TextString(grouped), "Option:{type:2}");
}

// Each message lacks something required. Marshal and Unmarshal must report that as an error the
// caller can handle.
TEST(RPCSchema, RequiredFieldsFailInsteadOfAborting) {
  struct Case {
    const char* name;
    std::unique_ptr<google::protobuf::Message> m;
  };
  std::vector<Case> cases;
  cases.push_back({"auth session_id", std::make_unique<RPC_AuthMessage>()});
  // Filling the other field leaves session_id as the missing one; the next case does the reverse.
  static_cast<RPC_AuthMessage*>(cases.back().m.get())->set_protocol("p");
  cases.push_back({"auth protocol", std::make_unique<RPC_AuthMessage>()});
  static_cast<RPC_AuthMessage*>(cases.back().m.get())->set_session_id(1);
  cases.push_back({"security header", std::make_unique<RPC_Request>()});
  // Creating the header without filling it shows that the check also reaches into submessages. The
  // client option below does the same for an element of a repeated group.
  static_cast<RPC_Request*>(cases.back().m.get())->mutable_sec_header();
  cases.push_back({"hc request nonce", std::make_unique<RPC_EnhancedHCRequest>()});
  cases.push_back({"hc response nonce", std::make_unique<RPC_EnhancedHCResponse>()});
  cases.push_back({"client option type", std::make_unique<RPC_ClientChannelOptions>()});
  static_cast<RPC_ClientChannelOptions*>(cases.back().m.get())->add_option();
  cases.push_back({"security level", std::make_unique<rpc::NeedsBetterSecurityLevel>()});
  cases.push_back({"log entry", std::make_unique<RPC_LogEntry>()});
  static_cast<RPC_LogEntry*>(cases.back().m.get())->set_type(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Marshal(*c.m).ok());
    // New() makes an empty message of the same concrete type, so the loop needs no knowledge of
    // which one it holds.
    std::unique_ptr<google::protobuf::Message> empty(c.m->New());
    // Decoding the partial wire form fails the same way.
    EXPECT_FALSE(Unmarshal(c.m->SerializePartialAsString(), empty.get()).ok());
  }
}

TEST(RPCSchema, EnumNamesComeFromTheTables) {
  const auto* type = RPC_Request::TYPE_descriptor();
  EXPECT_EQ(zb::prototext::EnumString(type, RPC_Request::CONNECTION_FAILURE_STATUS),
            "CONNECTION_FAILURE_STATUS");
  // A number without a name in the enum prints as its decimal digits, so a value from a newer peer
  // still shows in text.
  EXPECT_EQ(zb::prototext::EnumString(type, 42), "42");
  EXPECT_EQ(zb::prototext::EnumString(RPC_WireProtocolVersion::VERSION_descriptor(), 9),
            "CONNECTION_FAILURE_STATUS_UNKNOWN_OK");
  EXPECT_EQ(zb::prototext::EnumString(RPC_LogEntry::Type_descriptor(), 8),
            "STREAM_SERVER_RESPONSE");
}

}  // namespace
