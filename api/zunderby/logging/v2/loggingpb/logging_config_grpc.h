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
// Becomes the default description's metadata, converted to std::string first. A renamed
// registration does not use this path as its metadata but the file made for the new name.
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

// The server interface, the hook, the handler-map server and the
// registrations, made from the list.
#define ZB_ADMIN_GRPC_SERVICE ConfigServiceV2
// This alias names the list without arguments, so ZB_ADMIN_GRPC_METHODS(X) first turns into
// ZB_GRPC_CONFIG_SERVICE_V2_METHODS(X) and then into one X(...) per method. Both macros must be
// defined before the include below, which is pasted as text inside this namespace; that is also
// why the logv2 and longrunningpb aliases have to be declared earlier. To add a method, extend the
// list: the source file expands the same one for its handlers, description and forwarding methods,
// so declarations and definitions stay matched. Each entry needs its name, request and response in
// that order.
#define ZB_ADMIN_GRPC_METHODS ZB_GRPC_CONFIG_SERVICE_V2_METHODS
#include "api/zunderby/logging/v2/loggingpb/admin_grpc_decl.inc"

}  // namespace zb::loggingpb
