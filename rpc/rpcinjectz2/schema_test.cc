// The fault-injection rule schema: its registered declarations, presence and
// oneof behaviour, open enums, and its wire and text forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "net/rpc/contrib/rpcinjectz2/rpcinjectz2.pb.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "testing/schema.h"
#include "testing/wire.h"

namespace zb::rpcinjectz2 {
namespace {

namespace pb = ::rpcinjectz2;
using google::protobuf::FieldDescriptor;

// The descriptor pool finds a file by this exact registered path, so it must match the name the
// generated code was built under.
constexpr const char* kFile = "net/rpc/contrib/rpcinjectz2/rpcinjectz2.proto";

// Kept in declaration order, because the test below compares entry i with the descriptor's message
// i. A message added to the schema needs its name at the same position here and a new count in
// that test.
const std::vector<std::string> kMessages = {
    "Rule",
    "RequestFieldMatcher",
    "CompoundRequestFieldMatcher",
    "HashThreshold",
    "HashComponentSelector",
    "TimeSpec",
    "Action",
    "RuleStats",
    "StatefulCreateRulesReq",
    "CreateRuleReq",
    "BatchCreateRulesReq",
    "CreateRuleResp",
    "BatchCreateRulesResp",
    "DeleteRuleReq",
    "DeleteRuleResp",
    "DeleteAllRulesReq",
    "DeleteAllRulesResp",
    "LookupRuleReq",
    "LookupRuleResp",
    "LookupAllRulesReq",
    "LookupAllRulesResp",
};

TEST(Schema, DeclaresEveryNameInOrder) {
  std::vector<std::string> messages, enums;
  for (const std::string& m : kMessages) messages.push_back("rpcinjectz2." + m);
  for (const char* e : {"RuleType", "CustomMatcherKey", "CompoundType", "ActionType", "Position"}) {
    enums.push_back(std::string("rpcinjectz2.") + e);
  }
  testutil::ExpectFileDeclares(kFile, {.messages = messages, .enums = enums});

  const auto* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kFile);
  // Fatal, since the checks that follow dereference the descriptor.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->package(), "rpcinjectz2");
  EXPECT_EQ(f->service_count(), 0);
  // The count is asserted before the loop so that neither the descriptor nor kMessages is indexed
  // past its end.
  ASSERT_EQ(f->message_type_count(), 21);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(f->message_type(i)->name(), kMessages[i]) << i;
  ASSERT_EQ(f->enum_type_count(), 5);
  EXPECT_EQ(f->enum_type(3)->name(), "ActionType");
  ASSERT_EQ(f->dependency_count(), 2);
}

// Descriptor index follows the order of declaration, not the field number: peer_cell_regexp is
// number 10 but sits at index 5, between numbers 5 and 6. Numbers fix the wire format, so changing
// one breaks data already encoded.
TEST(Schema, FieldsOfRuleKeepDeclarationOrderAndNumbers) {
  const auto* d = pb::Rule::descriptor();
  const std::vector<std::pair<std::string, int>> want = {
      {"type", 1},
      {"rpc_target_regexp", 2},
      {"rpc_service_regexp", 3},
      {"rpc_method_regexp", 4},
      {"remote_user_regexp", 5},
      {"peer_cell_regexp", 10},
      {"max_matches", 6},
      {"actions", 7},
      {"description", 8},
      {"qos", 9},
      {"veltrum_tag", 11},
      {"veltrum_value_regex", 12},
      {"custom_matcher", 13},
      {"ravix_mask_set", 14},
      {"rpc_global_ids", 15},
      {"stateful", 16},
      {"start_time", 17},
      {"end_time", 18},
      {"peer_realm_acl", 19},
      {"request_field_match", 20},
      {"hash_threshold", 21},
  };
  // A size mismatch must stop the test here, or want[i] could run out of range.
  ASSERT_EQ(d->field_count(), static_cast<int>(want.size()));
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_EQ(d->field(i)->name(), want[i].first) << i;
    EXPECT_EQ(d->field(i)->number(), want[i].second) << want[i].first;
  }
  EXPECT_EQ(d->FindFieldByName("ravix_mask_set")->json_name(), "ravixMaskSet");
  EXPECT_EQ(d->FindFieldByName("veltrum_value_regex")->json_name(), "veltrumValueRegex");
  EXPECT_EQ(d->FindFieldByName("start_time")->message_type()->full_name(),
            "google.protobuf.Timestamp");
  // Packing decides the bytes that WireForm expects for this field.
  EXPECT_TRUE(d->FindFieldByName("rpc_global_ids")->is_packed());
  // Without presence, a max_matches of 0 cannot be told from one never set, whereas hash_threshold
  // can be tested for being set.
  EXPECT_FALSE(d->FindFieldByName("max_matches")->has_presence());
  EXPECT_TRUE(d->FindFieldByName("hash_threshold")->has_presence());

