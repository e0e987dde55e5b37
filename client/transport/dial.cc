#include "client/transport/dial.h"
#include "client/transport/dial_internal.h"

#include <mutex>

#include <grpc/grpc.h>
#include <grpcpp/security/credentials.h>

#include "client/metadata/metadata.h"
#include "client/transport/creds/creds.h"
#include "client/transport/dca/dca.h"
#include "platform/init.h"
#include "platform/logger.h"
#include "platform/os.h"

namespace zb::transport {

namespace tarnway_internal {
bool DisabledByEnv();
bool XDSByEnv();
}  // namespace tarnway_internal

namespace {

using platform::ContextPtr;
using platform::Error;
using platform::Result;

std::mutex& HookMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
DialOptionHook& Hook() {
  static DialOptionHook* h = new DialOptionHook;
  return *h;
}

// TLS with the platform's defaults for verification, roots and protocol
// negotiation, presenting the client certificate when there is a source.
Result<std::shared_ptr<grpc::ChannelCredentials>> TLSCredentials(const internal::CertSource& src) {
  grpc::SslCredentialsOptions opts;
  if (src) {
    auto cert = src(internal::CertificateRequest{});
    if (!cert.ok()) return cert.error();
    opts.pem_cert_chain = cert->cert_chain_pem;
    opts.pem_private_key = cert->private_key_pem;
  }
  return grpc::SslCredentials(opts);
}

}  // namespace

internal::GRPCDialOption timeoutDialerOption() {
  return [](internal::GRPCDialConfig* c) {
    // gRPC sets TCP_USER_TIMEOUT on its sockets to the keepalive timeout
    // whenever a keepalive time is set; a time of almost 25 days keeps the
    // pings themselves practically off.
    c->args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kTCPUserTimeoutKeepaliveTimeMs);
    c->args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kTCPUserTimeout.count()));
  };
}

void SetDialOptionHookForTesting(DialOptionHook hook) {
  std::lock_guard<std::mutex> l(HookMu());
  Hook() = std::move(hook);
}

bool isTarnwayEnabled(const std::string& endpoint, const internal::DialSettings& ds,
                      const std::shared_ptr<const platform::Credentials>& creds) {
  if (!ds.EnableTarnway) return false;
  if (!checkTarnwayEndPoint(endpoint)) return false;
  if (tarnway_internal::DisabledByEnv()) return false;
  if (!isTokenSourceTarnwayCompatible(creds ? creds->token_source : nullptr, ds)) return false;
  return metadata::OnBrastow();
}

Result<internal::DialSettings> processAndValidateOpts(
    const std::vector<option::ClientOptionPtr>& opts) {
  internal::DialSettings ds;
  for (const auto& o : opts) {
    if (o) o->Apply(&ds);
  }
  if (Error err = ds.Validate()) return err;
  return ds;
}

