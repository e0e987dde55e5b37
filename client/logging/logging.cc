/*
 * Builds a logging client on a pool of gRPC connections and carries out its calls. NewClient joins
 * the default options with the caller's, dials the pool and gives one call-option table to both
 * the implementation and the Client. A call adds its headers to the outgoing metadata, joins the
 * method's options with the caller's and runs the stub inside invoke::Invoke, which may run it
 * several times. List calls only prepare an iterator; the same steps then run for each page it
 * fetches. The client-info header must be set before the first call, as calls read it without a
 * lock.
 */
#include "client/logging/logging.h"
#include "client/logging/logging_internal.h"

#include <grpc/grpc.h>

#include <cctype>
#include <climits>

#include "client/transport/internaloption/internaloption.h"
#include "platform/deployment.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/strconv.h"
#include "platform/url.h"

namespace zb::logging {

using platform::ContextPtr;
using platform::Error;
using platform::Result;
using namespace std::chrono_literals;

namespace {

// gRPC metadata keys have to be lower case.
constexpr const char* kClientHeaderKey = "x-zund-api-client";
constexpr const char* kRoutingHeaderKey = "x-zund-request-params";
// The largest int32 value, since the page size field of the requests is an int32 while
// PageInfo::MaxSize is an int64.
constexpr int64_t kMaxPageSize = 2147483647;

// The retry option every method has: a fresh retryer per call.
invoke::CallOptionPtr DefaultRetry() {
  return invoke::WithRetry([] {
    // With these values the backoff grows from 100 ms to 130 ms, then 169 ms, and so on up to the
    // 60 s cap. An error with another code, such as kCanceled, is not on the list.
    return invoke::OnCodes({rpcstack::Code::kDeadlineExceeded, rpcstack::Code::kInternal,
                            rpcstack::Code::kUnavailable},
                           invoke::Backoff{.Initial = 100ms, .Max = 60s, .Multiplier = 1.3});
  });
}

// The options of one call: the method's list, then the caller's. The
// table's list itself is never extended.
CallOptionList Join(const CallOptionList& method, const CallOptionList& caller) {
  CallOptionList all = method;
  all.insert(all.end(), caller.begin(), caller.end());
  return all;
}

// A routing header value "<field>=<value escaped as a query component>".
rpcstack::Metadata RoutingHeader(std::string_view field, std::string_view value) {
  // Escaping keeps characters of the value from being read as query syntax: the log name
  // "projects/p/logs/a b" gives "log_name=projects%2Fp%2Flogs%2Fa+b".
  return {{kRoutingHeaderKey, {std::string(field) + "=" + platform::QueryEscape(value)}}};
}

// Runs the calls through one stub over the pool. The option lists are read from the shared table
// at the time of a call, not at construction. Iterators made by the list methods hold a pointer to
// this object for their fetches, so it must outlive their last Next.
class gRPCClient final : public internal::internalClient {
 public:
  gRPCClient(std::shared_ptr<transport::ConnPool> pool, bool disable_deadlines,
             std::shared_ptr<CallOptions> opts)
      : connPool(std::move(pool)),
        disableDeadlines(disable_deadlines),
        callOptions(std::move(opts)),
        client(loggingpb::NewLoggingServiceV2Client(connPool)) {}

  Error Close() override { return connPool->Close(); }
  std::shared_ptr<rpcstack::Connection> Connection() override { return connPool->Conn(); }

  Error DeleteLog(ContextPtr ctx, const logv2::DeleteLogRequest& req,
                  const CallOptionList& opts) override {
    platform::CancelFunc cancel;
    ctx = DefaultDeadline(std::move(ctx), &cancel);
    ctx = insertMetadata(ctx, {xZundMetadata, RoutingHeader("log_name", req.log_name())});
    Error err = invoke::Invoke(
        ctx,
        [&](const ContextPtr& c, invoke::CallSettings& s) {
          return client->DeleteLog(c, req, s.GRPC).error();
        },
        Join(callOptions->DeleteLog, opts));
    if (cancel) cancel();
    return err;
  }

  Result<std::unique_ptr<logv2::WriteLogEntriesResponse>> WriteLogEntries(
      ContextPtr ctx, const logv2::WriteLogEntriesRequest& req,
      const CallOptionList& opts) override {
    platform::CancelFunc cancel;
    ctx = DefaultDeadline(std::move(ctx), &cancel);
    ctx = insertMetadata(ctx, {xZundMetadata});
    std::unique_ptr<logv2::WriteLogEntriesResponse> resp;
    Error err = invoke::Invoke(
        ctx,
        [&](const ContextPtr& c, invoke::CallSettings& s) {
          auto r = client->WriteLogEntries(c, req, s.GRPC);
          if (!r.ok()) return r.error();
          // Only a successful attempt fills resp. Failed attempts before it leave it null, and if
          // all of them fail the error is returned instead.
          resp = std::move(*r);
          return Error();
        },
        Join(callOptions->WriteLogEntries, opts));
    // Done ahead of the error test, so that a context made by DefaultDeadline is cancelled on both
    // paths.
    if (cancel) cancel();
    if (err) return err;
    return resp;
  }

