/*
 * Builds and reads the plain-text heads exchanged before a connection switches to RPC. Received
 * bytes go into httpHeadParser::Feed, which cuts them into lines and has Line fill the head. Once
 * Done, that head goes to interpretReplyHead for a reply or interpretRequestHead for a request,
 * which turn it into typed fields. Header names are stored in the one spelling that
 * canonicalHeaderKey produces, so every lookup has to use the same spelling. Protocol versions
 * from either side pass through MinorVersion before their range is checked.
 */
#include "rpc/upgrade/upgrade.h"

#include <cctype>

#include "platform/fmt.h"
#include "platform/strconv.h"

namespace zb::upgrade {
namespace {

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header name is an HTTP token.
bool ValidHeaderName(std::string_view s) {
  if (s.empty()) return false;
  // Bytes are read as unsigned, so those from 0x80 up meet the upper bound instead of turning
  // negative. A blank is refused as well, so "Name : v" fails on the blank before its colon.
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The number after "1." of a version header: decimal digits only, so no
// sign, blank or prefix makes another version of a malformed value.
platform::Result<int64_t> MinorVersion(std::string_view digits) {
  if (digits.empty()) return platform::NewError("empty");
  for (char c : digits) {
    if (c < '0' || c > '9') return platform::NewError("not decimal");
  }
  // A run of digits can still be out of range, as 99999999999999999999 is; Atoi then fails and the
  // callers report a malformed value.
  return platform::Atoi(digits);
}

}  // namespace

std::string upgradeRequestText(int32_t offeredVersion, std::string_view protocol,
                               std::string_view securityVersions, std::string_view securityInfo) {
  std::string s = platform::Sprintf("GET %s HTTP/1.0\n", kUpgradePath);
  s += platform::Sprintf("%s: 1.%d\n", kHeaderRpcProtocolVersion, offeredVersion);
  if (!protocol.empty()) {
    s += platform::Sprintf("%s: %s\n", kHeaderSecurityProtocol, protocol);
    s += platform::Sprintf("%s: %s\n", kHeaderSecurityVersion, securityVersions);
    if (!securityInfo.empty())
      s += platform::Sprintf("%s: %s\n", kHeaderSecurityInfo, securityInfo);
  }
  s += "\n";
  return s;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // The casts are needed because toupper and tolower are undefined for negative char values. The
    // flag starts true and is set again after each '-', so "content-LENGTH" becomes
    // "Content-Length".
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string httpHead::Get(std::string_view name) const {
  auto it = headers.find(canonicalHeaderKey(name));
  return it == headers.end() ? std::string() : it->second;
}

bool httpHead::Has(std::string_view name) const {
  return headers.count(canonicalHeaderKey(name)) > 0;
}

// Takes one line without its line feed and drops a single trailing '\r', so LF and CRLF input give
// the same head. What a line means depends on the state so far: request or status line first, then
// headers, then the empty line that sets done_.
platform::Error httpHeadParser::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    if (head_.firstLine.empty()) return platform::NewError("malformed HTTP head: empty first line");
    done_ = true;
    return platform::Error();
  }
  if (head_.firstLine.empty()) {
    head_.firstLine = std::string(line);
    return platform::Error();
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Folded continuation lines are obsolete and ambiguous; refuse them.
    return platform::Errorf("malformed MIME header initial line: %q", line);
  }
  size_t colon = line.find(':');
  // The name ends at the first colon, so a value may hold more of them: "X: a:b" gives "X" and
  // "a:b".
  if (colon == std::string_view::npos || !ValidHeaderName(line.substr(0, colon))) {
    return platform::Errorf("malformed MIME header line: %q", line);
  }
  // A repeated header adds an entry and replaces nothing, which lets interpretReplyHead compare
  // several Content-Length values.
  head_.headers.emplace(canonicalHeaderKey(line.substr(0, colon)),
                        std::string(TrimBlanks(line.substr(colon + 1))));
  return platform::Error();
}

platform::Result<size_t> httpHeadParser::Feed(std::string_view data) {
  if (err_) return err_;
  size_t used = 0;
  while (!done_ && used < data.size()) {
    // Each step consumes at most this many bytes, so total_ cannot pass kMaxHeaderBlock and the
    // subtraction cannot wrap.
    size_t room = kMaxHeaderBlock - total_;
    std::string_view rest = data.substr(used);
    size_t nl = rest.substr(0, room).find('\n');
    // Without a line feed in reach, the piece is kept in partial_ for the next call. Using up the
    // bound here is an error, yet an empty line whose line feed is the last permitted byte still
    // completes the head.
    if (nl == std::string_view::npos) {
      size_t take = std::min(rest.size(), room);
      partial_.append(rest.substr(0, take));
      used += take;
      total_ += take;
      if (total_ >= kMaxHeaderBlock) {
        err_ = platform::Errorf("header block larger than %d bytes", kMaxHeaderBlock);
        return err_;
      }
      continue;
    }
    partial_.append(rest.substr(0, nl));
    used += nl + 1;
    total_ += nl + 1;
    std::string line = std::move(partial_);
    // A moved-from string has unspecified content, so it is emptied before the next line is
    // gathered.
    partial_.clear();
    if (platform::Error e = Line(line)) {
      err_ = e;
      return err_;
    }
  }
  return used;
}

platform::Result<upgradeReply> interpretReplyHead(httpHead head) {
  upgradeReply r;
  // "HTTP/1.0 200 OK": the version, a blank, a three-digit code, the reason.
  std::string_view line = head.firstLine;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.substr(0, 7) != "HTTP/1.") {
    return platform::Errorf("malformed HTTP response %q", line);
  }
  std::string_view status = TrimBlanks(line.substr(sp + 1));
  // Without a reason phrase find gives npos, and the whole status is taken as the code.
  std::string_view code = status.substr(0, status.find(' '));
  // Three digits, the first of them 1 to 9 (classes 1xx to 9xx).
  if (code.size() != 3 || code[0] < '1' || code[0] > '9' ||
      !std::isdigit(static_cast<unsigned char>(code[1])) ||
      !std::isdigit(static_cast<unsigned char>(code[2]))) {
    return platform::Errorf("malformed HTTP status code %q", code);
  }
  r.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Copied while head still owns the text: status is a view into its first line, and head is moved
  // from below.
  r.status = std::string(status);
  // This lookup bypasses Get, so the literal has to be in canonical form already.
  auto [lo, hi] = head.headers.equal_range("Content-Length");
  for (auto it = lo; it != hi; ++it) {
    const std::string& v = it->second;
    // The digit test refuses signs, as in "-1", which ParseInt would accept; ParseInt in turn
    // refuses digits that overflow 64 bits.
    bool digits = !v.empty();
    for (char c : v) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    auto n = platform::ParseInt(v, 10, 64);
    if (!digits || !n.ok()) return platform::Errorf("bad Content-Length %q", v);
    // The initial -1 lets the first value through. Repeats are compared as numbers, so "3" and
    // "03" agree while "3" and "4" fail.
    if (r.contentLength >= 0 && r.contentLength != *n) {
      return platform::NewError("http: message cannot contain multiple Content-Length headers");
    }
    r.contentLength = *n;
  }
  r.head = std::move(head);
  return r;
}

