/*
 * Declares the package's flags, builds its process-wide values and starts the RPC core in a fixed
 * order. Init first starts the packages this one builds on, then MakePackageValues fills the
 * single record behind V(), and DeclareBinaryLogFlags adds flags whose defaults can come from the
 * environment. After that come the hooks, status pages, buffer pools and trimmer thread. The
 * accessors near the end only read that record, so they give useful values only once Init has run.
 */
#include "rpc/rpc/rpc.h"

#include <cstdlib>

#include "base/acmrandom/acmrandom.h"
#include "base/contextkey/contextkey.h"
#include "base/detach/detach.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/protoraw/protoraw.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/timeutil/timeutil.h"
#include "base/unixtime/unixtime.h"
#include "base/zunderby/zunderby.h"
#include "env/envaddr/envaddr.h"
#include "env/health/health.h"
#include "env/localip/localip.h"
#include "env/netmon/netmon.h"
#include "env/netqos/netqos.h"
#include "env/zunderbyip/zunderbyip.h"
#include "observe/aclreg/aclreg.h"
#include "observe/help/help.h"
#include "observe/logz/logz.h"
#include "observe/requestz/requestz.h"
#include "observe/rpcstats/rpcstats.h"
#include "observe/varz/varz.h"
#include "observe/zunderbyhttp/zunderbyhttp.h"
#include "platform/deployment.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/random.h"
#include "platform/strconv.h"
#include "privacy/propagation/propagation.h"
#include "records/binarylog/binarylog.h"
#include "records/quenby/quenby.h"
#include "rpc/deterministic/deterministic.h"
#include "rpc/rocksteadier/rocksteadier.h"
#include "rpc/rpc/authpacket.h"
#include "rpc/rpc/binarylog.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/callhooks.h"
#include "rpc/rpc/client_internal.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/duplicate.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/message.h"
#include "rpc/rpc/server.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpc/subset.h"
#include "rpc/rpc/sync.h"
#include "rpc/rpcinjectz2/server/server.h"
#include "rpc/rpcpsp/rpcpsp.h"
#include "rpc/rpctrace/rpctrace.h"
#include "rpc/schema/logentry.h"
#include "rpc/schema/schema.h"
#include "rpc/subset/subset.h"
#include "rpc/testpoints/testpoints.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"
#include "veltrum/veltrum/veltrum.h"

namespace zb::rpc {

// These pointers stay null until Init declares the flags, so code that runs earlier must not
// dereference them. Number and boolean flags are atomics, which lets calls read them without a
// lock.
std::atomic<int64_t>* consistent_hashing_channel_pick_attempts;
std::atomic<bool>* rpc_enable_privacy_boost_policy;
std::atomic<bool>* rpc_client_enable_quarn1;
std::atomic<bool>* rpc_opt_in_client_connection_failure_status;
std::atomic<bool>* rpc_opt_in_server_connection_failure_status;
std::atomic<int64_t>* rpc_total_server_connection_limit;
std::atomic<bool>* rpc_no_username_on_insecure_rpcs;
// A string cannot be held in std::atomic, which needs a trivially copyable type, so text flags use
// flag::Locked.
flag::Locked<std::string>* rpc_connection_limit_per_user;
std::atomic<bool>* rpc_stream_disable_override_first_msg_token;
flag::Locked<std::string>* rpc_subsetting_algorithm;
std::atomic<bool>* rpc_binarylog;
// Points into the object handed to flag::Var and does not own it; it must not be deleted through
// this pointer.
rpcschema::binaryLogType* rpc_log_full_messages;
std::atomic<int64_t>* rpc_client_logging_size;
std::atomic<int64_t>* rpc_server_logging_size;
std::atomic<bool>* rpc_binarylog_log_payload_types;
std::atomic<bool>* TEST_ONLY_log_private_payloads;

namespace {

// One instance exists, reached through V(). Most members are null or empty until MakePackageValues
// fills them; legacyAppError has its value from construction.
struct packageValues {
  allowlist::ProxyACL* rpcProxy = nullptr;
  allowlist::ProxyACL* httpOverRPCProxy = nullptr;
  cannedValues canned;
  std::chrono::system_clock::time_point start;
  uint64_t serverID = 0;
  // Stored as a member so that LegacyAppError can return a reference that stays valid for the life
  // of the process.
  int32_t legacyAppError = static_cast<int32_t>(rpcstatus::kLegacyAppError);
  const contextkey::Key<InboundCallRef>* inboundCallKey = nullptr;
  platform::Profile* clientConn = nullptr;
  platform::Profile* netAddrConn = nullptr;
  platform::Profile* message = nullptr;
  platform::Profile* byteSlice = nullptr;
  ServeMux mux;
  std::unique_ptr<platform::Logger> errorLogger;
  std::unique_ptr<RE2> hostPort;
  std::unique_ptr<RE2> taskHost;
  std::map<std::string, std::string> resolvers;
};

packageValues& V() {
  // Allocated once and never destroyed, so references from the accessors stay valid even while
  // detached threads run during process exit. The language makes the first construction
  // thread-safe.
  static auto* v = new packageValues;
  return *v;
}

// Puts the code in the RPC status space. RPCError wraps the same status as an error, so the canned
// statuses and most canned errors share one way of being built.
status::StatusPtr RPCStatus(rpcstatus::Code code, std::string msg) {
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg));
}
platform::Error RPCError(rpcstatus::Code code, std::string msg) {
  return status::Err(RPCStatus(code, std::move(msg)));
}