  // Out-of-order numbers elsewhere.
  EXPECT_EQ(pb::Action::descriptor()->field(3)->name(), "min_delay_ms");
  EXPECT_EQ(pb::Action::descriptor()->field(3)->number(), 6);
  EXPECT_EQ(pb::TimeSpec::descriptor()->field(1)->name(), "offset");
  EXPECT_EQ(pb::TimeSpec::descriptor()->field(1)->number(), 9);
}

// Walks one message through a series of oneof changes, so each step depends on the member left set
// by the one before.
TEST(Schema, OneofOfRequestFieldMatcher) {
  pb::RequestFieldMatcher m;
  EXPECT_EQ(m.value_match_case(), pb::RequestFieldMatcher::VALUE_MATCH_NOT_SET);
  EXPECT_EQ(static_cast<int>(m.value_match_case()), 0);
  // A member set to its zero value is still the member that is set.
  m.set_bool_value(false);
  // The case value is the field number of the member that is set, here 12 for bool_value.
  EXPECT_EQ(static_cast<int>(m.value_match_case()), 12);
  EXPECT_TRUE(m.has_bool_value());
  // Oneof members have presence, so false is printed; a plain proto3 scalar at its zero value
  // would be left out.
  EXPECT_EQ(prototext::TextString(m), "bool_value:false");

  // Setting one member clears the previous one.
  m.set_string_value("x");
  EXPECT_FALSE(m.has_bool_value());
  // Calling the mutable accessor is enough to select compound and drop the string; the type set on
  // it plays no part in that.
  m.mutable_compound()->set_type(pb::COMPOUND_TYPE_ANY);
  EXPECT_EQ(m.value_match_case(), pb::RequestFieldMatcher::kCompound);
  // The getter of an unset member returns the default, so only the has accessor or the case tells
  // unset from empty.
  EXPECT_EQ(m.string_value(), "");
  EXPECT_FALSE(m.has_string_value());
  // Clearing a member that is not the one set leaves the oneof alone.
  m.clear_int64_value();
  EXPECT_TRUE(m.has_compound());
  m.clear_compound();
  EXPECT_EQ(static_cast<int>(m.value_match_case()), 0);

  const auto* oneof = pb::RequestFieldMatcher::descriptor()->FindOneofByName("value_match");
  ASSERT_NE(oneof, nullptr);
  ASSERT_EQ(oneof->field_count(), 10);
  // The ten members take numbers 10 to 19 without a gap, in declaration order.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(oneof->field(i)->number(), 10 + i);
  EXPECT_EQ(oneof->field(9)->name(), "check_is_set");
}

TEST(Schema, EnumsAreOpen) {
  const auto* actions = pb::ActionType_descriptor();
  EXPECT_EQ(prototext::EnumString(actions, 4), "RETURN_CUSTOM_ERROR");
  // A number with no declared name is rendered as its decimal digits.
  EXPECT_EQ(prototext::EnumString(actions, 7), "7");
  EXPECT_EQ(pb::Position_Name(pb::FRONT), "FRONT");
  EXPECT_EQ(pb::FRONT, 1);
  EXPECT_EQ(pb::BACK, 0);

  // An undeclared number survives a round trip.
  pb::Action a;
  a.set_type(static_cast<pb::ActionType>(7));
  pb::Action back;
  // Unmarshal's result converts to true on failure, so ASSERT_FALSE means the parse succeeded.
  ASSERT_FALSE(prototext::Unmarshal(testutil::Wire(a), &back));
  EXPECT_EQ(static_cast<int>(back.type()), 7);
  EXPECT_EQ(prototext::TextString(back), "type:7");
}

