// Fuzzes the endpoint table: the caller's endpoint, the two defaults and the
// two environment switches, each one line of the input (the first byte
// picks whether a default certificate source exists). The choice must keep
// the table's promises: no endpoint of the caller gives one of the defaults,
// a full URL is dialled unchanged.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport/dca/dca.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> f;
  for (int i = 0; i < 5; ++i) {
    size_t nl = in.find('\n');
    f.emplace_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  for (const std::string& s : f)
    if (s.find('\0') != std::string::npos) return 0;  // not an environment value

  transport::internal::DialSettings ds;
  ds.Endpoint = f[0];
  ds.DefaultEndpoint = f[1];
  ds.DefaultMTLSEndpoint = f[2];
  setenv(std::string(dca::kUseMTLSEndpointEnv).c_str(), f[3].c_str(), 1);
  setenv(std::string(dca::kUseClientCertificateEnv).c_str(), f[4].c_str(), 1);
  const bool have_source = data[0] & 1;
  const bool source_fails = data[0] & 2;

  platform::Result<dca::SourceAndEndpoint> r = dca::GetClientCertificateSourceAndEndpointWith(
      ds, [&]() -> platform::Result<transport::internal::CertSource> {
        if (source_fails) return platform::NewError("no source");
        if (!have_source) return transport::internal::CertSource();
        return transport::internal::CertSource(
            [](const transport::internal::CertificateRequest&)
                -> platform::Result<transport::internal::ClientCertificate> {
              return platform::NewError("unused");
            });
      });
  if (!r.ok()) {
    (void)r.error().message();
  } else if (ds.Endpoint.empty()) {
    if (r->endpoint != ds.DefaultEndpoint && r->endpoint != ds.DefaultMTLSEndpoint)
      __builtin_trap();
  } else if (ds.Endpoint.find("://") != std::string::npos && r->endpoint != ds.Endpoint) {
    __builtin_trap();
  }
  platform::Result<std::string> m = dca::MergeEndpoints(ds.DefaultEndpoint, ds.Endpoint);
  if (!m.ok()) (void)m.error().message();
  return 0;
}
