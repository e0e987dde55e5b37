// The internal RPC core: its flags, its shared values and its start-up.
//
// Init runs the core's start-up steps once, in order: the package values
// (flags declared directly here, the proxy lists, canned statuses and
// errors, the server id, profiles, empty tables), the binary-log flags, the
// binary log's flush and hooks, the Veltrum hook, the status pages and
// their hooks, the size-class table, the buffer-cache trimmer, the
// request-trace hook, the health-check headers, the trampoline ranges and
// the queued subsetting check. Steps whose pieces are not built yet are
// marked in Init.
//
// Lock order of the RPC core:
//   - a call's mutex is released before its channel's mutex is taken;
//   - a connection's mutex may be taken inside a call's mutex;
//   - a channel's lock and the lock of one of its address connections are
//     never held together;
//   - on the server a stream's mutex comes before the call's mutex, on the
//     client the call's mutex before the stream's;
//   - call hooks run on the task that raised the event, with the call's
//     mutex held, so a hook never takes it again;
//   - a call's own thread holds the call's mutex through the write of its
//     request, which may wait for room on the socket until the write's stop
//     (the call's deadline signal, deadlineDone, or the end of its parent
//     context). So nothing that runs on the timer thread or in a context's
//     callbacks takes a call's mutex, a connection's, or any lock held
//     across I/O: the deadline timer first signals the stop, then cancels;
//     a cancel (cancelRequest) takes only the call's cancel-status lock,
//     its event queue's and, for an instant, the channel's mutex, which is
//     never held across I/O, and leaves the rest to the call's event loop;
//     a parent's end reaches the waiting write through the context's own
//     end, whose callbacks run after the cancel's has returned. Resend
//     timers only queue an event; a health check only queues its frame,
//     and the check that finds a connection dead shuts its socket, which
//     fails every write still waiting, and lets the connection go on
//     another thread.
//
// Opening a bidirectional stream: the client sends one RPC_Request of type
// REQUEST (0) with the call's id, method, deadline and the other fields of
// any request, whose stream_header holds sequence 0, initial_client_tokens,
// initial_server_tokens, message_based_tokens (true when tokens count
// messages) and pure_control_message, without payload. The server makes the
// call and its stream and hands that frame to the stream, which settles flow
// control at sequence 0. Client messages then travel as type
// STREAM_MESSAGE (4) numbered from 1, the server's numbered from 0
// (rpc/rpc/stream.h).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/flag/flag.h"
#include "base/status/status.h"
#include "observe/aclreg/aclreg.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/logger.h"
#include "platform/profile.h"
#include "platform/result.h"
#include "rpc/allowlist/allowlist.h"
#include "rpc/rpc/types.h"
#include "rpc/schema/logkind.h"

