// rpc_testserver: the far end of the connection tests, in a process of its
// own; never linked into the tool.
//
// It listens on 127.0.0.1 (port 0 unless -port says otherwise), prints
// "port N" as its first line and serves each connection on a thread of its
// own: it answers the upgrade, runs the server half of the handshake when
// the client names a protocol, reads the client's options and answers as
// its options say, then serves calls of the test services (testservice.h),
// counting frames by type and answering each type-5 probe with a type 6.
// It checks the health of each served connection as a client does (with the
// failure-detection settings it sent, else the defaults), and ends one whose
// upgrade, handshake and options take longer than -setuptimeout. A served
// connection is closed and let go of; when accepting fails for want of
// descriptors or memory, the server waits and accepts again.
// With -grpcstream it also serves the gRPC stream echo of teststream.h on a
// port of its own.
//
// A connection whose first line is "CONTROL" is a control session of text
// lines: "stats" answers one line of counters (frames by type, handler runs
// by method, requests dropped and answered by script, open descriptors) and what the last
// client options frame looked like; "script HEX" plays the frames the
// hex-encoded script describes (see scriptedFrame) to the next request of
// any connection, and answers "ok"; "quit" ends the process.
//
// With -grpc (and with -grpccert and -grpckey) the process also serves the
// test service's Echo over gRPC, without security (and over TLS), and prints
// "grpc port N" (and "grpctls port N") after its first line. With -http it
// serves its debugging pages on a loopback port and prints "http port N";
// with -blogdir it writes its binary RPC log there.
//
// Without options it serves without security: wire version up to 1.10, no
// failure-detection settings, sequence number 0.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/strings/ascii.h>
#include <absl/strings/escaping.h>
#include <grpcpp/security/server_credentials.h>

#include "base/rpcstatus/rpcstatus.h"
#include "base/zunderby/testinit.h"
#include "observe/aclreg/aclreg.h"
#include "observe/zunderbyhttp/zunderbyhttp.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/grpc/init.h"
#include "platform/grpc/server.h"
#include "platform/http.h"
#include "platform/httpserver.h"
#include "platform/net.h"
#include "platform/options.h"
#include "platform/os.h"
#include "platform/prototext/text.h"
#include "platform/timer.h"
#include "platform/write.h"
#include "records/binarylog/binarylog.h"
#include "rpc/rpc/authpacket.h"
#include "rpc/rpc/binarylog.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/security.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testservice.h"
#include "rpc/rpctesting/teststream.h"
#include "rpc/schema/options.h"
#include "rpc/upgrade/upgrade.h"
#include "rpctest/testservice.pb.h"