// Builds the fixed statuses and errors once, so that failure paths can share them instead of
// allocating a new one each time. Because they are shared, a holder must not modify them; a
// failure that needs its own text needs its own status.
void MakeCanned(cannedValues& c) {
  using namespace rpcstatus;
  // One text serves three statuses below that differ only in code: client error, server error and
  // general error. The code therefore tells which side refused, not the message.
  std::string secReq(platform::deployment::kRPCSecurityRequiredMessage);
  c.statusNoAddrs = RPCStatus(kUnreachable, "no addresses available");
  c.statusClosing = RPCStatus(kUnreachable, "RPC Client is closing");
  c.statusLameDuck = RPCStatus(kUnreachable, "server is in lame-duck mode");
  c.statusDraining = RPCStatus(kUnreachable, "connection is draining");
  c.statusNoConns = RPCStatus(kUnreachable, "no connections available");
  c.statusNotActive = RPCStatus(kClientError, "RPC Call not active");
  c.statusNotActiveCancel = RPCStatus(kClientError, "RPC Call not active, cannot Cancel");
  // Deadline, cancellation and broken-stream statuses carry no text; their code is the whole
  // information.
  c.statusDeadlineExceeded = RPCStatus(kDeadlineExceeded, "");
  c.statusCancelled = RPCStatus(kCancelled, "");
  c.statusStreamBroken = RPCStatus(kStreamBroken, "");
  c.statusSecurityRequiredClient = RPCStatus(kClientError, secReq);
  c.statusSecurityRequiredServer = RPCStatus(kServerError, secReq);
  c.statusSecurityRequired = RPCStatus(kError, secReq);
  // From here the values are errors, not statuses. Those made by RPCError carry kUnreachable, so a
  // malformed packet looks to a caller like a lost connection, with the message giving the detail.
  c.errChecksumMismatch = RPCError(kUnreachable, "header/payload checksum mismatch");
  c.errMissingAuth = RPCError(kUnreachable, "missing expected auth message");
  c.errMissingChecksum = RPCError(kUnreachable, "packet missing checksum");
  c.errUnexpectedAuth = RPCError(kUnreachable, "unexpected auth message");
  c.errHeaderLengths = RPCError(kUnreachable, "header lengths corrupted");
  c.errAuthTooLong = RPCError(kUnreachable, "auth message too long");
  c.errMessageTooLong = RPCError(kUnreachable, "message too long");
  c.errHTTPInsteadOfAuth = RPCError(kUnreachable, "received HTTP response instead of auth packet");
  c.errCFSInsteadOfAuth =
      RPCError(kUnreachable, "received ConnectionFailureStatus instead of auth packet");
  // Made with NewError and not RPCError, so these two are plain errors built without an RPC
  // status.
  c.errNotEnoughTokens = platform::NewError("not enough tokens");
  c.errStreamClosed = platform::NewError("stream closed");
  c.errTimeoutWaitingToWrite = ErrTimeoutWaitingToWrite();
  c.errTimeoutWhileWriting = ErrTimeoutWhileWriting();
  // Bypasses RPCStatus because its space pointer is null and not RPCSpace; code that reads the
  // space of a status has to allow for that.
  c.statusUnimplemented = std::make_shared<status::Status>(nullptr, 12, "unimplemented");
}

