// Wire and registry behaviour of the veltrum, drassel and safe-HTML schemas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "monitoring/drassel/api/distribution.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "platform/prototext/codec.h"
#include "scriptgen/jspb/jspb.pb.h"
#include "stats/veltrum/proto/builtin_views.pb.h"
#include "stats/veltrum/proto/grpclb_data.pb.h"
#include "stats/veltrum/proto/tag_metadata.pb.h"
#include "stats/veltrum/proto/tag_set.pb.h"
#include "stats/veltrum/proto/veltrum.pb.h"
#include "stats/veltrum/proto/view.pb.h"
#include "storage/quelmar/annotations/proto/semantic_annotations.pb.h"
#include "webutil/html/types/proto/html.pb.h"

// Deprecated fields keep their defaults and wire form; reading them is the
// point here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using google::protobuf::Message;
using zb::prototext::Marshal;
using zb::prototext::Unmarshal;

// Takes ints so that values above 0x7f, such as 0xb7, can be written without a cast at each use.
// Zero bytes are kept, because the string grows by push_back and is never read as a C string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A failed encode records a test failure with the error text and returns an empty string, so the
// calling test carries on to its other checks.
std::string Wire(const Message& m) {
  auto w = Marshal(m);
  EXPECT_TRUE(w.ok()) << w.error().message();
  return w.ok() ? *w : "";
}

TEST(Schemas, Defaults) {
  EXPECT_EQ(stats_veltrum::ResourcezDefinition().scaling_factor(), 1);
  stats_veltrum::ViewProto::Metadata md;
  EXPECT_EQ(md.current_slo_tier(), stats_veltrum::ViewProto::Metadata::SLO_TIER_LOW);
  EXPECT_EQ(md.slo_mode(), stats_veltrum::ViewProto::Metadata::SLO_MODE_AUTOMATIC);
  // The getter returned the default just above, yet presence stays false: reading a field does not
  // set it.
  EXPECT_FALSE(md.has_slo_mode());
  EXPECT_EQ(drassel::Distribution::ExponentialOptions().scale(), 1);
  EXPECT_EQ(drassel::Distribution::LinearOptions().offset(), 0);
  EXPECT_EQ(stats_veltrum::ResourceDefinition().id(), stats_veltrum::NONE);
  EXPECT_EQ(stats_veltrum::ResourceDefinition().reference_id(), stats_veltrum::NONE);
  EXPECT_EQ(stats_veltrum::Aggregation().type(), stats_veltrum::Aggregation::AVERAGE);
  EXPECT_EQ(stats_veltrum::BasicUnit().type(), stats_veltrum::BasicUnit::BYTES);
  EXPECT_FALSE(stats_veltrum::TagMetadata().exclude_from_stats());
}

TEST(Schemas, EnumTables) {
  const auto* rid = stats_veltrum::ResourceId_descriptor();
  // Fatal on mismatch, since the loop below indexes value(i) up to 226 and would run past a
  // shorter table.
  ASSERT_EQ(rid->value_count(), 227);
  for (int i = 0; i < 227; ++i) {
    ASSERT_NE(rid->FindValueByNumber(i), nullptr) << i;
    // value(i) goes by declaration position and FindValueByNumber by number; here both must agree,
    // so the numbers run from 0 to 226 in order with no gap.
    EXPECT_EQ(rid->value(i)->number(), i);
  }
  EXPECT_EQ(rid->FindValueByName("SSD_OPS")->number(), 222);
  EXPECT_EQ(rid->FindValueByName("RPC_SERVER_VELTRUM_OVERHEAD")->number(), 55);
  EXPECT_EQ(rid->FindValueByNumber(5)->name(), "RESOURCE_ID_5");

  const auto* agg = stats_veltrum::Aggregation::AggType_descriptor();
  EXPECT_EQ(agg->value_count(), 7);
  // 6 and 7 are unassigned although 8 exists, so the count of 7 does not bound the numbers, and a
  // lookup by number can give null inside the range.
  EXPECT_EQ(agg->FindValueByNumber(6), nullptr);
  EXPECT_EQ(agg->FindValueByNumber(7), nullptr);
  EXPECT_EQ(agg->FindValueByName("UNKNOWN")->number(), 8);
  EXPECT_EQ(stats_veltrum::BasicUnit::Measure_descriptor()->value_count(), 9);

  // Names and numbers stay paired as declared, not by position.
  const auto* tier = stats_veltrum::ViewProto::Metadata::SloTier_descriptor();
  EXPECT_EQ(tier->value(2)->name(), "SLO_TIER_REGIONAL");
  EXPECT_EQ(tier->value(2)->number(), 3);
  EXPECT_EQ(tier->FindValueByNumber(2)->name(), "SLO_TIER_HIGH");
  const auto* scheme = webutil::html::types::CustomSafeUrlScheme_descriptor();
  EXPECT_EQ(scheme->value_count(), 27);
  EXPECT_EQ(scheme->value(9)->name(), "ITMS");
  EXPECT_EQ(scheme->value(9)->number(), 20);
  for (int n : {10, 12, 13, 17, 18, 23, 26}) EXPECT_NE(scheme->FindValueByNumber(n), nullptr) << n;
  EXPECT_EQ(jspb::JsType_descriptor()->value_count(), 3);
}

