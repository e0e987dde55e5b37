/*
 * Builds RPC status errors and HTTP errors by hand, passes them to FromError, and compares the
 * rendered text and the accessors with fixed expectations. StatusErr packs typed messages into a
 * details trailer, so the tests exercise decoding, sorting by kind and rendering together. The
 * text starts with the status line and adds the details in a fixed order of kinds, not the order
 * given. The HTTP tests take the other entry, where details come from the JSON body. The remaining
 * tests cover the conversion to a framework status and the registration of the JSON schema.
 */
#include "client/invoke/apierror/apierror.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>

#include "util/task/status.pb.h"
#include "zunderby/rpc/status.pb.h"

namespace zb::apierror {
namespace {

namespace r = zunderby::rpc;

// An RPC status error whose details trailer carries `details`.
platform::Error StatusErr(rpcstack::Code code, const std::string& msg,
                          const std::vector<const google::protobuf::Message*>& details) {
  // Code and message travel twice: inside the status message of the trailer and as direct
  // arguments of NewStatusError.
  r::Status st;
  st.set_code(static_cast<int>(code));
  st.set_message(msg);
  for (const auto* d : details) st.add_details()->PackFrom(*d);
  // With no details the trailer is left empty, rather than holding a status with just code and
  // message, so such a case has nothing to decode.
  return rpcstack::NewStatusError(code, msg, details.empty() ? "" : st.SerializeAsString());
}

r::ErrorInfo Info(const std::string& reason, const std::string& domain,
                  std::map<std::string, std::string> md) {
  r::ErrorInfo e;
  e.set_reason(reason);
  e.set_domain(domain);
  // A protobuf map has no defined iteration order, so the sorted "map[a:1 b:2]" expected below
  // depends on the renderer ordering the keys, not on the insertion order here.
  for (auto& [k, v] : md) (*e.mutable_metadata())[k] = v;
  return e;
}

TEST(APIError, StatusWithoutDetailsReadsAsTheStatusError) {
  platform::Error err = StatusErr(rpcstack::Code::kUnavailable, "try later", {});
  auto ae = FromError(err);
  ASSERT_TRUE(ae.has_value());
  EXPECT_EQ(AsError(*ae).message(), "rpc error: code = Unavailable desc = try later");
  EXPECT_EQ(AsError(*ae).message(), err.message());
  EXPECT_EQ((*ae)->Reason(), "");
  EXPECT_EQ((*ae)->Domain(), "");
  // A missing ErrorInfo shows as an empty optional here, whereas Reason and Domain return an empty
  // string and so cannot tell missing from blank.
  EXPECT_FALSE((*ae)->Metadata().has_value());
  ASSERT_TRUE((*ae)->GRPCStatus().has_value());
  EXPECT_EQ((*ae)->GRPCStatus()->code(), rpcstack::Code::kUnavailable);
  // The RPC stack sees through the API error to the status it wraps.
  EXPECT_EQ(rpcstack::CodeOf(AsError(*ae)), rpcstack::Code::kUnavailable);
  // The API error wraps the given error directly, with no layer between, so callers can get the
  // original back.
  EXPECT_EQ(AsError(*ae).cause(), err);
}

TEST(APIError, EveryDetailKindRenders) {
  r::ErrorInfo info = Info("R", "D", {{"b", "2"}, {"a", "1"}});
  r::BadRequest br;
  // Two violations show how repeated entries are rendered: values are gathered by column, so f1/d1
  // and f2/d2 become "field = f1 f2 desc = d1 d2" on one line.
  auto* fv = br.add_field_violations();
  fv->set_field("f1");
  fv->set_description("d1");
  fv = br.add_field_violations();
  fv->set_field("f2");
  fv->set_description("d2");
  r::PreconditionFailure pf;
  auto* pv = pf.add_violations();
  pv->set_type("TOS");
  pv->set_subject("proj");
  pv->set_description("not accepted");
  r::QuotaFailure qf;
  auto* qv = qf.add_violations();
  qv->set_subject("clientip:1");
  qv->set_description("daily limit");
  r::RequestInfo ri;
  ri.set_request_id("id7");
  ri.set_serving_data("sd");
  r::ResourceInfo res;
  res.set_resource_type("bucket");
  res.set_resource_name("b1");
  res.set_owner("o");
  res.set_description("gone");
  r::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(90);
  r::DebugInfo dbg;
  dbg.add_stack_entries("f()");
  dbg.add_stack_entries("g()");
  dbg.set_detail("boom");
  r::Help help;
  auto* l = help.add_links();
  l->set_description("docs");
  l->set_url("https://docs.example/x");
  r::LocalizedMessage lm;
  lm.set_locale("en-US");
  lm.set_message("hello");
  // Decodes well but has no kind of its own, so it is rendered as Unknown with its text form,
  // "seconds:5". Its line falls between RetryInfo and DebugInfo although it is passed fourth.
  google::protobuf::Duration other;  // a type outside the ten
  other.set_seconds(5);

  // Given out of the rendering order on purpose.
  platform::Error err =
      StatusErr(rpcstack::Code::kPermissionDenied, "no",
                {&lm, &help, &dbg, &other, &retry, &res, &ri, &qf, &pf, &br, &info});
  auto ae = FromError(err);
  ASSERT_TRUE(ae.has_value());
  EXPECT_EQ(
      AsError(*ae).message(),
      "rpc error: code = PermissionDenied desc = no\n"
      "error details: name = ErrorInfo reason = R domain = D metadata = map[a:1 b:2]\n"
      "error details: name = BadRequest field = f1 f2 desc = d1 d2\n"
      "error details: name = PreconditionFailure type = TOS subj = proj desc = not accepted\n"
      "error details: name = QuotaFailure subj = clientip:1 desc = daily limit\n"
      "error details: name = RequestInfo id = id7 data = sd\n"
      "error details: name = ResourceInfo type = bucket resourcename = b1 owner = o desc = gone\n"
      "error details: retry in 1m30s\n"
      "error details: name = Unknown  desc = seconds:5\n"
      "error details: name = DebugInfo detail = boom stack = f() g()\n"
      "error details: name = Help desc = docs url = https://docs.example/x\n"
      "error details: name = LocalizedMessage locale = en-US msg = hello");
  EXPECT_EQ((*ae)->Reason(), "R");
  EXPECT_EQ((*ae)->Domain(), "D");
  auto md = (*ae)->Metadata();
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(*md, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(APIError, DetailEdgeCases) {
  struct Case {
    const char* name;
    // Borrowed pointers: the messages are locals declared ahead of the table and must outlive the
    // loop that packs them.
    std::vector<const google::protobuf::Message*> details;
    std::string want_details;
  };
  r::ErrorInfo first = Info("first", "d", {});
  r::ErrorInfo second = Info("second", "d", {});
  r::RetryInfo no_delay;
  r::RetryInfo half;
  // 1,500,000 ns is 1.5 ms; below one second the text uses a smaller unit with a fraction.
  half.mutable_retry_delay()->set_nanos(1500000);
  r::RetryInfo negative;
  negative.mutable_retry_delay()->set_seconds(-2);
  r::RetryInfo huge;
  // About 4.6e18 seconds is far past what 64-bit nanoseconds can hold, so the delay is clamped to
  // INT64_MAX ns, which is 9223372036.854775807 s or 2562047h47m16.854775807s. A plain
  // multiplication by 1e9 would overflow.
  huge.mutable_retry_delay()->set_seconds(INT64_MAX / 2);
  r::RetryInfo hours;
  hours.mutable_retry_delay()->set_seconds(7200);
  r::BadRequest empty_field;
  // The field name stays unset but still takes its place in the column, which leaves two spaces
  // after "field =".
  empty_field.add_field_violations()->set_description("only desc");
  const std::vector<Case> cases = {
      {"later ErrorInfo wins",
       {&first, &second},
       "error details: name = ErrorInfo reason = second domain = d metadata = map[]"},
      {"absent delay", {&no_delay}, "error details: retry in 0s"},
      {"sub-second delay", {&half}, "error details: retry in 1.5ms"},
      {"negative delay", {&negative}, "error details: retry in -2s"},
      {"saturating delay", {&huge}, "error details: retry in 2562047h47m16.854775807s"},
      {"zero minutes kept", {&hours}, "error details: retry in 2h0m0s"},
      {"absent list element",
       {&empty_field},
       "error details: name = BadRequest field =  desc = only desc"},
  };
  for (const Case& c : cases) {
    auto ae = FromError(StatusErr(rpcstack::Code::kInternal, "m", c.details));
    ASSERT_TRUE(ae.has_value()) << c.name;
    EXPECT_EQ(AsError(*ae).message(), "rpc error: code = Internal desc = m\n" + c.want_details)
        << c.name;
  }
  EXPECT_EQ(FromError(StatusErr(rpcstack::Code::kInternal, "m", {&second})).value()->Reason(),
            "second");
}

TEST(APIError, UndecodableDetailsBecomeUnknown) {
  r::Status st;
  st.set_code(13);
  google::protobuf::Any* any = st.add_details();
  // No message type of this name is registered, so the Any cannot be unpacked. The entry is kept
  // with a null message, the rendered line gives the reason, and FromError still succeeds. Code
  // that reads Unknown must therefore check for null.
  any->set_type_url("type.zunderbyapis.com/no.such.Type");
  any->set_value("\x08\x01");
  auto ae =
      FromError(rpcstack::NewStatusError(rpcstack::Code::kInternal, "m", st.SerializeAsString()));
  ASSERT_TRUE(ae.has_value());
  ASSERT_EQ((*ae)->Details().Unknown.size(), 1u);
  EXPECT_FALSE((*ae)->Details().Unknown[0].message);
  EXPECT_EQ(AsError(*ae).message(),
            "rpc error: code = Internal desc = m\n"
            "error details: name = Unknown  desc = proto: message type "
            "\"type.zunderbyapis.com/no.such.Type\" is not registered");

  // A trailer that is not a status message at all.
  auto bad = FromError(rpcstack::NewStatusError(rpcstack::Code::kInternal, "m", "\xff\xff"));
  ASSERT_TRUE(bad.has_value());
  // The undecodable trailer as a whole counts as one entry, so a broken trailer still yields an
  // API error and leaves a trace in Unknown.
  EXPECT_EQ((*bad)->Details().Unknown.size(), 1u);
}

TEST(APIError, HTTPErrors) {
  // The reason "notFound" appears in the HTTP error's own text but not in the API error's, whose
  // first line uses the code and message alone.
  httperror::Error h{.Code = 404, .Message = "not found", .Errors = {{"notFound", "not found"}}};
  platform::Error herr = httperror::AsError(h);
  EXPECT_EQ(herr.message(), "zunderbyapi: Error 404: not found, notFound");
  auto ae = FromError(herr);
  ASSERT_TRUE(ae.has_value());
  EXPECT_EQ(AsError(*ae).message(), "zunderbyapi: Error 404: not found");
  EXPECT_FALSE((*ae)->GRPCStatus().has_value());
  ASSERT_TRUE((*ae)->HTTPErr().has_value());
  EXPECT_EQ((*ae)->HTTPErr()->Code, 404);

  // An HTTP error wrapped in another error is not converted.
  EXPECT_FALSE(FromError(platform::Annotate("calling", herr)).has_value());
  // Nor is an API error made from an HTTP error (it would lose its text).
  EXPECT_FALSE(FromError(AsError(*ae)).has_value());
  // Nor a plain error, nor no error.
  EXPECT_FALSE(FromError(platform::NewError("plain")).has_value());
  EXPECT_FALSE(FromError(platform::Error()).has_value());
}

// The body is decoded all or nothing: text that is not JSON, a member the schema lacks or an
// unregistered detail type drops the details without an error. What remains is the line made from
// Code and Message of the HTTP error itself. The third case shows this: its body has no message,
// yet "slow down" is printed.
TEST(APIError, HTTPBodyDetails) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"details decoded",
       R"({"error":{"code":429,"message":"slow down","status":"RESOURCE_EXHAUSTED",)"
       R"("details":[{"@type":"type.zunderbyapis.com/zunderby.rpc.ErrorInfo",)"
       R"("reason":"RATE","domain":"d","metadata":{"k":"v"}}]}})",
       "zunderbyapi: Error 429: slow down\n"
       "error details: name = ErrorInfo reason = RATE domain = d metadata = map[k:v]"},
      {"not JSON", "<html>oops</html>", "zunderbyapi: Error 429: slow down"},
      {"member the schema lacks", R"({"error":{"code":429,"extra":1}})",
       "zunderbyapi: Error 429: slow down"},
      {"unregistered detail type",
       R"({"error":{"code":429,"details":[{"@type":"type.zunderbyapis.com/no.Such"}]}})",
       "zunderbyapi: Error 429: slow down"},
      // The library's converter fails an internal check (and throws) on a
      // well-known type's value given twice.
      {"converter's internal check",
       R"({"error":{"details":[{"@type":"type.zunderbyapis.com/google.protobuf.Struct",)"
       R"("value":{},"value":{}}]}})",
       "zunderbyapi: Error 429: slow down"},
  };
  for (const Case& c : cases) {
    auto ae = FromError(httperror::AsError({.Code = 429, .Message = "slow down", .Body = c.body}));
    ASSERT_TRUE(ae.has_value()) << c.name;
    EXPECT_EQ(AsError(*ae).message(), c.want) << c.name;
  }
}

TEST(APIError, FrameworkStatus) {
  // Code and message of the RPC status, in the canonical space.
  auto ae = FromError(StatusErr(rpcstack::Code::kNotFound, "gone", {}));
  ASSERT_TRUE(ae.has_value());
  status::StatusPtr s = (*ae)->GetStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(status::SpaceName(s.get()), "generic");
  // kNotFound has the numeric value 5, which the framework status keeps unchanged.
  EXPECT_EQ(s->code, 5);
  EXPECT_EQ(s->msg, "gone");

  // A framework status carried among the details wins.
  util::StatusProto sp;
  // Code 3 and "bad arg" both differ from kUnknown (2) and "x", so the checks below can tell which
  // of the two sources was used.
  sp.set_code(3);
  sp.set_space("generic");
  sp.set_message("bad arg");
  auto carried = FromError(StatusErr(rpcstack::Code::kUnknown, "x", {&sp}));
  ASSERT_TRUE(carried.has_value());
  status::StatusPtr cs = (*carried)->GetStatus();
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->code, 3);
  EXPECT_EQ(cs->msg, "bad arg");

  // The framework's own conversion takes API errors.
  auto [fs, found] = status::FromError(AsError(*ae));
  EXPECT_TRUE(found);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->code, 5);
}

}  // namespace
}  // namespace zb::apierror

namespace zb::apierror {
namespace {

// The generated pool holds the descriptors linked into the binary, so these lookups return null if
// the schema is not linked in or its package is renamed. Status is nested in Error, hence the
// dotted name.
TEST(JSONErrorSchema, Registered) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"error.Error", "error.Error.Status"}) {
    const auto* d = pool->FindMessageTypeByName(name);
    // Must stop the test on null, because the next check dereferences the descriptor.
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->file()->name(), "jsonerror/error.proto");
  }
}

}  // namespace
}  // namespace zb::apierror
