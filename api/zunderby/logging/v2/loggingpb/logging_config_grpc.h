// The gRPC server side of zunderby.logging.v2.ConfigServiceV2, the
// configuration service: the server interface, the hook whose handlers fill its
// description, a handler-map server whose methods are supplied at run time, and
// registration under another full service name.
//
//   auto srv = std::make_shared<loggingpb::UnimplementedConfigServiceV2Server>();
//   srv->SetMethodHandler("ListBuckets", loggingpb::ListBucketsFunc(
//       [](platform::ContextPtr ctx, const logv2::ListBucketsRequest& in) { ... }));
//   loggingpb::RegisterConfigServiceV2ServerWithServiceRenamed(server, srv, "ops.admin.v1.Svc");
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/grpc/binding.h"
#include "platform/grpc/desc.h"
#include "platform/grpc/server.h"
#include "platform/result.h"
#include "zunderby/logging/v2/logging_config.pb.h"
#include "zunderby/longrunning/operations.pb.h"

namespace zb::loggingpb {

namespace logv2 = ::zunderby::logging::v2;
namespace longrunningpb = ::zunderby::longrunning;

// The full service name and the registered path of its schema file.
inline constexpr const char* kConfigServiceV2Name = "zunderby.logging.v2.ConfigServiceV2";
inline constexpr const char* kConfigServiceV2ProtoPath = "zunderby/logging/v2/logging_config.proto";

// The methods in schema order: X(name, request, response).
#define ZB_GRPC_CONFIG_SERVICE_V2_METHODS(X)                                                    \
  X(ListBuckets, logv2::ListBucketsRequest, logv2::ListBucketsResponse)                         \
  X(GetBucket, logv2::GetBucketRequest, logv2::LogBucket)                                       \
  X(CreateBucketAsync, logv2::CreateBucketRequest, longrunningpb::Operation)                    \
  X(UpdateBucketAsync, logv2::UpdateBucketRequest, longrunningpb::Operation)                    \
  X(CreateBucket, logv2::CreateBucketRequest, logv2::LogBucket)                                 \
  X(UpdateBucket, logv2::UpdateBucketRequest, logv2::LogBucket)                                 \
  X(DeleteBucket, logv2::DeleteBucketRequest, google::protobuf::Empty)                          \
  X(UndeleteBucket, logv2::UndeleteBucketRequest, google::protobuf::Empty)                      \
  X(ListViews, logv2::ListViewsRequest, logv2::ListViewsResponse)                               \
  X(GetView, logv2::GetViewRequest, logv2::LogView)                                             \
  X(CreateView, logv2::CreateViewRequest, logv2::LogView)                                       \
  X(UpdateView, logv2::UpdateViewRequest, logv2::LogView)                                       \
  X(DeleteView, logv2::DeleteViewRequest, google::protobuf::Empty)                              \
  X(ListSinks, logv2::ListSinksRequest, logv2::ListSinksResponse)                               \
  X(GetSink, logv2::GetSinkRequest, logv2::LogSink)                                             \
  X(CreateSink, logv2::CreateSinkRequest, logv2::LogSink)                                       \
  X(UpdateSink, logv2::UpdateSinkRequest, logv2::LogSink)                                       \
  X(DeleteSink, logv2::DeleteSinkRequest, google::protobuf::Empty)                              \
  X(DisableSink, logv2::DisableSinkRequest, logv2::LogSink)                                     \
  X(CreateLink, logv2::CreateLinkRequest, longrunningpb::Operation)                             \
  X(DeleteLink, logv2::DeleteLinkRequest, longrunningpb::Operation)                             \
  X(ListLinks, logv2::ListLinksRequest, logv2::ListLinksResponse)                               \
  X(GetLink, logv2::GetLinkRequest, logv2::Link)                                                \
  X(ListExclusions, logv2::ListExclusionsRequest, logv2::ListExclusionsResponse)                \
  X(GetExclusion, logv2::GetExclusionRequest, logv2::LogExclusion)                              \
  X(CreateExclusion, logv2::CreateExclusionRequest, logv2::LogExclusion)                        \
  X(UpdateExclusion, logv2::UpdateExclusionRequest, logv2::LogExclusion)                        \
  X(DeleteExclusion, logv2::DeleteExclusionRequest, google::protobuf::Empty)                    \
  X(GetCmekSettings, logv2::GetCmekSettingsRequest, logv2::CmekSettings)                        \
  X(UpdateCmekSettings, logv2::UpdateCmekSettingsRequest, logv2::CmekSettings)                  \
  X(GetSettings, logv2::GetSettingsRequest, logv2::Settings)                                    \
  X(UpdateSettings, logv2::UpdateSettingsRequest, logv2::Settings)                              \
  X(SearchSavedQueries, logv2::SearchSavedQueriesRequest, logv2::SearchSavedQueriesResponse)    \
  X(GetSavedQuery, logv2::GetSavedQueryRequest, logv2::SavedQuery)                              \
  X(CreateSavedQuery, logv2::CreateSavedQueryRequest, logv2::SavedQuery)                        \
  X(UpdateSavedQuery, logv2::UpdateSavedQueryRequest, logv2::SavedQuery)                        \
  X(SearchSharedQueries, logv2::SearchSharedQueriesRequest, logv2::SearchSharedQueriesResponse) \
  X(DeleteSavedQuery, logv2::DeleteSavedQueryRequest, google::protobuf::Empty)                  \
  X(CreateRecentQuery, logv2::CreateRecentQueryRequest, logv2::RecentQuery)                     \
  X(SearchRecentQueries, logv2::SearchRecentQueriesRequest, logv2::SearchRecentQueriesResponse) \
  X(CopyLogEntries, logv2::CopyLogEntriesRequest, longrunningpb::Operation)                     \
  X(MoveBucket, logv2::MoveBucketRequest, longrunningpb::Operation)                             \
  X(RedactLogEntries, logv2::RedactLogEntriesRequest, longrunningpb::Operation)

// The server interface.
class ConfigServiceV2Server : public virtual rpcstack::Service {
 public:
#define ZB_X(M, Req, Resp) \
  virtual rpcstack::Owned<Resp> M(platform::ContextPtr ctx, const Req& in) = 0;
  ZB_GRPC_CONFIG_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
};

// The handlers of one description, all bound to the service name the
// description was built for, which unary calls report to interceptors.
struct ConfigServiceV2HandlerHook {
  std::string serviceName;

#define ZB_X(M, Req, Resp)                                                               \
  platform::Result<rpcstack::MessagePtr> ConfigServiceV2_##M##_Handler(                  \
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec, \
      const rpcstack::UnaryServerInterceptor* interceptor) const;
  ZB_GRPC_CONFIG_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
};