TEST(Schemas, MessageSetItemsBecomeTypedRecords) {
  proto2::bridge::MessageSet in;
  in.MutableExtension(stats_veltrum::VeltrumCID::message_set_extension)->set_user("u");
  in.MutableExtension(stats_veltrum::ResourceRecord::message_set_extension)->set_interval(2);
  // In the MessageSet wire form each item is a group whose field 2 holds the type id. The tag 0x10
  // is (2 << 3) | 0, and the varint b7 90 ca 0b after it, low seven bits first, is 55 + 2048 +
  // 1212416 + 23068672 = 24283191.
  const std::string wire = Wire(in);
  // The item's type id is the extension number.
  EXPECT_NE(wire.find(Bytes({0x10, 0xb7, 0x90, 0xca, 0x0b})), std::string::npos);

  proto2::bridge::MessageSet out;
  // Unmarshal returns an error object that tests true on failure, so ASSERT_FALSE here means the
  // parse succeeded.
  ASSERT_FALSE(Unmarshal(wire, &out));
  ASSERT_TRUE(out.HasExtension(stats_veltrum::VeltrumCID::message_set_extension));
  EXPECT_EQ(out.GetExtension(stats_veltrum::VeltrumCID::message_set_extension).user(), "u");
  EXPECT_EQ(out.GetExtension(stats_veltrum::ResourceRecord::message_set_extension).interval(), 2);
  // Only extensions whose type ids were on the wire become present; this one was never written.
  EXPECT_FALSE(out.HasExtension(stats_veltrum::VeltrumOrvelInfo::message_set_extension));
}

// Each message below lacks at least one required field when it is encoded. Some are partly filled,
// which shows that setting one field is not enough to pass the check.
TEST(Schemas, MissingRequiredFieldsFailEncoding) {
  stats_veltrum::ResourceDefinition def;
  def.set_id(stats_veltrum::CPU);
  stats_veltrum::ResourceMeasureDefinition measure;
  // Makes the submessage present but leaves it empty; an empty BasicUnit is itself refused in the
  // loop below.
  measure.mutable_unit();
  drassel::Distribution dist;
  drassel::Distribution::LinearOptions linear;
  linear.set_num_finite_buckets(1);
  drassel::Distribution::ExponentialOptions exponential;
  exponential.set_growth_factor(2);
  drassel::Distribution::Exemplar exemplar;
  exemplar.set_value(1);
  stats_veltrum::BasicUnit unit;
  stats_veltrum::ResourcezDefinition resourcez;
  resourcez.set_name("r");
  // Base-class pointers let one loop encode eight different types, and the type name in the
  // message tells which one was wrongly accepted.
  for (const Message* m : std::vector<const Message*>{&def, &measure, &dist, &linear, &exponential,
                                                      &exemplar, &unit, &resourcez}) {
    EXPECT_FALSE(Marshal(*m).ok()) << m->GetTypeName();
  }
  // The same object that was refused above encodes once the name is added, so the name was what it
  // lacked.
  def.set_name("cpu");
  EXPECT_TRUE(Marshal(def).ok());
}

