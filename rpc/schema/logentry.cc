/*
 * Decides what a binary log entry records about a call: how much of the payload and which peer
 * address. ParseLogKinds turns text into a bit set, LogSize consults that set through LogLimits to
 * choose a limit, and SetLoggedPayload applies the limit to the entry. SetLoggedPeer is
 * independent of these and works from the remote address. No state is kept; the setters write only
 * to the caller's entry.
 */
#include "rpc/schema/logentry.h"

#include <array>

#include "env/ipaddress/ipaddress.h"
#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/strconv.h"

namespace zb::rpcschema {
namespace internal {

// A single kind has one bit in bits and a group has several, which is how LogKindsString tells
// them apart.
struct KindName {
  std::string_view name;
  LogKinds bits;
};
// In bit order; the group names come after the single kinds.
constexpr std::array<KindName, 11> kKindNames = {{
    {"client_request", 0x01},
    {"client_response", 0x02},
    {"server_request", 0x04},
    {"server_response", 0x08},
    {"client_stream_request", 0x10},
    {"client_stream_response", 0x20},
    {"server_stream_request", 0x40},
    {"server_stream_response", 0x80},
    {"all", kAllLogKinds},
    {"client", kClientLogKinds},
    {"server", kServerLogKinds},
}};

bool IsClientKind(int type) {
  return type == RPC_LogEntry::CLIENT_REQUEST || type == RPC_LogEntry::CLIENT_RESPONSE ||
         type == RPC_LogEntry::STREAM_CLIENT_REQUEST ||
         type == RPC_LogEntry::STREAM_CLIENT_RESPONSE;
}

bool IsStreamKind(int type) {
  return type >= RPC_LogEntry::STREAM_CLIENT_REQUEST &&
         type <= RPC_LogEntry::STREAM_SERVER_RESPONSE;
}
bool IsMethodKind(int type) {
  return type >= RPC_LogEntry::CLIENT_REQUEST && type <= RPC_LogEntry::SERVER_RESPONSE;
}

bool IsDirectNetwork(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6" || network == "udp" ||
         network == "udp4" || network == "udp6";
}

}  // namespace internal

LogKinds LogKindBit(int type) {
  if (internal::IsMethodKind(type)) return LogKinds{1} << type;
  // Shifting by one less lets the stream bits follow the method bits without a gap: type 5 gives 1
  // << 4 = 0x10.
  if (internal::IsStreamKind(type)) return LogKinds{1} << (type - 1);
  return 0;
}

platform::Result<LogKinds> ParseLogKinds(std::string_view text) {
  LogKinds kinds = 0;
  if (text.empty()) return kinds;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    bool found = false;
    for (const internal::KindName& k : internal::kKindNames) {
      if (k.name == item) {
        kinds |= k.bits;
        found = true;
        break;
      }
    }
    if (!found)
      return platform::NewError(platform::Sprintf("unknown rpc_log_full_messages value: %q", item));
    if (comma == std::string_view::npos) break;
    // The loop runs again even when nothing follows the comma, so "client," fails on its empty
    // last element.
    text.remove_prefix(comma + 1);
  }
  return kinds;
}

std::string LogKindsString(LogKinds kinds) {
  kinds &= kAllLogKinds;
  if (kinds == kAllLogKinds) return "all";
  std::string out;
  for (const internal::KindName& k : internal::kKindNames) {
    // Skips the group names. For client, 0x33 & 0x32 is 0x32, not zero, so more than one bit is
    // set.
    if (k.bits > 0x80 || (k.bits & (k.bits - 1)) != 0) continue;
    if ((kinds & k.bits) == 0) continue;
    if (!out.empty()) out += ',';
    out += k.name;
  }
  return out;
}

int64_t LogSize(int type, const CallDescriptions& call, const LogLimits& limits) {
  if ((limits.full_messages & LogKindBit(type)) != 0) return kWholePayload;
  const bool client = internal::IsClientKind(type);
  const DeclaredLogSizes* desc = nullptr;
  if (internal::IsMethodKind(type)) desc = &call.method;
  if (internal::IsStreamKind(type)) desc = &call.stream;
  if (desc != nullptr && desc->present) {
    const std::optional<int64_t>& declared = client ? desc->client : desc->server;
    // A declared 0 counts as a decision and stops the fallback to the defaults. Raising negatives
    // to 0 also keeps a declared -1 from being taken for kWholePayload.
    if (declared.has_value()) return *declared > 0 ? *declared : 0;
  }
  if (client && desc != nullptr && desc->present) return limits.client_logging_size;
  return limits.server_logging_size;
}

void SetLoggedPayload(RPC_LogEntry* e, std::string_view payload, int64_t limit) {
  e->set_bytes(static_cast<int32_t>(payload.size()));
  if (limit == kWholePayload || static_cast<uint64_t>(limit) >= payload.size()) {
    e->set_payload(payload.data(), payload.size());
  } else {
    e->set_payload(payload.data(), limit > 0 ? static_cast<size_t>(limit) : 0);
  }
}

platform::Error SetLoggedPeer(RPC_LogEntry* e, const rpctypes::NetAddr* remote) {
  if (remote == nullptr) return platform::NewError("rpc: binarylog: Call has no remote address");
  ipaddress::IP ip;
  int64_t port = 0;
  if (internal::IsDirectNetwork(remote->network)) {
    ip = remote->ip;
    port = remote->port;
    if (ip.size() != 4 && ip.size() != 16) {
      return platform::NewError(
          platform::Sprintf("rpc: binarylog: peer %q has no IP address", remote->String()));
    }
  } else {
    const std::string text = remote->String();
    std::string host = text;
    std::string port_text = "0";
    // A failed split is not an error: the whole text is then tried as the host, with port 0.
    if (auto hp = platform::SplitHostPort(text); hp.ok()) {
      host = hp->host;
      port_text = hp->port;
    }
    std::optional<ipaddress::IP> parsed = ipaddress::ParseIP(host);
    if (!parsed.has_value()) {
      return platform::NewError(platform::Sprintf("rpc: binarylog: net.ParseIP(%q) = nil", host));
    }
    auto p = platform::Atoi(port_text);
    if (!p.ok()) return p.error();
    ip = *parsed;
    port = *p;
  }
  // No step from here on returns an error. New checks belong above this line, so that a failure
  // leaves the entry untouched.
  if (std::optional<ipaddress::IP> v4 = ipaddress::To4(ip)) {
    const auto* b = reinterpret_cast<const uint8_t*>(v4->data());
    e->set_peer_ip(int64_t{b[0]} | int64_t{b[1]} << 8 | int64_t{b[2]} << 16 | int64_t{b[3]} << 24);
    e->set_peer_ip46(*v4);
  } else {
    e->set_peer_ip46(ip);
  }
  e->set_peer_port(static_cast<int32_t>(port));
  return {};
}

}  // namespace zb::rpcschema
