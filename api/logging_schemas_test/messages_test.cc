// Messages of the logging schemas in use: their text form (declaration order,
// map order, unnamed enum numbers, unknown fields, expanded Any), oneof
// behaviour, and the wire bytes that the schemas pin down.

// These tests read and write deprecated fields and enum values on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "zunderby/api/distribution.pb.h"
#include "zunderby/api/monitored_resource.pb.h"
#include "zunderby/logging/type/http_request.pb.h"
#include "zunderby/logging/v2/log_entry.pb.h"
#include "zunderby/logging/v2/logging_analytics.pb.h"
#include "zunderby/logging/v2/logging_config.pb.h"
#include "zunderby/longrunning/operations.pb.h"
#include "zunderby/rpc/error_details.pb.h"
#include "zunderby/rpc/status.pb.h"

namespace {

namespace v2 = zunderby::logging::v2;
using google::protobuf::Message;
using zb::prototext::TextString;

// On failure it records the error and still returns an empty string, so the test goes on and a
// later comparison may fail as well. Empty is also the correct encoding of a message with nothing
// set, so only the recorded failure tells the two apart. The error text is read only when the
// check fails.
std::string Encode(const Message& m) {
  auto r = zb::prototext::Marshal(m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

// M can't be deduced from the argument, so callers name it.
template <class M>
M Decode(const std::string& bytes) {
  M m;
  auto err = zb::prototext::Unmarshal(bytes, &m);
  // The error object converts to true when decoding failed. The check is non-fatal, and the
  // message is returned with whatever it holds by then.
  EXPECT_FALSE(err) << err.message();
  return m;
}

// Writes two lowercase digits per byte without separators, so 0x3a becomes "3a" and expected
// values can be read byte by byte.
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be taken as unsigned: where char is signed, 0x8a would be negative and the
  // shift would index before the digit table.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Fields print in declaration order, not number order: log_name (12) first,
// receive_timestamp (24) before severity (10); labels by key.
TEST(LogEntryText, DeclarationOrderAndLabels) {
  // The setters are called in an order unlike the expected text, so the output can't simply be
  // echoing the order of the calls.
  v2::LogEntry e;
  e.set_severity(zunderby::logging::type::WARNING);
  e.mutable_receive_timestamp()->set_seconds(7);
  e.set_text_payload("hi");
  (*e.mutable_labels())["b"] = "2";
  (*e.mutable_labels())["a"] = "1";
  e.set_log_name("projects/p/logs/stdout");
  e.mutable_resource()->set_type("global");
  e.set_insert_id("x1");
  // The exact spacing is part of the expectation: two spaces between fields and none after a
  // colon. Label "a" prints first although "b" was inserted first.
  EXPECT_EQ(TextString(e),
            "log_name:\"projects/p/logs/stdout\"  resource:{type:\"global\"}  text_payload:\"hi\"  "
            "receive_timestamp:{seconds:7}  severity:WARNING  insert_id:\"x1\"  "
            "labels:{key:\"a\"  value:\"1\"}  labels:{key:\"b\"  value:\"2\"}");
}

TEST(LogEntryText, UnnamedSeverityAndReservedNumber) {
  v2::LogEntry e;
  e.set_log_name("l");
  // In number order, as the encoder writes them: severity (10) = 250, a number
  // without a name; log_name (12); the reserved number 29 holding varint 7.
  const std::string bytes = "\x50\xfa\x01" + Encode(e) + "\xe8\x01\x07";
  // The key of severity is 10 << 3 = 80 = 0x50, and 250 is split into 0xfa (the low seven bits,
  // 122, plus the continuation bit) and 0x01. The key of number 29 is 29 << 3 = 232, which becomes
  // 0xe8 0x01.
  v2::LogEntry got = Decode<v2::LogEntry>(bytes);
  EXPECT_EQ(static_cast<int>(got.severity()), 250);
  // Severity moves behind log_name although its bytes came first, and the unknown field follows
  // the known ones under its bare number.
  EXPECT_EQ(TextString(got), "log_name:\"l\"  severity:250  29:7");
  // Both survive another round.
  EXPECT_EQ(Encode(got), bytes);
}

// An HttpRequest packed as the payload prints expanded through the registry.
TEST(LogEntryText, AnyPayloadExpands) {
  zunderby::logging::type::HttpRequest req;
  req.set_request_method("GET");
  req.set_request_url("https://example.test/a?b=1");
  req.set_status(200);
  // 1,500,000 nanoseconds is 1.5 ms; the seconds stay unset, so only nanos appears in the text.
  req.mutable_latency()->set_nanos(1500000);
  req.set_cache_hit(true);
  v2::LogEntry e;
  e.set_log_name("projects/p/logs/requests");
  // Packing stores the serialized request and builds the URL from this prefix, a slash and the
  // full message name. The printer has just that URL to find the type by.
  e.mutable_proto_payload()->PackFrom(req, "type.zunderbyapis.com");
  EXPECT_EQ(TextString(e),
            "log_name:\"projects/p/logs/requests\"  proto_payload:{"
            "[type.zunderbyapis.com/zunderby.logging.type.HttpRequest]:{request_method:\"GET\"  "
            "request_url:\"https://example.test/a?b=1\"  status:200  latency:{nanos:1500000}  "
            "cache_hit:true}}");

  // A type URL that the registry does not know prints as a plain message.
  v2::LogEntry unknown;
  // The URL and the value are set by hand, because PackFrom could only name a type that exists.
  // The value comes out as escaped bytes, since nothing says how to parse it.
  unknown.mutable_proto_payload()->set_type_url("type.zunderbyapis.com/no.such.Type");
  unknown.mutable_proto_payload()->set_value("\x08\x01");
  EXPECT_EQ(
      TextString(unknown),
      "proto_payload:{type_url:\"type.zunderbyapis.com/no.such.Type\"  value:\"\\x08\\x01\"}");
}

TEST(LogEntryGetters, AbsentRecordsAndPayloads) {
  v2::LogEntry e;
  EXPECT_FALSE(e.has_http_request());
  // Reading an absent submessage yields its default instance, so the getters can be chained
  // without a presence check.
  EXPECT_EQ(e.http_request().request_method(), "");
  EXPECT_EQ(e.http_request().status(), 0);
  EXPECT_EQ(e.payload_case(), v2::LogEntry::PAYLOAD_NOT_SET);
  EXPECT_EQ(e.text_payload(), "");
  // Calling the mutable accessor is enough to select this oneof member, even with nothing in it.
  // The text getter then still answers with its default.
  e.mutable_json_payload();
  EXPECT_EQ(e.text_payload(), "");
  // Selecting the text payload drops the JSON one, because a oneof holds one member at a time.
  e.set_text_payload("t");
  EXPECT_FALSE(e.has_json_payload());
  EXPECT_EQ(e.payload_case(), v2::LogEntry::kTextPayload);
}

TEST(MonitoredResourceText, DeclarationOrder) {
  zunderby::api::MonitoredResourceDescriptor d;
  // Creates an empty submessage, which counts as present and prints as {}. It is touched first but
  // expected last, by its place in the declaration.
  d.mutable_monitoring_migration();
  d.set_type("gce_instance");
  d.set_name("projects/p/monitoredResourceDescriptors/gce_instance");
  // The unset enum reads as its zero value, and the text below leaves it out.
  EXPECT_EQ(d.launch_stage(), zunderby::api::LAUNCH_STAGE_UNSPECIFIED);
  EXPECT_EQ(TextString(d),
            "name:\"projects/p/monitoredResourceDescriptors/gce_instance\"  type:\"gce_instance\"  "
            "monitoring_migration:{}");
  zunderby::api::MonitoredResource r;
  r.set_type("global");
  EXPECT_EQ(TextString(r), "type:\"global\"");
  (*r.mutable_labels())["zone"] = "z";
  (*r.mutable_labels())["project_id"] = "p";
  // The labels are sorted by key, so project_id comes before zone although it was inserted later.
  EXPECT_EQ(TextString(r),
            "type:\"global\"  labels:{key:\"project_id\"  value:\"p\"}  labels:{key:\"zone\"  "
            "value:\"z\"}");
}

TEST(RpcStatus, UnnamedCodeSurvives) {
  zunderby::rpc::Status s;
  // The field takes a plain integer, so a code without a name is stored, encoded and printed as
  // the number 99.
  s.set_code(99);
  s.set_message("m");
  zunderby::rpc::Status got = Decode<zunderby::rpc::Status>(Encode(s));
  EXPECT_EQ(got.code(), 99);
  EXPECT_EQ(TextString(got), "code:99  message:\"m\"");
}

// Each of the ten detail kinds packed into a status travels as an Any and
// decodes again by the type that its URL names, found through the registry.
TEST(RpcStatus, DetailsDecodeThroughTheRegistry) {
  std::vector<std::unique_ptr<Message>> details;
  // Takes the message by value, and decltype(m) is then its concrete type, so each heap copy keeps
  // its own class behind the Message pointer. The vector keeps the originals in packing order for
  // the comparison by index further down.
  auto add = [&](auto m) { details.push_back(std::make_unique<decltype(m)>(std::move(m))); };
  zunderby::rpc::ErrorInfo info;
  info.set_reason("QUOTA");
  info.set_domain("logging.zunderbyapis.com");
  (*info.mutable_metadata())["k"] = "v";
  add(info);
  zunderby::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(3);
  add(retry);
  zunderby::rpc::DebugInfo debug;
  debug.add_stack_entries("f()");
  add(debug);
  zunderby::rpc::QuotaFailure quota;
  quota.add_violations()->set_subject("s");
  add(quota);
  zunderby::rpc::PreconditionFailure pre;
  pre.add_violations()->set_type("TOS");
  add(pre);
  zunderby::rpc::BadRequest bad;
  bad.add_field_violations()->set_field("filter");
  add(bad);
  zunderby::rpc::RequestInfo ri;
  ri.set_request_id("r1");
  add(ri);
  zunderby::rpc::ResourceInfo res;
  res.set_resource_name("projects/p");
  add(res);
  zunderby::rpc::Help help;
  help.add_links()->set_url("https://example.test/help");
  add(help);
  zunderby::rpc::LocalizedMessage lm;
  lm.set_locale("en");
  add(lm);

  zunderby::rpc::Status status;
  status.set_code(8);
  // Packs through the Message base class; the type name in the URL comes from each object's own
  // descriptor.
  for (const auto& d : details) status.add_details()->PackFrom(*d, "type.zunderbyapis.com");
  zunderby::rpc::Status got = Decode<zunderby::rpc::Status>(Encode(status));
  // Fatal because the loop below uses the same index for got.details and for the originals.
  ASSERT_EQ(got.details_size(), 10);

  google::protobuf::DynamicMessageFactory factory;
  for (int i = 0; i < got.details_size(); i++) {
    const google::protobuf::Any& any = got.details(i);
    // The type name is what follows the last slash. Without a slash, rfind returns npos and adding
    // 1 wraps to 0, which keeps the whole string.
    std::string name = any.type_url().substr(any.type_url().rfind('/') + 1);
    const google::protobuf::Descriptor* d =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->full_name(), details[i]->GetDescriptor()->full_name());
    // The prototype belongs to the generated factory and must not be freed; New() below makes a
    // separate instance that the unique_ptr owns.
    const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(proto, nullptr);
    std::unique_ptr<Message> m(proto->New());
    EXPECT_FALSE(zb::prototext::Unmarshal(any.value(), m.get())) << name;
    EXPECT_EQ(TextString(*m), TextString(*details[i])) << name;
    // Two empty texts would also be equal, so this makes sure that the comparison above was about
    // real content.
    EXPECT_FALSE(TextString(*m).empty()) << name;
  }
}

TEST(Operation, ResultOneof) {
  zunderby::longrunning::Operation op;
  EXPECT_FALSE(op.has_error());
  EXPECT_FALSE(op.has_response());
  op.mutable_error()->set_code(5);
  EXPECT_TRUE(op.has_error());
  EXPECT_FALSE(op.has_response());
  // Touching the response clears the error set above.
  op.mutable_response()->set_type_url("type.zunderbyapis.com/zunderby.logging.v2.LogBucket");
  EXPECT_FALSE(op.has_error());
  EXPECT_EQ(op.result_case(), zunderby::longrunning::Operation::kResponse);
  // The 5 is gone with the cleared member; the getter reads the default instance instead.
  EXPECT_EQ(op.error().code(), 0);

  zunderby::longrunning::ListOperationsRequest list;
  list.set_filter("done");
  list.set_name("operations");
  EXPECT_EQ(TextString(list), "name:\"operations\"  filter:\"done\"");
}

TEST(Distribution, BucketLayouts) {
  zunderby::api::Distribution::BucketOptions b;
  b.mutable_linear_buckets()->set_num_finite_buckets(4);
  // Replaces the linear layout, which is why the encoding below contains only the exponential one.
  b.mutable_exponential_buckets()->set_growth_factor(2);
  EXPECT_FALSE(b.has_linear_buckets());
  // 0x12 is field 2, length-delimited, with 9 bytes to follow. Inside, 0x11 is field 2 as a fixed
  // 64-bit value, and the eight bytes after it are the little-endian double 2.0.
  EXPECT_EQ(Hex(Encode(b)),
            "1209"
            "110000000000000040");

  // Repeated scalars are written packed and read in either form.
  zunderby::api::Distribution d;
  d.add_bucket_counts(1);
  d.add_bucket_counts(2);
  // 0x3a is field 7, length-delimited: one key, the length 2, then both counts. The unpacked form
  // below uses 0x38, field 7 as a varint, and repeats the key before each count.
  EXPECT_EQ(Hex(Encode(d)), "3a020102");
  zunderby::api::Distribution unpacked =
      Decode<zunderby::api::Distribution>(std::string("\x38\x01\x38\x02", 4));
  EXPECT_EQ(unpacked.bucket_counts_size(), 2);
  EXPECT_EQ(unpacked.bucket_counts(1), 2);
  // 0x09 is field 1 as a single fixed 64-bit value, again not packed, and its bytes are the double
  // 1.0. The explicit length 9 is needed because the data contains zero bytes, where a plain C
  // string would end.
  zunderby::api::Distribution::BucketOptions::Explicit ex =
      Decode<zunderby::api::Distribution::BucketOptions::Explicit>(
          std::string("\x09\0\0\0\0\0\0\xf0\x3f", 9));
  ASSERT_EQ(ex.bounds_size(), 1);
  EXPECT_EQ(ex.bounds(0), 1.0);
  EXPECT_EQ(TextString(ex), "bounds:1");
}

TEST(Analytics, QueryOneofAndNesting) {
  v2::QueryLogEntriesRequest q;
  q.set_query("SELECT 1");
  q.set_result_reference("r");
  EXPECT_EQ(q.query(), "");
  // Only the reference is written: 0x22 is field 4, length-delimited, followed by the length 1 and
  // the letter r.
  EXPECT_EQ(Hex(Encode(q)), "220172");
  v2::QueryLogEntriesRequest empty;
  // Setting a oneof member to the empty string still selects it, so a key and a zero length are
  // written: 0x1a is field 3, length-delimited.
  empty.set_query("");
  EXPECT_EQ(Hex(Encode(empty)), "1a00");

  v2::TableFieldSchema f;
  f.set_name("a");
  f.add_fields()->set_name("b");
  // Reaches into the child added on the line above, which makes a schema three levels deep: a,
  // then b, then an unnamed STRING field.
  f.mutable_fields(0)->add_fields()->set_type("STRING");
  v2::TableFieldSchema got = Decode<v2::TableFieldSchema>(Encode(f));
  EXPECT_EQ(TextString(got), "name:\"a\"  fields:{name:\"b\"  fields:{type:\"STRING\"}}");
}

// The text form of a bucket follows declaration order: retention_days (11)
// before locked (9); an unknown lifecycle number prints as digits.
TEST(ConfigText, LogBucketDeclarationOrder) {
  v2::LogBucket b;
  b.set_locked(true);
  b.set_retention_days(30);
  b.set_name("projects/p/locations/global/buckets/b");
  // The cast is needed because the setter takes the enum type, and 8 has no name in it.
  b.set_lifecycle_state(static_cast<v2::LifecycleState>(8));
  b.add_index_configs()->set_field_path("jsonPayload.a");
  EXPECT_EQ(TextString(b),
            "name:\"projects/p/locations/global/buckets/b\"  retention_days:30  locked:true  "
            "lifecycle_state:8  index_configs:{field_path:\"jsonPayload.a\"}");
  v2::LogBucket got = Decode<v2::LogBucket>(Encode(b));
  EXPECT_EQ(static_cast<int>(got.lifecycle_state()), 8);

  v2::CmekSettings c;
  c.set_service_account_id("sa");
  c.set_kms_key_version_name("v");
  EXPECT_EQ(TextString(c), "kms_key_version_name:\"v\"  service_account_id:\"sa\"");

  v2::SavedQuery s;
  s.mutable_query()->set_filter("f");
  // Selecting the analytics query discards the filter query set just before, and being empty it
  // prints as {}.
  s.mutable_analytics_query();
  s.set_description("d");
  s.set_display_name("n");
  EXPECT_FALSE(s.has_query());
  EXPECT_EQ(TextString(s), "display_name:\"n\"  description:\"d\"  analytics_query:{}");

  v2::LogView v;
  v.mutable_schema()->add_fields()->set_name("c");
  v.set_filter("f");
  EXPECT_EQ(TextString(v), "filter:\"f\"  schema:{fields:{name:\"c\"}}");
}

// Numbers the schema leaves unused or reserves stay unknown and are written back.
TEST(ConfigWire, UnknownNumbersSurvive) {
  // 0x08 0x01 is field 1 set to true, and 0x10 0x05 is field 2 holding 5, a number the schema
  // doesn't define. Writing the message again gives the same four bytes.
  v2::LogLink link = Decode<v2::LogLink>(std::string("\x08\x01\x10\x05", 4));
  EXPECT_TRUE(link.enabled());
  EXPECT_EQ(TextString(link), "enabled:true  2:5");
  EXPECT_EQ(Hex(Encode(link)), "08011005");

  // The key 0x8a 0x01 decodes to 10 + 128 = 138, which is field 17 with wire type 2. One byte of
  // content follows, the letter z, so the unknown field prints as a quoted string and not as a
  // number.
  v2::LogSink sink = Decode<v2::LogSink>(std::string("\x8a\x01\x01z", 4));
  EXPECT_EQ(TextString(sink), "17:\"z\"");
}

TEST(ConfigWire, OneofsAndPresence) {
  v2::BucketMetadata bm;
  bm.mutable_create_bucket_request()->set_bucket_id("b");
  bm.mutable_update_bucket_request()->set_name("n");
  EXPECT_FALSE(bm.has_create_bucket_request());
  EXPECT_EQ(bm.request_case(), v2::BucketMetadata::kUpdateBucketRequest);

  v2::LinkMetadata lm;
  lm.mutable_delete_link_request()->set_name("l");
  EXPECT_FALSE(lm.has_create_link_request());

  v2::LogSink sink;
  sink.mutable_harrowfen_options()->set_use_partitioned_tables(true);
  // Touching the second options message is enough to drop the first, although nothing is set in
  // it.
  sink.mutable_pelm_options();
  EXPECT_FALSE(sink.has_harrowfen_options());
  EXPECT_TRUE(sink.has_pelm_options());
  sink.set_output_version_format(v2::LogSink::V1);
  EXPECT_EQ(Decode<v2::LogSink>(Encode(sink)).output_version_format(), v2::LogSink::V1);

  // Both options of a copy request are kept; only one of them is in the oneof.
  v2::CopyLogEntriesRequest copy;
  copy.mutable_harrowfen_options()->set_use_partitioned_tables(true);
  copy.mutable_internal_pelm_options()->set_include_deleted(true);
  v2::CopyLogEntriesMetadata meta;
  *meta.mutable_request() = copy;
  v2::CopyLogEntriesMetadata meta2 = Decode<v2::CopyLogEntriesMetadata>(Encode(meta));
  EXPECT_TRUE(meta2.request().harrowfen_options().use_partitioned_tables());
  EXPECT_TRUE(meta2.request().internal_pelm_options().include_deleted());

  // A set oneof member and an explicit-presence field are written even when empty.
  v2::LogViewerQuery q;
  q.set_summary_field_end(0);
  // 0x20 is field 4 as a varint, followed by the value 0. A plain proto3 integer without presence
  // would leave a zero out.
  EXPECT_EQ(Hex(Encode(q)), "2000");
  EXPECT_EQ(q.summary_field_start(), 0);
  v2::SavedQuery::SummaryTag tag;
  // Until the tag is set nothing is written, so a reader can tell an absent tag from an empty one.
  EXPECT_EQ(Encode(tag), "");
  tag.set_tag("");
  EXPECT_EQ(Hex(Encode(tag)), "0a00");
  EXPECT_EQ(TextString(tag), "tag:\"\"");

  v2::RedactLogEntriesResponse redact;
  EXPECT_EQ(Encode(redact), "");
  EXPECT_EQ(TextString(redact), "");

  // Requests of one shape read each other's bytes unchanged.
  v2::GetBucketRequest get;
  get.set_name("projects/p/locations/global/buckets/b");
  const std::string bytes = Encode(get);
  // This check alone would also pass if the name were merely kept as an unknown field. The next
  // line, which reads the name through the getter of another request type, shows that the field
  // numbers and types really match.
  EXPECT_EQ(Encode(Decode<v2::DeleteBucketRequest>(bytes)), bytes);
  EXPECT_EQ(Decode<v2::UndeleteBucketRequest>(bytes).name(), get.name());
}

}  // namespace
