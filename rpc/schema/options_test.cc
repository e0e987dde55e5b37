// The redacted text of channel options and the connection-failure wait.
#include "rpc/schema/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/prototext/text.h"

namespace zb::rpcschema {
namespace {

// Shared starting message. The label "s3cr3t" is the value the tests search for, and the fields
// around it show that clearing one field leaves its neighbours alone.
RPC_ClientChannelOptions ClientOptions() {
  RPC_ClientChannelOptions m;
  m.mutable_failure_detection_delay()->set_fdd(2.5);
  m.mutable_failure_detection_delay()->set_health_check_version(4);
  m.mutable_netmon_remote_label()->set_label("s3cr3t");
  m.mutable_max_payload_format()->set_max_format(2);
  m.set_sequence_number(0);
  m.add_option()->set_type(RPC_ClientChannelOptions::ROLE);
  return m;
}

TEST(RedactedText, ClearsListedFieldsOfACopy) {
  RPC_ClientChannelOptions c = ClientOptions();
  // 10 is the number of netmon_remote_label in the client message.
  c.add_sensitive_options(10);
  const std::string before = c.SerializeAsString();
  const std::string text = RedactedText(c);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  // The list stays in the text, so a reader of the log can tell which fields were hidden.
  EXPECT_NE(text.find("sensitive_options:10"), std::string::npos) << text;
  EXPECT_NE(text.find("Option:{type:1}"), std::string::npos) << text;
  EXPECT_NE(text.find("failure_detection_delay:{fdd:2.5"), std::string::npos) << text;
  // Clearing happens on a copy; equal bytes before and after show that the caller's message kept
  // its label.
  EXPECT_EQ(c.SerializeAsString(), before);

  // The numbers are the server message's own: 9 is its label, 10 the
  // client's label field number names the server's failure-detection delay.
  RPC_ServerChannelOptions s;
  s.mutable_netmon_remote_label()->set_label("backend-7");
  s.mutable_lameduck_mode()->set_in_lameduck(true);
  s.add_sensitive_options(9);
  const std::string st = RedactedText(s);
  // Comparing the whole text shows that a cleared field leaves nothing behind, not even an empty
  // entry.
  EXPECT_EQ(st, "sensitive_options:9  lameduck_mode:{in_lameduck:true}");

  // An empty list prints the whole message.
  RPC_ClientChannelOptions whole = ClientOptions();
  EXPECT_EQ(RedactedText(whole), prototext::TextString(whole));
  // Shows that the label does print when it is not listed, so the searches above can't pass merely
  // because it is never printed.
  EXPECT_NE(RedactedText(whole).find("s3cr3t"), std::string::npos);
}

TEST(RedactedText, NumbersNamingNoFieldAreIgnored) {
  RPC_ClientChannelOptions c = ClientOptions();
  c.add_sensitive_options(999);
  c.add_sensitive_options(-1);
  c.add_sensitive_options(12);  // reserved
  // Numbers are narrowed to 32 bits before the lookup, so 1 << 40 becomes 0. Like -1, it names no
  // field and is also kept from the unknown-field deletion, which takes only positive numbers.
  c.add_sensitive_options(int64_t{1} << 40);
  const std::string text = RedactedText(c);
  EXPECT_NE(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("sensitive_options:999  sensitive_options:-1"), std::string::npos) << text;
}

// A listed number our schema lacks names a field a newer peer sent: it is
// kept among the unknown fields, which the text form prints by number.
TEST(RedactedText, ListedUnknownFieldsAreCleared) {
  // The last row relies on the same narrowing: (1 << 32) + 99 becomes 99 and hides that field. The
  // row listing only 98 is the control in which the value must show.
  struct Case {
    const char* name;
    std::vector<int64_t> listed;
    bool secret_shows;
  } cases[] = {
      {"listed", {99}, false},
      {"listed with others", {10, 99, 98}, false},
      {"not listed", {98}, true},
      {"taken as a 32-bit number", {(int64_t{1} << 32) + 99}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPC_ClientChannelOptions cl = ClientOptions();
    RPC_ServerChannelOptions sv;
    sv.mutable_lameduck_mode()->set_in_lameduck(true);
    for (int64_t n : c.listed) {
      cl.add_sensitive_options(n);
      sv.add_sensitive_options(n);
    }
    // Both messages get the same two unknown fields. Field 97 is never listed, so it must survive,
    // which proves that deletion goes by number and does not empty the whole set.
    for (auto* u : {cl.mutable_unknown_fields(), sv.mutable_unknown_fields()}) {
      u->AddLengthDelimited(99, "secret");
      u->AddVarint(97, 5);
    }
    const std::string before = cl.SerializeAsString();
    for (const std::string& text : {RedactedText(cl), RedactedText(sv)}) {
      // The client's label is spelled "s3cr3t", so it can't satisfy this search in the rows that
      // leave field 10 unlisted.
      EXPECT_EQ(text.find("secret") != std::string::npos, c.secret_shows) << text;
      EXPECT_NE(text.find("97:5"), std::string::npos) << text;  // not listed: kept
    }
    EXPECT_EQ(cl.SerializeAsString(), before);
  }
}

// The client message lists nothing, so only the check for a present key keeps it off the path that
// prints the message whole. The server message lists just its label, which covers a key that the
// sender forgot to list.
TEST(RedactedText, PSPTrafficKeysNeverShow) {
  RPC_ClientChannelOptions c = ClientOptions();
  c.mutable_psp_peer_tx_key()->set_spi(0x1234);
  c.mutable_psp_peer_tx_key()->set_key("KEYBYTES");
  c.set_psp_version(1);
  RPC_ServerChannelOptions s;
  s.mutable_psp_peer_tx_key()->set_key("KEYBYTES");
  s.add_sensitive_options(9);
  for (const std::string& text : {RedactedText(c), RedactedText(s)}) {
    EXPECT_EQ(text.find("KEYBYTES"), std::string::npos) << text;
    // The field name must be gone too: the key is cleared, not printed with a blank value.
    EXPECT_EQ(text.find("psp_peer_tx_key"), std::string::npos) << text;
  }
  EXPECT_NE(RedactedText(c).find("psp_version:1"), std::string::npos);
  // The caller still needs the key after logging, so only the copy may lose it.
  EXPECT_TRUE(c.has_psp_peer_tx_key());
  EXPECT_EQ(c.psp_peer_tx_key().key(), "KEYBYTES");
}

TEST(FailureBackoff, WholeSecondsWithinBounds) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int64_t want;
  };
  // The longest whole-second wait a duration holds.
  const int64_t most =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Duration::max()).count();
  // Nanoseconds are dropped, not rounded: 2.9 s waits 2 s and 0.5 s waits 0. Negative seconds give
  // 0, and anything above the longest wait is cut to it, so most + 1 and INT64_MAX both give most.
  const Case cases[] = {
      {2, 900000000, 2},   {0, 500000000, 0},    {-5, 0, 0},        {0, -500000000, 0},
      {10000, 0, 10000},   {300, 1, 300},        {600, 0, 600},     {most, 999999999, most},
      {most + 1, 0, most}, {INT64_MAX, 0, most}, {INT64_MIN, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    RPC_ConnectionFailureStatus s;
    s.mutable_backoff()->set_seconds(c.seconds);
    s.mutable_backoff()->set_nanos(c.nanos);
    EXPECT_EQ(FailureBackoff(s), std::chrono::seconds(c.want));
  }
  // A status without a backoff asks for no wait.
  EXPECT_EQ(FailureBackoff(RPC_ConnectionFailureStatus()), platform::Duration::zero());
}

}  // namespace
}  // namespace zb::rpcschema