TEST(Schema, WireForm) {
  for (const google::protobuf::Message* m : std::vector<const google::protobuf::Message*>{
           &pb::DeleteRuleResp::default_instance(), &pb::DeleteAllRulesReq::default_instance(),
           &pb::DeleteAllRulesResp::default_instance(),
           &pb::LookupAllRulesReq::default_instance()}) {
    EXPECT_EQ(testutil::Wire(*m).size(), 0u) << m->GetTypeName();
  }
  // Zero scalars are not written.
  pb::Action zero;
  // Assigning zero explicitly leaves the same state as never assigning it.
  zero.set_weight(0);
  EXPECT_EQ(testutil::Wire(zero).size(), 0u);

  // Packed: one length-delimited field 15 holding the varints 1, 300.
  pb::Rule r;
  r.add_rpc_global_ids(1);
  r.add_rpc_global_ids(300);
  // The tag is 15 * 8 + 2 = 122, or 7a, and 03 is the payload length. 1 encodes as 01; 300 takes
  // two bytes, its low seven bits (44) with the continuation bit giving ac, then 02.
  EXPECT_EQ(testutil::Hex(testutil::Wire(r)), "7a 03 01 ac 02");
  pb::RuleStats s;
  s.add_action_matches(2);
  s.add_action_matches(3);
  // Field 4 is packed too: 4 * 8 + 2 = 34, or 22, then length 2 and one byte per element.
  EXPECT_EQ(testutil::Hex(testutil::Wire(s)), "22 02 02 03");

  // A reader also takes them unpacked: one varint field per element.
  pb::Rule unpacked;
  // Wire type 0 makes the tag 15 * 8 = 120, or 78, repeated before each element.
  ASSERT_FALSE(prototext::Unmarshal(std::string("\x78\x01\x78\xac\x02", 5), &unpacked));
  EXPECT_EQ(
      std::vector<uint64_t>(unpacked.rpc_global_ids().begin(), unpacked.rpc_global_ids().end()),
      (std::vector<uint64_t>{1, 300}));
  pb::RuleStats unpackedStats;
  // Likewise 4 * 8 = 32, or 20, before each varint.
  ASSERT_FALSE(prototext::Unmarshal(std::string("\x20\x02\x20\x03", 4), &unpackedStats));
  EXPECT_EQ(unpackedStats.action_matches_size(), 2);
  EXPECT_EQ(unpackedStats.action_matches(1), 3);
}

TEST(Schema, TextForm) {
  // Gathers the parser's messages into one string so that a test can search them and print them on
  // failure.
  class Errors : public google::protobuf::io::ErrorCollector {
   public:
    void AddError(int, int, const std::string& m) override { text += m; }
    std::string text;
  };
  // Each call uses a new collector and overwrites err, and ParseFromString clears the output
  // message first, so r and err can be reused without leftovers from an earlier parse.
  auto parse = [](const std::string& text, pb::Rule* out, std::string* err) {
    Errors errors;
    google::protobuf::TextFormat::Parser p;
    p.RecordErrorsTo(&errors);
    const bool ok = p.ParseFromString(text, out);
    *err = errors.text;
    return ok;
  };
  pb::Rule r;
  std::string err;
  // The text format names its fields, and an unknown name fails the parse by default.
  EXPECT_FALSE(parse("rpc_method_regexp: \"x\" no_such_field: 1", &r, &err));
  EXPECT_NE(err.find("no_such_field"), std::string::npos) << err;
  // The side restrictions belong to validation, not to the schema.
  ASSERT_TRUE(
      parse("type: CLIENT_SIDE remote_user_regexp: \"u\" peer_cell_regexp: \"c\"", &r, &err))
      << err;
  EXPECT_EQ(r.peer_cell_regexp(), "c");
  ASSERT_TRUE(
      parse("actions { type: RETURN_APP_ERROR delay_ms: -5 } "
            "start_time { seconds: 10 } rpc_global_ids: [1, 2]",
            &r, &err))
      << err;
  // Printing goes by field number (7, 15, 17), not by input order, and the bracketed list comes
  // back as one entry per element. The negative delay is kept, as the schema sets no range.
  EXPECT_EQ(prototext::TextString(r),
            "actions:{type:RETURN_APP_ERROR  delay_ms:-5}  rpc_global_ids:1  rpc_global_ids:2  "
            "start_time:{seconds:10}");
}

}  // namespace
}  // namespace zb::rpcinjectz2
