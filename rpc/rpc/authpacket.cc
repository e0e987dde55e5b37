/*
 * Exchanges authentication packets on a connection that is not yet authenticated, and keeps
 * ready-made headers for health-check frames. ReadAuth takes one preamble at a time: an auth
 * packet ends the loop with the result of decoding it, a health check is skipped, and anything
 * else ends it with an error. initHealthCheckHeaders fills the tables behind healthCheckHeader and
 * must run before sendHealthCheck, which ends the process when it finds no header.
 */
#include "rpc/rpc/authpacket.h"

#include <array>
#include <cstring>
#include <memory>

#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "platform/strconv.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/message.h"
#include "rpc/rpc/rpc.h"
#include "rpc/schema/frame.h"
#include "rpc/schema/frame_format.h"

namespace zb::rpc {

namespace {

// Types 0 to 8 have a slot; initHealthCheckHeaders stores nothing for other numbers and
// healthCheckHeader returns null for them.
constexpr int kNumTypes = 9;

// Written once during start-up, read without a lock afterwards.
struct healthCheckTables {
  std::array<std::unique_ptr<protoraw::Message>, kNumTypes> client;
  std::array<std::unique_ptr<protoraw::Message>, kNumTypes> server;
};
healthCheckTables& Tables() {
  // Never deleted, so the tables stay usable while other statics are destroyed at exit.
  static auto* t = new healthCheckTables;
  return *t;
}

std::string_view SV(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

platform::Error AsRPC(const platform::Error& err) {
  return status::Err(rpcstatus::Default(err, rpcstatus::kUnreachable));
}

// Makes the record's buffer hold `n` bytes, reusing it when it can.
void Hold(Message*& m, size_t n) {
  if (m && m->buf.capacity() >= n) {
    // The length must be exact: ReadAuth fills the whole span for an auth message, and a longer
    // buffer would take in bytes that follow it.
    m->buf.resize(n);
    return;
  }
  msgfree(m);
  m = msgalloc(n);
}

}  // namespace

// The mutex covers the write as well as the encoding, because the bytes being sent live in the
// connection's own c->wb. An encoding error leaves that buffer empty, sends nothing and is
// returned without passing through AsRPC.
platform::Error WriteAuth(conn* c, const RPC_AuthMessage& m) {
  std::lock_guard<std::mutex> l(c->mu);
  c->wb.clear();
  auto packet = rpcschema::EncodeAuthPacket(m);
  if (!packet.ok()) return packet.error();
  c->wb = std::move(*packet);
  platform::Error err = c->rw->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c->wb.data()), c->wb.size()));
  return err ? AsRPC(err) : platform::Error();
}