platform::Result<int32_t> parseProtocolVersionResponse(std::string_view header,
                                                       std::string_view value, int32_t minimum,
                                                       int32_t maximum) {
  // Three characters are the least that leave a digit after "1.".
  if (value.size() < 3 || value[0] != '1' || value[1] != '.') {
    return platform::Errorf("bad %s: %q", header, value);
  }
  auto n = MinorVersion(value.substr(2));
  if (!n.ok()) return platform::Errorf("bad %s: %q", header, value);
  if (*n < minimum) {
    return platform::Errorf("bad %s: %q interpreted as 1.%d below minimum of 1.%d", header, value,
                            *n, minimum);
  }
  if (*n > maximum) {
    return platform::Errorf("bad %s: %q interpreted as 1.%d larger than sent version 1.%d", header,
                            value, *n, maximum);
  }
  // The value lies between two int32_t bounds by now, so the cast loses nothing.
  return static_cast<int32_t>(*n);
}

// Splits on spaces only, keeping order and duplicates; an empty value gives an empty list. For "1
// 2", i=0 and j=1 yield 1, the space is skipped, then j becomes the size, 3, and yields 2.
platform::Result<std::vector<uint32_t>> parseSecurityVersions(std::string_view value) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = value.find(' ', i);
    if (j == std::string_view::npos) j = value.size();
    // The 32-bit limit makes larger numbers fail here, so the cast below is exact.
    auto v = platform::ParseUint(value.substr(i, j - i), 10, 32);
    if (!v.ok()) return platform::Errorf("bad security version %q", value.substr(i, j - i));
    out.push_back(static_cast<uint32_t>(*v));
    i = j;
  }
  return out;
}

std::string upgradeAnswerText(int32_t wireVersion, uint32_t securityVersion) {
  std::string s = "HTTP/1.0 200 OK\r\n";
  s += platform::Sprintf("%s: 1.%d\r\n", kHeaderRpcProtocolVersion, wireVersion);
  if (securityVersion != 0) {
    s += platform::Sprintf("%s: %d\r\n", kHeaderSecurityVersion, securityVersion);
  }
  s += "\r\n";
  return s;
}

std::string upgradeRefusalText(int code, std::string_view reason) {
  return platform::Sprintf("HTTP/1.0 %d %s\r\n\r\n", code, reason);
}

platform::Result<upgradeRequest> interpretRequestHead(const httpHead& head) {
  upgradeRequest r;
  std::string_view line = head.firstLine;
  const std::string want = platform::Sprintf("GET %s HTTP/1.", kUpgradePath);
  if (line.substr(0, want.size()) != want) {
    return platform::Errorf("not an RPC upgrade request: %q", line);
  }
  const std::string v = head.Get(kHeaderRpcProtocolVersion);
  if (v.size() < 3 || v[0] != '1' || v[1] != '.') {
    return platform::Errorf("bad %s: %q", canonicalHeaderKey(kHeaderRpcProtocolVersion), v);
  }
  auto n = MinorVersion(v.substr(2));
  // The cap keeps the later cast to int32_t exact, and an offer above it is reported as malformed.
  if (!n.ok() || *n > 1000) {
    return platform::Errorf("bad %s: %q", canonicalHeaderKey(kHeaderRpcProtocolVersion), v);
  }
  // An offer below the lowest version is refused, not answered with it.
  if (*n < kMinWireVersion) {
    return platform::Errorf("bad %s: %q interpreted as 1.%d below minimum of 1.%d",
                            canonicalHeaderKey(kHeaderRpcProtocolVersion), v, *n, kMinWireVersion);
  }
  r.wireVersion = static_cast<int32_t>(*n);
  r.protocol = head.Get(kHeaderSecurityProtocol);
  if (!r.protocol.empty()) {
    // A protocol without a version header is no error: Get gives an empty string and the list
    // stays empty. Without a protocol, the other security headers are not read.
    auto vs = parseSecurityVersions(head.Get(kHeaderSecurityVersion));
    if (!vs.ok()) return vs.error();
    r.securityVersions = std::move(*vs);
    r.securityInfo = head.Get(kHeaderSecurityInfo);
  }
  return r;
}

}  // namespace zb::upgrade