// Produces the server ID. Uniqueness is likely but not guaranteed, more so on the clock path,
// where two processes could start at the same instant.
uint64_t random64bits() {
  uint8_t b[8];
  // A true result selects the fallback: the buffer is then left unread and the wall clock in
  // nanoseconds is used instead.
  if (platform::CryptoRandom(b, sizeof b)) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }
  return internal::BigEndian64(b);
}

// Step 1: the package values and the flags declared directly here.
void MakePackageValues() {
  // Runs after the packages it uses have been started by Init, among them flag for the
  // declarations, log for the error logger and rpcstatus for the canned statuses.
  packageValues& v = V();
  v.rpcProxy = allowlist::ProxyFlag("rpc_proxy", "RPC proxy", "", "");
  v.httpOverRPCProxy = allowlist::ProxyFlag("http_over_rpc_proxy", "HTTP-over-RPC proxy",
                                            "corp-quarn-proxy:*;*:untrusted-http-proxy", "");
  // Both ACLs must exist before they are linked, so this follows the two ProxyFlag calls. The link
  // goes one way: httpOverRPCProxy refers to rpcProxy.
  v.httpOverRPCProxy->mergedWith = v.rpcProxy;

  consistent_hashing_channel_pick_attempts =
      flag::Int("consistent_hashing_channel_pick_attempts", 10,
                "size of the fixed channel list that consistent-hashing balancing maps each "
                "scheduling hash to");
  rpc_enable_privacy_boost_policy =
      flag::Bool("rpc_enable_privacy_boost_policy", true,
                 "boosts the security level of some connections to privacy (encryption)");
  rpc_client_enable_quarn1 =
      flag::Bool("rpc_client_enable_quarn1", false,
                 "offers version 1 of the \"quarn\" security protocol on clients");
  rpc_opt_in_client_connection_failure_status =
      flag::Bool("rpc_opt_in_client_connection_failure_status", true,
                 "the client advertises and handles connection-failure status version 1");
  rpc_opt_in_server_connection_failure_status =
      flag::Bool("rpc_opt_in_server_connection_failure_status", true,
                 "server support of connection-failure status version 1");
  rpc_total_server_connection_limit =
      flag::Int("rpc_total_server_connection_limit", -1,
                "maximum number of connections a server accepts (negative: no limit)");
  rpc_no_username_on_insecure_rpcs = flag::Bool("rpc_no_username_on_insecure_rpcs", true,
                                                "do not set the user name on insecure calls");
  rpc_connection_limit_per_user = flag::String(
      "rpc_connection_limit_per_user", "",
      "per-user connection limits, comma-separated pairs of a user name and a count joined by a "
      "colon, \"-\" matching every user not listed, a negative count meaning no limit");
  rpc_stream_disable_override_first_msg_token = flag::Bool(
      "rpc_stream_disable_override_first_msg_token", false,
      "bidirectional streams keep the first message's token instead of forcing it to 0 at "
      "sequence number 0");
  rpc_subsetting_algorithm = flag::String(
      "rpc_subsetting_algorithm", "rocksteadier",
      "Subsetting algorithm for selecting RPC backends. Valid options: 'rocksteadier', "
      "'deterministic'.");

  MakeCanned(v.canned);
  // Marks when the package was initialized, which may be somewhat later than the start of the
  // process.
  v.start = std::chrono::system_clock::now();
  v.serverID = random64bits();
  v.inboundCallKey = contextkey::New<InboundCallRef>("rpc.InboundCall");
  v.clientConn = platform::NewProfile("rpc.ClientConn");
  v.netAddrConn = platform::NewProfile("rpc.netAddrConn");
  v.message = platform::NewProfile("rpc.message");
  v.byteSlice = platform::NewProfile("rpc.[]byte");
  v.errorLogger = log::NewStandardLogger("ERROR");
  // Needs a colon and at least one digit at the end, with no white space before them: "host:80"
  // and ":80" match, "host" and "host:" do not. The port's range is not checked.
  v.hostPort = std::make_unique<RE2>(R"(^\S*:\d+$)");
  v.taskHost = std::make_unique<RE2>(std::string(platform::deployment::kTaskHostPattern));
  v.resolvers.emplace(platform::deployment::kResolverPrefix, platform::deployment::kResolverTarget);
  internal::MakeDupCache();
  internal::MakeContextRegistries();
  internal::MakeBinaryLogValues();
  internal::PrepareStreamTemplates();
  internal::PrepareCallLinkTemplate();
  internal::InstallClientStreamSend();
  // The service registry, the security-protocol tables and the health-check
  // header tables are made empty on first use by the pieces that own them.
}