platform::Error ReadAuth(conn* c, RPC_AuthMessage* out) {
  Message* m = nullptr;
  struct freeOnReturn {
    // A reference, because Hold may replace the buffer; a copied pointer would free the old one.
    Message*& m;
    ~freeOnReturn() { msgfree(m); }
  } guard{m};
  const cannedValues& canned = Canned();
  for (;;) {
    uint8_t pre[rpcschema::kPreambleSize];
    if (platform::Error err = c->rw->ReadFull(pre)) return AsRPC(err);
    const uint32_t w0 = GetLE32(pre), w1 = GetLE32(pre + 4), w2 = GetLE32(pre + 8);
    const rpcschema::Preamble p = rpcschema::ClassifyPreamble(SV(pre, sizeof pre));

    if (p.kind == rpcschema::PreambleKind::kAuthPacket) {
      auto n = rpcschema::AuthMessageSize(p);
      if (!n.ok()) return canned.errAuthTooLong;
      Hold(m, *n);
      if (platform::Error err = c->rw->ReadFull(m->buf.span())) return AsRPC(err);
      return rpcschema::DecodeAuthMessage(SV(m->buf.data(), *n), out);
    }
    if (p.kind != rpcschema::PreambleKind::kFrame) {
      if (p.kind == rpcschema::PreambleKind::kHTTP) {
        uint8_t more[256];
        // One Read, not ReadFull: the answer may be shorter than 256 bytes, and a failed read
        // still leaves the preamble to log.
        auto n = c->rw->Read(more);
        // Quoted: the peer's bytes must not be able to forge log lines.
        log::Errorf("RPC(%s): received HTTP response instead of authentication packet:\n%s%s",
                    c->String(), platform::Quote(SV(pre, sizeof pre)),
                    platform::Quote(SV(more, n.ok() ? *n : 0)));
        return canned.errHTTPInsteadOfAuth;
      }
      log::Errorf("RPC(%s): bad length checksum before authentication: %#x %#x %#x", c->String(),
                  w0, w1, w2);
      return canned.errHeaderLengths;
    }

    const uint32_t H = p.header_size, R = p.rest_size;
    // Loaded once per frame so that the size checks, the allocation and the branch below agree
    // even if the flag changes meanwhile.
    const bool failureStatusOn = rpc_opt_in_client_connection_failure_status->load();
    auto badSize = [&] {
      log::Errorf("RPC(%s): invalid packet size before authentication: %#x %#x", c->String(), H, R);
      return canned.errMissingAuth;
    };
    // Nothing the peer announces before it is authenticated is read or
    // allocated beyond these bounds.
    if (H > internal::kMaxPreAuthHeader) return badSize();
    if (!failureStatusOn && R != 0) return badSize();
    if (failureStatusOn && R > internal::kMaxPreAuthFailureStatus) return badSize();
    // Room for both parts at once, so the status can be read at hp + H without another Hold; the
    // bounds above keep this to at most 10000 + 65536 = 75536 bytes.
    Hold(m, failureStatusOn ? size_t{H} + R : size_t{H});
    uint8_t* hp = m->buf.data();
    if (platform::Error err = c->rw->ReadFull({hp, H})) return AsRPC(err);
    RPC_Response hdr;
    if (platform::Error err = prototext::Unmarshal(SV(hp, H), &hdr)) {
      log::Errorf("RPC(%s): unmarshal before authentication: %v", c->String(), err);
      return canned.errMissingAuth;
    }
    if (failureStatusOn) {
      if (hdr.type() == RPC_Request::CONNECTION_FAILURE_STATUS) {
        uint8_t* rp = hp + H;
        if (platform::Error err = c->rw->ReadFull({rp, R})) return AsRPC(err);
        auto st = std::make_unique<RPC_ConnectionFailureStatus>();
        if (platform::Error err = prototext::Unmarshal(SV(rp, R), st.get())) {
          log::Errorf("cannot unmarshal connection failure status: %v", err);
        }
        // Stored even when it did not parse; the caller gets the same error either way.
        c->connectionFailureStatus = std::move(st);
        return canned.errCFSInsteadOfAuth;
      }
      // Just a failure status may carry a rest. Bytes left unread here would be taken for the next
      // preamble.
      if (R != 0) return badSize();
    }
    if (hdr.type() == RPC_Request::HEALTH_CHECK) continue;
    log::Errorf("RPC(%s): unexpected packet before authentication: %v", c->String(),
                prototext::TextString(hdr));
    return canned.errMissingAuth;
  }
}

void initHealthCheckHeaders() {
  healthCheckTables& t = Tables();
  const google::protobuf::EnumDescriptor* types = RPC_Request_TYPE_descriptor();
  // Both loops take their numbers from the enum descriptor, so a number that no enum value uses
  // leaves its slot null.
  auto put = [&](auto& table, const google::protobuf::Message& h, int number) {
    auto bytes = prototext::Marshal(h);
    if (!bytes.ok()) log::Fatalf("rpc: Could not marshal health check proto headers");
    if (number >= 0 && number < kNumTypes) {
      table[number] = std::make_unique<protoraw::Message>(std::move(*bytes));
    }
  };
  for (int i = 0; i < types->value_count(); i++) {
    const int number = types->value(i)->number();
    RPC_Request q;
    q.set_type(number);
    q.set_id(0);
    put(t.client, q, number);
  }
  for (int i = 0; i < types->value_count(); i++) {
    const int number = types->value(i)->number();
    RPC_Response r;
    r.set_type(number);
    r.set_id(0);
    // The id is frozen into the encoded bytes; a later change of ServerID() would not reach them.
    r.set_server_id(ServerID());
    put(t.server, r, number);
  }
}

const protoraw::Message* healthCheckHeader(bool server, int32_t t) {
  if (t < 0 || t >= kNumTypes) return nullptr;
  return (server ? Tables().server : Tables().client)[t].get();
}

void sendHealthCheck(conn* c, int32_t t) {
  Message* m = msgalloc(1024);
  // Without a connection the server table is used, and writeRPC is left to report the missing
  // connection.
  const protoraw::Message* h = healthCheckHeader(c == nullptr || c->side, t);
  if (h == nullptr) {
    log::Fatalf("rpc: unknown RPC request type for health check %v",
                prototext::EnumString(RPC_Request_TYPE_descriptor(), t));
  }
  const int32_t format = 0;
  (void)writeRPC(c, platform::Background(), m, h, nullptr, std::nullopt, nullptr, nullptr, false,
                 true, nullptr, &format);
  // m belongs to this function and is freed whatever writeRPC returned; h stays with the table.
  msgfree(m);
}

}  // namespace zb::rpc
