// Wire behaviour of the data-governance vocabulary: the classification enums
// and options, search attributes, the DDT context, the logging
// data-governance option, the log-field options and the data-policy
// semantic and retention options.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "platform/prototext/text.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/ddt.pb.h"
#include "privacy/data_governance/attributes/proto/search.pb.h"
#include "storage/quelmar/annotations/proto/retention_annotations.pb.h"
#include "storage/quelmar/annotations/proto/semantic_annotations.pb.h"
#include "testing/wire.h"
#include "zunderby/logging/data_governance.pb.h"

namespace zb::annotations_test {
namespace {

using testutil::Decode;
using testutil::Int;
using testutil::Len;
using testutil::Tag;
using testutil::Varint;
using testutil::Wire;

using google::protobuf::FieldOptions;
using google::protobuf::MessageOptions;
using google::protobuf::MethodOptions;
namespace cls = privacy::data_governance::attributes::classification;
namespace attrs = privacy::data_governance::attributes;

// Counts the unknown records held directly by this message. Each nested message keeps its own set,
// so a submessage has to be asked separately.
size_t UnknownCount(const google::protobuf::Message& m) {
  return m.GetReflection()->GetUnknownFields(m).field_count();
}

// --- logging data governance -------------------------------------------

TEST(DataGovernance, ExactOptionBytes) {
  FieldOptions fo;
  fo.MutableExtension(kelvane::data_governance)->set_source(cls::SOURCE_CUSTOMER);
  // MutableExtension creates the option on the first call and returns the same message on the
  // next, so both setters fill one option.
  fo.MutableExtension(kelvane::data_governance)->set_semantic_context(cls::CONTEXT_ATTRIBUTE);
  // After the five-byte tag come length 04, then 08 06 for source (field 1, value 6) and 10 06 for
  // semantic_context (field 2, value 6).
  EXPECT_EQ(Wire(fo), std::string("\x8a\xb8\xe6\xf8\x0a\x04\x08\x06\x10\x06", 10));
  EXPECT_EQ(
      zb::prototext::TextString(fo),
      "[kelvane.data_governance]:{source:SOURCE_CUSTOMER  semantic_context:CONTEXT_ATTRIBUTE}");

  MethodOptions mo;
  mo.MutableExtension(kelvane::data_governance_response)->set_source(cls::SOURCE_ZUNDERBY);
  mo.MutableExtension(kelvane::data_governance_response)
      ->set_semantic_context(cls::CONTEXT_METADATA);
  // The first tag byte is 92 where the field option had 8a. That is 8 more, which in a tag means
  // the next field number with the same wire type.
  EXPECT_EQ(Wire(mo), std::string("\x92\xb8\xe6\xf8\x0a\x04\x08\x02\x10\x02", 10));
}

// Separates a field missing inside a present option from an option missing altogether. Both read
// as zero, so only the has-checks can tell them apart.
TEST(DataGovernance, AbsentFieldsReadZero) {
  kelvane::LoggingDataGovernance g;
  g.set_source(cls::SOURCE_CUSTOMER);
  EXPECT_EQ(g.semantic_context(), cls::CONTEXT_UNDEFINED);
  EXPECT_FALSE(g.has_semantic_context());
  EXPECT_EQ(Wire(g), Int(1, 6));

  // A field without the option: an absent message whose getters give 0.
  FieldOptions none;
  EXPECT_FALSE(none.HasExtension(kelvane::data_governance));
  // GetExtension on absent options returns a default message instead of failing. A caller that
  // needs to know whether governance was declared must use HasExtension.
  const kelvane::LoggingDataGovernance& absent = none.GetExtension(kelvane::data_governance);
  EXPECT_EQ(absent.source(), cls::SOURCE_UNDEFINED);
  EXPECT_EQ(absent.semantic_context(), cls::CONTEXT_UNDEFINED);
  EXPECT_EQ(absent.confidentiality(), cls::CONFIDENTIALITY_UNDEFINED);
}

// --- classification ------------------------------------------------------

TEST(Classification, EnumsAreOpen) {
  cls::Category c = Decode<cls::Category>(Int(1, 13) + Int(2, cls::Category::YES));
  EXPECT_EQ(c.location(), 13);
  EXPECT_EQ(UnknownCount(c), 0u);
  EXPECT_EQ(zb::prototext::TextString(c), "location:13  financial:YES");
  EXPECT_EQ(Wire(c), Int(1, 13) + Int(2, 1));
}

// Scalar enum fields set to zero disappear on writing, but geo_location is a message and keeps its
// presence even though its only set field is zero too.
TEST(Classification, ImplicitPresenceExceptGeoLocation) {
  cls::Category c;
  c.set_location(cls::Category::UNDEFINED);
  c.set_consumer_health_and_fitness(cls::Category::CONSUMER_HEALTH_AND_FITNESS_TYPE_UNDEFINED);
  c.mutable_geo_location()->set_location_type(cls::Category::GeoLocation::LOCATION_UNDEFINED);
  EXPECT_TRUE(c.has_geo_location());
  // The result is 42 00: the tag of field 8 and a zero length. Location_type inside it is zero and
  // adds nothing to the body.
  EXPECT_EQ(Wire(c), Len(8, ""));
  cls::Category back = Decode<cls::Category>(Wire(c));
  EXPECT_TRUE(back.has_geo_location());
  EXPECT_EQ(back.location(), cls::Category::UNDEFINED);
  // Clearing the submessage is what removes the record; setting its contents back to zero would
  // not.
  c.clear_geo_location();
  EXPECT_EQ(Wire(c), "");
}

// Writes one packed record, 72 02 02 03, and reads the same two entries from separate tags, so
// either encoding gives a list of two.
TEST(Classification, PublicUserDataPacked) {
  cls::Category c;
  c.add_public_user_data(cls::Category::PUBLIC_USER_DATA);
  c.add_public_user_data(cls::Category::SEPARATED_PUBLIC_USER_DATA);
  EXPECT_EQ(Wire(c), Len(14, Varint(2) + Varint(3)));
  EXPECT_EQ(Decode<cls::Category>(Int(14, 2) + Int(14, 3)).public_user_data_size(), 2);
}

TEST(Classification, NamesAndOrder) {
  EXPECT_EQ(zb::prototext::EnumString(cls::Source_descriptor(), 2), "SOURCE_ZUNDERBY");
  const auto* ctx = cls::SemanticContext_descriptor();
  // Index is the position in the declaration, not the number. Value 7 is declared before value 5,
  // so code walking the enum by index must not assume ascending numbers.
  EXPECT_LT(ctx->FindValueByNumber(7)->index(), ctx->FindValueByNumber(5)->index());
  EXPECT_EQ(ctx->FindValueByNumber(7)->name(), "CONTEXT_SECURITY_CONFIGURATION");
}

// Deprecation, labels and parents are options that tools can read; neither the parser nor the
// printer acts on them. The value is checked both through its descriptor and through real data.
TEST(Classification, DeprecatedValuesAreDataOnly) {
  const auto* v = cls::Source_descriptor()->FindValueByName("SOURCE_CUSTOMER_OF_CUSTOMER");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->number(), 10);
  const auto& o = v->options();
  EXPECT_TRUE(o.deprecated());
  EXPECT_EQ(o.GetExtension(cls::label), "Customer of customer");
  // The parent is stored as the name of another value, as text, so following it takes a lookup by
  // name.
  EXPECT_EQ(o.GetExtension(cls::parent), "SOURCE_CUSTOMER");
  EXPECT_EQ(o.GetExtension(cls::expected_confidentiality), "CONFIDENTIALITY_NEED_TO_KNOW");
  EXPECT_EQ(o.GetExtension(cls::deprecated_message),
            "SOURCE_CUSTOMER_OF_CUSTOMER is deprecated. Use SOURCE_CUSTOMER instead.");
  // Even a value marked this way still decodes and prints, as the next step shows with number 10.
  EXPECT_TRUE(o.GetExtension(cls::deprecated_as_an_error));