  // Sends nothing yet. The headers and the joined options are fixed now, so a later change to the
  // table does not reach this iterator. No default deadline is added: the pages are fetched
  // whenever the user steps, under the deadline of the caller's context, if it has one.
  std::unique_ptr<LogEntryIterator> ListLogEntries(ContextPtr ctx,
                                                   const logv2::ListLogEntriesRequest& req,
                                                   const CallOptionList& opts) override {
    return MakeIterator<logv2::LogEntry, logv2::ListLogEntriesRequest,
                        logv2::ListLogEntriesResponse>(
        insertMetadata(ctx, {xZundMetadata}), req, Join(callOptions->ListLogEntries, opts),
        [this](const ContextPtr& c, const logv2::ListLogEntriesRequest& r,
               const loggingpb::CallOptions& o) { return client->ListLogEntries(c, r, o); },
        [](logv2::ListLogEntriesResponse& r) {
          // The entries are copied, not moved, because the same response stays readable through
          // the iterator's Response.
          return std::vector<logv2::LogEntry>(r.entries().begin(), r.entries().end());
        });
  }

  std::unique_ptr<MonitoredResourceDescriptorIterator> ListMonitoredResourceDescriptors(
      ContextPtr ctx, const logv2::ListMonitoredResourceDescriptorsRequest& req,
      const CallOptionList& opts) override {
    return MakeIterator<zunderby::api::MonitoredResourceDescriptor,
                        logv2::ListMonitoredResourceDescriptorsRequest,
                        logv2::ListMonitoredResourceDescriptorsResponse>(
        insertMetadata(ctx, {xZundMetadata}), req,
        Join(callOptions->ListMonitoredResourceDescriptors, opts),
        [this](const ContextPtr& c, const logv2::ListMonitoredResourceDescriptorsRequest& r,
               const loggingpb::CallOptions& o) {
          return client->ListMonitoredResourceDescriptors(c, r, o);
        },
        [](logv2::ListMonitoredResourceDescriptorsResponse& r) {
          return std::vector<zunderby::api::MonitoredResourceDescriptor>(
              r.resource_descriptors().begin(), r.resource_descriptors().end());
        });
  }

  std::unique_ptr<StringIterator> ListLogs(ContextPtr ctx, const logv2::ListLogsRequest& req,
                                           const CallOptionList& opts) override {
    // The routing header is sent even when the parent is empty, then as "parent=".
    return MakeIterator<std::string, logv2::ListLogsRequest, logv2::ListLogsResponse>(
        insertMetadata(ctx, {xZundMetadata, RoutingHeader("parent", req.parent())}), req,
        Join(callOptions->ListLogs, opts),
        [this](const ContextPtr& c, const logv2::ListLogsRequest& r,
               const loggingpb::CallOptions& o) { return client->ListLogs(c, r, o); },
        [](logv2::ListLogsResponse& r) {
          return std::vector<std::string>(r.log_names().begin(), r.log_names().end());
        });
  }

  // Adds no default deadline, unlike DeleteLog and WriteLogEntries: a gRPC deadline covers the
  // whole life of a stream, so 60 s would also cut off a tail that is working. The retries cover
  // only the opening; once the stream is returned, its errors go to the reader.
  Result<std::unique_ptr<TailLogEntriesStream>> TailLogEntries(
      ContextPtr ctx, const CallOptionList& opts) override {
    ctx = insertMetadata(ctx, {xZundMetadata});
    std::unique_ptr<TailLogEntriesStream> stream;
    Error err = invoke::Invoke(
        ctx,
        [&](const ContextPtr& c, invoke::CallSettings& s) {
          auto r = client->TailLogEntries(c, s.GRPC);
          if (!r.ok()) return r.error();
          stream = std::move(*r);
          return Error();
        },
        Join(callOptions->TailLogEntries, opts));
    if (err) return err;
    return stream;
  }

  // Takes a flat list of names, each followed by its value. The caller's pairs go after the
  // language pair and before the fixed ones, and an empty list gives a header like "cpp/12.2.0
  // gapic/20210805 tevix/2.1.1 grpc/1.51.0-dev". The stored metadata is replaced as a whole and
  // without a lock, so this must not run beside calls.
  void setZunderbyClientInfo(const std::vector<std::string>& keyval) override {
    std::vector<std::string> kv = {std::string(platform::deployment::kLanguageKey),
                                   languageVersion(RuntimeVersionText())};
    kv.insert(kv.end(), keyval.begin(), keyval.end());
    for (const char* s : {"gapic", "20210805", "tevix", "2.1.1", "grpc", "1.51.0-dev"}) {
      kv.emplace_back(s);
    }
    xZundMetadata = {{kClientHeaderKey, {invoke::XZundHeader(kv)}}};
  }