namespace zb::rpc {

// Flags. Pointers stay valid for the life of the process.
extern std::atomic<int64_t>* consistent_hashing_channel_pick_attempts;
extern std::atomic<bool>* rpc_enable_privacy_boost_policy;
extern std::atomic<bool>* rpc_client_enable_quarn1;
extern std::atomic<bool>* rpc_opt_in_client_connection_failure_status;
extern std::atomic<bool>* rpc_opt_in_server_connection_failure_status;
extern std::atomic<int64_t>* rpc_total_server_connection_limit;
extern std::atomic<bool>* rpc_no_username_on_insecure_rpcs;
extern flag::Locked<std::string>* rpc_connection_limit_per_user;
extern std::atomic<bool>* rpc_stream_disable_override_first_msg_token;
extern flag::Locked<std::string>* rpc_subsetting_algorithm;
extern std::atomic<bool>* rpc_binarylog;
extern rpcschema::binaryLogType* rpc_log_full_messages;
extern std::atomic<int64_t>* rpc_client_logging_size;
extern std::atomic<int64_t>* rpc_server_logging_size;
extern std::atomic<bool>* rpc_binarylog_log_payload_types;
extern std::atomic<bool>* TEST_ONLY_log_private_payloads;

// The trusted-proxy lists; the HTTP-over-RPC list is merged with the RPC one.
allowlist::ProxyACL* RPCProxyACL();
allowlist::ProxyACL* HTTPOverRPCProxyACL();

// The canned statuses and errors, each made once and compared by identity.
struct cannedValues {
  status::StatusPtr statusNoAddrs;           // UNREACHABLE "no addresses available"
  status::StatusPtr statusClosing;           // UNREACHABLE "RPC Client is closing"
  status::StatusPtr statusLameDuck;          // UNREACHABLE "server is in lame-duck mode"
  status::StatusPtr statusDraining;          // UNREACHABLE "connection is draining"
  status::StatusPtr statusNoConns;           // UNREACHABLE "no connections available"
  status::StatusPtr statusNotActive;         // CLIENT_ERROR "RPC Call not active"
  status::StatusPtr statusNotActiveCancel;   // CLIENT_ERROR "RPC Call not active, cannot Cancel"
  status::StatusPtr statusDeadlineExceeded;  // DEADLINE_EXCEEDED, no message
  status::StatusPtr statusCancelled;         // CANCELLED, no message
  status::StatusPtr statusStreamBroken;      // STREAM_BROKEN, no message
  status::StatusPtr statusSecurityRequiredClient;  // CLIENT_ERROR
  status::StatusPtr statusSecurityRequiredServer;  // SERVER_ERROR
  status::StatusPtr statusSecurityRequired;        // ERROR
  platform::Error errChecksumMismatch;
  platform::Error errMissingAuth;
  platform::Error errMissingChecksum;
  platform::Error errUnexpectedAuth;
  platform::Error errHeaderLengths;
  platform::Error errAuthTooLong;
  platform::Error errMessageTooLong;
  platform::Error errHTTPInsteadOfAuth;
  platform::Error errCFSInsteadOfAuth;
  platform::Error errNotEnoughTokens;
  platform::Error errStreamClosed;
  platform::Error errTimeoutWaitingToWrite;
  platform::Error errTimeoutWhileWriting;
  status::StatusPtr statusUnimplemented;  // generic UNIMPLEMENTED "unimplemented"
};
const cannedValues& Canned();

// When the package started; connections are tagged with the time since.
std::chrono::system_clock::time_point StartTime();
// This process's server id, drawn once at start-up.
uint64_t ServerID();
// The legacy status value 6 that responses carry in their status field.
const int32_t& LegacyAppError();

// The context key under which a server call's context holds its call.
const void* InboundCallKey();
std::string InboundCallKeyName();

// The profiles of live objects.
platform::Profile* ClientConnProfile();   // "rpc.ClientConn"
platform::Profile* NetAddrConnProfile();  // "rpc.netAddrConn"
platform::Profile* MessageProfile();      // "rpc.message"
platform::Profile* ByteSliceProfile();    // "rpc.[]byte"

// The server method table record; nothing in the tool serves it.
struct methodInfo {};
struct serverConn;
struct connectionFailureState {
  std::atomic<int32_t> activeServerConnections{0};
  std::map<std::string, int32_t> activeUserConnections;
  std::map<std::string, int32_t> userConnectionsLimit;
  bool hasPerUserLimit = false;
  std::mutex initMu;
};
struct ServeMux {
  platform::HttpHandler handler;
  std::shared_mutex mu;
  std::map<std::string, methodInfo> m;
  bool requirePackageNames = false;
  std::string interceptRegistrant;
  std::function<platform::Error(const platform::ContextPtr&, const std::any&)> interceptHook;
  int lameDuckCount = 0;
  std::set<serverConn*> conns;
  MethodHandler defaultMethodHandler;
  StreamHandler defaultStreamHandler;
  connectionFailureState connectionFailure;
  aclreg::PolicyEnforcerInterface* policyEnf = nullptr;
  bool policyEnfFinal = false;
};
ServeMux& DefaultServeMux();

// The ERROR-severity text logger of the package.
platform::Logger* ErrorLogger();
// "^\S*:\d+$" and the cluster task host-name pattern.
const RE2& HostPortPattern();
const RE2& TaskHostPattern();
// Resolver name prefix -> build target that provides it.
const std::map<std::string, std::string>& ResolverTargets();

namespace internal {
// The environment defaults; an error carries the text the start-up exits
// with. `present` is false for an unset variable.
platform::Result<bool> boolFromEnvText(std::string_view name, std::string_view text, bool present,
                                       bool def);
platform::Result<int64_t> intFromEnvText(std::string_view name, std::string_view text, bool present,
                                         int64_t def);
// 8 bytes big-endian.
uint64_t BigEndian64(const uint8_t b[8]);
}  // namespace internal

// Reads the environment variable; a malformed value ends the process with
// exit status 1.
bool boolFromEnv(const char* name, bool def);
int64_t intFromEnv(const char* name, int64_t def);

void Init();

}  // namespace zb::rpc