  // It parses and prints like any other value.
  attrs::DDTContext d = Decode<attrs::DDTContext>(Int(2, 10));
  EXPECT_EQ(zb::prototext::TextString(d), "source:SOURCE_CUSTOMER_OF_CUSTOMER");

  const auto* other =
      cls::Category::GeoLocation::LocationType_descriptor()->FindValueByName("LOCATION_OTHER");
  // This value is disabled yet has no label, so a reader must not expect the two options to come
  // together.
  EXPECT_TRUE(other->options().GetExtension(cls::disabled));
  EXPECT_FALSE(other->options().HasExtension(cls::label));
}

// Gathers the enums of the file, then checks their zero values and a few options picked from
// fields, values and the file itself.
TEST(Classification, OptionsWhereTheTablesPutThem) {
  // Zero values carry no option, except the one of Pseudonymization.
  const auto* file = cls::Source_descriptor()->file();
  std::vector<const google::protobuf::EnumDescriptor*> enums;
  // Each descriptor lists only the enums declared directly in it. The file, Category and
  // GeoLocation therefore need a loop each, or the nested enums would be missed.
  for (int i = 0; i < file->enum_type_count(); i++) enums.push_back(file->enum_type(i));
  const auto* cat = cls::Category::descriptor();
  for (int i = 0; i < cat->enum_type_count(); i++) enums.push_back(cat->enum_type(i));
  const auto* geo = cls::Category::GeoLocation::descriptor();
  for (int i = 0; i < geo->enum_type_count(); i++) enums.push_back(geo->enum_type(i));
  // Fixes the total, so an enum added to or removed from these three scopes stops the test here,
  // before the checks that depend on the list.
  ASSERT_EQ(enums.size(), 12u);
  for (const auto* e : enums) {
    const auto* zero = e->FindValueByNumber(0);
    ASSERT_NE(zero, nullptr) << e->full_name();
    // Comparing pointers is enough, because a descriptor pool holds one descriptor object per
    // type.
    if (e == cls::Pseudonymization_descriptor()) {
      EXPECT_EQ(zero->options().GetExtension(cls::label), "Enum value not set.");
    } else {
      // Size zero covers every option at once, including ones this test does not know by name,
      // since unknown options would add bytes as well.
      EXPECT_EQ(zero->options().ByteSizeLong(), 0u) << zero->full_name();
    }
  }

  const auto& biometric = cat->FindFieldByName("biometric")->options();
  EXPECT_TRUE(biometric.deprecated());
  EXPECT_EQ(biometric.GetExtension(cls::field_deprecated_message),
            "The biometric category is deprecated. Do not use.");
  EXPECT_EQ(biometric.GetExtension(cls::field_label), "Biometric");
  // Options differ from field to field: audio_data has a link option but no expected
  // confidentiality, so a missing one has to be handled.
  EXPECT_FALSE(cat->FindFieldByName("audio_data")
                   ->options()
                   .HasExtension(cls::field_expected_confidentiality));
  EXPECT_TRUE(cat->FindFieldByName("audio_data")->options().HasExtension(cls::field_go_link));

  const auto* chf6 = cls::Category::ConsumerHealthAndFitness_descriptor()->FindValueByNumber(6);
  // Takes the expected parent from the descriptor of value 5 instead of a literal, so the check is
  // that the stored text names that value exactly.
  EXPECT_EQ(chf6->options().GetExtension(cls::parent),
            cls::Category::ConsumerHealthAndFitness_descriptor()->FindValueByNumber(5)->name());
  EXPECT_TRUE(cls::DatasetTag_descriptor()->FindValueByNumber(9)->options().deprecated());

  EXPECT_TRUE(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
}

// --- search and the DDT context -----------------------------------------

TEST(DDTContext, SetToZeroDiffersFromNeverSet) {
  attrs::DDTContext never;
  EXPECT_FALSE(never.has_confidentiality());
  EXPECT_EQ(Wire(never), "");

  attrs::DDTContext zero;
  zero.set_confidentiality(cls::CONFIDENTIALITY_UNDEFINED);
  EXPECT_TRUE(zero.has_confidentiality());
  EXPECT_EQ(Wire(zero), Int(1, 0));
  EXPECT_TRUE(Decode<attrs::DDTContext>(Int(1, 0)).has_confidentiality());
  zero.clear_confidentiality();
  EXPECT_EQ(Wire(zero), "");
}

// The field has the same name and enum in both messages but not the same presence rule. Copying a
// zero from CustomSearch into DataSpecs loses the information that it was set.
TEST(DDTContext, HasCategoryPresenceDiffersFromSearch) {
  attrs::Search::DataSpecs data_specs;
  data_specs.set_has_final_intent_health_fitness(cls::Category::UNDEFINED);
  EXPECT_EQ(Wire(data_specs), "");

  attrs::DDTContext::CustomSearch cs;
  cs.set_has_final_intent_health_fitness(cls::Category::UNDEFINED);
  EXPECT_EQ(Wire(cs), Int(2, 0));
  attrs::DDTContext d;
  *d.mutable_custom_search() = cs;
  // The nested zero gives 2a 02 10 00: field 5, length 2, then field 2 with value 0.
  EXPECT_EQ(Wire(d), Len(5, Int(2, 0)));
}

TEST(DDTContext, UndeclaredNumbersStayInTheirFields) {
  // The context is merged by number elsewhere, so undeclared numbers must not
  // move to the unknown fields.
  const std::string in = Int(1, 42) + Int(2, 99) + Int(2, 6) + Int(3, 77) + Int(4, 500) +
                         Len(5, Int(1, 9) + Int(2, 8));
  // Each number lies outside its enum except source 6, which is SOURCE_CUSTOMER and shows that
  // declared and undeclared entries share one list in order.
  attrs::DDTContext d = Decode<attrs::DDTContext>(in);
  EXPECT_EQ(UnknownCount(d), 0u);
  // Asked separately, because a value lost inside custom_search would not show up in the outer
  // count.
  EXPECT_EQ(UnknownCount(d.custom_search()), 0u);
  EXPECT_EQ(d.confidentiality(), 42);
  EXPECT_EQ(d.source(0), 99);
  EXPECT_EQ(d.semantic_context(), 77);
  EXPECT_EQ(d.dataset_tags(0), 500);
  EXPECT_EQ(d.custom_search().lumbrel_request_accept_status(0), 9);
  EXPECT_EQ(d.custom_search().has_final_intent_health_fitness(), 8);
  // The output can equal the input because the records arrive in ascending field order and the
  // lists are written one tag per entry.
  EXPECT_EQ(Wire(d), in);
  EXPECT_EQ(zb::prototext::TextString(d),
            "confidentiality:42  source:99  source:SOURCE_CUSTOMER  semantic_context:77  "
            "dataset_tags:500  "
            "custom_search:{lumbrel_request_accept_status:9  has_final_intent_health_fitness:8}");
}

// Three entries are written as 10 04 10 04 10 06. The packed equivalent 12 03 04 04 06 is read as
// well, but would not be written back in that shape.
TEST(DDTContext, RepeatedEnumsUnpackedDuplicatesKept) {
  attrs::DDTContext d;
  d.add_source(cls::SOURCE_USER);
  d.add_source(cls::SOURCE_USER);
  d.add_source(cls::SOURCE_CUSTOMER);
  EXPECT_EQ(Wire(d), Int(2, 4) + Int(2, 4) + Int(2, 6));
  // The packed form is accepted.
  attrs::DDTContext p = Decode<attrs::DDTContext>(Len(2, Varint(4) + Varint(4) + Varint(6)));
  ASSERT_EQ(p.source_size(), 3);
  EXPECT_EQ(p.source(2), cls::SOURCE_CUSTOMER);
}

// The enum lists here are packed, in contrast to those of DDTContext, so the two messages need
// different expected bytes for similar data.
TEST(Search, RepeatedEnumsPackedAndWeakLabelsKept) {
  attrs::Search s;
  s.mutable_storage()->add_use_control_methods(
      attrs::Search::Storage::USE_CONTROL_METHOD_READ_TIME_FILTERING);
  s.mutable_storage()->add_use_control_methods(
      attrs::Search::Storage::USE_CONTROL_METHOD_WRITE_TIME_REJECTION);
  // Reads from the inside out: values 01 02, wrapped as field 1 of storage, wrapped again as field
  // 2 of Search, or 12 04 0a 02 01 02.
  EXPECT_EQ(Wire(s), Len(2, Len(1, Varint(1) + Varint(2))));
  EXPECT_FALSE(s.has_data());

  const auto* w = attrs::Search::Storage::UseControlMethod_descriptor()->FindValueByNumber(2);
  // The label is compared letter for letter, including its capitals. It is display text and need
  // not follow the name of the value.
  EXPECT_EQ(w->options().GetExtension(cls::label), "write Filtering");
  const auto* z =
      attrs::Search::DataSpecs::LumbrelRequestAcceptanceStatus_descriptor()->FindValueByNumber(0);
  EXPECT_EQ(z->options().GetExtension(cls::label), "Lumbrel Request Acceptance Unspecified");
}

// --- log-field options ---------------------------------------------------

TEST(LogsAnnotations, IdentifierTypeIsClosed) {
  FieldOptions declared = Decode<FieldOptions>(Int(21713708, 21));
  EXPECT_EQ(declared.GetExtension(logs_proto::id_type), logs_proto::LOGSID_VELKOR_ID);

  FieldOptions f = Decode<FieldOptions>(Int(21713708, 17));
  EXPECT_FALSE(f.HasExtension(logs_proto::id_type));
  EXPECT_EQ(UnknownCount(f), 1u);
  // Keeping the record means that a program with an older schema can pass options through without
  // losing a newer value.
  EXPECT_EQ(Wire(f), Int(21713708, 17));

  // The message option uses the same number and enum as the field option but is a separate
  // extension, so the rule is checked for it too.
  MessageOptions m = Decode<MessageOptions>(Int(21713708, 17));
  EXPECT_FALSE(m.HasExtension(logs_proto::msg_id_type));
  EXPECT_EQ(UnknownCount(m), 1u);

  EXPECT_EQ(zb::prototext::EnumString(logs_proto::IdentifierType_descriptor(), 21),
            "LOGSID_VELKOR_ID");
}

// Leaves log_type, a required field, unset at growing depth: in the message itself, in a list
// entry, inside an option and in parsed input. Each time the outcome is reported through the
// return value.
TEST(LogsAnnotations, RequiredFieldsAreCheckedNotAborted) {
  logs_proto::MessageDetails::Type t;
  t.set_source_type("server");
  EXPECT_FALSE(zb::prototext::Marshal(t).ok());

  logs_proto::MessageDetails d;
  *d.add_may_appear_in() = t;
  auto r = zb::prototext::Marshal(d);
  ASSERT_FALSE(r.ok());
  // The error text has to name the missing field, so that the caller can find it in a nested
  // structure.
  EXPECT_NE(r.error().message().find("log_type"), std::string::npos) << r.error().message();

  // Also when the incomplete message sits inside an option.
  MessageOptions mo;
  *mo.MutableExtension(logs_proto::msg_details) = d;
  EXPECT_FALSE(zb::prototext::Marshal(mo).ok());

  logs_proto::MessageDetails back;
  // The bytes are well formed and hold only field 1 of the entry. Parsing still fails, because
  // required fields are checked once the whole message has been read.
  EXPECT_FALSE(zb::prototext::Unmarshal(Len(1, Len(1, "server")), &back).ok());

  // Supplies the missing field in d only. The option in mo received its own copy by assignment and
  // remains incomplete.
  d.mutable_may_appear_in(0)->set_log_type("request");
  EXPECT_EQ(Wire(d), Len(1, Len(1, "server") + Len(2, "request")));
}

// --- data-policy semantic and retention options --------------------------

TEST(Quelmar, RetentionDefaultsAndEmptyTextPresence) {
  quelmar::RetentionSpec r;
  EXPECT_EQ(Wire(r), "");
  EXPECT_EQ(r.desired_retention(), quelmar::RT_DEFAULT);
  EXPECT_EQ(r.context(), "*");
  // The default is supplied by the reader's schema and is never on the wire; even zero bytes of
  // input give `*`.
  EXPECT_EQ(Decode<quelmar::RetentionSpec>("").context(), "*");

  r.set_context("");
  EXPECT_TRUE(r.has_context());
  EXPECT_EQ(r.context(), "");
  // Explicit empty text is written as 12 00. Dropping it as proto3 would do turns it back into `*`
  // at the reader.
  EXPECT_EQ(Wire(r), Len(2, ""));
  quelmar::RetentionSpec back = Decode<quelmar::RetentionSpec>(Len(2, ""));
  EXPECT_TRUE(back.has_context());
  EXPECT_EQ(back.context(), "");
  EXPECT_EQ(zb::prototext::TextString(back), "context:\"\"");
}

// False equals the default but is still written, as 08 00, once it has been set. An untouched
// field such as related_field also reads as zero but appears in neither form.
TEST(Quelmar, ExplicitFalseIsPresent) {
  quelmar::Qualifier q;
  EXPECT_FALSE(q.is_public());
  q.set_is_public(false);
  EXPECT_TRUE(q.has_is_public());
  EXPECT_EQ(Wire(q), Int(1, 0));
  q.set_auto_delete_within_180_days(true);
  EXPECT_TRUE(q.has_auto_delete_within_180_days());
  EXPECT_EQ(q.related_field(), 0);
  EXPECT_EQ(zb::prototext::TextString(q), "is_public:false  auto_delete_within_180_days:true");
}

// Runs several undeclared semantic types through one loop, then repeats the check for the data
// format and for a field inside RetentionSpec.
TEST(Quelmar, EnumsAreClosed) {
  for (uint64_t n : {11000u, 11500u, 11999u, 1234u}) {
    // Adds the number to any failure message, because the line alone would not tell which pass of
    // the loop failed.
    SCOPED_TRACE(n);
    FieldOptions f = Decode<FieldOptions>(Int(40075780, n));
    EXPECT_FALSE(f.HasExtension(quelmar::semantic_type));
    EXPECT_EQ(UnknownCount(f), 1u);
    EXPECT_EQ(Wire(f), Int(40075780, n));
  }
  FieldOptions df = Decode<FieldOptions>(Int(40221563, 8));
  EXPECT_FALSE(df.HasExtension(quelmar::data_format));
  EXPECT_EQ(UnknownCount(df), 1u);
  quelmar::RetentionSpec rs = Decode<quelmar::RetentionSpec>(Int(1, 2));
  EXPECT_FALSE(rs.has_desired_retention());
  // With 2 rejected, the getter falls back to the default. The has-check or the unknown fields are
  // the only sign that something else was sent.
  EXPECT_EQ(rs.desired_retention(), quelmar::RT_DEFAULT);
  EXPECT_EQ(UnknownCount(rs), 1u);

  // The positive case uses the same option number, so the absences above come from the values and
  // not from a wrong number.
  FieldOptions ok = Decode<FieldOptions>(Int(40075780, 1105));
  EXPECT_EQ(ok.GetExtension(quelmar::semantic_type), quelmar::ST_VELKOR_ID);
  EXPECT_EQ(zb::prototext::TextString(ok), "[quelmar.semantic_type]:ST_VELKOR_ID");
  EXPECT_EQ(zb::prototext::EnumString(quelmar::SemanticType_descriptor(), 1800),
            "ST_ZUNDERBY_RELATIONSHIP_ID");
}

// Fields and messages use the same number and body for the location qualifier. Bytes written for
// one therefore decode as the other, and only the options type tells them apart.
TEST(Quelmar, SharedNumberOnFieldsAndMessages) {
  FieldOptions f;
  f.MutableExtension(quelmar::location_qualifier)->set_precise_location(true);
  MessageOptions m;
  m.MutableExtension(quelmar::msg_location_qualifier)->set_precise_location(true);
  EXPECT_EQ(Wire(f), Wire(m));
  EXPECT_TRUE(Decode<MessageOptions>(Wire(f)).HasExtension(quelmar::msg_location_qualifier));

  // The retention options are lists: entries keep their order.
  FieldOptions r;
  r.AddExtension(quelmar::retention)->set_desired_retention(quelmar::RT_MONTH);
  r.AddExtension(quelmar::retention)->set_desired_retention(quelmar::RT_ARCHIVAL);
  FieldOptions back = Decode<FieldOptions>(Wire(r));
  ASSERT_EQ(back.ExtensionSize(quelmar::retention), 2);
  EXPECT_EQ(back.GetExtension(quelmar::retention, 0).desired_retention(), quelmar::RT_MONTH);
  EXPECT_EQ(back.GetExtension(quelmar::retention, 1).desired_retention(), quelmar::RT_ARCHIVAL);
  // Neither entry set a context, so `*` is again the default filled in on reading, now for an
  // entry inside a list.
  EXPECT_EQ(back.GetExtension(quelmar::retention, 1).context(), "*");
}

}  // namespace
}  // namespace zb::annotations_test
