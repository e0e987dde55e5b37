// The client handshake of an address connection and the channel options
// both sides exchange after it.
#include <optional>

#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "env/envaddr/envaddr.h"
#include "env/netqos/netqos.h"
#include "platform/fmt.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "platform/strconv.h"
#include "rpc/rpc/authpacket.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/security.h"
#include "rpc/testpoints/testpoints.h"

namespace zb::rpc {
namespace {

using namespace rpcstatus;

status::StatusPtr RPCStatus(Code code, std::string msg) {
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg));
}

// An error as a status of the RPC space: its own when it carries one, else
// `code` with the error's text.
status::StatusPtr AsStatus(const platform::Error& err, Code code) {
  return rpcstatus::Default(err, code);
}

// The conversion of a security failure: an UNREACHABLE status stays as it
// is; anything else becomes UNREACHABLE with the error's text.
status::StatusPtr SecurityFailure(const platform::Error& err) {
  if (rpcstatus::IsCode(err, kUnreachable)) {
    if (auto [st, ok] = status::FromError(err); st) return st;
  }
  return RPCStatus(kUnreachable, err.message());
}

// Goes into the description dial gives each connection, so that two connections to one target can
// be told apart in the log by when they were made.
std::string ElapsedSinceStart() {
  return platform::DurationString(std::chrono::duration_cast<platform::Duration>(
      std::chrono::system_clock::now() - StartTime()));
}

// The label is looked up on the first call and stays fixed for the life of the process. The string
// is deliberately never deleted, so it can still be used while other statics are being destroyed
// at exit.
const std::string& LocalLabelOnce() {
  static const std::string* l = new std::string(netmon::LocalLabel());
  return *l;
}

}  // namespace

// The view of the connection a handshake gets.

std::string authIO::Addr() { return c_->Addr(); }
// The rpc:: qualifier matters: unqualified, the name would find this member instead of the free
// function that works on the connection.
platform::Error authIO::ReadAuth(RPC_AuthMessage* m) { return rpc::ReadAuth(c_, m); }
platform::Error authIO::WriteAuth(const RPC_AuthMessage& m) { return rpc::WriteAuth(c_, m); }

// Builds and writes the client's channel options as one message; a null status means success. dial
// calls it after the security handshake, because the choice to sign and encrypt depends on the
// final authInfo and wire version.
status::StatusPtr conn::sendClientOptions(platform::Duration fdd, Balancer* balancer) {
  RPC_ClientChannelOptions opts;
  auto* f = opts.mutable_failure_detection_delay();
  f->set_fdd(std::chrono::duration<double>(fdd).count());
  // This is also the version the health checker falls back to: its SetFailureDelay takes 5 as 5
  // and everything else as 4.
  f->set_health_check_version(4);
  opts.mutable_netmon_remote_label()->set_label(LocalLabelOnce());
  opts.mutable_max_payload_format()->set_max_format(2);
  opts.mutable_client_streaming_option()->set_send_response_extensions_on_abort(true);
  // A null balancer, or one without this interface, makes the cast null and is skipped. The setter
  // runs after the defaults, so it can override them, but before the sequence number is filled in,
  // which it therefore cannot disturb.
  if (auto* setter = dynamic_cast<ClientChannelOptionSetter*>(balancer)) {
    setter->SetClientChannelOptions(&opts);
  }
  {
    // Reading and raising sendSeq under one lock gives each message its own number. The lock is
    // released before the write below.
    std::lock_guard<std::mutex> l(mu);
    opts.set_sequence_number(sendSeq);
    ++sendSeq;
    sentVersion = true;
  }
  RPC_Request hdr;
  hdr.set_type(RPC_Request::CHANNEL_OPTIONS);
  hdr.set_id(0);
  hdr.set_protocol_version(3);
  Message* m = msgalloc(1024);
  const std::string proto = authInfo->Protocol();
  // Options are signed only past JANUARY_2017 and with a named security protocol, the same
  // condition under which awaitServerOptions insists on a signed answer. They are encrypted too,
  // except under local_cookie_auth, where they are signed only.
  if (protocol() > RPC_WireProtocolVersion::JANUARY_2017 && !proto.empty()) {
    m->signed_ = true;
    m->encrypted = proto != "local_cookie_auth";
  }
  if (auto v = log::V(2)) {
    v.Infof("%v: sendClientOptions %s", String(), filterClientSensitiveOptionsStr(opts));
  }
  writeRPCResp w = writeRPC(this, platform::Background(), m, &hdr, &opts, std::nullopt, nullptr,
                            nullptr, false, false, nullptr, nullptr);
  msgfree(m);
  return w.st;
}