 private:
  // A 60 s deadline for the whole call, retries included, unless the
  // caller gave one or default deadlines are off.
  ContextPtr DefaultDeadline(ContextPtr ctx, platform::CancelFunc* cancel) const {
    // Leaves *cancel empty, which is why the callers test it before calling it.
    if (ctx->Deadline() || disableDeadlines) return ctx;
    auto [c, cf] = platform::WithTimeout(ctx, 60s);
    *cancel = cf;
    return c;
  }

  // Shared by the list methods: call sends one request through the stub and items takes the items
  // out of a response. Next reaches InternalFetch through the paging state, and only when no item
  // is buffered. The closure owns copies of the context, request and options, so the caller's
  // request may go away once this returns.
  template <class Item, class Req, class Resp, class Call, class Items>
  std::unique_ptr<ItemIterator<Item>> MakeIterator(ContextPtr ctx, const Req& req,
                                                   CallOptionList opts, Call call, Items items) {
    auto it = std::make_unique<ItemIterator<Item>>();
    // Page token and size changes go to a copy of the request only.
    auto copy = std::make_shared<Req>(req);
    // The closure is stored inside the iterator it points to, so the pointer cannot outlive its
    // target. The iterator cannot be copied and stays at its heap address when the unique_ptr is
    // moved.
    ItemIterator<Item>* raw = it.get();
    it->InternalFetch = [raw, ctx, copy, opts, call, items](int64_t page_size,
                                                            const std::string& page_token) ->
        typename ItemIterator<Item>::FetchResult {
          // An empty token leaves the request's own token in place. Past the first fetch the token
          // is not empty, because the paging state stops at an empty one.
          if (!page_token.empty()) copy->set_page_token(page_token);
          // Capped before the cast, as a larger value does not fit an int32: 3000000000 is sent as
          // 2147483647. A size of 0 changes nothing, so the size last put in the copy, at first
          // the request's own, is used.
          if (page_size > kMaxPageSize) {
            copy->set_page_size(static_cast<int32_t>(kMaxPageSize));
          } else if (page_size != 0) {
            copy->set_page_size(static_cast<int32_t>(page_size));
          }
          std::shared_ptr<Resp> resp;
          Error err = invoke::Invoke(
              ctx,
              [&](const ContextPtr& c, invoke::CallSettings& s) {
                // The copy is not changed between attempts, so a retry asks for the same page
                // again.
                auto r = call(c, *copy, s.GRPC);
                if (!r.ok()) return r.error();
                resp = std::move(*r);
                return Error();
              },
              opts);
          if (err) return err;
          // Reached only after a successful fetch; after an error Response still holds the page
          // before it.
          raw->Response = resp;
          return std::make_pair(items(*resp), resp->next_page_token());
        };
    // Seeds the paging state from the request, so the caller can read or change size and token
    // before the first Next. Without this, a request's page size and token would not show in
    // PageInfo.
    it->PageInfo()->MaxSize = copy->page_size();
    it->PageInfo()->Token = copy->page_token();
    return it;
  }