// A new description of the service under `serviceName`, with its own hook.
rpcstack::ServiceDesc generateConfigServiceV2ServiceDesc(const std::string& serviceName,
                                                         std::any metadata);

// The description under the service's own name, with the schema path as
// metadata; built at start-up.
const rpcstack::ServiceDesc& ConfigServiceV2ServiceDesc();

// The function types SetMethodHandler takes, one per method.
#define ZB_X(M, Req, Resp) \
  using M##Func = std::function<rpcstack::Owned<Resp>(platform::ContextPtr, const Req&)>;
ZB_GRPC_CONFIG_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X

// The handler-map server: each method calls the function set for it, or
// answers code 12 with "method \"<name>\" not implemented".
class UnimplementedConfigServiceV2Server final : public ConfigServiceV2Server,
                                                 public rpcstack::UnimplementedService {
 public:
  UnimplementedConfigServiceV2Server();

  // Stores `fn`, which must hold exactly the method's function type above,
  // for `method` (a method name, exact case). Errors, nothing stored:
  //   "Unknown method name for service \"ConfigServiceV2\": \"<name>\""
  //   "Invalid handler type for method \"<name>\": <given type>, want <wanted type>"
  platform::Error SetMethodHandler(std::string_view method, std::any fn) override;

#define ZB_X(M, Req, Resp) \
  rpcstack::Owned<Resp> M(platform::ContextPtr ctx, const Req& in) override;
  ZB_GRPC_CONFIG_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X

 private:
  rpcstack::HandlerTable handlers;
};

// A new, empty handler-map server.
std::shared_ptr<rpcstack::UnimplementedService> NewUnimplementedConfigServiceV2Server();

// Registers a handler-map server of this service (anything else stops the
// process) under `name`.
void registerUnimplementedConfigServiceV2Server(rpcstack::ServiceRegistrar& s,
                                                std::shared_ptr<rpcstack::UnimplementedService> srv,
                                                std::string_view name);

// Registers `srv` under the full service name `name`, with a description
// whose metadata is the gzip form of a schema file that declares the service
// under that name ("rename-<name>-zunderby.logging.v2.ConfigServiceV2").
void RegisterConfigServiceV2ServerWithServiceRenamed(rpcstack::ServiceRegistrar& s,
                                                     std::shared_ptr<ConfigServiceV2Server> srv,
                                                     std::string_view name);

// Builds the default description and hands the handler-map server to the
// RPC stack's table of unimplemented services.
void InitConfigServiceV2();

}  // namespace zb::loggingpb