namespace zb::rpctesting {
// The core this test world drives.
using namespace ::zb::rpc;
namespace {

// What the command line asks of every connection.
struct script {
  platform::Locked<std::string>* raw;
  platform::Locked<std::string>* status;
  platform::Locked<std::string>* version;
  std::atomic<int64_t>* wire;
  std::atomic<int64_t>* body;
  std::atomic<int64_t>* pad;
  platform::Locked<std::string>* secVersions;
  platform::Locked<std::string>* secretFile;
  platform::Locked<std::string>* options;
  std::atomic<bool>* hasFdd;
  std::atomic<int64_t>* fddMillis;
  std::atomic<int64_t>* hcv;
  std::atomic<bool>* lameduck;
  platform::Locked<std::string>* streaming;
  std::atomic<int64_t>* seq;
  platform::Locked<std::string>* label;
  std::atomic<bool>* sensitive;
  std::atomic<bool>* unsignedOpts;
  std::atomic<bool>* clearOpts;
  std::atomic<bool>* repeat;
  std::atomic<int64_t>* backoffMillis;
  std::atomic<bool>* authCFS;
  std::atomic<bool>* noBackoff;
  platform::Locked<std::string>* after;
  std::atomic<int64_t>* drop;
  std::atomic<platform::Duration>* setupFor;
};
script S;

struct counters {
  std::mutex mu;
  int conns = 0;
  int frames = 0;
  std::map<int, int> byType;
  std::string lastOptions;
  int handshakes = 0;
  int dropped = 0;
  int scripted = 0;
  // The script for the next request.
  std::optional<std::string> pendingScript;
};
counters& C() {
  static auto* c = new counters;
  return *c;
}

void Say(const std::string& line) { (void)platform::WriteAll(1, line + "\n"); }

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

platform::Error WriteText(conn* c, const std::string& s) {
  return c->rw->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reads until the peer goes away.
void Drain(conn* c) {
  uint8_t buf[4096];
  while (c->rw->Read(std::span<uint8_t>(buf, sizeof buf)).ok()) {
  }
}

writeRPCResp Send(conn* c, RPC_Response* hdr, const google::protobuf::Message* pay, bool sign,
                  bool encrypt) {
  Message* m = msgalloc(1024);
  m->signed_ = sign;
  m->encrypted = encrypt;
  writeRPCResp w = writeRPC(c, platform::Background(), m, hdr, pay, std::nullopt, nullptr, nullptr,
                            false, false, nullptr, nullptr);
  msgfree(m);
  return w;
}

RPC_ConnectionFailureStatus FailureStatus() {
  RPC_ConnectionFailureStatus f;
  f.set_type(RPC_ConnectionFailureStatus::SERVER_CONNECTION_LIMIT_REACHED);
  f.mutable_reason()->set_message("too many connections");
  if (S.noBackoff->load()) return f;
  const int64_t ms = S.backoffMillis->load();
  f.mutable_backoff()->set_seconds(ms / 1000);
  f.mutable_backoff()->set_nanos(static_cast<int32_t>(ms % 1000 * 1000000));
  return f;
}

RPC_ServerChannelOptions ServerOptions(int64_t seq, bool lameduck) {
  RPC_ServerChannelOptions o;
  o.set_sequence_number(seq);
  if (S.hasFdd->load()) {
    o.mutable_failure_detection_delay()->set_fdd(static_cast<double>(S.fddMillis->load()) / 1000);
    o.mutable_failure_detection_delay()->set_health_check_version(
        static_cast<int32_t>(S.hcv->load()));
  }
  if (lameduck) o.mutable_lameduck_mode()->set_in_lameduck(true);
  const std::string streaming = S.streaming->load();
  if (streaming == "empty") o.mutable_streaming_option();
  if (streaming == "true") o.mutable_streaming_option()->set_server_streaming_supported(true);
  if (streaming == "false") o.mutable_streaming_option()->set_server_streaming_supported(false);
  const std::string label = S.label->load();
  if (!label.empty()) o.mutable_netmon_remote_label()->set_label(label);
  if (S.sensitive->load()) {
    o.add_sensitive_options(RPC_ServerChannelOptions::kNetmonRemoteLabelFieldNumber);
  }
  return o;
}

// The descriptors the process holds open, so that a test sees served
// connections let go of theirs.
int OpenDescriptors() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n - 1;  // the iterator's own
}

// Until it is disarmed, ends the connection when the setup deadline
// passes, so that a peer sending its upgrade, handshake or options a byte at
// a time cannot hold a server thread for ever. The timer only shuts the
// socket down, which wakes the blocked read; the connection stays with the
// thread that serves it.
class setupDeadline {
 public:
  setupDeadline(conn* c, platform::Duration d) : s_(std::make_shared<state>()) {
    s_->c = c;
    timer_ = platform::AfterFunc(d, [s = s_] {
      std::lock_guard<std::mutex> l(s->mu);
      if (s->c) (void)s->c->rw->Close();
    });
  }
  ~setupDeadline() { Disarm(); }
  setupDeadline(const setupDeadline&) = delete;
  setupDeadline& operator=(const setupDeadline&) = delete;

  void Disarm() {
    timer_.Stop();
    std::lock_guard<std::mutex> l(s_->mu);
    s_->c = nullptr;
  }