// Applies one options message to the connection and returns the label it carried, or an empty
// string if it had none or was out of date. Most options that are absent leave the earlier setting
// alone.
std::string conn::recvServerOptions(const RPC_ServerChannelOptions& o) {
  if (auto v = log::V(2)) {
    v.Infof("%v: recvServerOptions %s", String(), filterServerSensitiveOptionsStr(o));
  }
  const RPC_FailureDetectionDelayOption* fddOpt = nullptr;
  std::string label;
  {
    std::lock_guard<std::mutex> l(mu);
    if (o.has_sequence_number()) {
      // A repeated number counts as old as well: with recvSeq at 5, messages 4 and 5 are dropped
      // whole and 6 is applied. A message without a number skips this test and leaves recvSeq as
      // it was.
      if (o.sequence_number() <= recvSeq) {
        if (auto v = log::V(2)) {
          v.Infof("ignoring old server options with sequence number %d < conn.recvSeq = %d",
                  o.sequence_number(), recvSeq);
        }
        return "";
      }
      recvSeq = o.sequence_number();
    }
    if (o.has_lameduck_mode() && o.lameduck_mode().has_in_lameduck()) {
      serverLameduck.mode = o.lameduck_mode().in_lameduck();
      serverLameduck.seq = recvSeq;
    }
    if (o.has_netmon_remote_label() && !o.netmon_remote_label().label().empty()) {
      label = o.netmon_remote_label().label();
      netmon::SetRemoteLabel(netmonEntry, label);
    }
    // Only the pointer is kept here, to be used once mu is released. It points into the caller's
    // message, which outlives this call.
    if (o.has_failure_detection_delay()) fddOpt = &o.failure_detection_delay();
    if (o.has_package_name_option() && o.package_name_option().has_require_package_names()) {
      serverRequiresPackageNames = o.package_name_option().require_package_names();
    }
    if (o.has_streaming_option()) {
      allowFlowControl = o.streaming_option().server_streaming_supported();
    }
    // Unlike the options above, this one is overwritten by every accepted message: leaving it out
    // resets the layer to 0.
    serverDependencyLayer =
        o.has_dependency_layer_option() ? o.dependency_layer_option().dependency_layer() : 0;
    sendResponseExtensionsOnAbortedStream = false;
  }
  // The checker takes its own lock; never under the connection's.
  if (fddOpt) healthChecker.SetFailureDelay(fddOpt);
  return label;
}

// A null status lets the connection carry on. That includes a payload that does not parse, which
// is logged and dropped without changing any setting.
status::StatusPtr netAddrConn::handleServerOptions(rpc::conn* c, std::string_view payload,
                                                   bool encrypted) {
  RPC_ServerChannelOptions o;
  if (platform::Error err = prototext::Unmarshal(payload, &o)) {
    log::Errorf("%v: cannot unmarshal server options: %v", String(), err);
    return nullptr;
  }
  // Checked before anything is applied, so a refused message leaves the connection's settings
  // untouched. Without a named security protocol there is no encryption to insist on, and the
  // options are accepted.
  if (!encrypted && !c->authInfo->Protocol().empty() && o.sensitive_options_size() > 0) {
    return RPCStatus(kServerError,
                     platform::Sprintf("sensitive options from server %s unencrypted", addr));
  }
  const std::string label = c->recvServerOptions(o);
  bool lame;
  {
    // The mode is read back from the connection rather than from the message, which may be out of
    // date or say nothing about lameduck. The lock covers just the copy and is not held during the
    // calls below.
    std::lock_guard<std::mutex> l(c->mu);
    lame = c->serverLameduck.mode;
  }
  // duck comes first in the condition, so it runs even when there is no cc to tell.
  // shared_from_this needs this object to be owned by a shared_ptr.
  if (duck(lame) && cc != nullptr) cc->duck(shared_from_this(), lame);
  if (!label.empty() && connStatus) connStatus->SetHNS(label);
  return nullptr;
}