TEST(Schemas, OneofCases) {
  stats_veltrum::VeltrumOrvelInfo info;
  // Calling the mutable accessor selects the member even though nothing inside it is set. It still
  // reaches the wire, as tag 0x52 = (10 << 3) | 2 followed by length 0.
  info.mutable_flush_usage();
  EXPECT_EQ(Wire(info), Bytes({0x52, 0x00}));
  stats_veltrum::VeltrumOrvelInfo back;
  ASSERT_FALSE(Unmarshal(Bytes({0x52, 0x00}), &back));
  // A zero-length submessage is enough to select the case when reading, so an operation without
  // content survives the round trip.
  EXPECT_EQ(back.op_case(), stats_veltrum::VeltrumOrvelInfo::kFlushUsage);

  // Two members on the wire: the last one read wins.
  webutil::html::types::SpliceableSafeHtmlProto::Segment seg;
  // 0x0a is field 1 with the one-byte string "x", and 0x12 is field 2 with length 0. Field 2 comes
  // last here, so the label read first is dropped.
  ASSERT_FALSE(Unmarshal(Bytes({0x0a, 0x01, 'x', 0x12, 0x00}), &seg));
  EXPECT_EQ(seg.value_case(), seg.kSafeHtml);
  // The same two fields in reverse order, so the label is now the survivor.
  ASSERT_FALSE(Unmarshal(Bytes({0x12, 0x00, 0x0a, 0x01, 'x'}), &seg));
  EXPECT_EQ(seg.value_case(), seg.kPlaceholderLabel);
  EXPECT_EQ(seg.placeholder_label(), "x");

  stats_veltrum::ResourceMeasureDefinition m;
  m.mutable_linear_buckets()->set_width(1);
  // Clearing a member that is not selected has no effect, so the linear buckets stay. The case
  // value is the field number, 9 for linear and 10 for exponential.
  m.clear_explicit_buckets();
  EXPECT_EQ(m.bucket_options_case(), 9);
  // Selecting another member discards the one held before, together with its width.
  m.mutable_exponential_buckets();
  EXPECT_EQ(m.bucket_options_case(), 10);
  EXPECT_FALSE(m.has_linear_buckets());

  drassel::Distribution d;
  // 0 is the case value for a oneof with no member selected.
  EXPECT_EQ(d.bucket_options_case(), 0);
  EXPECT_FALSE(d.has_linear_buckets() || d.has_exponential_buckets() || d.has_explicit_buckets());
  d.mutable_linear_buckets();
  // Replaces the linear buckets chosen on the line before, which moves the case to field 8.
  d.mutable_explicit_buckets()->add_bound(1);
  EXPECT_EQ(d.bucket_options_case(), 8);
  d.clear_exponential_buckets();
  EXPECT_EQ(d.bucket_options_case(), 8);
}

