// rpc_testserver: the far end of the connection tests, in a process of its
// own; never linked into the tool.
//
// It listens on 127.0.0.1 (port 0 unless -port says otherwise), prints
// "port N" as its first line and serves each connection on a thread of its
// own: it answers the upgrade, runs the server half of the handshake when
// the client names a protocol, reads the client's options and answers as
// its options say, then serves calls of the test services (testservice.h),
// counting frames by type and answering each type-5 probe with a type 6.
// With -grpcstream it also serves the gRPC stream echo of teststream.h on a
// port of its own.
//
// A connection whose first line is "CONTROL" is a control session of text
// lines: "stats" answers one line of counters (frames by type, handler runs
// by method) and what the last client options frame looked like; "quit" ends
// the process.
//
// Without options it serves without security: wire version up to 1.10, no
// failure-detection settings, sequence number 0.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rpcstatus/rpcstatus.h"
#include "base/zunderby/testinit.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "platform/options.h"
#include "platform/prototext/text.h"
#include "platform/write.h"
#include "rpc/rpc/authpacket.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpc/loopbacktest.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/security.h"
#include "rpc/rpc/testservice.h"
#include "rpc/rpc/teststream.h"
#include "rpc/rpc/upgrade.h"
#include "rpc/schema/options.h"

namespace zb::rpc {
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
};
// Main fills in each pointer before it opens the listener, and connection threads only load
// through them afterwards, so S itself needs no lock.
script S;

// Shared by the threads of all connections and guarded by mu. conns leaves out control sessions
// and requests refused with 400 but includes those answered with -raw; handshakes counts only
// successful ones; lastOptions holds the text of whichever connection recorded its options last.
struct counters {
  std::mutex mu;
  int conns = 0;
  int frames = 0;
  std::map<int, int> byType;
  std::string lastOptions;
  int handshakes = 0;
};
// Allocated once and never freed, so detached connection threads can still use it while the
// process is exiting.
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

// Writes plain bytes straight to the connection, outside RPC framing, which is why it serves the
// upgrade answer and control sessions. The returned error tests true when the write failed.
platform::Error WriteText(conn* c, const std::string& s) {
  return c->rw->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reads until the peer goes away.
void Drain(conn* c) {
  // The bytes are discarded. Reading on, rather than returning, keeps the connection open, so the
  // client sees silence and not a close; the first failed read ends the wait.
  uint8_t buf[4096];
  while (c->rw->Read(std::span<uint8_t>(buf, sizeof buf)).ok()) {
  }
}

// Writes one response frame. Protection is marked on the message before writeRPC packs it, so each
// caller chooses signing and encryption per frame. pay may be null for a frame with a header only.
// The message is allocated and freed here; callers keep ownership of hdr and pay.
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
  // Leaves the backoff field unset, which a client can tell apart from a backoff of zero.
  if (S.noBackoff->load()) return f;
  const int64_t ms = S.backoffMillis->load();
  // Splits milliseconds into whole seconds and the rest in nanoseconds: the default 2700 gives 2
  // seconds and 700000000 nanos. The rest is at most 999 ms, so the nanos fit an int32.
  f.mutable_backoff()->set_seconds(ms / 1000);
  f.mutable_backoff()->set_nanos(static_cast<int32_t>(ms % 1000 * 1000000));
  return f;
}

// Takes seq and lameduck as arguments because Serve varies them in later frames; everything else
// comes from the command line.
RPC_ServerChannelOptions ServerOptions(int64_t seq, bool lameduck) {
  RPC_ServerChannelOptions o;
  o.set_sequence_number(seq);
  if (S.hasFdd->load()) {
    // The field takes seconds, so the default 20000 ms becomes 20.0.
    o.mutable_failure_detection_delay()->set_fdd(static_cast<double>(S.fddMillis->load()) / 1000);
    o.mutable_failure_detection_delay()->set_health_check_version(
        static_cast<int32_t>(S.hcv->load()));
  }
  if (lameduck) o.mutable_lameduck_mode()->set_in_lameduck(true);
  const std::string streaming = S.streaming->load();
  // Merely touching the submessage makes it present with its flag unset. That keeps "empty"
  // distinct from "false", where the flag is set explicitly, and from "absent", where none of
  // these lines applies.
  if (streaming == "empty") o.mutable_streaming_option();
  if (streaming == "true") o.mutable_streaming_option()->set_server_streaming_supported(true);
  if (streaming == "false") o.mutable_streaming_option()->set_server_streaming_supported(false);
  const std::string label = S.label->load();
  if (!label.empty()) o.mutable_netmon_remote_label()->set_label(label);
  // Independent of the label itself: the field number is listed even when no label was given.
  if (S.sensitive->load()) {
    o.add_sensitive_options(RPC_ServerChannelOptions::kNetmonRemoteLabelFieldNumber);
  }
  return o;
}