// Reads a single message and requires it to be the server's channel options; null means they were
// accepted. Whatever else arrives fails the dial.
status::StatusPtr netAddrConn::awaitServerOptions(rpc::conn* c) {
  RPC_Response hdr;
  readRPCReq r = startReadRPC(c, &hdr);
  auto [m, err] = finishReadRPC(c, &hdr, r.msg, r.n, r.err);
  if (err) {
    log::Infof("%v: readRPC failed: %v", String(), err);
    status::StatusPtr st = AsStatus(err, kServerError);
    // The status may be shared with the error it came from, so a copy gets the longer message. Its
    // code is kept.
    auto out = std::make_shared<status::Status>(*st);
    out->msg = platform::Sprintf("reading channel options from server %s: %v", addr, st->msg);
    return out;
  }
  const std::string typeName = RPC_Request::TYPE_Name(static_cast<RPC_Request::TYPE>(hdr.type()));
  if (auto v = log::V(2)) {
    v.Infof("%v.awaitServerOptions got %s %s", String(), typeName, prototext::TextString(hdr));
  }
  status::StatusPtr result;
  // A view into the message's own buffer, which is why msgfree waits until the switch is done.
  const std::string_view payload(reinterpret_cast<const char*>(m->pay.data()), m->pay.size());
  switch (hdr.type()) {
    case RPC_Request::CONNECTION_FAILURE_STATUS: {
      if (auto v = log::V(2)) {
        v.Infof("Receive ConnectionFailureStatus during the server option handshake.");
      }
      auto cfs = std::make_shared<RPC_ConnectionFailureStatus>();
      if (platform::Error e = prototext::Unmarshal(payload, cfs.get())) {
        log::Errorf("cannot unmarshal connection failure status: %v", e);
      }
      if (cc) cc->setConnectionFailureStatus(addr, true, cfs);
      // The dial fails here whether or not the payload could be parsed; the details reach the
      // channel through cc alone.
      result =
          RPCStatus(kServerError, platform::Sprintf("received %s while awaiting server options",
                                                    "CONNECTION_FAILURE_STATUS"));
      break;
    }
    case RPC_Request::CHANNEL_OPTIONS:
      // An unsigned message is refused before its payload is parsed, so nothing in it takes effect
      // when signing was due.
      if (c->protocol() > RPC_WireProtocolVersion::JANUARY_2017 &&
          !c->authInfo->Protocol().empty() && !m->signed_) {
        result = RPCStatus(
            kServerError, platform::Sprintf("server %s: secure channel options unprotected", addr));
      } else {
        result = handleServerOptions(c, payload, m->encrypted);
      }
      break;
    default:
      result = RPCStatus(kServerError,
                         platform::Sprintf("received %s while awaiting server options", typeName));
  }
  msgfree(m);
  return result;
}

