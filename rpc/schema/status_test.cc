// The status fields of RPC_Response, written and read back.
#include "rpc/schema/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/rpcstatus/rpcstatus.h"
#include "net/rpc/common/security-level-insufficient.pb.h"

namespace zb::rpcschema {
namespace {

// The tests pass a null space for a canonical status.
status::StatusPtr Make(status::SpacePtr space, status::Code code, std::string msg = "") {
  return std::make_shared<status::Status>(std::move(space), code, std::move(msg));
}

// Reading: header fields -> status.
TEST(UnmarshalStatus, ReadsEveryGenerationOfFields) {
  // Optionals keep an absent field apart from one set to 0, because UnmarshalStatus branches on
  // presence. A status of 0 beside app_code 9 is success, while app_code 9 with no status is an
  // APP error.
  struct Field {
    std::optional<int32_t> status = {}, app_code = {}, error_code = {}, canonical_code = {};
    std::optional<std::string> error_space = {};
  };
  struct Case {
    const char* name;
    Field in;
    bool success;
    std::string space;
    status::Code code;
    status::Code canonical;  // the status's canonical code; 0: the space's own
  };
  // The rows follow the reader's order of preference. With status 6, app_code 4 and error_code 5,
  // the result is RPC 5, since error_code wins over the legacy pair. Status 2 alone goes through
  // the legacy table and gives RPC 4; 9 and -3 are outside the table and give RPC 1. For "generic"
  // the sent canonical_code 9 is ignored and the code 3 stands, whereas the unregistered "Bogus"
  // keeps the 7 it was sent with.
  const Case cases[] = {
      {"status 1 alone", {.status = 1}, true, "", 0, 0},
      {"nothing", {}, true, "", 0, 0},
      {"status 0 with app_code", {.status = 0, .app_code = 9}, true, "", 0, 0},
      {"app_code alone", {.app_code = 9}, false, "APP", 9, 2},
      {"status 6 alone", {.status = 6}, false, "ZERO_APP", 1, 2},
      {"status 6 app_code 0", {.status = 6, .app_code = 0}, false, "ZERO_APP", 1, 2},
      {"status 9", {.status = 9}, false, "RPC", 1, 0},
      {"negative status", {.status = -3}, false, "RPC", 1, 0},
      {"status 2", {.status = 2}, false, "RPC", 4, 0},
      {"status 3", {.status = 3}, false, "RPC", 2, 0},
      {"status 7", {.status = 7}, false, "RPC", 6, 0},
      {"error_code without space",
       {.status = 6, .app_code = 4, .error_code = 5},
       false,
       "RPC",
       5,
       0},
      {"generic drops canonical_code",
       {.error_code = 3, .canonical_code = 9, .error_space = "generic"},
       false,
       "generic",
       3,
       3},
      {"unregistered space",
       {.error_code = 4, .canonical_code = 7, .error_space = "Bogus"},
       false,
       "Bogus",
       4,
       7},
      {"APP with canonical",
       {.status = 6, .app_code = 7, .canonical_code = 13},
       false,
       "APP",
       7,
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPC_Response h;
    // Set only what the row gives: writing a default 0 would make the field present and could
    // change the branch taken.
    if (c.in.status) h.set_status(*c.in.status);
    if (c.in.app_code) h.set_app_code(*c.in.app_code);
    if (c.in.error_code) h.set_error_code(*c.in.error_code);
    if (c.in.canonical_code) h.set_canonical_code(*c.in.canonical_code);
    if (c.in.error_space) h.set_error_space(*c.in.error_space);
    // Set on success rows too, which shows that a detail alone does not make a status.
    h.set_error_detail("why");
    status::StatusPtr s = UnmarshalStatus(h);
    if (c.success) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status::SpaceName(s.get()), c.space);
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->msg, "why");
    // Rows with 0 leave the RPC space's own mapping unchecked.
    if (c.canonical != 0) {
      EXPECT_EQ(status::CanonicalCode(s.get()), c.canonical);
    }
  }
}

// Writing: status -> header fields, then the same status back.
TEST(MarshalStatus, WritesBothGenerationsAndReadsBackAlike) {
  struct Want {
    std::optional<int32_t> status = {}, app_code = {}, error_code = {}, canonical_code = {};
    std::optional<std::string> error_space = {};
  };
  struct Case {
    const char* name;
    status::StatusPtr in;
    Want want;
  };
  // RPC rows show why both generations are needed: RPC 21 is written as legacy status 3, which
  // alone would read back as RPC 2, but error_code keeps the 21. RPC 30 gets legacy status 6 with
  // no app_code, and still reads back as RPC because error_code is tested first. ZERO_APP uses
  // code 1 since that is the only code that survives the round trip in that space. Canonical and
  // unknown spaces fill all five fields.
  const Case cases[] = {
      {"APP 7",
       Make(rpcstatus::APPSpace(), 7, "boom"),
       {.status = 6, .app_code = 7, .canonical_code = 2}},
      {"ZERO_APP",
       Make(rpcstatus::ZeroAPPSpace(), 1, "zero"),
       {.status = 6, .app_code = 0, .canonical_code = 2}},
      {"canonical 5",
       Make(nullptr, 5, "gone"),
       {.status = 6,
        .app_code = 5,
        .error_code = 5,
        .canonical_code = 5,
        .error_space = "generic"}},
      {"RPC 21", Make(rpcstatus::RPCSpace(), 21, "token"), {.status = 3, .error_code = 21}},
      {"RPC 4", Make(rpcstatus::RPCSpace(), 4, "late"), {.status = 2, .error_code = 4}},
      {"RPC 30", Make(rpcstatus::RPCSpace(), 30, "odd"), {.status = 6, .error_code = 30}},
      {"unknown space",
       Make(std::make_shared<rpcstatus::UnknownSpace>("Bogus"), 4, "b"),
       {.status = 6, .app_code = 4, .error_code = 4, .canonical_code = 2, .error_space = "Bogus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPC_Response h;
    MarshalStatus(&h, c.in.get(), false);
    // Checks presence first and compares values only when the field is both wanted and there, so a
    // missing field is reported once. The field name tells the failures apart.
    auto expect = [](bool has, int32_t got, const std::optional<int32_t>& want, const char* field) {
      EXPECT_EQ(has, want.has_value()) << field;
      if (want && has) {
        EXPECT_EQ(got, *want) << field;
      }
    };
    expect(h.has_status(), h.status(), c.want.status, "status");
    expect(h.has_app_code(), h.app_code(), c.want.app_code, "app_code");
    expect(h.has_error_code(), h.error_code(), c.want.error_code, "error_code");
    expect(h.has_canonical_code(), h.canonical_code(), c.want.canonical_code, "canonical_code");
    // A string, so it can't go through the int32 helper above.
    EXPECT_EQ(h.has_error_space(), c.want.error_space.has_value());
    if (c.want.error_space) {
      EXPECT_EQ(h.error_space(), *c.want.error_space);
    }
    EXPECT_EQ(h.error_detail(), c.in->msg);

    // The same header is read back, so each row also checks that the writer's choice of fields
    // leads the reader to the matching branch.
    status::StatusPtr back = UnmarshalStatus(h);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(status::SpaceName(back.get()), status::SpaceName(c.in.get()));
    EXPECT_EQ(back->code, c.in->code);
    EXPECT_EQ(back->msg, c.in->msg);
    // For RPC rows no canonical_code was sent, so this holds only because the restored space
    // derives the same one.
    EXPECT_EQ(status::CanonicalCode(back.get()), status::CanonicalCode(c.in.get()));
  }
}

TEST(MarshalStatus, SuccessWritesOnlyWhatItCarries) {
  RPC_Response h;
  // Leftovers from an earlier use of the header. Without the clearing in MarshalStatus, the
  // error_code of 3 would read back as an RPC error.
  h.set_status(4);
  h.set_app_code(3);
  h.set_error_code(3);
  h.set_error_detail("stale");
  MarshalStatus(&h, nullptr, false);
  // Success is shown by absent fields, not by zeros.
  EXPECT_FALSE(h.has_status());
  EXPECT_FALSE(h.has_app_code());
  EXPECT_FALSE(h.has_error_code());
  EXPECT_FALSE(h.has_error_detail());
  EXPECT_EQ(UnmarshalStatus(h), nullptr);

  // The same header again: an intermediate reply makes status present with 1, yet it still reads
  // as success.
  MarshalStatus(&h, nullptr, /*intermediate=*/true);
  EXPECT_TRUE(h.has_status());
  EXPECT_EQ(h.status(), 1);
  EXPECT_EQ(UnmarshalStatus(h), nullptr);

  // Code 0 with a message and payload: no codes, but the detail and payload.
  auto ok = Make(rpcstatus::RPCSpace(), 0, "fine");
  ok->message_set = std::make_shared<status::MessageSet>();
  // MutableExtension creates the extension, so HasExtension below can tell whether the payload was
  // copied.
  ok->message_set->MutableExtension(rpc::NeedsBetterSecurityLevel::message_set_extension)
      ->set_needed_security_level(rpc::NeedsBetterSecurityLevel::INTEGRITY);
  RPC_Response z;
  MarshalStatus(&z, ok.get(), false);
  EXPECT_FALSE(z.has_status());
  EXPECT_FALSE(z.has_error_code());
  EXPECT_FALSE(z.has_app_code());
  EXPECT_EQ(z.error_detail(), "fine");
  EXPECT_TRUE(z.error_payload().HasExtension(rpc::NeedsBetterSecurityLevel::message_set_extension));
  // Reading returns null on code 0 before it looks at the detail or payload, so both are lost to
  // the caller though the header has them.
  EXPECT_EQ(UnmarshalStatus(z), nullptr);
}

TEST(MarshalStatus, PayloadTravelsBothWays) {
  // A failure this time, since the reader restores a payload only for a non-zero code.
  auto s = Make(rpcstatus::RPCSpace(), rpcstatus::kInsufficientSecurity, "needs more");
  s->message_set = std::make_shared<status::MessageSet>();
  s->message_set->MutableExtension(rpc::NeedsBetterSecurityLevel::message_set_extension)
      ->set_needed_security_level(rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);
  RPC_Response h;
  MarshalStatus(&h, s.get(), false);
  status::StatusPtr back = UnmarshalStatus(h);
  ASSERT_NE(back, nullptr);
  // The reader leaves message_set null when the header has no payload, so this must hold before
  // the extension is read.
  ASSERT_NE(back->message_set, nullptr);
  EXPECT_EQ(back->message_set->GetExtension(rpc::NeedsBetterSecurityLevel::message_set_extension)
                .needed_security_level(),
            rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);
  // The header holds a copy: the status's payload is not shared with it.
  h.mutable_error_payload()->Clear();
  EXPECT_TRUE(s->message_set->HasExtension(rpc::NeedsBetterSecurityLevel::message_set_extension));
}

}  // namespace
}  // namespace zb::rpcschema
