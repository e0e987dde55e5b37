// The binary RPC log's rules for its entries: which kinds are logged with
// whole payloads (the value of `rpc_log_full_messages`), how much of a
// payload an entry keeps, and the peer fields of a request entry.
//
//   auto kinds = rpcschema::ParseLogKinds("client_request,server_response");  // 0x09
//   int64_t limit = rpcschema::LogSize(RPC_LogEntry::CLIENT_REQUEST, call, limits);
//   rpcschema::SetLoggedPayload(&entry, payload, limit);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/rpc/rpc.pb.h"
#include "platform/error.h"
#include "platform/result.h"
#include "rpc/rpctypes/rpctypes.h"

namespace zb::rpcschema {

// A set of entry kinds, one bit per RPC_LogEntry type (STATUS_MESSAGE has
// none): 0x01 client_request ... 0x80 server_stream_response.
using LogKinds = uint32_t;
inline constexpr LogKinds kAllLogKinds = 0xff;
inline constexpr LogKinds kClientLogKinds = 0x33;
inline constexpr LogKinds kServerLogKinds = 0xcc;

// The bit of an entry type; 0 for STATUS_MESSAGE and undeclared types.
LogKinds LogKindBit(int type);
// A comma-separated list of kind names, "all", "client" or "server"; the
// empty text is the empty set. Fails with `unknown rpc_log_full_messages
// value: "<name>"` on any other element, an empty one included.
platform::Result<LogKinds> ParseLogKinds(std::string_view text);
// The text that parses back to `kinds`: "all" for every kind, else the
// names of the set bits in bit order, joined by ",".
std::string LogKindsString(LogKinds kinds);

// The logging sizes a method or stream description declares for itself.
struct DeclaredLogSizes {
  bool present = false;  // the call has this description
  std::optional<int64_t> client;
  std::optional<int64_t> server;
};
struct CallDescriptions {
  DeclaredLogSizes method;
  DeclaredLogSizes stream;
};
struct LogLimits {
  LogKinds full_messages = 0;         // rpc_log_full_messages
  int64_t client_logging_size = 256;  // rpc_client_logging_size
  int64_t server_logging_size = 256;  // rpc_server_logging_size
};
// No limit: the whole payload is logged.
inline constexpr int64_t kWholePayload = -1;

// How many payload bytes an entry of `type` keeps: kWholePayload for a kind
// in `full_messages`, else the matching description's declared size for the
// entry's side (0 or less keeps nothing), else the client default for a
// client kind whose call has the matching description, else the server
// default.
int64_t LogSize(int type, const CallDescriptions& call, const LogLimits& limits);

// Sets `bytes` to the whole payload's length and `payload` to its first
// `limit` bytes (all of it for kWholePayload; an empty but present field for
// a limit of 0 or less).
void SetLoggedPayload(RPC_LogEntry* e, std::string_view payload, int64_t limit);

// Sets the peer fields of a request entry from the call's remote address: a
// TCP or UDP address gives its IP and port directly, any other is read from
// its text as host and port (no port: the whole text is the host, port 0).
// Fails, setting nothing, for no address, a host that is no IP or a port
// that is no decimal number.
platform::Error SetLoggedPeer(RPC_LogEntry* e, const rpctypes::NetAddr* remote);

}  // namespace zb::rpcschema
