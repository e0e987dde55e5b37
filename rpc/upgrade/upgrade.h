// The HTTP/1.0 upgrade that switches a fresh socket to the RPC protocol.
//
// The client writes, every line ending in a single line feed:
//
//   GET /___rPc_sWiTcH___ HTTP/1.0
//   X-Zunderby-RpcProtocolVersion: 1.<offered wire version>
//   X-Zunderby-SecurityProtocol: <protocol>        only with a protocol
//   X-Zunderby-SecurityVersion: <v1> <v2> ...      only with a protocol
//   X-Zunderby-SecurityInfo: <info>                only when not empty
//   <empty line>
//
// Our server answers with CRLF line ends and no body:
//
//   HTTP/1.0 200 OK
//   X-Zunderby-RpcProtocolVersion: 1.<the lower of offered and its highest>
//   X-Zunderby-SecurityVersion: <first version both support>   with a protocol
//   <empty line>
//
// The client reads the reply's status line and headers up to the empty line
// (LF or CRLF line ends, header names without regard to case), at most
// kMaxHeaderBlock bytes, beyond which the reply is malformed. A
// Content-Length header makes it skip exactly that many bytes; a malformed or
// negative one is malformed. It never reads to the end of the stream, so the
// bytes that follow (the first frames) stay in the connection's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::upgrade {

inline constexpr std::string_view kUpgradePath = "/___rPc_sWiTcH___";
inline constexpr std::string_view kHeaderRpcProtocolVersion = "X-Zunderby-RpcProtocolVersion";
inline constexpr std::string_view kHeaderSecurityProtocol = "X-Zunderby-SecurityProtocol";
inline constexpr std::string_view kHeaderSecurityVersion = "X-Zunderby-SecurityVersion";
inline constexpr std::string_view kHeaderSecurityInfo = "X-Zunderby-SecurityInfo";
// The most bytes a status or request line and its headers may take.
inline constexpr size_t kMaxHeaderBlock = 16 * 1024;

// The lowest wire version a client accepts.
inline constexpr int32_t kMinWireVersion = 4;

// The upgrade request the client writes.
std::string upgradeRequestText(int32_t offeredVersion, std::string_view protocol,
                               std::string_view securityVersions, std::string_view securityInfo);

// One HTTP/1.x head: the first line and the headers, names in canonical form
// ("X-Zunderby-Rpcprotocolversion"), values with surrounding blanks removed.
struct httpHead {
  std::string firstLine;
  std::multimap<std::string, std::string> headers;

  // The first value of a header named `name` (any case); empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// "x-zunderby-rpcPROTOCOLversion" -> "X-Zunderby-Rpcprotocolversion".
std::string canonicalHeaderKey(std::string_view name);

// Reads one head from a stream of bytes fed in pieces. Feed consumes bytes up
// to and including the empty line that ends the head and never beyond it, so
// what follows stays with the caller.
class httpHeadParser {
 public:
  // Takes bytes from `data`; gives how many it consumed. Once Done(), it
  // consumes nothing more. An error ends the parse for good.
  platform::Result<size_t> Feed(std::string_view data);
  bool Done() const { return done_; }
  const httpHead& Head() const { return head_; }

 private:
  platform::Error Line(std::string_view line);

  httpHead head_;
  std::string partial_;  // the current line so far
  size_t total_ = 0;     // bytes consumed
  bool done_ = false;
  platform::Error err_;
};

// A parsed reply to the upgrade.
struct upgradeReply {
  httpHead head;
  int code = 0;
  std::string status;          // "403 Forbidden"
  int64_t contentLength = -1;  // -1: no body announced
};

// Checks the status line and Content-Length of a parsed head.
platform::Result<upgradeReply> interpretReplyHead(httpHead head);

// "1.<n>" with n decimal digits only, from minimum to maximum; the texts
// name `header` and quote the value.
platform::Result<int32_t> parseProtocolVersionResponse(std::string_view header,
                                                       std::string_view value, int32_t minimum,
                                                       int32_t maximum);

// The versions of a reply's security-version header, or of a request's
// list ("2", "1 2").
platform::Result<std::vector<uint32_t>> parseSecurityVersions(std::string_view value);

// Our server's answer. securityVersion 0 leaves out the security header.
std::string upgradeAnswerText(int32_t wireVersion, uint32_t securityVersion);
// A refusal: "HTTP/1.0 <code> <reason>" and an empty line.
std::string upgradeRefusalText(int code, std::string_view reason);

// What the server learns from a request head. The offered version is
// "1.<n>", n decimal digits only, from kMinWireVersion up; a lower or
// malformed offer is refused.
struct upgradeRequest {
  int32_t wireVersion = 0;  // offered
  std::string protocol;     // empty: none
  std::vector<uint32_t> securityVersions;
  std::string securityInfo;
};
platform::Result<upgradeRequest> interpretRequestHead(const httpHead& head);

}  // namespace zb::upgrade
