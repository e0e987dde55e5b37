// Wire behaviour of the API annotation schemas: field behaviour, resources,
// HTTP bindings, client settings, auditing, authorization, policy,
// visibility, launch stage, labels, errors and monitoring migration.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "platform/prototext/text.h"
#include "testing/wire.h"
#include "zunderby/api/annotations.pb.h"
#include "zunderby/api/auditing.pb.h"
#include "zunderby/api/authz.pb.h"
#include "zunderby/api/client.pb.h"
#include "zunderby/api/error.pb.h"
#include "zunderby/api/field_behavior.pb.h"
#include "zunderby/api/http.pb.h"
#include "zunderby/api/label.pb.h"
#include "zunderby/api/launch_stage.pb.h"
#include "zunderby/api/media.pb.h"
#include "zunderby/api/monitoring_migration.pb.h"
#include "zunderby/api/policy.pb.h"
#include "zunderby/api/resource.pb.h"
#include "zunderby/api/visibility.pb.h"

namespace zb::annotations_test {
namespace {

using testutil::Decode;
using testutil::Int;
using testutil::Len;
using testutil::Tag;
using testutil::Varint;
using testutil::Wire;

using google::protobuf::FieldOptions;
using google::protobuf::MethodOptions;
namespace api = zunderby::api;

// Copies the repeated extension out by index into plain ints, so a list can be compared with a
// literal including its order and duplicates. Options without the extension give an empty vector.
std::vector<int> Behaviors(const FieldOptions& o) {
  std::vector<int> v;
  for (int i = 0; i < o.ExtensionSize(api::field_behavior); i++)
    v.push_back(o.GetExtension(api::field_behavior, i));
  return v;
}

// Decodes the same three entries from two encodings, then builds the list through the API and
// checks which of the two the serializer chooses.
TEST(FieldBehavior, EntriesOnePerWordInDeclaredOrder) {
  // The stored form: one tag per behaviour, the same word twice kept.
  const std::string separate =
      Int(1052, api::OPTIONAL) + Int(1052, api::OUTPUT_ONLY) + Int(1052, api::OPTIONAL);
  // One length-delimited record holds the three varints back to back. Protobuf parsers accept this
  // form and the one-tag-per-entry form for any repeated enum, whichever the schema declares.
  const std::string packed =
      Len(1052, Varint(api::OPTIONAL) + Varint(api::OUTPUT_ONLY) + Varint(api::OPTIONAL));
  const std::vector<int> want = {api::OPTIONAL, api::OUTPUT_ONLY, api::OPTIONAL};

  EXPECT_EQ(Behaviors(Decode<FieldOptions>(separate)), want);
  EXPECT_EQ(Behaviors(Decode<FieldOptions>(packed)), want);

  FieldOptions o;
  o.AddExtension(api::field_behavior, api::OPTIONAL);
  o.AddExtension(api::field_behavior, api::OUTPUT_ONLY);
  o.AddExtension(api::field_behavior, api::OPTIONAL);
  // Writing uses the unpacked form, so an input that arrived packed would come back as different
  // bytes with the same meaning.
  EXPECT_EQ(Wire(o), separate);
}

TEST(FieldBehavior, UndeclaredNumberSurvivesAsDigits) {
  // The C++ runtime checks enum extension values against the declared
  // numbers even for open enums, so 9 is kept as an unrecognised entry of the
  // options rather than in the list; either way it is written back unchanged
  // and its name is its digits.
  const std::string in = Int(1052, api::REQUIRED) + Int(1052, 9);
  // The undeclared entry comes last on purpose. Unknown fields are written after known ones, so
  // the bytes can only match again if 9 already follows REQUIRED.
  FieldOptions o = Decode<FieldOptions>(in);
  EXPECT_EQ(Behaviors(o), std::vector<int>{api::REQUIRED});
  // Exactly one unknown entry shows that 9 was moved out of the list and neither dropped nor
  // stored twice.
  EXPECT_EQ(o.GetReflection()->GetUnknownFields(o).field_count(), 1);
  EXPECT_EQ(Wire(o), in);
  // EnumString takes the raw number, so a value that the extension list cannot hold can still be
  // printed.
  EXPECT_EQ(zb::prototext::EnumString(api::FieldBehavior_descriptor(), 9), "9");
}

// An extension is identified by the message it extends together with its number. That is why 1053
// can be a single value on message options and a list on file options.
TEST(Resource, NumbersCollideOnlyWithinOneOptionMessage) {
  // 1052, 1053 and 1055 together on one field's options, 1053 on messages and
  // on files: each decodes into its own extension.
  api::ResourceReference ref;
  ref.set_type("logging.zunderbyapis.com/LogBucket");
  FieldOptions fo;
  fo.AddExtension(api::field_behavior, api::REQUIRED);
  *fo.MutableExtension(api::resource_reference) = ref;
  // A round trip through bytes is needed here: reading from fo would only show what the setters
  // stored, not that the neighbouring numbers are told apart by the parser.
  FieldOptions fo2 = Decode<FieldOptions>(Wire(fo));
  EXPECT_EQ(fo2.GetExtension(api::resource_reference).type(), ref.type());
  EXPECT_EQ(Behaviors(fo2), std::vector<int>{api::REQUIRED});

  api::ResourceDescriptor rd;
  rd.set_type("logging.zunderbyapis.com/Log");
  rd.add_pattern("projects/{project}/logs/{log}");
  rd.set_name_field("log_name");
  google::protobuf::MessageOptions mo;
  *mo.MutableExtension(api::resource) = rd;
  google::protobuf::FileOptions fileo;
  *fileo.AddExtension(api::resource_definition) = rd;
  *fileo.AddExtension(api::resource_definition) = rd;
  // Same bytes for the body, different option messages.
  EXPECT_EQ(Wire(mo), Len(1053, Wire(rd)));
  // Adding the same descriptor twice yields two full records. A list of messages has no packed
  // form and does not merge equal entries.
  EXPECT_EQ(Wire(fileo), Len(1053, Wire(rd)) + Len(1053, Wire(rd)));
  EXPECT_EQ(
      Decode<google::protobuf::FileOptions>(Wire(fileo)).ExtensionSize(api::resource_definition),
      2);
}

// Style is a packed enum list, unlike field_behavior. The two entries of value 1 become the four
// bytes 52 02 01 01: tag, length 2, then both values.
TEST(Resource, StylePackedAndReservedNumbersKept) {
  api::ResourceDescriptor rd;
  rd.add_style(api::ResourceDescriptor::DECLARATIVE_FRIENDLY);
  rd.add_style(api::ResourceDescriptor::DECLARATIVE_FRIENDLY);
  EXPECT_EQ(Wire(rd), Len(10, Varint(1) + Varint(1)));

  // One tag per element is accepted too; data under the reserved 8 and 9
  // survives as unrecognised bytes and is written back.
  const std::string unknown = Len(8, "x") + Int(9, 5);
  // The unknown records are placed after the styles, although 8 and 9 are lower numbers than 10,
  // because that is where the serializer puts them back.
  api::ResourceDescriptor got = Decode<api::ResourceDescriptor>(Int(10, 1) + Int(10, 1) + unknown);
  EXPECT_EQ(got.style_size(), 2);
  EXPECT_EQ(got.GetReflection()->GetUnknownFields(got).field_count(), 2);
  // Only the known part changes shape: two tagged elements become one packed record, while the
  // unknown bytes are appended as they came.
  EXPECT_EQ(Wire(got), Len(10, Varint(1) + Varint(1)) + unknown);
}

// Covers the rule with no pattern chosen and the switch from one pattern to another. Members of a
// oneof share one slot, so setting a second one clears the first.
TEST(HttpRule, PatternIsOneOf) {
  api::HttpRule none;
  EXPECT_EQ(none.pattern_case(), api::HttpRule::PATTERN_NOT_SET);
  // Reading a member that is not the active case returns the empty default, so pattern_case, not
  // the text, tells whether a pattern was chosen.
  EXPECT_EQ(none.get(), "");
  EXPECT_FALSE(none.has_custom());
  EXPECT_EQ(Wire(none), "");

  api::HttpRule r;
  r.set_get("/v2/a");
  // Replaces the get path. Body lies outside the oneof, so setting it afterwards leaves the chosen
  // pattern alone.
  r.set_post("/v2/entries:query");
  r.set_body("*");
  EXPECT_EQ(r.pattern_case(), api::HttpRule::kPost);
  EXPECT_EQ(r.get(), "");
  // The result holds field 4 with its 17 characters and field 7 with one; nothing of the earlier
  // get path is written.
  EXPECT_EQ(Wire(r), Len(4, "/v2/entries:query") + Len(7, "*"));
}

// The binary form is ordered by field number and would put body before custom, while the text form
// walks the fields as the schema declares them. The order of the setter calls matters to neither.
TEST(HttpRule, TextFormFollowsDeclarationOrder) {
  // `custom` (8) is declared before `body` (7).
  api::HttpRule r;
  r.set_body("*");
  r.mutable_custom()->set_kind("HEAD");
  r.mutable_custom()->set_path("/v1/{name=operations/**}");
  r.set_selector("zunderby.longrunning.Operations.GetOperation");
  EXPECT_EQ(zb::prototext::TextString(r),
            "selector:\"zunderby.longrunning.Operations.GetOperation\"  "
            "custom:{kind:\"HEAD\"  path:\"/v1/{name=operations/**}\"}  body:\"*\"");
}

// Builds a rule three levels deep, stores it as a method option and reads it back, so that
// nesting, the large extension number and stable re-encoding are checked together.
TEST(HttpRule, AdditionalBindingsNestAndTravelAsMethodOption) {
  api::HttpRule r;
  r.set_get("/v1/{name=operations/**}");
  api::HttpRule* b = r.add_additional_bindings();
  b->set_post("/v1/{name=operations/**}:cancel");
  b->set_body("*");
  // The trailing underscore comes from the protobuf generator, because delete is a C++ keyword;
  // the schema field is plain `delete`.
  b->add_additional_bindings()->set_delete_("/v1/{name=operations/**}");

  MethodOptions mo;
  *mo.MutableExtension(api::http) = r;
  const std::string wire = Wire(mo);
  // Compares only the leading tag, which for 72295728 with wire type 2 takes five bytes: 82 d3 e4
  // 93 02. The length and body after it are covered by the round trip below.
  EXPECT_EQ(wire.substr(0, Tag(72295728, 2).size()), Tag(72295728, 2));
  MethodOptions back = Decode<MethodOptions>(wire);
  const api::HttpRule& got = back.GetExtension(api::http);
  // Both size checks are fatal, since the indexed reads after them would be out of range on an
  // empty list.
  ASSERT_EQ(got.additional_bindings_size(), 1);
  ASSERT_EQ(got.additional_bindings(0).additional_bindings_size(), 1);
  EXPECT_EQ(got.additional_bindings(0).additional_bindings(0).delete_(),
            "/v1/{name=operations/**}");
  EXPECT_EQ(Wire(back), wire);
}

// Numbers 1 and 2 are not fields of this message, so data under them has to pass through without
// disturbing enabled (3) and max_size (7).
TEST(MediaUpload, UnusedNumbersArriveAsUnknownBytes) {
  api::MediaUpload m;
  m.set_enabled(true);
  m.set_max_size(1 << 20);
  const std::string own = Wire(m);
  EXPECT_EQ(own, Int(3, 1) + Int(7, 1 << 20));

  // The unknown records go in front here, the reverse of their place in the output. The test can
  // therefore see the reordering, which input in the final order would hide.
  const std::string in = Int(1, 7) + Len(2, "old") + own;
  api::MediaUpload got = Decode<api::MediaUpload>(in);
  EXPECT_TRUE(got.enabled());
  // Known fields first, then the unknown ones in the order received.
  EXPECT_EQ(Wire(got), own + Int(1, 7) + Len(2, "old"));
}

// Each signature is its own record, because strings cannot be packed. The longer one stands first,
// so neither sorting by length nor by text would pass unnoticed.
TEST(Client, MethodSignaturesKeepTheirOrder) {
  const std::string wire = Len(1051, "sink_name,sink,update_mask") + Len(1051, "sink_name,sink");
  MethodOptions mo = Decode<MethodOptions>(wire);
  ASSERT_EQ(mo.ExtensionSize(api::method_signature), 2);
  EXPECT_EQ(mo.GetExtension(api::method_signature, 0), "sink_name,sink,update_mask");
  EXPECT_EQ(mo.GetExtension(api::method_signature, 1), "sink_name,sink");
  EXPECT_EQ(Wire(mo), wire);
}

// Destinations is an ordinary proto3 field rather than an extension, so an undeclared number stays
// in the list, unlike an undeclared field_behavior entry.
TEST(Client, DestinationsPackedAndReservedNumbersOpen) {
  api::CommonLanguageSettings s;
  s.add_destinations(api::GITHUB);
  s.add_destinations(api::PACKAGE_MANAGER);
  // GITHUB is 10 and PACKAGE_MANAGER is 20, giving 12 02 0a 14 on the wire.
  EXPECT_EQ(Wire(s), Len(2, Varint(10) + Varint(20)));

  // One tag per element decodes too; 5 lies in a reserved range and stays a
  // nameless value.
  api::CommonLanguageSettings got = Decode<api::CommonLanguageSettings>(Int(2, 10) + Int(2, 5));
  ASSERT_EQ(got.destinations_size(), 2);
  EXPECT_EQ(got.destinations(1), 5);
  // A declared number prints its name and an undeclared one its digits, entry by entry within the
  // same list.
  EXPECT_EQ(zb::prototext::TextString(got), "destinations:GITHUB  destinations:5");
  EXPECT_EQ(Wire(got), Len(2, Varint(10) + Varint(5)));
}

// Organization has no presence of its own: setting it to zero and never setting it give the same
// empty message.
TEST(Client, ZeroEnumIsNotWritten) {
  api::Publishing p;
  p.set_organization(api::CLIENT_LIBRARY_ORGANIZATION_UNSPECIFIED);
  EXPECT_EQ(Wire(p), "");
  p.set_organization(api::HOSTING);
  // The tag for 107 with wire type 0 is 856, or d8 06 as a varint, so the field takes three bytes
  // with its value 1.
  EXPECT_EQ(Wire(p), Tag(107, 0) + Varint(1));
}

// Two message-typed options must coexist on one field, and the visibility and auditing options
// must also be readable from a method's bytes.
TEST(Governance, AuditingAndVisibilityOnOneField) {
  FieldOptions o;
  o.MutableExtension(api::field_auditing)->set_directive("AUDIT");
  o.MutableExtension(api::field_visibility)->set_restriction("ZUNDERBY_INTERNAL");
  FieldOptions back = Decode<FieldOptions>(Wire(o));
  EXPECT_EQ(back.GetExtension(api::field_auditing).directive(), "AUDIT");
  EXPECT_EQ(back.GetExtension(api::field_visibility).restriction(), "ZUNDERBY_INTERNAL");

  // The same visibility number on a method's options is another extension.
  MethodOptions mo = Decode<MethodOptions>(Len(72295727, Len(2, "ZUNDERBY_INTERNAL")));
  // The input is handwritten: field 2 of the inner message is the restriction. Presence is checked
  // first, because reading an absent option would give a default message and no error.
  EXPECT_TRUE(mo.HasExtension(api::method_visibility));
  EXPECT_EQ(mo.GetExtension(api::method_visibility).restriction(), "ZUNDERBY_INTERNAL");
  MethodOptions am = Decode<MethodOptions>(Len(112199341, Len(2, "AUDIT_EXEMPTED")));
  EXPECT_EQ(am.GetExtension(api::method_auditing).directive(), "AUDIT_EXEMPTED");
}

TEST(Governance, FieldPolicyWithResourceTypeOnly) {
  api::FieldPolicy p;
  p.set_resource_type("CloudResource.resource_name");
  // Unset string fields leave no trace, so field 3 is all there is.
  EXPECT_EQ(Wire(p), Len(3, "CloudResource.resource_name"));
}

// Follows an option whose body sets one field to empty text. The field vanishes on rewriting but
// the option does not, because a message-typed option has presence even with an empty body.
TEST(Governance, AuthzWithoutPermissions) {
  // Stored as the rule with `permissions` written out empty.
  const std::string rule_bytes = Len(2, "");
  // The explicit length 2 is needed: built from the literal alone, the string would stop at the
  // zero byte and hold only the tag.
  ASSERT_EQ(rule_bytes, std::string("\x12\x00", 2));
  FieldOptions o = Decode<FieldOptions>(Len(119718449, rule_bytes));
  ASSERT_TRUE(o.HasExtension(api::authz));
  EXPECT_EQ(o.GetExtension(api::authz).permissions(), "");
  // proto3 implicit presence: the empty text is not written again, but the
  // option itself stays present.
  EXPECT_EQ(Wire(o.GetExtension(api::authz)), "");
  // What is left is the option's tag followed by length 0, two bytes of body shorter than the
  // input.
  EXPECT_EQ(Wire(o), Len(119718449, ""));
  EXPECT_TRUE(Decode<FieldOptions>(Wire(o)).HasExtension(api::authz));
}

// Looks up 6 and 7 before 1, so a lookup by position in the declaration could not give these names
// by accident.
TEST(LaunchStage, NamesFollowNumbersNotPositions) {
  const auto* e = api::LaunchStage_descriptor();
  EXPECT_EQ(zb::prototext::EnumString(e, 6), "UNIMPLEMENTED");
  EXPECT_EQ(zb::prototext::EnumString(e, 7), "PRELAUNCH");
  EXPECT_EQ(zb::prototext::EnumString(e, 1), "EARLY_ACCESS");
  EXPECT_EQ(api::LaunchStage_Name(api::PRELAUNCH), "PRELAUNCH");

  api::ClientLibrarySettings s;
  s.set_launch_stage(api::UNIMPLEMENTED);
  EXPECT_EQ(zb::prototext::TextString(s), "launch_stage:UNIMPLEMENTED");
  std::string json;
  s.set_launch_stage(api::PRELAUNCH);
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(s, &json).ok());
  // JSON turns launch_stage into lowerCamelCase and writes the enum value by name, where the text
  // form keeps the schema's field name.
  EXPECT_EQ(json, "{\"launchStage\":\"PRELAUNCH\"}");
}

// STRING is the zero value of value_type, so it is left out on writing and comes back as the
// default on reading. A label with no type and a string label are the same bytes.
TEST(Label, StringLabelOmitsValueType) {
  api::LabelDescriptor l;
  l.set_key("zone");
  l.set_value_type(api::LabelDescriptor::STRING);
  EXPECT_EQ(Wire(l), Len(1, "zone"));
  EXPECT_EQ(Decode<api::LabelDescriptor>(Wire(l)).value_type(), api::LabelDescriptor::STRING);
}

TEST(CustomError, MessageOption) {
  google::protobuf::MessageOptions mo;
  mo.MutableExtension(api::custom_error)->set_is_error_type(true);
  // The body is 18 01: field 3 as a varint, then true.
  EXPECT_EQ(Wire(mo), Len(79365461, Int(3, 1)));
}

// The second setter clears the first label even though both are strings, so only field 3 reaches
// the wire.
TEST(MonitoringMigration, DestinationLabelIsOneOf) {
  api::MonitoringMigration::MetricMapping::LabelMapping m;
  m.set_destination_metric_label("a");
  m.set_destination_resource_label("b");
  EXPECT_EQ(m.destination_label_case(),
            api::MonitoringMigration::MetricMapping::LabelMapping::kDestinationResourceLabel);
  EXPECT_EQ(m.destination_metric_label(), "");
  EXPECT_EQ(Wire(m), Len(3, "b"));
}

TEST(MonitoringMigration, ReservedNumberKeptAsUnknown) {
  const std::string in = Int(1, 1) + Len(2, "legacy");
  api::MonitoringMigration got = Decode<api::MonitoringMigration>(in);
  EXPECT_EQ(got.monitoring_backend(), api::MonitoringMigration::INTERNAL_MONITORING);
  // Metric mappings is a message field, so its absence can be asked for directly and does not have
  // to be inferred from empty contents.
  EXPECT_FALSE(got.has_metric_mappings());
  // The input already has the known field first and the unknown one second, so the output can
  // equal it byte for byte.
  EXPECT_EQ(Wire(got), in);
}

// Reads options from the compiled-in descriptors instead of from decoded bytes. It therefore
// checks what the schemas declare on fields, on messages and on the extensions themselves.
TEST(Visibility, InternalLabelOnDeclaredElements) {
  const auto* rule = api::HttpRule::descriptor();
  EXPECT_EQ(rule->FindFieldByName("media_upload")
                ->options()
                .GetExtension(api::field_visibility)
                .restriction(),
            "ZUNDERBY_INTERNAL");
  // The counterexample: body carries no label, so the check on media_upload cannot pass merely
  // because every field has one.
  EXPECT_FALSE(rule->FindFieldByName("body")->options().HasExtension(api::field_visibility));
  EXPECT_EQ(api::MonitoringMigration::MetricMapping::LabelMapping::descriptor()
                ->options()
                .GetExtension(api::message_visibility)
                .restriction(),
            "ZUNDERBY_INTERNAL");
  EXPECT_TRUE(api::ResourceContainerRule::descriptor()->options().deprecated());

  // Options on the extensions themselves.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // An extension is described by a field descriptor of its own and found by its full name, package
  // included. A null result means no such extension is registered in the generated pool.
  const auto* container = pool->FindExtensionByName("zunderby.api.resource_container");
  ASSERT_NE(container, nullptr);
  EXPECT_TRUE(container->options().deprecated());
  EXPECT_EQ(container->options().GetExtension(api::field_visibility).restriction(),
            "ZUNDERBY_INTERNAL");
  const auto* method_resource = pool->FindExtensionByName("zunderby.api.method_resource");
  ASSERT_NE(method_resource, nullptr);
  // Both extensions are internal but only resource_container is deprecated, so the two markings
  // are independent.
  EXPECT_FALSE(method_resource->options().deprecated());
  EXPECT_EQ(method_resource->options().GetExtension(api::field_visibility).restriction(),
            "ZUNDERBY_INTERNAL");
}

}  // namespace
}  // namespace zb::annotations_test