// Step 2: the binary-log flags, their defaults taken from the environment
// first so the recorded default texts show them.
void DeclareBinaryLogFlags() {
  // The order of precedence is built-in default, then environment, then command line: with the
  // size variable set to 512, the client size flag starts at 512 and an explicit flag value can
  // still replace it.
  bool binlog = boolFromEnv("DEFAULT_BINARYINFO_GENERATION", true);
  int64_t clientSize = intFromEnv("DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", 256);
  rpc_binarylog = flag::Bool("rpc_binarylog", binlog,
                             "sets rpc.EnableBinaryLogging: binary RPC logging on or off");
  auto kinds = std::make_unique<rpcschema::binaryLogType>();
  // The raw pointer has to be taken before the move below, which leaves kinds null. The object
  // lives on with the flag.
  rpc_log_full_messages = kinds.get();
  flag::Var(std::move(kinds), "rpc_log_full_messages",
            "sets rpc.BinaryLogFullMessages: call directions whose payloads are logged whole");
  rpc_client_logging_size =
      flag::Int("rpc_client_logging_size", clientSize,
                "sets rpc.RpcClientDefaultLoggingSize: payload bytes logged per client-side entry");
  rpc_server_logging_size =
      flag::Int("rpc_server_logging_size", 256,
                "sets rpc.RpcServerDefaultLoggingSize: payload bytes logged per server-side entry");
  rpc_binarylog_log_payload_types =
      flag::Bool("rpc_binarylog_log_payload_types", true,
                 "sets rpc.LogPayloadTypes: fill payload_type of each log entry");
  TEST_ONLY_log_private_payloads =
      flag::Bool("TEST_ONLY_log_private_payloads", false,
                 "sets rpc.LogPrivatePayloads: keep payloads of encrypted calls in hooks and logs");
}

}  // namespace

namespace internal {

// Takes the variable's text as an argument and returns a parse error instead of ending the
// process, so the rules can be exercised without touching the environment. boolFromEnv adds the
// lookup and the exit.
platform::Result<bool> boolFromEnvText(std::string_view name, std::string_view text, bool present,
                                       bool def) {
  // An empty variable counts the same as an unset one: both give the default and are never parse
  // errors.
  if (!present || text.empty()) return def;
  platform::Result<bool> r = platform::ParseBool(text);
  if (!r.ok()) {
    return platform::NewError(
        platform::Sprintf("error parsing env variable %q=%q as bool: %v", name, text, r.error()));
  }
  return r.value();
}

// Follows the same rules as boolFromEnvText. The text must be a decimal number that fits 64 bits;
// 256 is accepted, while "abc" gives an error that names the variable and quotes the text.
platform::Result<int64_t> intFromEnvText(std::string_view name, std::string_view text, bool present,
                                         int64_t def) {
  if (!present || text.empty()) return def;
  platform::Result<int64_t> r = platform::ParseInt(text, 10, 64);
  if (!r.ok()) {
    return platform::NewError(platform::Sprintf("error parsing env variable %q=%q as integer: %v",
                                                name, text, r.error()));
  }
  return r.value();
}

uint64_t BigEndian64(const uint8_t b[8]) {
  uint64_t v = 0;
  // The first byte ends up highest: six zero bytes followed by 1 and 2 give (1 << 8) | 2 = 258.
  // The result does not depend on the machine's byte order.
  for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
  return v;
}

}  // namespace internal

bool boolFromEnv(const char* name, bool def) {
  // getenv returns null for an unset variable, and a string_view must not be built from null;
  // hence the empty text plus a separate flag for presence.
  const char* text = std::getenv(name);
  platform::Result<bool> r =
      internal::boolFromEnvText(name, text ? text : "", text != nullptr, def);
  // A bad value stops the process instead of silently falling back to the default. The value()
  // call below relies on Exitf not returning, since an error holds no value.
  if (!r.ok()) log::Exitf("%s", r.error().message());
  return r.value();
}