 private:
  struct state {
    std::mutex mu;
    conn* c = nullptr;
  };
  std::shared_ptr<state> s_;
  platform::TimerHandle timer_;
};

void Control(conn* c) {
  Say("control session");
  std::string line;
  for (;;) {
    uint8_t ch;
    auto n = c->rw->Read(std::span<uint8_t>(&ch, 1));
    if (!n.ok()) return;
    if (ch != '\n') {
      line += static_cast<char>(ch);
      continue;
    }
    if (line == "quit") platform::Exit(0);
    if (line == "stats") {
      counters& k = C();
      std::lock_guard<std::mutex> l(k.mu);
      std::string out = platform::Sprintf("conns=%d handshakes=%d frames=%d dropped=%d scripted=%d",
                                          k.conns, k.handshakes, k.frames, k.dropped, k.scripted);
      for (auto [t, n] : k.byType) out += platform::Sprintf(" type%d=%d", t, n);
      for (std::string_view m :
           {testservice::kEcho, testservice::kFail, testservice::kWait, testservice::kStream,
            testservice::kNeedSecurity, testservice::kDrop, testservice::kPartial}) {
        out += platform::Sprintf(" runs_%s=%d", m, testservice::Runs(m));
      }
      out += teststream::StatsText();
      out += platform::Sprintf(" fds=%d", OpenDescriptors());
      out += " lastoptions=" + k.lastOptions + "\n";
      (void)WriteText(c, out);
    }
    if (line.rfind("script ", 0) == 0) {
      std::string_view hex = std::string_view(line).substr(7);
      const bool valid = hex.size() % 2 == 0 &&
                         hex.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
      if (valid) {
        std::lock_guard<std::mutex> l(C().mu);
        C().pendingScript = absl::HexStringToBytes(absl::string_view(hex.data(), hex.size()));
      }
      (void)WriteText(c, valid ? "ok\n" : "bad script\n");
    }
    line.clear();
  }
}

// A script is a sequence of frames, each
//
//   flags (1 byte) | header length (2 bytes, big-endian) | header |
//   payload length (2 bytes, big-endian) | payload
//
// where the header is the wire form of an RPC_Response (bytes that do not
// parse give an empty one; one missing required fields is not sent) and the
// payload is sent as it stands. A truncated last frame is sent with what is
// there; frames after the 16th are ignored. Flags: 0x01 keeps the
// header's own id (else the request's id), 0x02 sends the frame signed but
// not encrypted, 0x04 neither signed nor encrypted (else the request's own
// security), 0x08 ends the connection after the frame. When no frame ends
// the connection, the request is then served as usual.
inline constexpr uint8_t kScriptKeepID = 0x01;
inline constexpr uint8_t kScriptClear = 0x02;
inline constexpr uint8_t kScriptPlain = 0x04;
inline constexpr uint8_t kScriptDrop = 0x08;
inline constexpr size_t kScriptMaxFrames = 16;

struct scriptedFrame {
  uint8_t flags = 0;
  std::string header;
  std::string payload;
};

std::vector<scriptedFrame> ScriptedFrames(std::string_view s) {
  std::vector<scriptedFrame> out;
  auto take = [&s](size_t n) {
    std::string_view p = s.substr(0, std::min(n, s.size()));
    s.remove_prefix(p.size());
    return std::string(p);
  };
  auto length = [&take] {
    const std::string b = take(2);
    if (b.size() < 2) return size_t{0};
    return size_t{static_cast<uint8_t>(b[0])} << 8 | static_cast<uint8_t>(b[1]);
  };
  while (!s.empty() && out.size() < kScriptMaxFrames) {
    scriptedFrame f;
    f.flags = static_cast<uint8_t>(s[0]);
    s.remove_prefix(1);
    f.header = take(length());
    f.payload = take(length());
    out.push_back(std::move(f));
  }
  return out;
}

// Whether the connection goes on.
bool RunScript(conn* c, const RPC_Request& req, const Message& in, std::string_view script) {
  for (const scriptedFrame& f : ScriptedFrames(script)) {
    RPC_Response hdr;
    if (!hdr.ParsePartialFromString(f.header)) hdr.Clear();
    if (!(f.flags & kScriptKeepID)) hdr.set_id(req.id());
    Message* m = msgalloc(1024);
    m->signed_ = in.signed_ && !(f.flags & kScriptPlain);
    m->encrypted = in.encrypted && !(f.flags & (kScriptPlain | kScriptClear));
    const auto* p = reinterpret_cast<const uint8_t*>(f.payload.data());
    writeRPC(c, platform::Background(), m, &hdr, nullptr,
             std::span<const uint8_t>(p, f.payload.size()), nullptr, nullptr, false, false, nullptr,
             nullptr);
    msgfree(m);
    if (f.flags & kScriptDrop) return false;
  }
  return true;
}

// Whether a request is served: the first -drop requests of the process end
// their connection before a byte of answer; a pending script is played to
// the next one first.
bool Admit(conn* c, const RPC_Request& req, const Message& m) {
  std::string script;
  {
    std::lock_guard<std::mutex> l(C().mu);
    if (C().dropped < S.drop->load()) {
      ++C().dropped;
      return false;
    }
    if (!C().pendingScript) return true;
    script = std::move(*C().pendingScript);
    C().pendingScript.reset();
    ++C().scripted;
  }
  return RunScript(c, req, m, script);
}

// Checks the health of a served connection as a client checks its own:
// keep-alives after half the failure-detection delay of write silence (or
// probes, in version 5), and the end of a connection its peer left silent.
void StartHealthChecks(const std::shared_ptr<conn>& c, const RPC_ServerChannelOptions* sent) {
  if (sent && sent->has_failure_detection_delay()) {
    c->healthChecker.SetFailureDelay(&sent->failure_detection_delay());
  }
  std::weak_ptr<conn> weak = c;
  c->healthChecker.Start(c.get(), [weak] {
    if (auto c = weak.lock()) (void)c->rw->Close();
  });
}

void Serve(std::shared_ptr<conn> c) {
  setupDeadline deadline(c.get(), S.setupFor->load());
  auto head = readHTTPHead(&c->r);
  if (!head.ok()) return;
  if (head->firstLine == "CONTROL") {
    deadline.Disarm();
    return Control(c.get());
  }
  auto req = upgrade::interpretRequestHead(*head);
  if (!req.ok()) {
    (void)WriteText(c.get(), upgrade::upgradeRefusalText(400, "Bad Request"));
    return;
  }
  {
    std::lock_guard<std::mutex> l(C().mu);
    ++C().conns;
  }
  if (const std::string raw = S.raw->load(); !raw.empty()) {
    (void)WriteText(c.get(), Unescape(raw));
    deadline.Disarm();
    return Drain(c.get());
  }
  const int32_t wire = std::min<int32_t>(req->wireVersion, static_cast<int32_t>(S.wire->load()));
  uint32_t secv = 0;
  if (!req->protocol.empty()) {
    auto mine = upgrade::parseSecurityVersions(S.secVersions->load());
    for (uint32_t v : req->securityVersions) {
      if (mine.ok() && std::find(mine->begin(), mine->end(), v) != mine->end()) {
        secv = v;
        break;
      }
    }
  }
  const std::string status = S.status->load();
  std::string answer = "HTTP/1.0 " + status + "\r\n";
  const std::string version = S.version->load();
  answer += platform::Sprintf("%s: %s\r\n", upgrade::kHeaderRpcProtocolVersion,
                              version.empty() ? platform::Sprintf("1.%d", wire) : version);
  if (secv != 0) answer += platform::Sprintf("%s: %d\r\n", upgrade::kHeaderSecurityVersion, secv);
  for (int64_t left = S.pad->load(); left > 0; left -= 100) {
    answer +=
        "X-Pad: " + std::string(static_cast<size_t>(std::min<int64_t>(left, 100)), 'p') + "\r\n";
  }
  const int64_t body = S.body->load();
  if (body > 0) answer += platform::Sprintf("Content-Length: %d\r\n", body);
  answer += "\r\n" + std::string(static_cast<size_t>(std::max<int64_t>(body, 0)), 'b');
  if (WriteText(c.get(), answer)) return;
  if (status.substr(0, 1) != "2") {
    deadline.Disarm();
    return Drain(c.get());
  }
  c->setProtocol(wire);

  const bool secured = !req->protocol.empty();
  if (secured) {
    if (S.authCFS->load()) {
      RPC_Response hdr;
      hdr.set_type(RPC_Request::CONNECTION_FAILURE_STATUS);
      hdr.set_id(0);
      RPC_ConnectionFailureStatus f = FailureStatus();
      Send(c.get(), &hdr, &f, false, false);
      deadline.Disarm();
      return Drain(c.get());
    }
    authIO io(c.get(), "", "", false);
    auto ai = initSecurity(req->protocol, secv, &io);
    if (!ai.ok()) return;
    if ((*ai)->ServerHandshake(&io)) return;
    c->authInfo = *ai;
    std::lock_guard<std::mutex> l(C().mu);
    ++C().handshakes;
  }
  const bool protect = secured && wire > RPC_WireProtocolVersion::JANUARY_2017;

  // The client's options.
  {
    RPC_Request hdr;
    readRPCReq r = startReadRPC(c.get(), &hdr);
    auto [m, err] = finishReadRPC(c.get(), &hdr, r.msg, r.n, r.err);
    if (err) return;
    RPC_ClientChannelOptions opts;
    (void)opts.ParseFromArray(m->pay.data(), static_cast<int>(m->pay.size()));
    std::string text =
        platform::Sprintf("type=%d id=%d hasid=%t pv=%d signed=%t encrypted=%t opts={%s}",
                          hdr.type(), hdr.id(), hdr.has_id(), hdr.protocol_version(), m->signed_,
                          m->encrypted, rpcschema::RedactedText(opts));
    msgfree(m);
    std::lock_guard<std::mutex> l(C().mu);
    C().lastOptions = text;
    ++C().frames;
    ++C().byType[hdr.type()];
  }
  deadline.Disarm();

  const std::string mode = S.options->load();
  if (mode == "stall") return Drain(c.get());
  if (mode == "close") return;
  // The options the client was sent, when they went out as usual.
  std::optional<RPC_ServerChannelOptions> o;
  if (wire > RPC_WireProtocolVersion::BASE && mode != "none") {
    RPC_Response hdr;
    hdr.set_id(0);
    hdr.set_type(RPC_Request::CHANNEL_OPTIONS);
    if (mode == "cfs") {
      hdr.set_type(RPC_Request::CONNECTION_FAILURE_STATUS);
      RPC_ConnectionFailureStatus f = FailureStatus();
      Send(c.get(), &hdr, &f, protect, protect);
      return Drain(c.get());
    }
    if (mode == "other") hdr.set_type(RPC_Request::HEALTH_CHECK_RESPONSE);
    o = ServerOptions(S.seq->load(), S.lameduck->load());
    if (mode == "garbage") {
      Message* m = msgalloc(1024);
      m->signed_ = protect && !S.unsignedOpts->load();
      m->encrypted = m->signed_ && !S.clearOpts->load();
      const uint8_t bad[] = {0x0a, 0xff, 0xff, 0xff};
      writeRPC(c.get(), platform::Background(), m, &hdr, nullptr,
               std::span<const uint8_t>(bad, sizeof bad), nullptr, nullptr, false, false, nullptr,
               nullptr);
      msgfree(m);
    } else {
      bool sign = protect && !S.unsignedOpts->load();
      Send(c.get(), &hdr, &*o, sign, sign && !S.clearOpts->load());
    }
    if (mode != "send") o.reset();
    if (S.repeat->load()) {
      // The same sequence number again, now announcing lame duck: a client
      // must ignore it whole.
      RPC_ServerChannelOptions again = ServerOptions(S.seq->load(), true);
      Send(c.get(), &hdr, &again, protect, protect);
    }
  }

  const std::string after = S.after->load();
  if (after == "close") return;
  if (after == "stall") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (after == "lameduck") {
    RPC_Response hdr;
    hdr.set_id(0);
    hdr.set_type(RPC_Request::CHANNEL_OPTIONS);
    RPC_ServerChannelOptions o = ServerOptions(S.seq->load() + 1, true);
    Send(c.get(), &hdr, &o, protect, protect);
  }
  if (after == "probe") {
    Message* pm = msgalloc(1024);
    writeRPC(c.get(), platform::Background(), pm,
             healthCheckHeader(true, RPC_Request::HEALTH_CHECK_REQUEST), nullptr, std::nullopt,
             nullptr, nullptr, false, false, nullptr, nullptr);
    msgfree(pm);
  }
  if (after == "cfs") {
    RPC_Response hdr;
    hdr.set_id(0);
    hdr.set_type(RPC_Request::CONNECTION_FAILURE_STATUS);
    RPC_ConnectionFailureStatus f = FailureStatus();
    Send(c.get(), &hdr, &f, protect, protect);
  }
  // A silent server sends nothing of its own either.
  if (after != "silent") StartHealthChecks(c, o ? &*o : nullptr);
  auto count = [](const RPC_Request& hdr) {
    std::lock_guard<std::mutex> l(C().mu);
    ++C().frames;
    ++C().byType[hdr.type()];
  };
  if (after != "flip" && after != "respond") {
    return testservice::Serve(
        c, {.answerProbes = after != "silent", .onFrame = count, .onRequest = Admit});
  }
  // Probe answers, damaged or after a stray response; nothing else is
  // answered.
  for (;;) {
    RPC_Request hdr;
    readRPCReq r = startReadRPC(c.get(), &hdr);
    auto [m, err] = finishReadRPC(c.get(), &hdr, r.msg, r.n, r.err);
    if (err) return;
    msgfree(m);
    count(hdr);
    if (hdr.type() != RPC_Request::HEALTH_CHECK_REQUEST) continue;
    if (after == "respond") {
      RPC_Response resp;
      resp.set_type(RPC_Request::REQUEST);
      resp.set_id(7);
      Send(c.get(), &resp, nullptr, false, false);
    }
    const protoraw::Message* answer = healthCheckHeader(true, RPC_Request::HEALTH_CHECK_RESPONSE);
    Message* out = msgalloc(1024);
    if (after == "flip") {
      internal::buffer* scratch = internal::getScratch();
      auto packed = packRPC(c->authInfo.get(), scratch, out, answer, nullptr, logLimit{},
                            std::nullopt, false, 0);
      internal::putScratch(scratch);
      if (packed.ok()) {
        uint8_t* p = out->buf.data();
        p[packed->end - 1] ^= 0x01;  // a byte the frame's checksum covers
        (void)c->rw->Write(
            std::span<const uint8_t>(p + packed->begin, packed->end - packed->begin));
      }
    } else {
      writeRPC(c.get(), platform::Background(), out, answer, nullptr, std::nullopt, nullptr,
               nullptr, false, false, nullptr, nullptr);
    }
    msgfree(out);
  }
}

// Accept errors that served connections ending or a moment's wait mend.
bool TransientAcceptError(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

// The gRPC reference: the same Echo over the RPC stack.
struct grpcEcho : rpcstack::Service {};

rpcstack::ServiceDesc GRPCEchoDesc() {
  rpcstack::ServiceDesc d;
  d.service_name = std::string(testservice::kService);
  d.handler_type_name = "grpcEcho";
  d.handler_type = [](const rpcstack::Service* s) {
    return dynamic_cast<const grpcEcho*>(s) != nullptr;
  };
  d.methods.push_back(rpcstack::MethodDesc{
      std::string(testservice::kEcho),
      [](rpcstack::Service*, platform::ContextPtr, const rpcstack::DecodeFunc& dec,
         const rpcstack::UnaryServerInterceptor*) -> platform::Result<rpcstack::MessagePtr> {
        rpctest::EchoRequest req;
        if (platform::Error err = dec(&req)) return err;
        auto out = std::make_unique<rpctest::EchoResponse>();
        out->set_text(req.text());
        return rpcstack::MessagePtr(std::move(out));
      }});
  d.metadata = std::string("rpctest/testservice.proto");
  return d;
}

// The servers live as long as the process.
platform::Error StartGRPC(bool plain, const std::optional<grpc::SslServerCredentialsOptions>& tls) {
  auto serve = [](const std::string& name, std::shared_ptr<grpc::ServerCredentials> creds) {
    auto* srv = new rpcstack::Server;
    srv->RegisterService(GRPCEchoDesc(), std::make_shared<grpcEcho>());
    auto port = srv->Start("127.0.0.1:0", std::move(creds));
    if (!port.ok()) return platform::Annotate(name, port.error());
    Say(platform::Sprintf("%s port %d", name, *port));
    return platform::Error();
  };
  if (plain) {
    if (platform::Error err = serve("grpc", grpc::InsecureServerCredentials())) return err;
  }
  if (!tls) return {};
  return serve("grpctls", grpc::SslServerCredentials(*tls));
}

// The TLS settings of -grpccert and -grpckey, read before anything is
// printed so that a caller may remove the files once the port is out.
platform::Result<std::optional<grpc::SslServerCredentialsOptions>> GRPCTLS(
    const std::string& certFile, const std::string& keyFile) {
  if (certFile.empty() != keyFile.empty()) {
    return platform::NewError("-grpccert and -grpckey go together");
  }
  if (certFile.empty()) return std::optional<grpc::SslServerCredentialsOptions>();
  auto cert = platform::ReadFile(certFile);
  if (!cert.ok()) return cert.error();
  auto key = platform::ReadFile(keyFile);
  if (!key.ok()) return key.error();
  grpc::SslServerCredentialsOptions o;
  o.pem_key_cert_pairs.push_back({*key, *cert});
  return std::optional<grpc::SslServerCredentialsOptions>(std::move(o));
}

// The label ACL of -http, as docs/ARCHITECTURE.md ("Serving the status
// pages") asks of a program that serves its pages: "admin" never, and
// "debugging" only for a request that names this server's own loopback
// address and port and shows no sign of another site behind it. Until the
// port is known nothing is let through.
class pagesACL final : public aclreg::LabelACLInterface {
 public:
  void SetPort(int port) { port_.store(port, std::memory_order_release); }

  platform::Error CheckAccess(const std::string&, const std::string& label) override {
    return platform::NewError("rpc_testserver: label " + label + " is granted to nobody");
  }

  platform::Error CheckAccessHTTP(const platform::HttpRequest& r,
                                  const std::string& label) override {
    if (label != "debugging") return CheckAccess("", label);
    const int port = port_.load(std::memory_order_acquire);
    if (port == 0) return platform::NewError("rpc_testserver: not serving yet");
    const std::string host = absl::AsciiStrToLower(r.headers.Get("Host"));
    bool own = false;
    for (const char* name : {"127.0.0.1", "[::1]", "localhost"}) {
      own = own || host == platform::Sprintf("%s:%d", name, port);
    }
    if (!own) {
      return platform::NewError(platform::Sprintf(
          "rpc_testserver: pages are served as 127.0.0.1:%d, not %q", port, host));
    }
    const std::string origin = r.headers.Get("Origin");
    if (!origin.empty() && absl::AsciiStrToLower(origin) != "http://" + host) {
      return platform::NewError(platform::Sprintf("rpc_testserver: request from %q", origin));
    }
    const std::string site = r.headers.Get("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
      return platform::NewError(platform::Sprintf("rpc_testserver: %s request", site));
    }
    return platform::Error();
  }

 private:
  std::atomic<int> port_{0};
};

int Main(int argc, char** argv) {
  testservice::Register();
  platform::OptionSet set("rpc_testserver", platform::ErrorHandling::kExitOnError);
  std::atomic<int64_t>* port = set.Int("port", 0, "port on 127.0.0.1; 0 picks a free one");
  S.raw = set.String("raw", "",
                     "answer the upgrade with these bytes (\\n, \\r escapes) and nothing else");
  S.status = set.String("status", "200 OK", "status code and reason of the upgrade answer");
  S.version = set.String("version", "",
                         "wire version header value; empty: 1.N, the lower of offered and -wire");
  S.wire = set.Int("wire", 10, "highest wire version this server speaks");
  S.body = set.Int("body", 0, "Content-Length of a body sent after the answer's head");
  S.pad = set.Int("pad", 0, "bytes of filler headers in the answer");
  S.secVersions = set.String("secversions", "1", "security versions this server supports");
  S.secretFile = set.String("secret", "", "`file` holding the loopback_test secret");
  S.options = set.String("options", "send",
                         "server options: send, none, cfs, other (a wrong frame type), garbage, "
                         "stall, close");
  S.hasFdd = set.Bool("hasfdd", false, "send failure-detection settings");
  S.fddMillis = set.Int("fddms", 20000, "failure-detection delay in milliseconds");
  S.hcv = set.Int("hcv", 4, "health-check version");
  S.lameduck = set.Bool("lameduck", false, "announce lame duck in the options");
  S.streaming = set.String("streaming", "absent", "streaming option: absent, empty, true, false");
  S.seq = set.Int("seq", 0, "sequence number of the options");
  S.label = set.String("label", "", "netmon remote label");
  S.sensitive = set.Bool("sensitive", false, "list the remote label as a sensitive option");
  S.unsignedOpts = set.Bool("unsigned", false, "send options unsigned on a secured connection");
  S.clearOpts = set.Bool("clear", false, "send options signed but not encrypted");
  S.repeat = set.Bool("repeat", false, "send the options twice with one sequence number");
  S.backoffMillis = set.Int("backoffms", 2700, "backoff of a connection-failure status");
  S.authCFS = set.Bool("authcfs", false, "answer the handshake with a connection-failure status");
  S.noBackoff = set.Bool("nobackoff", false, "send connection-failure statuses without a backoff");
  S.after =
      set.String("after", "serve",
                 "after the options: serve, silent (no probe answers and no health checks of its "
                 "own), flip (corrupt "
                 "answers), stall, close, lameduck, cfs, probe (send one probe), respond "
                 "(a response with id 7 before each probe answer)");
  std::atomic<int64_t>* streamGrant =
      set.Int("streamgrant", teststream::ByteGrant(),
              "initial tokens (bytes) the EchoBytes stream permits the client and grants it");
  std::atomic<bool>* grpcStream =
      set.Bool("grpcstream", false,
               "also serve the gRPC stream echo, on a port of its own (stats: grpcstream_port)");
  S.drop =
      set.Int("drop", 0, "end the connection of each of the first N requests before any answer");
  S.setupFor = set.Duration("setuptimeout", std::chrono::seconds(20),
                            "how long a connection may take from its first byte to the end of "
                            "the client's options");
  std::atomic<int64_t>* fdLimit =
      set.Int("fdlimit", 0, "lower the limit of open descriptors to N (0: leave it)");
  std::atomic<bool>* grpcPlain =
      set.Bool("grpc", false, "also serve Echo over gRPC without security");
  platform::Locked<std::string>* grpcCert =
      set.String("grpccert", "",
                 "with -grpckey: also serve Echo over gRPC with TLS, this "
                 "`file`'s certificate chain (PEM)");
  platform::Locked<std::string>* grpcKey =
      set.String("grpckey", "", "`file` holding the private key (PEM) for -grpccert");
  std::atomic<bool>* http =
      set.Bool("http", false,
               "also serve the debugging pages (/rpcz, /requestz, ...) on a port of its own "
               "(\"http port N\")");
  platform::Locked<std::string>* blogDir = set.String(
      "blogdir", "", "write the binary RPC log into this `directory`, flushed every 50 ms");
  std::atomic<bool>* pdeath =
      set.Bool("pdeathsig", false, "end when the thread that started this process ends");
  // Services linked into this program beside the test service.
  std::vector<std::pair<testservice::extra, std::atomic<bool>*>> extras;
  for (testservice::extra& e : testservice::Extras()) {
    std::atomic<bool>* on = set.Bool(e.flag, false, e.usage);
    extras.emplace_back(std::move(e), on);
  }
  set.Usage = [&set] {
    std::string text = "Usage of rpc_testserver:\n" + set.DefaultsText() + "Methods served:\n";
    for (const std::string& m : testservice::MethodNames()) text += "  " + m + "\n";
    text +=
        "Request fields (rpctest.EchoRequest) that change the answer:\n"
        "  reply_clear     answer signed but not encrypted\n"
        "  reply_unsigned  answer neither signed nor encrypted\n"
        "  needed_level    NeedSecurity: the level its error asks for (default 3)\n"
        "  count           Stream: intermediate responses before the final one\n"
        "  break_at        Stream: the intermediate response that cannot be encoded\n"
        "  drop_after      Stream: drop the connection after this many responses\n"
        "  break_reply     Echo: answer with a reply that cannot be encoded\n"
        "Control session lines: stats, script HEX, quit\n";
    set.Write(text);
  };
  (void)set.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (const int64_t n = fdLimit->load(); n > 0) {
    const rlimit lim{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      (void)platform::WriteAll(2, "rpc_testserver: -fdlimit: " + platform::ErrnoText(errno) + "\n");
      return 1;
    }
  }
  if (pdeath->load()) {
    // The parent may already be gone by now.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
  }

  if (const std::string f = S.secretFile->load(); !f.empty()) {
    auto secret = loopbacktest::ReadSecretFile(f);
    if (!secret.ok()) {
      (void)platform::WriteAll(2, "rpc_testserver: " + secret.error().message() + "\n");
      return 1;
    }
    loopbacktest::Register(*secret);
    // A protocol whose options travel signed but not encrypted.
    loopbacktest::Register(*secret, "local_cookie_auth");
  }
  for (auto& [e, on] : extras) {
    if (!on->load()) continue;
    if (platform::Error err = e.start()) {
      (void)platform::WriteAll(2, "rpc_testserver: -" + e.flag + ": " + err.message() + "\n");
      return 1;
    }
  }
  if (const std::string d = blogDir->load(); !d.empty()) {
    // The log file is made at the first record, so the directory still
    // counts when set after start-up.
    binarylog::BlogDirFlag()->store(d);
    rpc_binarylog->store(true);
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flushBinaryLog();
      }
    }).detach();
  }
  teststream::SetByteGrant(streamGrant->load());
  if (grpcStream->load()) {
    if (auto p = teststream::StartGRPC(); !p.ok()) {
      (void)platform::WriteAll(2, "rpc_testserver: grpc: " + p.error().message() + "\n");
      return 1;
    }
  }
  auto tls = GRPCTLS(grpcCert->load(), grpcKey->load());
  if (!tls.ok()) {
    (void)platform::WriteAll(2, "rpc_testserver: " + tls.error().message() + "\n");
    return 1;
  }
  auto l = platform::ListenLoopback(static_cast<int>(port->load()));
  if (!l.ok()) {
    (void)platform::WriteAll(2, "rpc_testserver: " + l.error().message() + "\n");
    return 1;
  }
  Say(platform::Sprintf("port %d", (*l)->Port()));
  if (http->load()) {
    // The flag-change switches keep their defaults (off): nothing here sets them.
    static auto* acl = new pagesACL;
    aclreg::SetLabelACL(acl);
    zunderbyhttp::SetLabelACLCheck(true);
    static auto* pages = new platform::LoopbackHttpServer(platform::DefaultServeMux());
    auto p = pages->Start();
    if (!p.ok()) {
      (void)platform::WriteAll(2, "rpc_testserver: http: " + p.error().message() + "\n");
      return 1;
    }
    acl->SetPort(*p);
    Say(platform::Sprintf("http port %d", *p));
  }
  if (platform::Error err = StartGRPC(grpcPlain->load(), *tls)) {
    (void)platform::WriteAll(2, "rpc_testserver: " + err.message() + "\n");
    return 1;
  }
  // Out of descriptors or memory, the listener waits for served
  // connections to give some back instead of ending the server.
  platform::Duration pause = std::chrono::milliseconds(5);
  for (;;) {
    auto fd = (*l)->AcceptFD();
    if (!fd.ok()) {
      if (!TransientAcceptError(fd.error().errno_value())) {
        (void)platform::WriteAll(2, "rpc_testserver: " + fd.error().message() + "\n");
        return 1;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<platform::Duration>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    std::unique_ptr<netSocket> sock = newTCPSocket(*fd);
    const platform::NetAddress local = sock->LocalAddr();
    const std::string remote = sock->RemoteAddr().String();
    auto c = std::make_shared<conn>(
        true, std::move(sock), remote, "",
        std::make_shared<noAuth>(status::Err(Canned().statusSecurityRequiredServer), remote));
    c->init(local, 0, false, false, false);
    // The connection, and its descriptor, go with the last reference once
    // it is served; its write queue waits for any batch still being
    // written.
    std::thread([c = std::move(c)]() mutable {
      Serve(c);
      c->close();
      c.reset();
    }).detach();
  }
}

}  // namespace
}  // namespace zb::rpctesting

int main(int argc, char** argv) {
  zb::rpc::Init();
  zb::rpcstack::Init();
  zb::zunderby::testinit::Start();
  // Its detached threads (connections, dialers, the log flusher) still run:
  // the process ends through the one way out, never through exit-time
  // handlers.
  zb::platform::Exit(zb::rpctesting::Main(argc, argv));
}
