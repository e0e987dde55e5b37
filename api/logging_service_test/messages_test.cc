// Messages of the logging service, metrics and usage schemas in use: the text
// form the tool prints, and the wire bytes that the schemas pin down.

// These tests read and write deprecated fields on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "zunderby/logging/v2/logging.pb.h"
#include "zunderby/logging/v2/logging_billing.pb.h"
#include "zunderby/logging/v2/logging_metrics.pb.h"

namespace {

namespace v2 = zunderby::logging::v2;
using google::protobuf::Message;
using zb::prototext::TextString;

std::string Encode(const Message& m) {
  auto r = zb::prototext::Marshal(m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

template <class M>
M Decode(const std::string& bytes) {
  M m;
  auto err = zb::prototext::Unmarshal(bytes, &m);
  EXPECT_FALSE(err) << err.message();
  return m;
}

// The request the tool sends: one resource name, the user's filter, no buffer
// window. An empty filter is not written at all.
TEST(TailMessages, RequestBytesAndText) {
  v2::TailLogEntriesRequest req;
  req.add_resource_names("projects/p");
  req.set_filter("");
  EXPECT_EQ(Encode(req), std::string("\x0a\x0a", 2) + "projects/p");
  EXPECT_EQ(TextString(req), "resource_names:\"projects/p\"");

  req.set_filter("severity>=ERROR");
  EXPECT_EQ(Encode(req),
            std::string("\x0a\x0a", 2) + "projects/p" + "\x12\x0f" + "severity>=ERROR");
  EXPECT_EQ(TextString(req), "resource_names:\"projects/p\"  filter:\"severity>=ERROR\"");
  EXPECT_FALSE(req.has_buffer_window());
}

// The text forms of tail responses, built the way the service fills them.
TEST(TailMessages, ResponseText) {
  using Reason = v2::TailLogEntriesResponse_SuppressionInfo;
  struct Case {
    const char* name;
    std::function<void(v2::TailLogEntriesResponse*)> fill;
    const char* want;
  };
  const Case kCases[] = {
      {"empty", [](v2::TailLogEntriesResponse*) {}, ""},
      {"one entry",
       [](v2::TailLogEntriesResponse* r) {
         v2::LogEntry* e = r->add_entries();
         e->set_log_name("projects/p/logs/l");
         e->set_text_payload("hi");
         e->set_severity(zunderby::logging::type::INFO);
       },
       "entries:{log_name:\"projects/p/logs/l\"  text_payload:\"hi\"  severity:INFO}"},
      {"unnamed severity",
       [](v2::TailLogEntriesResponse* r) {
         r->add_entries()->set_severity(static_cast<zunderby::logging::type::LogSeverity>(250));
       },
       "entries:{severity:250}"},
      {"suppression only",
       [](v2::TailLogEntriesResponse* r) {
         Reason* s = r->add_suppression_info();
         s->set_reason(Reason::RATE_LIMIT);
         s->set_suppressed_count(3);
       },
       "suppression_info:{reason:RATE_LIMIT  suppressed_count:3}"},
      {"zero suppression record", [](v2::TailLogEntriesResponse* r) { r->add_suppression_info(); },
       "suppression_info:{}"},
      {"unnamed reason",
       [](v2::TailLogEntriesResponse* r) {
         r->add_suppression_info()->set_reason(static_cast<Reason::Reason>(7));
       },
       "suppression_info:{reason:7}"},
      {"entries before suppression, each repeated",
       [](v2::TailLogEntriesResponse* r) {
         Reason* s = r->add_suppression_info();
         s->set_reason(Reason::NOT_CONSUMED);
         s->set_suppressed_count(-1);
         r->add_entries()->set_insert_id("a");
         r->add_entries()->set_insert_id("b");
       },
       "entries:{insert_id:\"a\"}  entries:{insert_id:\"b\"}  "
       "suppression_info:{reason:NOT_CONSUMED  suppressed_count:-1}"},
  };
  for (const Case& c : kCases) {
    v2::TailLogEntriesResponse r;
    c.fill(&r);
    EXPECT_EQ(TextString(r), c.want) << c.name;
  }
}

// What arrives on the stream decodes and prints the same way, unnamed enum
// numbers included (the file is proto3: its enums are open).
TEST(TailMessages, DecodedResponseKeepsUnnamedNumbers) {
  // suppression_info {reason: 9 suppressed_count: 300}, entries {severity: 250}
  const std::string wire =
      std::string("\x12\x05\x08\x09\x10\xac\x02", 7) + std::string("\x0a\x03\x50\xfa\x01", 5);
  auto r = Decode<v2::TailLogEntriesResponse>(wire);
  ASSERT_EQ(r.suppression_info_size(), 1);
  EXPECT_EQ(static_cast<int>(r.suppression_info(0).reason()), 9);
  EXPECT_EQ(r.suppression_info(0).suppressed_count(), 300);
  EXPECT_EQ(TextString(r),
            "entries:{severity:250}  suppression_info:{reason:9  suppressed_count:300}");
  EXPECT_TRUE(r.GetReflection()->GetUnknownFields(r).empty());
  EXPECT_EQ(
      zb::prototext::EnumString(v2::TailLogEntriesResponse_SuppressionInfo_Reason_descriptor(), 9),
      "9");
  EXPECT_EQ(
      zb::prototext::EnumString(v2::TailLogEntriesResponse_SuppressionInfo_Reason_descriptor(), 2),
      "NOT_CONSUMED");
}

TEST(WriteMessages, EmptyResponseAndPartialErrors) {
  v2::WriteLogEntriesResponse empty;
  EXPECT_EQ(Encode(empty), "");
  EXPECT_EQ(TextString(empty), "");

  // Keys print smallest first, as numbers: a negative key comes before 0.
  v2::WriteLogEntriesPartialErrors pe;
  (*pe.mutable_log_entry_errors())[5].set_code(3);
  (*pe.mutable_log_entry_errors())[-1].set_message("bad");
  (*pe.mutable_log_entry_errors())[0];
  EXPECT_EQ(
      TextString(pe),
      "log_entry_errors:{key:-1  value:{message:\"bad\"}}  log_entry_errors:{key:0  value:{}}  "
      "log_entry_errors:{key:5  value:{code:3}}");
}

// Data under the reserved number 7 stays as unknown bytes, prints after the
// last declared field and is written back unchanged.
TEST(WriteMessages, ReservedNumberKeptAsUnknown) {
  // log_name "l", labels {b: 2}, labels {a: 1}, dry_run true, 7: "x"
  const std::string wire = std::string("\x0a\x01l", 3) +
                           std::string(
                               "\x1a\x06\x0a\x01"
                               "b"
                               "\x12\x01"
                               "2",
                               8) +
                           std::string(
                               "\x1a\x06\x0a\x01"
                               "a"
                               "\x12\x01"
                               "1",
                               8) +
                           std::string("\x30\x01", 2) + std::string("\x3a\x01x", 3);
  auto req = Decode<v2::WriteLogEntriesRequest>(wire);
  EXPECT_TRUE(req.dry_run());
  EXPECT_EQ(TextString(req),
            "log_name:\"l\"  labels:{key:\"a\"  value:\"1\"}  labels:{key:\"b\"  value:\"2\"}  "
            "dry_run:true  7:\"x\"");
  const std::string again = Encode(req);
  EXPECT_NE(again.find(std::string("\x3a\x01x", 3)), std::string::npos);
  EXPECT_EQ(again.size(), wire.size());
}

// Fields print in declaration order where it differs from number order, and
// zero values of implicit presence are left out.
TEST(ListingMessages, DeclarationOrderInText) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
    const char* want;
  };
  const Case kCases[] = {
      {"ListLogEntriesResponse: next_page_token last",
       [] {
         v2::ListLogEntriesResponse r;
         r.set_next_page_token("t");
         r.set_bytes_scanned(10);
         r.mutable_first_progress_latency()->set_nanos(5);
         r.mutable_searched_through_timestamp()->set_seconds(1);
         r.add_entries();
         return TextString(r);
       },
       "entries:{}  searched_through_timestamp:{seconds:1}  bytes_scanned:10  "
       "first_progress_latency:{nanos:5}  "
       "next_page_token:\"t\""},
      {"ListResourceValuesRequest: reverse_order before depth",
       [] {
         v2::ListResourceValuesRequest r;
         r.set_depth(2);
         r.set_reverse_order(true);
         r.set_parent("projects/p");
         return TextString(r);
       },
       "parent:\"projects/p\"  reverse_order:true  depth:2"},
      {"ListLogsResponse: log_names before next_page_token",
       [] {
         v2::ListLogsResponse r;
         r.set_next_page_token("n");
         r.add_log_names("a");
         r.add_log_names("b");
         return TextString(r);
       },
       "log_names:\"a\"  log_names:\"b\"  next_page_token:\"n\""},
      {"ReadLogEntriesRequest: max_entries (7) before max_response_interval (5)",
       [] {
         v2::ReadLogEntriesRequest r;
         r.mutable_max_response_interval()->set_seconds(1);
         r.set_max_entries(4);
         return TextString(r);
       },
       "max_entries:4  max_response_interval:{seconds:1}"},
      {"StreamingListLogEntriesResponse: FLOW_CONTROLLED printed",
       [] {
         v2::StreamingListLogEntriesResponse r;
         r.set_stream_state(v2::StreamingListLogEntriesResponse::FLOW_CONTROLLED);
         r.set_resume_token("r");
         return TextString(r);
       },
       "stream_state:FLOW_CONTROLLED  resume_token:\"r\""},
      {"StreamingListLogEntriesResponse: STREAM_STATE_UNSPECIFIED not printed",
       [] {
         v2::StreamingListLogEntriesResponse r;
         r.set_stream_state(v2::StreamingListLogEntriesResponse::STREAM_STATE_UNSPECIFIED);
         r.set_bytes_scanned(1);
         return TextString(r);
       },
       "bytes_scanned:1"},
      {"StreamingListLogEntriesRequest: empty parameters still present",
       [] {
         v2::StreamingListLogEntriesRequest r;
         r.mutable_streaming_params();
         return TextString(r);
       },
       "streaming_params:{}"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.text(), c.want) << c.name;
}

// Oneof members are present whatever their value; unnamed accuracy numbers
// between the sparse named ones print as digits.
TEST(AggregationMessages, OneofsAndSparseEnum) {
  v2::AggregationQueryResult res;
  v2::AggregationQueryResult::AggregationRow* row = res.add_rows();
  row->add_group_key_values("k");
  row->add_values()->set_int_val(0);
  row->add_values()->set_double_val(2.5);
  row->set_estimated_accuracy(
      static_cast<v2::AggregationQueryResult::AggregationRow::EstimatedAccuracy>(120));
  res.add_rows()->set_estimated_accuracy(
      v2::AggregationQueryResult::AggregationRow::FULLY_ACCURATE);
  v2::AggregationQuery* q = res.mutable_query();
  q->add_aggregations()->mutable_count();
  q->add_aggregations()->mutable_sum()->set_sum_field("bytes");
  q->mutable_order_by()->set_limit(10);
  res.set_error_info(v2::AggregationQueryResult::HIGH_CARDINALITY);
  EXPECT_EQ(TextString(res),
            "rows:{group_key_values:\"k\"  values:{int_val:0}  values:{double_val:2.5}  "
            "estimated_accuracy:120}  "
            "rows:{estimated_accuracy:FULLY_ACCURATE}  "
            "query:{aggregations:{count:{}}  aggregations:{sum:{sum_field:\"bytes\"}}  "
            "order_by:{limit:10}}  "
            "error_info:HIGH_CARDINALITY");

  // A member set to its zero value is still written on the wire.
  v2::AggregationQueryResult::AggregationValue zero;
  zero.set_int_val(0);
  EXPECT_EQ(Encode(zero), std::string("\x08\x00", 2));
  EXPECT_EQ(zero.double_val(), 0.0);
  auto back = Decode<v2::AggregationQueryResult::AggregationValue>(std::string("\x08\x00", 2));
  EXPECT_EQ(back.value_type_case(), v2::AggregationQueryResult::AggregationValue::kIntVal);
}

TEST(MetricMessages, VersionDefaultAndLabelExtractors) {
  // No field 4 on the wire reads as V2; V2 is not written, V1 is.
  auto m = Decode<v2::LogMetric>(std::string("\x0a\x01m", 3));
  EXPECT_EQ(m.version(), v2::LogMetric::V2);
  m.set_version(v2::LogMetric::V2);
  EXPECT_EQ(Encode(m), std::string("\x0a\x01m", 3));
  m.set_version(v2::LogMetric::V1);
  EXPECT_EQ(Encode(m), std::string("\x0a\x01m\x20\x01", 5));
  EXPECT_EQ(TextString(m), "name:\"m\"  version:V1");

  // The same key twice: the last value wins.
  const std::string entry1 = std::string("\x3a\x06\x0a\x01k\x12\x01", 7) + "1";
  const std::string entry2 = std::string("\x3a\x06\x0a\x01k\x12\x01", 7) + "2";
  auto dup = Decode<v2::LogMetric>(entry1 + entry2);
  ASSERT_EQ(dup.label_extractors_size(), 1);
  EXPECT_EQ(dup.label_extractors().at("k"), "2");

  // Declaration order: bucket_name (13) and disabled (12) before metric_descriptor (5).
  v2::LogMetric order;
  order.mutable_resolution()->set_seconds(60);
  order.set_disabled(true);
  order.set_bucket_name("b");
  order.set_filter("f");
  EXPECT_EQ(TextString(order),
            "filter:\"f\"  bucket_name:\"b\"  disabled:true  resolution:{seconds:60}");
}

TEST(UsageMessages, DeprecatedRowsAndReservedNumber) {
  // resource_type_usage {resource_type: "gce" usage_bytes: 5}, nothing else.
  const std::string wire = std::string("\x0a\x07\x0a\x03gce\x18\x05", 9);
  auto resp = Decode<v2::GetUsageByResourceTypeResponse>(wire);
  ASSERT_EQ(resp.resource_type_usage_size(), 1);
  EXPECT_EQ(resp.resource_type_usage(0).usage_bytes(), 5);
  EXPECT_EQ(Encode(resp), wire);
  EXPECT_EQ(TextString(resp), "resource_type_usage:{resource_type:\"gce\"  usage_bytes:5}");

  // A field 2 on a ResourceTypeUsage stays unrecognised and is written back
  // with the same bytes, after the known fields.
  const std::string usage = std::string("\x0a\x01t\x10\x2a\x20\x07", 7);
  auto u = Decode<v2::ResourceTypeUsage>(usage);
  EXPECT_EQ(u.exclusion_bytes(), 7);
  EXPECT_EQ(TextString(u), "resource_type:\"t\"  exclusion_bytes:7  2:42");
  EXPECT_EQ(Encode(u), std::string("\x0a\x01t\x20\x07\x10\x2a", 7));
}

}  // namespace