// Reads one byte at a time and acts only on a newline, so a last line without one is dropped when
// the peer closes. Lines other than "quit" and "stats" get no answer, and the session goes on.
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
    // Ends the whole process at once, along with connections still being served on other threads.
    if (line == "quit") platform::Exit(0);
    if (line == "stats") {
      counters& k = C();
      // Held while the answer is put together, so that conns, handshakes, frames and the per-type
      // counts all belong to the same moment.
      std::lock_guard<std::mutex> l(k.mu);
      std::string out =
          platform::Sprintf("conns=%d handshakes=%d frames=%d", k.conns, k.handshakes, k.frames);
      // Only types that have arrived are in the map, so a missing typeN means zero. They come out
      // in ascending order.
      for (auto [t, n] : k.byType) out += platform::Sprintf(" type%d=%d", t, n);
      for (std::string_view m :
           {testservice::kEcho, testservice::kFail, testservice::kWait, testservice::kStream}) {
        out += platform::Sprintf(" runs_%s=%d", m, testservice::Runs(m));
      }
      out += teststream::StatsText();
      // Comes last because the options text contains spaces: a reader can take everything after
      // "lastoptions=" up to the end of the line.
      out += " lastoptions=" + k.lastOptions + "\n";
      (void)WriteText(c, out);
    }
    line.clear();
  }
}

