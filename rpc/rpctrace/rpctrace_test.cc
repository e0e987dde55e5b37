/*
 * Exercises the recording of one call along both of its outputs: the request trace, read back
 * through the requestz buckets, and the annotations on a sampled span. Rendering tests fill a
 * Trace with its setters alone and compare the text or HTML. Tests of a whole call run Start,
 * RecordPayload and Finish in that order, since Start attaches the request trace, then look up the
 * kept trace under a name from Family(). SpanFixture supplies the context for the span tests.
 * Traces obtained by lookup carry a reference that the test releases with unref.
 */
#include "rpc/rpctrace/rpctrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/rpcstatus/rpcstatus.h"
#include "observe/requestz/requestz_internal.h"
#include "perftools/tracing/proto/rpc_trace_info.pb.h"
#include "platform/context.h"
#include "rpc/rpctrace/rpctrace_internal.h"
#include "testing/logcapture.h"
#include "tracing/trace/testenv.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::rpctrace {
namespace {

using perftools::tracing::RPCClientRequestInfo;
using perftools::tracing::RPCServerRequestInfo;
using perftools::tracing::RPCStreamingResponseInfo;

// Goes through the real parser, so an IP literal lands in ip, while a name or a Unix path lands in
// host.
rpctypes::NetAddr Addr(std::string_view network, std::string_view text) {
  auto r = rpctypes::ParseNetAddr(network, text);
  EXPECT_TRUE(r.ok()) << text;
  return *r;
}

// A serialized message of exactly n bytes (n >= 8).
std::string MessageOfSize(size_t n) {
  RPCClientRequestInfo m;
  // Gives every message the same opening, so the tests can match the decoded text from
  // "size_bytes_wire:1" on.
  m.set_size_bytes_wire(1);
  // Starts too long, since the message field adds a tag and a length prefix to its text, and
  // shrinks until the total fits. Between texts of 128 and 127 bytes the prefix also loses a byte,
  // so the total drops by two and one size cannot be reached; the failure after the loop reports
  // such an n.
  for (size_t len = n; len > 0; --len) {
    m.set_message(std::string(len, 'x'));
    if (m.ByteSizeLong() == n) return m.SerializeAsString();
  }
  ADD_FAILURE() << "no message of " << n << " bytes";
  return "";
}

// The texts of the request trace's events, found in the family's newest
// kept trace or the live set.
std::vector<std::string> Texts(requestz::internal::trace* t) {
  std::vector<std::string> out;
  for (const requestz::Event& e : t->Events()) out.push_back(e.What);
  return out;
}

// Returns null when the bucket is missing or empty. Otherwise the caller owns one reference to the
// result and must unref it.
requestz::internal::trace* Newest(const std::string& fam, int bucket = 0) {
  requestz::internal::traceBucket* b = requestz::internal::lookupBucket(fam, bucket, false);
  if (b == nullptr) return nullptr;
  std::vector<requestz::internal::trace*> all = b->copy();
  if (all.empty()) return nullptr;
  // The copy holds a reference to each trace; all but the last, which goes to the caller, are
  // released here.
  for (size_t i = 0; i + 1 < all.size(); ++i) all[i]->unref();
  return all.back();
}

// A fresh name per call keeps the traces of one case out of the buckets another case reads.
std::string Family() {
  static int n = 0;
  return "Sent.RpcTraceTest" + std::to_string(n++);
}

TEST(Payload, CopiedUpToTheLimitDecodedOrShownBySize) {
  const auto* type = &RPCClientRequestInfo::default_instance();
  // The cases hold views into these strings, so both must outlive the loop.
  const std::string small = MessageOfSize(1024);
  const std::string big = MessageOfSize(1025);
  // The limit falls between the first two rows: 1024 bytes are copied and decoded, 1025 leave only
  // the type name and PayLen. The third row has no bytes, so PayLen alone supplies the 30. In the
  // last, each 0xff byte has its continuation bit set, so the three form an unfinished varint and
  // parsing fails.
  struct Case {
    Payload p;
    std::string want_prefix;
  } cases[] = {
      {{small, 1024, 1024, 1100}, "size_bytes_wire:1  message:\"xxx"},
      {{big, 1025, 1025, 1100}, "perftools.tracing.RPCClientRequestInfo [1025 bytes]"},
      {{std::nullopt, 30, 30, 40}, "perftools.tracing.RPCClientRequestInfo [30 bytes]"},
      {{std::string_view("\xff\xff\xff", 3), 3, 3, 10}, "(bad proto: "},
  };
  for (const Case& c : cases) {
    std::shared_ptr<internal::payload> rec = internal::newPayload(c.p, type);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(rec->String().rfind(c.want_prefix, 0), 0u) << rec->String().substr(0, 80);
    internal::payloadRecycler(rec);
  }
}

TEST(Payload, RecyclerResetsAndPoolsOnlyPayloads) {
  // The message is a temporary that dies with this statement, so the record must have copied the
  // bytes by the time newPayload returns.
  auto rec = internal::newPayload({MessageOfSize(100), 100, 100, 120},
                                  &RPCClientRequestInfo::default_instance());
  // Read after newPayload, which may itself have taken a record from the pool; from here only the
  // recycler changes the size.
  const size_t before = internal::poolSizeForTest();
  internal::payloadRecycler(std::make_shared<internal::finalStatus>());
  EXPECT_EQ(internal::poolSizeForTest(), before);
  const size_t cap = rec->raw.capacity();
  // The storage is at least 1024 bytes although the message has 100, so a reused record can take
  // larger messages without growing.
  EXPECT_GE(cap, 1024u);
  internal::payloadRecycler(rec);
  EXPECT_EQ(internal::poolSizeForTest(), before + 1);
  // The test still holds its share of the pooled record and can inspect what the reset left
  // behind.
  EXPECT_TRUE(rec->raw.empty());
  EXPECT_EQ(rec->raw.capacity(), cap);  // storage kept
  EXPECT_EQ(rec->typ, nullptr);
}

// The rows differ by side and by peer. A client prints "to" and fail_fast, a server prints "from"
// and no fail_fast; without a remote address that part is dropped. Cell, job and task appear for
// the peer with IsHivaneJob set. A zero deadline reads "none", five seconds read "5.00s".
TEST(Summary, Texts) {
  rpctypes::Peer job;
  job.IsHivaneJob = true;
  job.HivaneCell = "xy";
  job.Job = "logsrv";
  job.Task = 7;
  job.User = "alice";
  struct Case {
    bool client;
    std::optional<rpctypes::NetAddr> remote;
    platform::Duration deadline;
    rpctypes::Peer peer;
    bool boosted;
    std::string want;
  } cases[] = {
      {true,
       std::nullopt,
       platform::Duration(0),
       {},
       false,
       "RPC: deadline:none fail_fast:false security:none user: security_realm: ztos[BE1]"},
      {true,
       Addr("tcp", "10.1.2.3:4000"),
       std::chrono::seconds(5),
       {},
       false,
       "RPC: to 10.1.2.3:4000 deadline:5.00s fail_fast:false security:none user: security_realm: "
       "ztos[BE1]"},
      {false, Addr("tcp", "10.1.2.3:4000"), platform::Duration(0), job, true,
       "RPC: from 10.1.2.3:4000 deadline:none security:none user:alice security_realm: cell:xy "
       "job:logsrv task_id:7 ztos[BE1] (privacy boosted)"},
  };
  for (const Case& c : cases) {
    auto t = std::make_shared<Trace>();
    // Calling SetClientInfo at all, even with default values, is what makes this the client side.
    if (c.client) t->SetClientInfo({});
    Network n;
    n.RemoteAddr = c.remote;
    n.Peer = c.peer;
    t->SetNetwork(n);
    Lifetime lt;
    lt.Deadline = c.deadline;
    t->SetLifetime(lt);
    Auth a;
    a.PrivacyBoosted = c.boosted;
    t->SetAuth(a);
    EXPECT_EQ(t->String(), c.want);
  }
}

// Only the client's summary links to the remote's page. The rid is 0 because Start never ran and
// no span id was taken. The user name "<b>" must come out escaped.
TEST(Summary, HTMLLinksTheRemoteRequestPage) {
  auto t = std::make_shared<Trace>();
  t->SetClientInfo({});
  Network n;
  n.RemoteAddr = Addr("tcp", "10.1.2.3:4000");
  n.Peer.User = "<b>";
  t->SetNetwork(n);
  const std::string html = t->HTML().str();
  EXPECT_NE(html.find("to <a href=\"http://10.1.2.3:4000/requestz?rid=0\">10.1.2.3:4000</a>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("user:&lt;b&gt;"), std::string::npos) << html;

  // Same network, but no SetClientInfo: the address stays plain text.
  auto server = std::make_shared<Trace>();
  server->SetNetwork(n);
  const std::string s = server->HTML().str();
  EXPECT_EQ(s.find("<a "), std::string::npos) << s;
  EXPECT_NE(s.find("from 10.1.2.3:4000"), std::string::npos) << s;
}

// Ids print as 16 hex digits, while the link's rid is decimal: parent 300 shows as 12c but links
// to rid=300. A parent of 0 means there is none, so it gets no link.
TEST(Title, HTML) {
  EXPECT_EQ(
      (Title{7, 31, 0}).HTML().str(),
      " (trace_id: 0000000000000007 span_id: 000000000000001f parent_span_id: 0000000000000000)");
  EXPECT_EQ((Title{7, 31, 300}).HTML().str(),
            " (trace_id: 0000000000000007 span_id: 000000000000001f parent_span_id: <a "
            "href=\"/requestz?rid=300&amp;exp=1\">000000000000012c</a>)");
}

// A null status and a default one both read OK. The error row leaves want empty because its text
// is built with status::String below.
TEST(Trace, FinishRecordsTheStatusAndOutlivesTheCall) {
  struct Case {
    status::StatusPtr s;
    std::string want;
    bool error;
  } cases[] = {
      {nullptr, "RPC: [OK]", false},
      {std::make_shared<status::Status>(), "RPC: [OK]", false},
      {std::make_shared<status::Status>(rpcstatus::RPCSpace(), 2, "boom"), "", true},
  };
  for (const Case& c : cases) {
    const std::string fam = Family();
    {
      auto t = std::make_shared<Trace>();
      t->SetClientInfo({});
      Network n;
      n.RemoteAddr = Addr("tcp", "10.1.2.3:4000");
      t->SetNetwork(n);
      t->Start(platform::Background(), fam, "Tail");
      t->RecordPayload({MessageOfSize(20), 20, 20, 30}, &RPCClientRequestInfo::default_instance());
      // Finish gets a bare pointer, yet the text is read after the Trace is gone; this works
      // because the final event keeps the status by value.
      t->Finish(c.s.get());
      t->Printf("late %d", 1);  // no trace any more: dropped
    }                           // the call's objects are gone
    requestz::internal::trace* kept = Newest(fam);
    ASSERT_NE(kept, nullptr);
    std::vector<std::string> texts = Texts(kept);
    // Summary, payload and status, in call order; a fourth event would mean the late Printf got
    // through.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].rfind("RPC: to 10.1.2.3:4000 deadline:none", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1].rfind("size_bytes_wire:1  message:\"x", 0), 0u) << texts[1];
    if (c.error) {
      EXPECT_EQ(texts[2], "RPC: [" + status::String(c.s.get()) + "]");
    } else {
      EXPECT_EQ(texts[2], c.want);
    }
    // The summary event is the one checked for an HTML form, which carries the link to the remote.
    EXPECT_TRUE(kept->Events()[0].WhatHTML.has_value());
    EXPECT_EQ(kept->isError(), c.error);
    // Bucket 8 receives the trace only when the final status is an error.
    requestz::internal::traceBucket* errors = requestz::internal::lookupBucket(fam, 8, false);
    EXPECT_EQ(!errors->empty(), c.error);
    kept->unref();
  }
}

// Start is never called, so there is no request trace to write to, and the background context
// holds no span to annotate. Each such call must log its complaint and return.
TEST(Trace, WithoutARequestTraceOnlyLogs) {
  testutil::LogCapture cap;
  auto t = std::make_shared<Trace>();
  t->RecordPayload({MessageOfSize(20), 20, 20, 30}, &RPCClientRequestInfo::default_instance());
  t->Finish(nullptr);
  EXPECT_EQ(cap.Matching("BUG: RecordPayload with no trace").size(), 1u);
  // Zero before the two span calls, so the counts of one below are due to them.
  EXPECT_EQ(cap.Matching("BUG: OrvelRequestPayload with invalid span context").size(), 0u);
  t->OrvelRequestPayload(platform::Background(), {});
  t->OrvelResponsePayload(platform::Background(), {}, nullptr);
  EXPECT_EQ(cap.Matching("BUG: OrvelRequestPayload with invalid span context").size(), 1u);
  EXPECT_EQ(cap.Matching("BUG: OrvelResponsePayload with invalid span context").size(), 1u);
}

// A sampled span in a context, with tracing on.
struct SpanFixture {
  // Declared first, so it is constructed before the span and destroyed after it.
  trace::testenv::TracingOnScope on;
  std::shared_ptr<trace::Span> span = std::make_shared<trace::Span>();
  platform::ContextPtr ctx;
  SpanFixture() {
    // The span must be started and sampled before the Trace sees it, since annotations are made
    // only on a sampled span. The context carries it under the address of the trace key.
    span->Start(nullptr, trace::kServer, "Recv.Test.M");
    span->AlwaysSample();
    ctx = platform::WithValue(platform::Background(), &tracekey::TraceContextKey(), span);
  }
  // The records the span's producers make for a channel.
  template <class Info>
  std::vector<Info> Records(trace::Chan ch) {
    // The span stores functions, not finished messages: each is run on an empty set here, and sets
    // without an Info extension are skipped. That lets one channel hold several record types.
    std::vector<Info> out;
    auto all = span->Annotations();
    for (const trace::Annotation& a : all[ch]) {
      if (const auto* f = std::get_if<trace::MessageSetProducer>(&a.value)) {
        trace::MessageSet ms;
        (*f)(&ms);
        if (ms.HasExtension(Info::message_set_extension))
          out.push_back(ms.GetExtension(Info::message_set_extension));
      }
    }
    return out;
  }
  std::vector<std::string> Labels() {
    // Text labels sit on channel 0, apart from the records.
    std::vector<std::string> out;
    auto all = span->Annotations();
    for (const trace::Annotation& a : all[0]) {
      if (const auto* s = std::get_if<std::string>(&a.value)) out.push_back(*s);
    }
    return out;
  }
};

// For a server the remote address is the client's. The IPv4 form is little-endian: 10 + 1*256 +
// 2*65536 + 3*16777216 = 50462986. IPv6 leaves client_ip unset, and client_ip46 carries IPv4 in
// its mapped form, with ff ff before the four bytes.
TEST(Orvel, ServerRequestAddresses) {
  struct Case {
    std::string remote;
    bool has_ip;
    int32_t ip;
    std::string ip46;
  } cases[] = {
      {"[2001:db8::1]:5000", false, 0,
       std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)},
      {"10.1.2.3:5000", true, 50462986,
       std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x01\x02\x03", 16)},
  };
  for (const Case& c : cases) {
    // A new span per row, so exactly one record is expected each time.
    SpanFixture f;
    auto t = std::make_shared<Trace>();
    Network n;
    n.RemoteAddr = Addr("tcp", c.remote);
    n.LocalAddr = Addr("tcp", "127.0.0.1:8080");
    t->SetNetwork(n);
    Auth a;
    a.Signed = true;
    t->SetAuth(a);
    t->OrvelRequestPayload(f.ctx, {std::nullopt, 10, 12, 40});
    std::vector<RPCServerRequestInfo> recs = f.Records<RPCServerRequestInfo>(1);
    ASSERT_EQ(recs.size(), 1u) << c.remote;
    const RPCServerRequestInfo& r = recs[0];
    EXPECT_EQ(r.has_client_ip(), c.has_ip);
    if (c.has_ip) {
      EXPECT_EQ(r.client_ip(), c.ip);
    }
    EXPECT_EQ(r.client_ip46(), c.ip46);
    EXPECT_EQ(r.client_port(), 5000);
    EXPECT_EQ(r.server_port(), 8080);
    // The wire size comes from WireLen and the application size from PayLen. Signing without
    // encryption gives level 2.
    EXPECT_EQ(r.size_bytes_wire(), 40);
    EXPECT_EQ(r.size_bytes_app(), 10);
    EXPECT_EQ(r.security_level(), 2);
    EXPECT_EQ(f.Labels(), std::vector<std::string>{"server req"});
  }
}

TEST(Orvel, ClientRequestAndStreamingResponse) {
  SpanFixture f;
  auto t = std::make_shared<Trace>();
  t->SetClientInfo({});
  Network n;
  // A Unix address has neither IP nor port, so both fields must stay unset rather than become
  // zero.
  n.RemoteAddr = Addr("unix", "/tmp/sock");
  t->SetNetwork(n);
  Lifetime lt;
  lt.Deadline = std::chrono::milliseconds(1500);
  t->SetLifetime(lt);
  Auth a;
  a.Signed = a.Encrypted = true;
  t->SetAuth(a);
  t->OrvelRequestPayload(f.ctx, {std::nullopt, 10, 12, 40});
  std::vector<RPCClientRequestInfo> req = f.Records<RPCClientRequestInfo>(1);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_FALSE(req[0].has_server_ip());
  EXPECT_FALSE(req[0].has_server_port());
  // The deadline is recorded in seconds: 1500 ms become 1.5. Signed and encrypted together give
  // level 3.
  EXPECT_DOUBLE_EQ(req[0].deadline(), 1.5);
  EXPECT_EQ(req[0].security_level(), 3);

  // While the stream is not final, a response goes to channel 4 as a streaming record with its
  // sequence number.
  t->SetStreamState({3, false});
  t->OrvelResponsePayload(f.ctx, {std::nullopt, 5, 5, 9}, nullptr);
  std::vector<RPCStreamingResponseInfo> st = f.Records<RPCStreamingResponseInfo>(4);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].seqno(), 3);
  EXPECT_EQ(st[0].size_bytes_wire(), 9);
  EXPECT_EQ(f.Labels(), std::vector<std::string>{"client req payload"});  // the stream adds none

  // The final message yields the client response record with the call's status instead. It shares
  // channel 1 with the earlier request record, and Records tells them apart by type.
  t->SetStreamState({4, true});
  auto bad = std::make_shared<status::Status>(rpcstatus::RPCSpace(), 2, "x");
  t->OrvelResponsePayload(f.ctx, {std::nullopt, 5, 5, 9}, bad.get());
  auto done = f.Records<perftools::tracing::RPCClientResponseInfo>(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status(), static_cast<int32_t>(rpcstatus::LegacyOfStatus(bad.get())));
}

TEST(Trace, StartWithASpanTitlesAndIndexesTheTrace) {
  SpanFixture f;
  const std::string fam = Family();
  auto t = std::make_shared<Trace>();
  t->Start(f.ctx, fam, "M");
  // Looked up while the trace is still open. Finding it by the span's id shows that Start took the
  // ids from the context; the reference gained here is released before Finish.
  requestz::internal::trace* live = requestz::internal::lookupSpan(f.span->ID);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->traceID(), f.span->TraceID);
  ASSERT_TRUE(live->title().has_value());
  EXPECT_NE(live->title()->str().find(platform::Sprintf("span_id: %016x", f.span->ID)),
            std::string::npos);
  live->unref();
  t->Finish(nullptr);
}

}  // namespace
}  // namespace zb::rpctrace