TEST(Schemas, PackingRules) {
  // Unpacked writers, readers of both forms.
  stats_veltrum::ResourceUsageHistogram h;
  h.add_bucket(1);
  h.add_bucket(2);
  // 0x10 is (2 << 3) | 0, a varint of field 2, and it is repeated before each element because the
  // field is written unpacked.
  EXPECT_EQ(Wire(h), Bytes({0x10, 0x01, 0x10, 0x02}));
  stats_veltrum::ResourceUsageHistogram packed;
  // The packed form of the same field: 0x12 is field 2 as a length-delimited run of two bytes,
  // giving 1 and 2. 0x1a is field 3 with a one-byte run holding 7. The parser must accept this
  // although the writer never produces it.
  ASSERT_FALSE(Unmarshal(Bytes({0x12, 0x02, 0x01, 0x02, 0x1a, 0x01, 0x07}), &packed));
  EXPECT_EQ(packed.bucket_size(), 2);
  EXPECT_EQ(packed.bucket(1), 2u);
  EXPECT_EQ(packed.rpc_bucket_index(0), 7);

  stats_veltrum::VeltrumOrvelInfo::RecordUsage ru;
  ru.add_quantity(0);
  ru.add_quantity(0);
  // 0x19 is (3 << 3) | 1, an eight-byte value of field 3. Elements of a repeated field are written
  // even when zero, so two zeros take two full records.
  EXPECT_EQ(Wire(ru), Bytes({0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0x19, 0, 0, 0, 0, 0, 0, 0, 0}));

  stats_veltrum::ViewDataProto::TableRow row;
  row.add_data(0);
  row.add_data(0);
  // The same rule on field 2, whose eight-byte tag is (2 << 3) | 1 = 0x11.
  EXPECT_EQ(Wire(row), Bytes({0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Packed writers, also reading one tag per element.
  drassel::Distribution d;
  // An empty Distribution is refused by the encoder, as the required-field test shows, so count
  // has to be set before Wire can succeed.
  d.set_count(2);
  d.add_bucket_count(1);
  d.add_bucket_count(1);
  // 0x08 0x02 is the count. 0x4a is (9 << 3) | 2, so both bucket counts share one tag and a length
  // of 2.
  EXPECT_EQ(Wire(d), Bytes({0x08, 0x02, 0x4a, 0x02, 0x01, 0x01}));
  drassel::Distribution unpacked;
  // 0x48 is (9 << 3) | 0: field 9 again, but with one varint tag per element, giving 1 and then 3.
  ASSERT_FALSE(Unmarshal(Bytes({0x08, 0x02, 0x48, 0x01, 0x48, 0x03}), &unpacked));
  EXPECT_EQ(unpacked.bucket_count_size(), 2);
  EXPECT_EQ(unpacked.bucket_count(1), 3);
  drassel::Distribution::ExplicitOptions bounds;
  bounds.add_bound(0);
  // For a packed field the length counts bytes, not elements: one double gives 8.
  EXPECT_EQ(Wire(bounds), Bytes({0x0a, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}));

  stats_veltrum::TagMetadata md;
  md.add_allow_propagation_via(stats_veltrum::TagPropagation::RPC);
  md.add_allow_propagation_via(stats_veltrum::TagPropagation::QUEUE);
  // 0x42 is (8 << 3) | 2. The values 3 and 2 come out in the order they were added, not sorted.
  EXPECT_EQ(Wire(md), Bytes({0x42, 0x02, 0x03, 0x02}));
}

TEST(Schemas, SafeHtmlWrappers) {
  webutil::html::types::SafeHtmlProto html;
  const auto* f = html.GetDescriptor()->FindFieldByNumber(2);
  // SetString below dereferences the descriptor, so a missing field has to stop the test here.
  ASSERT_NE(f, nullptr);
  html.GetReflection()->SetString(&html, f, "<b>x</b>");
  const std::string wire = Wire(html);

  // Another wrapper's bytes leave this one's field unset and keep field 2.
  webutil::html::types::SafeUrlProto url;
  ASSERT_FALSE(Unmarshal(wire, &url));
  // The URL wrapper's own field is number 3, so the HTML wrapper's field 2 is unknown to it. The
  // bytes parse without error but do not become a URL value.
  EXPECT_FALSE(url.has_private_do_not_access_or_else_safe_url_wrapped_value());
  const auto& unknown = url.GetReflection()->GetUnknownFields(url);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 2);

  // One expected row per wrapper type: the number of its only field and whether that field is
  // declared with the CORD ctype. The numbers 2 to 7 all differ, which is what stops one wrapper's
  // bytes from filling another's field.
  struct Wrapper {
    const google::protobuf::Descriptor* d;
    int number;
    bool cord;
  };
  namespace t = webutil::html::types;
  for (const Wrapper& w : std::vector<Wrapper>{{t::SafeHtmlProto::descriptor(), 2, true},
                                               {t::SafeUrlProto::descriptor(), 3, false},
                                               {t::TrustedResourceUrlProto::descriptor(), 4, false},
                                               {t::SafeStyleProto::descriptor(), 5, false},
                                               {t::SafeScriptProto::descriptor(), 6, true},
                                               {t::SafeStyleSheetProto::descriptor(), 7, true}}) {
    // Checked first because field(0) below is valid only if the message has a field.
    ASSERT_EQ(w.d->field_count(), 1) << w.d->full_name();
    const auto* field = w.d->field(0);
    EXPECT_EQ(field->number(), w.number) << w.d->full_name();
    EXPECT_EQ(field->options().ctype() == google::protobuf::FieldOptions::CORD, w.cord)
        << w.d->full_name();
    EXPECT_EQ(field->options().GetExtension(quelmar::semantic_type), quelmar::ST_CONTENT_DEPENDENT)
        << w.d->full_name();
  }
  EXPECT_EQ(t::SafeHtmlProto::descriptor()->file()->options().GetExtension(jspb::js_namespace),
            "proto.html");
}

TEST(Schemas, AnnotationsAndFileOptions) {
  const auto* tag = stats_veltrum::TagSetProto::descriptor()->FindFieldByName("tag");
  EXPECT_EQ(tag->options().GetExtension(quelmar::semantic_type), quelmar::ST_IDENTIFYING_ID);
  for (const google::protobuf::FileDescriptor* f :
       {stats_veltrum::TagSetProto::descriptor()->file(),
        stats_veltrum::BuiltinViewCollection::descriptor()->file(),
        drassel::Distribution::descriptor()->file(),
        webutil::html::types::SafeHtmlProto::descriptor()->file()}) {
    EXPECT_EQ(f->options().GetExtension(quelmar::file_vetting_status), "latest") << f->name();
  }
  // Matches the encoding in PackingRules, where two values of this field share one tag.
  EXPECT_TRUE(stats_veltrum::TagMetadata::descriptor()
                  ->FindFieldByName("allow_propagation_via")
                  ->is_packed());
  EXPECT_TRUE(stats_veltrum::ResourcezDefinition::descriptor()
                  ->FindFieldByName("scaling_factor")
                  ->options()
                  .deprecated());
  // The default JSON name drops each underscore and capitalises the letter after it, so
  // time_unixmicro becomes timeUnixmicro.
  EXPECT_EQ(
      stats_veltrum::OrvelExemplar::descriptor()->FindFieldByName("time_unixmicro")->json_name(),
      "timeUnixmicro");
}

}  // namespace