// Takes one connection through upgrade, handshake, options and calls in that order. Any stage may
// simply return: the thread started in Main closes the connection afterwards. The settings are
// loaded as each stage needs them.
void Serve(std::shared_ptr<conn> c) {
  auto head = readHTTPHead(&c->r);
  if (!head.ok()) return;
  // Branches off before the request is interpreted and counted, so asking for statistics doesn't
  // change them.
  if (head->firstLine == "CONTROL") return Control(c.get());
  auto req = interpretRequestHead(*head);
  if (!req.ok()) {
    (void)WriteText(c.get(), upgradeRefusalText(400, "Bad Request"));
    return;
  }
  {
    std::lock_guard<std::mutex> l(C().mu);
    ++C().conns;
  }
  // The raw bytes replace the entire answer: no version is agreed and no frame is read, only
  // drained.
  if (const std::string raw = S.raw->load(); !raw.empty()) {
    (void)WriteText(c.get(), Unescape(raw));
    return Drain(c.get());
  }
  // The lower of both sides' versions: a client offering 10 to a server run with -wire 6 gets 6.
  const int32_t wire = std::min<int32_t>(req->wireVersion, static_cast<int32_t>(S.wire->load()));
  uint32_t secv = 0;
  if (!req->protocol.empty()) {
    auto mine = parseSecurityVersions(S.secVersions->load());
    // The client's order decides: if it lists 2 then 1 and -secversions holds both, 2 is chosen;
    // with the default "1" the result is 1. Without a common version, or if -secversions doesn't
    // parse, secv stays 0 and the answer carries no security version header.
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
  // -version changes only what the header announces. This side goes on using wire, so a test can
  // make the two disagree.
  answer += platform::Sprintf("%s: %s\r\n", kHeaderRpcProtocolVersion,
                              version.empty() ? platform::Sprintf("1.%d", wire) : version);
  if (secv != 0) answer += platform::Sprintf("%s: %d\r\n", kHeaderSecurityVersion, secv);
  // Splits the filler into headers of at most 100 characters: 250 gives lines of 100, 100 and 50.
  // Header names and line ends come on top of that count.
  for (int64_t left = S.pad->load(); left > 0; left -= 100) {
    answer +=
        "X-Pad: " + std::string(static_cast<size_t>(std::min<int64_t>(left, 100)), 'p') + "\r\n";
  }
  const int64_t body = S.body->load();
  if (body > 0) answer += platform::Sprintf("Content-Length: %d\r\n", body);
  // The body goes out in the same write as the head. A negative -body is treated as zero, so the
  // size never wraps when cast.
  answer += "\r\n" + std::string(static_cast<size_t>(std::max<int64_t>(body, 0)), 'b');
  if (WriteText(c.get(), answer)) return;
  // Anything but a 2xx status means no upgrade took place, so no frames follow and the connection
  // is only held open.
  if (status.substr(0, 1) != "2") return Drain(c.get());
  c->setProtocol(wire);

  const bool secured = !req->protocol.empty();
  if (secured) {
    // Sent in place of the handshake. No security has been agreed at this point, so the frame goes
    // out neither signed nor encrypted.
    if (S.authCFS->load()) {
      RPC_Response hdr;
      hdr.set_type(RPC_Request::CONNECTION_FAILURE_STATUS);
      hdr.set_id(0);
      RPC_ConnectionFailureStatus f = FailureStatus();
      Send(c.get(), &hdr, &f, false, false);
      return Drain(c.get());
    }
    authIO io(c.get(), "", "", false);
    auto ai = initSecurity(req->protocol, secv, &io);
    if (!ai.ok()) return;
    if ((*ai)->ServerHandshake(&io)) return;
    // Installed only once the handshake has succeeded; until then the connection holds the noAuth
    // that Main gave it.
    c->authInfo = *ai;
    std::lock_guard<std::mutex> l(C().mu);
    ++C().handshakes;
  }
  // A completed handshake is not enough: on wire versions up to JANUARY_2017 frames stay
  // unprotected even on a secured connection.
  const bool protect = secured && wire > RPC_WireProtocolVersion::JANUARY_2017;

  // The client's options.
  {
    RPC_Request hdr;
    readRPCReq r = startReadRPC(c.get(), &hdr);
    auto [m, err] = finishReadRPC(c.get(), &hdr, r.msg, r.n, r.err);
    if (err) return;
    RPC_ClientChannelOptions opts;
    (void)opts.ParseFromArray(m->pay.data(), static_cast<int>(m->pay.size()));
    // Built before msgfree because it reads the message's signed and encrypted marks. The options
    // pass through RedactedText, so what a control session prints is the redacted form.
    std::string text =
        platform::Sprintf("type=%d id=%d hasid=%t pv=%d signed=%t encrypted=%t opts={%s}",
                          hdr.type(), hdr.id(), hdr.has_id(), hdr.protocol_version(), m->signed_,
                          m->encrypted, rpcschema::RedactedText(opts));
    msgfree(m);
    std::lock_guard<std::mutex> l(C().mu);
    C().lastOptions = text;
    // This frame is read here and not by the serving loop, so it has to be counted here as well.
    ++C().frames;
    ++C().byType[hdr.type()];
  }

  const std::string mode = S.options->load();
  // "stall" withholds the options but keeps the connection open, while "close" drops it, so a
  // client meets a timeout in one case and an end of stream in the other.
  if (mode == "stall") return Drain(c.get());
  if (mode == "close") return;
  // At wire version BASE no options frame is sent, whatever -options says; like "none", that goes
  // straight on to the -after stage.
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
    // Only the type is wrong; the payload is still the ordinary options message.
    if (mode == "other") hdr.set_type(RPC_Request::HEALTH_CHECK_RESPONSE);
    RPC_ServerChannelOptions o = ServerOptions(S.seq->load(), S.lameduck->load());
    // Passes raw bytes to writeRPC in place of a payload message, under an ordinary
    // CHANNEL_OPTIONS header, so the frame itself is well formed and only its content is bad.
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
      // Encryption depends on signing: -unsigned drops both, -clear drops only the encryption, and
      // without protect neither applies.
      bool sign = protect && !S.unsignedOpts->load();
      Send(c.get(), &hdr, &o, sign, sign && !S.clearOpts->load());
    }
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
    // Unlike Drain, this reads nothing and never notices the peer leaving, so the thread never
    // returns and the connection is never closed from this side.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (after == "lameduck") {
    RPC_Response hdr;
    hdr.set_id(0);
    hdr.set_type(RPC_Request::CHANNEL_OPTIONS);
    // One above the number already sent, because a client ignores options that repeat a sequence
    // number: with -seq 0 the announcement carries 1.
    RPC_ServerChannelOptions o = ServerOptions(S.seq->load() + 1, true);
    Send(c.get(), &hdr, &o, protect, protect);
  }
  if (after == "probe") {
    // Like "lameduck" and "cfs", this sends one extra frame and then falls through to normal
    // serving below.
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
  // Also handed to the test service as its frame callback. It takes the lock itself because
  // connections on other threads update the same counters.
  auto count = [](const RPC_Request& hdr) {
    std::lock_guard<std::mutex> l(C().mu);
    ++C().frames;
    ++C().byType[hdr.type()];
  };
  // Every other value, including one not known here, ends up in the ordinary service; "silent"
  // differs only in leaving probes unanswered.
  if (after != "flip" && after != "respond") {
    return testservice::Serve(c, {.answerProbes = after != "silent", .onFrame = count});
  }
  // Probe answers, damaged or after a stray response; nothing else is
  // answered.
  for (;;) {
    RPC_Request hdr;
    readRPCReq r = startReadRPC(c.get(), &hdr);
    auto [m, err] = finishReadRPC(c.get(), &hdr, r.msg, r.n, r.err);
    if (err) return;
    // Only the header is needed from here on, so the message can be released before the frame is
    // counted and examined.
    msgfree(m);
    count(hdr);
    if (hdr.type() != RPC_Request::HEALTH_CHECK_REQUEST) continue;
    if (after == "respond") {
      RPC_Response resp;
      // A response to a call with id 7, sent without payload or protection ahead of the real probe
      // answer.
      resp.set_type(RPC_Request::REQUEST);
      resp.set_id(7);
      Send(c.get(), &resp, nullptr, false, false);
    }
    const protoraw::Message* answer = healthCheckHeader(true, RPC_Request::HEALTH_CHECK_RESPONSE);
    Message* out = msgalloc(1024);
    if (after == "flip") {
      // Packs the frame by hand because writeRPC would send it at once, and the damage has to come
      // after the checksum is computed. The scratch buffer serves packing only and goes back
      // before the write.
      internal::buffer* scratch = internal::getScratch();
      auto packed = packRPC(c->authInfo.get(), scratch, out, answer, nullptr, logLimit{},
                            std::nullopt, false, 0);
      internal::putScratch(scratch);
      if (packed.ok()) {
        uint8_t* p = out->buf.data();
        // Flipping one bit of the last byte always changes it and leaves the frame's length
        // intact, so the receiver reads a whole frame whose check then fails.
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

// The order matters: options are parsed first, then the security protocols, stream grant and gRPC
// echo are set up, and only then does the listener open, so even the first connection finds
// everything in place. Returns 1 when setup or a later accept fails.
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
  S.after = set.String("after", "serve",
                       "after the options: serve, silent (no probe answers), flip (corrupt "
                       "answers), stall, close, lameduck, cfs, probe (send one probe), respond "
                       "(a response with id 7 before each probe answer)");
  std::atomic<int64_t>* streamGrant =
      set.Int("streamgrant", teststream::ByteGrant(),
              "initial tokens (bytes) the EchoBytes stream permits the client and grants it");
  std::atomic<bool>* grpcStream =
      set.Bool("grpcstream", false,
               "also serve the gRPC stream echo, on a port of its own (stats: grpcstream_port)");
  // Lists the served methods when called, which works because testservice::Register ran at the top
  // of Main.
  set.Usage = [&set] {
    std::string text = "Usage of rpc_testserver:\n" + set.DefaultsText() + "Methods served:\n";
    for (const std::string& m : testservice::MethodNames()) text += "  " + m + "\n";
    set.Write(text);
  };
  (void)set.Parse(std::vector<std::string>(argv + 1, argv + argc));

  // Without -secret neither protocol is registered here, and the server is meant for unsecured
  // connections.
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
  teststream::SetByteGrant(streamGrant->load());
  if (grpcStream->load()) {
    if (auto p = teststream::StartGRPC(); !p.ok()) {
      (void)platform::WriteAll(2, "rpc_testserver: grpc: " + p.error().message() + "\n");
      return 1;
    }
  }
  auto l = platform::ListenLoopback(static_cast<int>(port->load()));
  if (!l.ok()) {
    (void)platform::WriteAll(2, "rpc_testserver: " + l.error().message() + "\n");
    return 1;
  }
  // Printed only once the listener exists, so a parent process that has read this line can connect
  // right away. With port 0 it is also the only place where the chosen port is announced.
  Say(platform::Sprintf("port %d", (*l)->Port()));
  for (;;) {
    auto fd = (*l)->AcceptFD();
    if (!fd.ok()) return 1;
    std::unique_ptr<netSocket> sock = newTCPSocket(*fd);
    // Both addresses are read before the socket is moved into the connection, after which sock is
    // null.
    const platform::NetAddress local = sock->LocalAddr();
    const std::string remote = sock->RemoteAddr().String();
    auto c = std::make_shared<conn>(
        true, std::move(sock), remote, "",
        std::make_shared<noAuth>(status::Err(Canned().statusSecurityRequiredServer), remote));
    c->init(local, 0, false, false, false);
    // The lambda holds its own shared_ptr, so the connection outlives this turn of the accept
    // loop. Since the thread is detached, the loop never waits for it, and close runs however
    // Serve returned.
    std::thread([c] {
      Serve(c);
      c->close();
      // The write queue's batch writer may still be leaving its loop after
      // the last write, so a served connection is never destroyed.
      static std::mutex mu;
      // One list for all connection threads, hence the mutex. It is never freed, and it grows by
      // one entry per finished connection.
      static auto* kept = new std::vector<std::shared_ptr<conn>>;
      std::lock_guard<std::mutex> l(mu);
      kept->push_back(c);
    }).detach();
  }
}

}  // namespace
}  // namespace zb::rpc

int main(int argc, char** argv) {
  zb::rpc::Init();
  zb::zunderby::testinit::Start();
  return zb::rpc::Main(argc, argv);
}