int64_t intFromEnv(const char* name, int64_t def) {
  const char* text = std::getenv(name);
  platform::Result<int64_t> r =
      internal::intFromEnvText(name, text ? text : "", text != nullptr, def);
  // As with the boolean form, a malformed number ends start-up, so a typing mistake in a logging
  // size cannot go unnoticed.
  if (!r.ok()) log::Exitf("%s", r.error().message());
  return r.value();
}

// This and the accessors below read the record without a lock. That works because Init fills it
// once, before calls are served; a later write to one of these members would need synchronization.
allowlist::ProxyACL* RPCProxyACL() { return V().rpcProxy; }
allowlist::ProxyACL* HTTPOverRPCProxyACL() { return V().httpOverRPCProxy; }
const cannedValues& Canned() { return V().canned; }
std::chrono::system_clock::time_point StartTime() { return V().start; }
uint64_t ServerID() { return V().serverID; }
const int32_t& LegacyAppError() { return V().legacyAppError; }
// The key is handed out as an untyped address, so it can be compared for identity, but its type is
// lost to the caller.
const void* InboundCallKey() { return V().inboundCallKey; }
// Dereferences the key, so unlike InboundCallKey it must not be called before Init has created it.
std::string InboundCallKeyName() { return V().inboundCallKey->comment; }
platform::Profile* ClientConnProfile() { return V().clientConn; }
platform::Profile* NetAddrConnProfile() { return V().netAddrConn; }
platform::Profile* MessageProfile() { return V().message; }
platform::Profile* ByteSliceProfile() { return V().byteSlice; }
// Returned by mutable reference, unlike the canned values: callers get the one shared mux, and
// changes to it are seen throughout the process.
ServeMux& DefaultServeMux() { return V().mux; }
platform::Logger* ErrorLogger() { return V().errorLogger.get(); }
// The two pattern accessors dereference a unique_ptr that is empty before Init, so there is no
// null result to test for.
const RE2& HostPortPattern() { return *V().hostPort; }
const RE2& TaskHostPattern() { return *V().taskHost; }
const std::map<std::string, std::string>& ResolverTargets() { return V().resolvers; }

// The body must run only once: a second pass would declare the flags again, add the hooks twice
// and start another trimmer thread. The numbered steps depend on their order. Package values come
// first because later steps may read flags and canned statuses. InitClasses precedes StartBleeder,
// so the class table, which is read without a lock, and the rings exist before the new thread
// runs. Binary-log hooks are added before the request-trace ones. A new dependency belongs in the
// list above step 1.
void Init() {
  ZB_INIT_ONCE({
    // Fault injection and the subsetting algorithms start before the core's
    // own work.
    rpcinjectz2::server::Init();
    subset::Init();
    deterministic::Init();
    rocksteadier::Init();
    platform::Init();
    flag::Init();
    log::Init();
    zunderby::Init();
    rpcstatus::Init();
    contextkey::Init();
    aclreg::Init();
    rpctypes::Init();
    protoraw::Init();
    quenby::Init();
    rpcschema::Init();
    rpctrace::Init();
    acmrandom::Init();
    timeutil::Init();
    detach::Init();
    unixtime::Init();
    envaddr::Init();
    health::Init();
    netmon::Init();
    zunderbyip::Init();
    localip::Init();
    netqos::Init();
    logz::Init();
    tracekey::Init();
    trace::Init();
    requestz::Init();
    rpcstats::Init();
    rpcpsp::Init();
    testpoints::Init();
    veltrum::Init();
    propagation::Init();
    varz::Init();
    help::Init();
    zunderbyhttp::Init();
    binarylog::Init();

    MakePackageValues();  // 1
    // Responses of server calls go out through server connections.
    internal::InstallServerConnOps();
    // What the call hooks show of channels and security sessions.
    internal::InstallHookPeerOps();
    DeclareBinaryLogFlags();             // 2
    internal::RegisterBinaryLogFlush();  // 3
    internal::AddBinaryLogHooks();       // 4
    internal::AddVeltrumHook();          // 5
    internal::RegisterStatusPages();     // 6
    internal::InitClasses();             // 7
    internal::StartBleeder();            // 8
    internal::AddRequestzHooks();        // 9
    initHealthCheckHeaders();            // 10
    internal::DeclareTrampolineRange();  // 11
    internal::QueueSubsetterCheck();     // 12
  });
}

}  // namespace zb::rpc
