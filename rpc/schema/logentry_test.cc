// The binary-log rules: logged kinds, logging sizes and peer fields.
#include "rpc/schema/logentry.h"

#include <gtest/gtest.h>

#include <string>

#include "env/ipaddress/ipaddress.h"
#include "testing/matchers.h"

namespace zb::rpcschema {
namespace {

using testutil::ErrorIs;

// Each text is parsed, compared with its mask, printed and parsed again. The masks show the
// layout: the client kinds hold bits 0, 1, 4 and 5 (0x33), the server kinds bits 2, 3, 6 and 7
// (0xcc).
TEST(LogKinds, ParsesNamesAndGroups) {
  struct Case {
    const char* text;
    LogKinds want;
  };
  // Items are joined by OR, so a group and a single name can be mixed: "client" 0x33 with
  // "server_request" 0x04 gives 0x37. An empty text is valid and sets no bit.
  const Case cases[] = {
      {"", 0},
      {"client_request,server_response", 0x09},
      {"all", 0xff},
      {"client", 0x33},
      {"server", 0xcc},
      {"client,server_request", 0x37},
      {"client_stream_request,server_stream_response", 0x90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = ParseLogKinds(c.text);
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(*k, c.want);
    // The round trip compares bits, not text, because a group name need not print back as it was
    // written.
    auto back = ParseLogKinds(LogKindsString(*k));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.want);
  }
  EXPECT_EQ(LogKindsString(0x09), "client_request,server_response");
  EXPECT_EQ(LogKindsString(0xff), "all");
  EXPECT_EQ(LogKindsString(0), "");

  // Empty text is accepted only as the whole value. A trailing comma leaves an empty last item,
  // which is an error.
  EXPECT_THAT(ParseLogKinds("client,").error(),
              ErrorIs("unknown rpc_log_full_messages value: \"\""));
  EXPECT_THAT(ParseLogKinds("client,bogus").error(),
              ErrorIs("unknown rpc_log_full_messages value: \"bogus\""));
  // Names are matched with their case, so a capital letter makes an item unknown.
  EXPECT_THAT(ParseLogKinds("Client").error(),
              ErrorIs("unknown rpc_log_full_messages value: \"Client\""));
}

// A type without a bit can't be chosen by any mask. STATUS_MESSAGE is one, and so are numbers
// outside the enum, such as 9, one past STREAM_SERVER_RESPONSE.
TEST(LogKinds, BitsOfTypes) {
  EXPECT_EQ(LogKindBit(RPC_LogEntry::CLIENT_REQUEST), 0x01u);
  EXPECT_EQ(LogKindBit(RPC_LogEntry::SERVER_RESPONSE), 0x08u);
  EXPECT_EQ(LogKindBit(RPC_LogEntry::STATUS_MESSAGE), 0u);
  EXPECT_EQ(LogKindBit(RPC_LogEntry::STREAM_CLIENT_REQUEST), 0x10u);
  EXPECT_EQ(LogKindBit(RPC_LogEntry::STREAM_SERVER_RESPONSE), 0x80u);
  EXPECT_EQ(LogKindBit(9), 0u);
  EXPECT_EQ(LogKindBit(-1), 0u);
}

TEST(LogSize, CutsPayloadsByTheRules) {
  const std::string payload(1000, 'p');
  CallDescriptions method_call;
  method_call.method.present = true;
  CallDescriptions declared_zero = method_call;
  // An explicit 0 counts as a declared size: it cuts the payload to nothing, while an unset size
  // falls back to the limits and gives 256.
  declared_zero.method.client = 0;
  CallDescriptions stream_only;
  stream_only.stream.present = true;
  stream_only.stream.server = 10;

  LogLimits defaults;
  LogLimits client_full;
  client_full.full_messages = kClientLogKinds;
  LogLimits small_client;
  small_client.client_logging_size = 5;

  // The calls and limits are held by reference, so they must be declared before the table and
  // outlive it.
  struct Case {
    const char* name;
    int type;
    const CallDescriptions& call;
    const LogLimits& limits;
    int64_t want_limit;
  };
  // A full-message bit wins over the default size, but only for its own kinds: with the client
  // mask a SERVER_REQUEST is still cut at 256. Otherwise a size declared for the entry's side
  // comes before the one in the limits, so the stream's 10 beats 256.
  const Case cases[] = {
      {"defaults", RPC_LogEntry::CLIENT_REQUEST, method_call, defaults, 256},
      {"client full", RPC_LogEntry::CLIENT_REQUEST, method_call, client_full, kWholePayload},
      {"client full, server entry cut", RPC_LogEntry::SERVER_REQUEST, method_call, client_full,
       256},
      {"declared zero", RPC_LogEntry::CLIENT_RESPONSE, declared_zero, defaults, 0},
      {"declared client size leaves server side", RPC_LogEntry::SERVER_RESPONSE, declared_zero,
       small_client, 256},
      {"client default", RPC_LogEntry::CLIENT_RESPONSE, method_call, small_client, 5},
      {"stream declared server", RPC_LogEntry::STREAM_SERVER_RESPONSE, stream_only, defaults, 10},
      // A client kind without the matching description takes the server side.
      {"no method description", RPC_LogEntry::CLIENT_RESPONSE, stream_only, small_client, 256},
      {"stream client default", RPC_LogEntry::STREAM_CLIENT_REQUEST, stream_only, small_client, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t limit = LogSize(c.type, c.call, c.limits);
    EXPECT_EQ(limit, c.want_limit);
    RPC_LogEntry e;
    SetLoggedPayload(&e, payload, limit);
    // The entry keeps the uncut size in bytes, so a reader can tell that the payload was
    // shortened. The payload field is present even when the limit is 0.
    EXPECT_EQ(e.bytes(), 1000);
    EXPECT_TRUE(e.has_payload());
    // kWholePayload is a mark and not a length, so it is tested before the limit is used as a
    // size.
    EXPECT_EQ(e.payload().size(), limit == kWholePayload ? 1000u : static_cast<size_t>(limit));
  }
  RPC_LogEntry small;
  // A limit above the payload's length neither pads nor fails.
  SetLoggedPayload(&small, "abc", 256);
  EXPECT_EQ(small.payload(), "abc");
}

TEST(LoggedPeer, FieldsOfAnAddress) {
  struct Case {
    const char* name;
    rpctypes::NetAddr addr;
    bool ok;
    std::optional<int64_t> peer_ip;
    // The raw address, 4 bytes for IPv4 and 16 for IPv6. An IPv4 address mapped into IPv6, as in
    // the udp row, is folded to its 4 bytes.
    std::string ip46;
    int port;
  };
  // The parse result is dereferenced unchecked, so only valid address literals may be passed.
  const auto ip = [](const char* t) { return *ipaddress::ParseIP(t); };
  const Case cases[] = {
      {"tcp v4",
       {.network = "tcp", .ip = ip("10.1.2.3"), .host = "", .port = 443},
       true,
       50462986,
       std::string("\x0a\x01\x02\x03", 4),
       443},
      {"tcp 4-byte",
       {.network = "tcp4", .ip = std::string("\x0a\x01\x02\x03", 4), .host = "", .port = 1},
       true,
       50462986,
       std::string("\x0a\x01\x02\x03", 4),
       1},
      {"tcp v6",
       {.network = "tcp6", .ip = ip("::1"), .host = "", .port = 80},
       true,
       std::nullopt,
       ip("::1"),
       80},
      {"udp",
       {.network = "udp", .ip = ip("::ffff:10.1.2.3"), .host = "", .port = 53},
       true,
       50462986,
       std::string("\x0a\x01\x02\x03", 4),
       53},
      {"other from text",
       {.network = "custom", .ip = ip("10.1.2.3"), .host = "", .port = 443},
       true,
       50462986,
       std::string("\x0a\x01\x02\x03", 4),
       443},
      {"text without port",
       {.network = "unix", .ip = "", .host = "::1", .port = 0},
       true,
       std::nullopt,
       ip("::1"),
       0},
      {"name",
       {.network = "custom", .ip = "", .host = "backend.example", .port = 80},
       false,
       std::nullopt,
       "",
       0},
      {"tcp without ip",
       {.network = "tcp", .ip = "", .host = "x", .port = 1},
       false,
       std::nullopt,
       "",
       0},
      {"bad port",
       {.network = "unix", .ip = "", .host = "10.1.2.3:http", .port = 0},
       false,
       std::nullopt,
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPC_LogEntry e;
    platform::Error err = SetLoggedPeer(&e, &c.addr);
    EXPECT_EQ(!err, c.ok) << (err ? err.message() : "");
    EXPECT_EQ(e.has_peer_ip(), c.peer_ip.has_value());
    if (c.peer_ip) {
      EXPECT_EQ(e.peer_ip(), *c.peer_ip);
    }
    // A failed call must leave the peer fields unset. The getters then return their defaults,
    // which is why the failing rows expect an empty string and port 0.
    EXPECT_EQ(e.has_peer_ip46(), c.ok);
    EXPECT_EQ(e.peer_ip46(), c.ip46);
    EXPECT_EQ(e.has_peer_port(), c.ok);
    EXPECT_EQ(e.peer_port(), c.port);
  }
  RPC_LogEntry none;
  // An Error converts to true when it holds a failure, so a null address is expected to be refused
  // here.
  EXPECT_TRUE(SetLoggedPeer(&none, nullptr));
  EXPECT_FALSE(none.has_peer_ip46());
}

}  // namespace
}  // namespace zb::rpcschema