  // Has to be declared before client: members are initialized in this order, and client is built
  // from this member after the constructor's pool argument has been moved from.
  std::shared_ptr<transport::ConnPool> connPool;
  bool disableDeadlines;
  std::shared_ptr<CallOptions> callOptions;
  std::unique_ptr<loggingpb::LoggingServiceV2Client> client;
  rpcstack::Metadata xZundMetadata;
};

}  // namespace

std::vector<std::string> DefaultAuthScopes() {
  const std::string host(platform::deployment::kScopesHost);
  return {host + "/auth/cloud-platform", host + "/auth/cloud-platform.read-only",
          host + "/auth/logging.admin", host + "/auth/logging.read", host + "/auth/logging.write"};
}

std::vector<transport::option::ClientOptionPtr> defaultGRPCClientOptions() {
  return {
      transport::internaloption::WithDefaultEndpoint(
          std::string(platform::deployment::kLoggingEndpoint)),
      transport::internaloption::WithDefaultMTLSEndpoint(
          std::string(platform::deployment::kLoggingMTLSEndpoint)),
      transport::internaloption::WithDefaultAudience(
          std::string(platform::deployment::kLoggingAudience)),
      transport::internaloption::WithDefaultScopes(DefaultAuthScopes()),
      transport::internaloption::EnableJwtWithScope(true),
      transport::option::WithGRPCDialOption([](transport::internal::GRPCDialConfig* c) {
        // Keeps gRPC from taking a service config, which can carry its own retry policy and
        // timeouts, from the name resolver. Retries are set by the call options instead.
        c->args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
      }),
      transport::option::WithGRPCDialOption([](transport::internal::GRPCDialConfig* c) {
        // gRPC C++ takes the largest receivable message per channel.
        c->args.SetMaxReceiveMessageSize(INT_MAX);
      }),
  };
}

// Builds a new table each time because Client::callOptions lets users edit it; with one common
// table, an edit for one client would change the others.
std::shared_ptr<CallOptions> defaultCallOptions() {
  auto t = std::make_shared<CallOptions>();
  t->DeleteLog = {DefaultRetry()};
  t->WriteLogEntries = {DefaultRetry()};
  t->ListLogEntries = {DefaultRetry()};
  t->ListMonitoredResourceDescriptors = {DefaultRetry()};
  t->ListLogs = {DefaultRetry()};
  t->TailLogEntries = {DefaultRetry()};
  return t;
}

std::string DisableDeadlineEnvVar() {
  return "ZUNDERBY_API_" + std::string(platform::deployment::kLanguageKeyUpper) +
         "_EXPERIMENTAL_DISABLE_DEFAULT_DEADLINE";
}

Result<bool> checkDisableDeadlines() {
  auto v = platform::LookupEnv(DisableDeadlineEnvVar());
  // Only an unset variable means false here. One that is set to empty text goes on to ParseBool
  // and gives an error.
  if (!v) return false;
  return platform::ParseBool(*v);
}

std::string languageVersion(std::string_view v) {
  constexpr std::string_view kDevel = "devel +";
  if (v.starts_with(kDevel)) {
    std::string_view rest = v.substr(kDevel.size());
    size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    return std::string(rest.substr(0, end));
  }
  // The prefix takes in the first digit, so "cpp12.2.0" matches as well as "cpp1.20", while a
  // version that starts with another digit ends as "UNKNOWN".
  const std::string prefix = std::string(platform::deployment::kLanguageKey) + "1";
  if (v.starts_with(prefix)) {
    std::string_view s = v.substr(prefix.size() - 1);  // from the digit 1 on
    size_t end = 0;
    int dots = 0;
    while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) {
      if (s[end] == '.') ++dots;
      ++end;
    }
    std::string out(s.substr(0, end));
    // A trailing dot needs only its digit. Otherwise one ".0" is added when there are fewer than
    // two dots, so a bare "1" becomes "1.0", while "12.2.0" has two and is left alone.
    if (!out.empty() && out.back() == '.') {
      out += "0";
    } else if (dots < 2) {
      out += ".0";
    }
    // The rest is kept with its own first character: "cpp1.21rc2" gives "1.21.0-rc2", and a rest
    // that already starts with a dash ends up with two.
    if (end < s.size()) out += "-" + std::string(s.substr(end));
    return out;
  }
  return "UNKNOWN";
}

std::string RuntimeVersionText() {
  // The language key goes first because languageVersion looks for it.
  return std::string(platform::deployment::kLanguageKey) + std::to_string(__GNUC__) + "." +
         std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__);
}

ContextPtr insertMetadata(ContextPtr ctx, const std::vector<rpcstack::Metadata>& mds) {
  // Works on its own copy of the metadata, so the lists held by the given context do not grow.
  rpcstack::Metadata out = rpcstack::FromOutgoingContext(ctx);
  for (const auto& md : mds) {
    for (const auto& [k, vs] : md) {
      // Creates an empty list for a new key, so new and existing keys are both handled by the
      // append.
      auto& dst = out[k];
      dst.insert(dst.end(), vs.begin(), vs.end());
    }
  }
  return rpcstack::NewOutgoingContext(std::move(ctx), out);
}

Result<std::unique_ptr<Client>> NewClient(
    ContextPtr ctx, const std::vector<transport::option::ClientOptionPtr>& opts) {
  std::vector<transport::option::ClientOptionPtr> all = defaultGRPCClientOptions();
  auto disable = checkDisableDeadlines();
  // Checked before dialing, so a malformed switch fails without opening a connection.
  if (!disable.ok()) return disable.error();
  all.insert(all.end(), opts.begin(), opts.end());
  auto pool = transport::DialPool(ctx, all);
  if (!pool.ok()) return pool.error();
  auto table = defaultCallOptions();
  auto impl = std::make_unique<gRPCClient>(*pool, *disable, table);
  // Must happen before the client is handed out; until then the stored metadata is empty and calls
  // would go out without the client-info header.
  impl->setZunderbyClientInfo({});
  return std::make_unique<Client>(std::move(impl), table);
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    invoke::Init();
    transport::Init();
    loggingpb::Init();
  });
}

}  // namespace zb::logging
