// The request-trace and legacy histogram schemas: registration, defaults,
// required fields and the group wire form.
#include <gtest/gtest.h>

#include "platform/prototext/codec.h"
#include "stats/histogram/proto/legacy_histogram.pb.h"
#include "stats/request/statsrequest.pb.h"

namespace zb::requestz {
namespace {

namespace pb = google::protobuf;

// Lookups go by name through the generated pool, which returns null for an unknown name, and the
// streamed path or name tells which one failed.
TEST(Schemas, Registered) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const char* path :
       {"stats/histogram/proto/legacy_histogram.proto", "stats/request/statsrequest.proto"}) {
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;
  }
  for (const char* name :
       {"stats.LegacyHistogramState", "stats.LegacyCompactHistogramState",
        "statsrequest.LatencyHistogramsForFamily", "statsrequest.RequestTrace",
        "statsrequest.RequestTrace.RequestEntry", "statsrequest.RequestzForFamily",
        "statsrequest.RequestzForFamily.SampleBucket", "statsrequest.GetRequestzRequest",
        "statsrequest.GetRequestzResponse"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  const pb::Descriptor* trace = statsrequest::RequestTrace::descriptor();
  // A group's field takes the lowercased name of its message type, so RequestEntry is reached as
  // "requestentry" under number 10.
  EXPECT_EQ(trace->FindFieldByNumber(10)->name(), "requestentry");
  EXPECT_EQ(trace->FindFieldByNumber(10)->type(), pb::FieldDescriptor::TYPE_GROUP);
  EXPECT_EQ(trace->FindFieldByName("elapsed_secs")->json_name(), "elapsedSecs");
  EXPECT_EQ(statsrequest::RequestzForFamily::descriptor()->FindFieldByNumber(3)->name(),
            "samplebucket");
  EXPECT_EQ(stats::LegacyHistogramState::descriptor()->FindFieldByNumber(7)->json_name(),
            "sumOfSquares");
}

TEST(Schemas, EmptyQueryReadsDefaults) {
  statsrequest::GetRequestzRequest q;
  auto bytes = prototext::Marshal(q);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // No field is set, so nothing is written; the values read below come from the schema's declared
  // defaults, and has_family_regexp() stays false because a default does not count as presence.
  EXPECT_EQ(*bytes, "");
  statsrequest::GetRequestzRequest back;
  // Unmarshal returns an error value that tests false on success, hence ASSERT_FALSE here and
  // EXPECT_TRUE where decoding must fail.
  ASSERT_FALSE(prototext::Unmarshal(*bytes, &back));
  EXPECT_EQ(back.family_regexp(), ".*");
  EXPECT_EQ(back.max_requests(), 32);
  EXPECT_EQ(back.min_bucket_threshold_us(), 0);
  EXPECT_FALSE(back.has_family_regexp());
}

TEST(Schemas, LegacyHistogramNeedsItsRequiredFields) {
  auto full = [] {
    stats::LegacyHistogramState s;
    s.set_total(1);
    s.set_sum(2);
    s.set_min(2);
    s.set_max(2);
    s.set_sum_of_squares(4);
    return s;
  };
  // Each tag byte is number * 8 + wire type: 0x18 is field 3 as a varint, 0x39 is field 7 as eight
  // fixed bytes. Four 2-byte varint fields plus 1 + 8 bytes make 17, passed explicitly because the
  // literal holds NULs.
  auto ok = prototext::Marshal(full());
  ASSERT_TRUE(ok.ok());
  // sum_of_squares is declared before min but written in number order.
  EXPECT_EQ(*ok, std::string("\x18\x01\x20\x02\x28\x02\x30\x02\x39\0\0\0\0\0\0\x10\x40", 17));
  for (int field : {3, 4, 5, 6}) {
    stats::LegacyHistogramState s = full();
    // Clearing one field of a fresh full message leaves exactly one required field absent.
    // SerializePartialToString skips the required check, which gives bytes to prove that decoding
    // rejects the gap too.
    s.GetReflection()->ClearField(&s, s.GetDescriptor()->FindFieldByNumber(field));
    EXPECT_FALSE(prototext::Marshal(s).ok()) << field;
    std::string partial;
    ASSERT_TRUE(s.SerializePartialToString(&partial));
    stats::LegacyHistogramState back;
    EXPECT_TRUE(prototext::Unmarshal(partial, &back)) << field;
  }
  stats::LegacyCompactHistogramState compact;
  auto none = prototext::Marshal(compact);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST(Schemas, TraceEntriesAreGroups) {
  statsrequest::RequestTrace t;
  t.set_name("a");
  // Zeros set explicitly are still written, so these fields appear in the expected bytes.
  t.set_start_time(0);
  t.set_elapsed_secs(0);
  auto* e = t.add_requestentry();
  e->set_time(0);
  e->set_entry("x");
  auto bytes = prototext::Marshal(t);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  const std::string zero8(8, '\0');
  // A group has no length prefix: 0x53 (10 * 8 + 3) opens field 10 and 0x54 closes it, with fields
  // 11 and 12 in between. The "a" is a separate literal because it is a hex digit and would
  // otherwise join the \x01 escape.
  EXPECT_EQ(*bytes, std::string("\x0a\x01"
                                "a") +
                        "\x11" + zero8 + "\x21" + zero8 + "\x53" + "\x59" + zero8 +
                        "\x62\x01"
                        "x" +
                        "\x54");
  statsrequest::RequestTrace back;
  ASSERT_FALSE(prototext::Unmarshal(*bytes, &back));
  ASSERT_EQ(back.requestentry_size(), 1);
  EXPECT_EQ(back.requestentry(0).entry(), "x");

  statsrequest::RequestzForFamily f;
  f.set_family_name("Recv.x");
  // The same trace, nested one level deeper inside a bucket, must survive a round trip with its
  // entry intact.
  f.add_samplebucket()->set_threshold_secs(0.5);
  *f.mutable_samplebucket(0)->add_sample() = t;
  auto fb = prototext::Marshal(f);
  ASSERT_TRUE(fb.ok()) << fb.error().message();
  statsrequest::RequestzForFamily fback;
  ASSERT_FALSE(prototext::Unmarshal(*fb, &fback));
  EXPECT_EQ(fback.samplebucket(0).sample(0).requestentry(0).entry(), "x");
}

}  // namespace
}  // namespace zb::requestz