// Runs the whole client setup in a fixed order, each step relying on the ones before. Success
// returns the connection with a null status; every failure returns a null connection. cc may be
// null, in which case defaults and this object's own address are used.
std::pair<std::shared_ptr<rpc::conn>, status::StatusPtr> netAddrConn::dial() {
  // 1. The socket.
  NetDialFunc df = cc && cc->dialFunc ? cc->dialFunc : NetDialFunc(defaultNetDial);
  auto sock = df(protocol, addr, cc ? cc->qos : netqos::Class());
  if (!sock.ok()) {
    // Stays default-constructed when the error names no address that parses; the hook runs either
    // way.
    rpctypes::NetAddr failed;
    if (const auto* op = sock.error().As<platform::OpError>()) {
      if (auto a = rpctypes::ParseNetAddr(op->Net(), op->Addr()); a.ok()) failed = *a;
    }
    runConnectErrorHook(failed);
    return {nullptr, AsStatus(sock.error(), kUnreachable)};
  }
  // Taken before the socket is moved into the connection below; it stays usable because the
  // connection keeps the same object.
  netSocket* s = sock->get();

  // 2. The handshake deadline, cleared whatever the outcome.
  platform::Duration handshakeTimeout = timeout;
  if (platform::Duration t = testpoints::ClientDial().Timeout(); t != platform::Duration::zero()) {
    // The configured timeout is stored before it is replaced, so the test point receives the real
    // value and not its own.
    testpoints::ClientDial().StoreTimeout(handshakeTimeout);
    handshakeTimeout = t;
    log::Infof("client handshakeTimeout = %s", platform::DurationString(t));
  }
  // One absolute deadline covers all later steps together: with 5 s, an upgrade that takes 3 s
  // leaves 2 s for the rest. A timeout of zero or less sets none.
  if (handshakeTimeout > platform::Duration::zero()) {
    s->SetDeadline(
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshakeTimeout));
  }

  // 3. The connection record.
  const platform::NetAddress local = s->LocalAddr();
  const platform::NetAddress remote = s->RemoteAddr();
  const std::string target = cc ? cc->addr : addr;
  // The connection starts out with noAuth. Step 6 replaces it when a security protocol is named;
  // otherwise step 8 runs noAuth's own ClientHandshake.
  auto c = std::make_shared<rpc::conn>(
      false, std::move(*sock), remote.String(), target + " @" + ElapsedSinceStart(),
      std::make_shared<noAuth>(status::Err(Canned().statusSecurityRequiredClient),
                               remote.String()));
  const uint8_t qos = cc ? cc->qos.value() : 0;
  c->init(local, qos, false, false, false);
  // The socket now belongs to the connection, which the guard keeps alive
  // until the deadline is cleared.
  struct clearDeadline {
    std::shared_ptr<rpc::conn> c;
    netSocket* s;
    // Runs on every return from here on. After a failure that is once fail has closed the
    // connection, so c must still hold it at that point.
    ~clearDeadline() { s->SetDeadline({}); }
  } clear{c, s};
  if (connStatus) connStatus->SetAddrs(local.String(), remote.String());
  auto fail =
      [&](status::StatusPtr st) -> std::pair<std::shared_ptr<rpc::conn>, status::StatusPtr> {
    c->close();
    return {nullptr, std::move(st)};
  };

  // 4. The upgrade.
  if (platform::Error e = sendHTTPRequest(c.get(), security)) {
    return fail(RPCStatus(kUnreachable, e.message()));
  }
  // Reads through the connection's own buffer, so bytes that arrive right behind the reply remain
  // there for the reads that follow.
  auto versions = readHTTPResponse(c.get(), &c->r, security);
  if (!versions.ok()) return fail(RPCStatus(kUnreachable, versions.error().message()));

  // 5. The settled versions and the traffic class the peer sends with.
  const int32_t wire = versions->wire;
  // The reply is not authenticated: below the first version that signs
  // channel options, anyone on the path could turn the signing off by
  // answering an older version.
  if (!security.empty() && wire < RPC_WireProtocolVersion::SECURE_CHANNEL_OPTIONS) {
    return fail(RPCStatus(
        kUnreachable,
        platform::Sprintf("server %s answered wire protocol 1.%d, below 1.%d, the first that signs "
                          "channel options, with security protocol %s named",
                          addr, wire,
                          static_cast<int32_t>(RPC_WireProtocolVersion::SECURE_CHANNEL_OPTIONS),
                          security)));
  }
  if (auto v = log::V(2)) {
    v.Infof(
        "%v: using wire protocol %s (1.%d)", c->String(),
        RPC_WireProtocolVersion::VERSION_Name(static_cast<RPC_WireProtocolVersion::VERSION>(wire)),
        wire);
    v.Infof("%v: using security version %d", c->String(), versions->security);
  }
  // Must precede the channel options: both sending and awaiting them consult protocol() to decide
  // about signing.
  c->setProtocol(wire);
  c->effectiveQOS = netqos::ReceivedQOS(c->socketConn()).value();

  // 6. The security protocol.
  if (!security.empty()) {
    // This view serves only to create the security object. Whether to advertise PSP is settled in
    // step 7, so step 8 builds a view of its own.
    authIO io(c.get(), target, "", false);
    auto ai = initSecurity(security, versions->security, &io);
    if (!ai.ok()) return fail(SecurityFailure(ai.error()));
    c->authInfo = *ai;
  }

  // 7. The dial test point's hold, and PSP.
  bool advertisePSP = false;
  if (c->authInfo) {
    if (!envaddr::IsCaskelAddress(addr)) {
      if (auto ch = testpoints::ClientDial().Chan()) {
        log::Infof("before testpoints.ClientDial");
        // The deadline from step 2 keeps running during this hold.
        ch->Recv();
        log::Infof("after testpoints.ClientDial");
      }
    }
    if (cc && cc->allowPSP) {
      auto [support, err] = rpcpsp::NewClientSupport();
      if (!err && support) {
        pspClientData = std::make_shared<rpcpsp::ClientData>();
        pspClientData->support = support;
      } else {
        pspClientData = nullptr;
      }
      if (pspClientData) {
        auto fd = connfd::FromConn(c->socketConn());
        if (fd.ok()) {
          auto [ok, perr] = pspClientData->CheckPSPRoute(*fd);
          // PSP is optional: no support, no descriptor or a failed route check leaves this false,
          // and the dial goes on without it.
          advertisePSP = ok && !perr;
          if (auto v = log::V(2)) {
            v.Infof("%v: CheckPSPRoute(%v) = (%v)", String(), *fd,
                    perr ? perr.message() : platform::FormatBool(ok));
          }
        }
      }
    }
  }

  // 8. The client half of the security handshake.
  {
    authIO io(c.get(), target, "", advertisePSP);
    if (platform::Error err = c->authInfo->ClientHandshake(&io)) {
      if (auto v = log::V(2)) {
        v.Infof("%v: ClientHandshake(%q) = %T %v", String(), security, err, err);
      }
      // The server sent a connection failure status where an auth message was due. The channel
      // gets a copy of it, or null if none was recorded, and the error's own status is returned
      // without the conversion to UNREACHABLE that other handshake failures get.
      if (err == Canned().errCFSInsteadOfAuth) {
        if (auto v = log::V(2))
          v.Infof("Received ConnectionFailureStatus during the auth handshake.");
        if (cc) {
          std::shared_ptr<RPC_ConnectionFailureStatus> cfs;
          if (c->connectionFailureStatus) {
            cfs = std::make_shared<RPC_ConnectionFailureStatus>(*c->connectionFailureStatus);
          }
          cc->setConnectionFailureStatus(addr, true, cfs);
        }
        return fail(status::FromError(err).first);
      }
      return fail(SecurityFailure(err));
    }
    if (advertisePSP && pspClientData)
      pspClientData->PSPVersion = c->authInfo->RemotePeer().PSPVersion;
  }

  // 9. The server user.
  if (cc && cc->allowedServerUsers) {
    const std::string user = c->authInfo->RemotePeer().User;
    if (!cc->allowedServerUsers->count(user)) {
      return fail(
          RPCStatus(kInsufficientSecurity,
                    platform::Sprintf("authenticated server user %s not in whitelist", user)));
    }
  }

  // 10, 11. Channel options.
  if (auto st = c->sendClientOptions(cc ? cc->requestedFDD : kDefaultFailureDelay,
                                     cc ? cc->balancer.get() : nullptr)) {
    return fail(st);
  }
  // The client's options go out at any version, but at BASE no answer is awaited.
  if (wire > RPC_WireProtocolVersion::BASE) {
    if (auto st = awaitServerOptions(c.get())) return fail(st);
  }
  return {c, nullptr};
}

}  // namespace zb::rpc