Result<std::shared_ptr<DialedConn>> dial(ContextPtr ctx, bool insecure,
                                         internal::DialSettings& ds) {
  if (ds.HTTPClient) return platform::NewError("unsupported HTTP client specified");
  if (ds.GRPCConn) {
    return std::make_shared<DialedConn>(ds.GRPCConn, std::vector<rpcstack::CallOption>{}, false);
  }
  auto se = dca::GetClientCertificateSourceAndEndpoint(ds);
  if (!se.ok()) return se.error();
  std::string target = se->endpoint;

  internal::GRPCDialConfig cfg;
  std::vector<internal::GRPCDialOption> opts;
  if (insecure) {
    opts.push_back([](internal::GRPCDialConfig* c) {
      c->transport_credentials = grpc::InsecureChannelCredentials();
    });
  } else if (!ds.NoAuth) {
    if (!ds.APIKey.empty()) {
      platform::LogPrint(
          "API keys are not supported for gRPC APIs. Remove the WithAPIKey option from your "
          "client-creating call.");
    }
    auto found = creds::Creds(ctx, &ds);
    if (!found.ok()) return found.error();
    auto creds = std::make_shared<const platform::Credentials>(std::move(*found));
    if (ds.QuotaProject.empty()) ds.QuotaProject = creds::QuotaProjectFromCreds(*creds);

    if (isTarnwayEnabled(target, ds, creds)) {
      auto ts = creds->token_source;
      opts.push_back([ts](internal::GRPCDialConfig* c) {
        // The route to the provider's backends: TLS with the bearer token
        // alone (no quota-project or request-reason header).
        c->transport_credentials = grpc::SslCredentials(grpc::SslCredentialsOptions());
        c->per_rpc_credentials = OAuthCredentials(ts);
      });
      opts.push_back(timeoutDialerOption());
      const bool xds = tarnway_internal::XDSByEnv();
      target = TarnwayTarget(target, xds);
      if (!xds) {
        opts.push_back([](internal::GRPCDialConfig* c) {
          c->args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
          c->args.SetServiceConfigJSON(kTarnwayServiceConfig);
        });
      }
    } else {
      auto per_call =
          std::make_shared<grpcTokenSource>(creds->token_source, ds.QuotaProject, ds.RequestReason);
      opts.push_back([per_call](internal::GRPCDialConfig* c) {
        c->per_rpc_credentials = PerRPCCredentials(per_call);
      });
      auto tls = TLSCredentials(se->source);
      if (!tls.ok()) return tls.error();
      opts.push_back([tls = *tls](internal::GRPCDialConfig* c) { c->transport_credentials = tls; });
    }
  }
  {
    std::lock_guard<std::mutex> l(HookMu());
    if (Hook()) opts.push_back(Hook()(ctx));
  }
  if (ds.GRPCDialOpts) opts.insert(opts.end(), ds.GRPCDialOpts->begin(), ds.GRPCDialOpts->end());
  if (!ds.UserAgent.empty()) {
    std::string ua = ds.UserAgent;
    opts.push_back([ua](internal::GRPCDialConfig* c) { c->args.SetUserAgentPrefix(ua); });
  }
  for (const auto& o : opts) {
    if (o) o(&cfg);
  }

  std::shared_ptr<grpc::ChannelCredentials> creds = cfg.transport_credentials;
  if (creds && cfg.per_rpc_credentials) {
    creds = grpc::CompositeChannelCredentials(creds, cfg.per_rpc_credentials);
  }
  // Without transport security the stack refuses the dial.
  auto ch = rpcstack::Channel::Dial(target, creds, cfg.args);
  if (!ch.ok()) return ch.error();
  return std::make_shared<DialedConn>(*ch, std::move(cfg.default_call_options),
                                      !ds.TelemetryDisabled);
}

Result<std::shared_ptr<ConnPool>> DialPool(ContextPtr ctx,
                                           const std::vector<option::ClientOptionPtr>& opts) {
  auto ds = processAndValidateOpts(opts);
  if (!ds.ok()) return ds.error();
  if (ds->GRPCConnPool) return ds->GRPCConnPool;
  int size = ds->GRPCConnPoolSize;
  if (ds->GRPCConn) size = 1;
  // No option of this system sets a size below 0; should one, a pool of
  // several channels must never be empty, so it counts as 1.
  if (size < 1) size = 1;
  ds->GRPCConnPoolSize = 0;
  if (size == 1) {
    auto conn = dial(ctx, false, *ds);
    if (!conn.ok()) return conn.error();
    return std::shared_ptr<ConnPool>(std::make_shared<singleConnPool>(*conn));
  }
  auto pool = std::make_shared<roundRobinConnPool>();
  for (int i = 0; i < size; ++i) {
    auto conn = dial(ctx, false, *ds);
    if (!conn.ok()) {
      (void)pool->Close();
      return conn.error();
    }
    pool->Append(*conn);
  }
  return std::shared_ptr<ConnPool>(pool);
}

}  // namespace zb::transport
