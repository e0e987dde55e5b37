// Conversion of rule messages into the manager's records.
#include <chrono>
#include <limits>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "net/rpc/contrib/rpcinjectz2/rpcinjectz2.pb.h"
#include "platform/fmt.h"
#include "platform/prototext/text.h"
#include "rpc/rpcinjectz2/rpcinjectz2.h"
#include "rpc/rpcinjectz2/rpcinjectz2_internal.h"

namespace zb::rpcinjectz2 {

namespace {

namespace pb = ::rpcinjectz2;

// A status's error form, or nil for code 0 (the call is let through).
platform::Error FakeStatus(status::SpacePtr space, int32_t code, const std::string& msg) {
  // Code 0 gives an empty error and drops the message, so a RETURN_RPC_ERROR action whose status
  // is 0 injects no failure, though its weight and delays still apply.
  if (code == 0) return platform::Error();
  return status::Err(std::make_shared<status::Status>(std::move(space), code, msg));
}

// Weight and delays are copied for every accepted type, PASS_THROUGH included. The index serves
// only to name the offending action in the error text.
platform::Result<Action> ToAction(const pb::Action& a, int index) {
  Action out;
  out.Weight = a.weight();
  // Widened before multiplying: 3000 ms becomes 3,000,000,000, which would not fit in 32 bits.
  out.Delay = platform::Duration(int64_t{a.delay_ms()} * 1'000'000);
  out.MinDelay = platform::Duration(int64_t{a.min_delay_ms()} * 1'000'000);
  switch (a.type()) {
    case pb::PASS_THROUGH: break;
    case pb::RETURN_RPC_ERROR:
      out.FakeErrorResponse =
          FakeStatus(internal::RPCSpace(), a.fake_error_status(), a.fake_error_message());
      break;
    case pb::RETURN_APP_ERROR: {
      // An application status needs a non-zero code to be an error at all;
      // code 0 is what the zero-code application space stands for.
      auto s = a.fake_error_status() == 0
                   ? std::make_shared<status::Status>(rpcstatus::ZeroAPPSpace(), 1,
                                                      a.fake_error_message())
                   : std::make_shared<status::Status>(rpcstatus::APPSpace(), a.fake_error_status(),
                                                      a.fake_error_message());
      // Set for both branches, so the canonical code is 2 whatever application code the rule
      // carries.
      status::SetCanonicalCode(*s, 2);
      out.FakeErrorResponse = status::Err(s);
      break;
    }
    // Here the code goes to status::Error as it stands, with no zero check of its own.
    case pb::RETURN_CANONICAL_ERROR:
      out.FakeErrorResponse = status::Error(a.fake_error_status(), a.fake_error_message());
      break;
    // Proto3 enums are open, so undeclared numbers arrive here, as does the declared
    // RETURN_CUSTOM_ERROR.
    default:
      return platform::Errorf("ToStruct: unrecognized type in action %d: %v", index,
                              prototext::EnumString(pb::ActionType_descriptor(), a.type()));
  }
  return out;
}

// The point in time of a timestamp, saturated at the clock's range: a
// timestamp far outside it must not wrap into a time near now.
std::chrono::system_clock::time_point ToTime(const google::protobuf::Timestamp& ts) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // The quotient is 9,223,372,036; taking one off leaves room for the nanos. At 9,223,372,035
  // seconds plus 999,999,999 nanos the sum still fits in int64.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  const int64_t secs = ts.seconds();
  if (secs > kMaxSeconds) return system_clock::time_point::max();
  if (secs < -kMaxSeconds) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      nanoseconds(secs * 1'000'000'000) + nanoseconds(ts.nanos())));
}

}  // namespace

// Fails as a whole: a null message, the first bad action or an unknown rule type returns an error
// and no partial Rule. Actions are converted first, so a bad action is reported ahead of a bad
// rule type.
platform::Result<Rule> ToStruct(const pb::Rule* m) {
  if (m == nullptr) return platform::NewError("ToStruct: no rule specified");
  Rule r;
  r.Actions.reserve(static_cast<size_t>(m->actions_size()));
  for (int i = 0; i < m->actions_size(); ++i) {
    platform::Result<Action> a = ToAction(m->actions(i), i);
    if (!a.ok()) return a.error();
    r.Actions.push_back(std::move(*a));
  }
  switch (m->type()) {
    case pb::CLIENT_SIDE: r.Type = kClientSide; break;
    case pb::SERVER_SIDE: r.Type = kServerSide; break;
    default:
      return platform::Errorf("ToStruct: unrecognized rule type: %v", static_cast<int>(m->type()));
  }
  // The patterns are handed over without being checked in this function.
  r.Description = m->description();
  r.RPCTargetRegexp = m->rpc_target_regexp();
  r.RPCServiceRegexp = m->rpc_service_regexp();
  r.RPCMethodRegexp = m->rpc_method_regexp();
  r.RemoteUserRegexp = m->remote_user_regexp();
  r.PeerCellRegexp = m->peer_cell_regexp();
  r.MaxMatches = m->max_matches();
  r.Stateful = m->stateful();
  r.requestFieldMatch.assign(m->request_field_match().begin(), m->request_field_match().end());
  r.PeerRealmACL = m->peer_realm_acl();
  r.RAVIXMaskSet = m->ravix_mask_set();
  r.RPCGlobalIds.assign(m->rpc_global_ids().begin(), m->rpc_global_ids().end());
  // Presence is tested because an absent timestamp reads as zero seconds, which ToTime would turn
  // into the epoch. Without one, the field keeps the value Rule gave it.
  if (m->has_start_time()) r.StartTime = ToTime(m->start_time());
  if (m->has_end_time()) r.EndTime = ToTime(m->end_time());
  return r;
}

}  // namespace zb::rpcinjectz2
