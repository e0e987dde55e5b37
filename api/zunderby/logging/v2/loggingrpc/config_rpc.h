// The internal-RPC binding of zunderby.logging.v2.ConfigServiceV2: its server interfaces
// (the internal shape, which the handlers call, and the gRPC-shaped one
// declared beside it), one handler per unary method and the static
// descriptor of the service.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/result.h"
#include "rpc/rpc/types.h"
#include "rpc/rpcbind/rpcbind.h"
#include "zunderby/logging/v2/logging_config.pb.h"
#include "zunderby/longrunning/operations.pb.h"

namespace zb::loggingrpc {

namespace logv2 = ::zunderby::logging::v2;

// The unary methods in schema order: name, request, response, security
// level, request format, response format.
#define ZB_CONFIG_SERVICE_V2_METHODS(X)                                                            \
  X(ListBuckets, logv2::ListBucketsRequest, logv2::ListBucketsResponse, "", "", "")                \
  X(GetBucket, logv2::GetBucketRequest, logv2::LogBucket, "", "", "")                              \
  X(CreateBucketAsync, logv2::CreateBucketRequest, ::zunderby::longrunning::Operation, "", "", "") \
  X(UpdateBucketAsync, logv2::UpdateBucketRequest, ::zunderby::longrunning::Operation, "", "", "") \
  X(CreateBucket, logv2::CreateBucketRequest, logv2::LogBucket, "", "", "")                        \
  X(UpdateBucket, logv2::UpdateBucketRequest, logv2::LogBucket, "", "", "")                        \
  X(DeleteBucket, logv2::DeleteBucketRequest, ::google::protobuf::Empty, "", "", "")               \
  X(UndeleteBucket, logv2::UndeleteBucketRequest, ::google::protobuf::Empty, "", "", "")           \
  X(ListViews, logv2::ListViewsRequest, logv2::ListViewsResponse, "", "", "")                      \
  X(GetView, logv2::GetViewRequest, logv2::LogView, "", "", "")                                    \
  X(CreateView, logv2::CreateViewRequest, logv2::LogView, "", "", "")                              \
  X(UpdateView, logv2::UpdateViewRequest, logv2::LogView, "", "", "")                              \
  X(DeleteView, logv2::DeleteViewRequest, ::google::protobuf::Empty, "", "", "")                   \
  X(ListSinks, logv2::ListSinksRequest, logv2::ListSinksResponse, "", "", "")                      \
  X(GetSink, logv2::GetSinkRequest, logv2::LogSink, "", "", "")                                    \
  X(CreateSink, logv2::CreateSinkRequest, logv2::LogSink, "", "", "")                              \
  X(UpdateSink, logv2::UpdateSinkRequest, logv2::LogSink, "", "", "")                              \
  X(DeleteSink, logv2::DeleteSinkRequest, ::google::protobuf::Empty, "", "", "")                   \
  X(DisableSink, logv2::DisableSinkRequest, logv2::LogSink, "", "", "")                            \
  X(CreateLink, logv2::CreateLinkRequest, ::zunderby::longrunning::Operation, "", "", "")          \
  X(DeleteLink, logv2::DeleteLinkRequest, ::zunderby::longrunning::Operation, "", "", "")          \
  X(ListLinks, logv2::ListLinksRequest, logv2::ListLinksResponse, "", "", "")                      \
  X(GetLink, logv2::GetLinkRequest, logv2::Link, "", "", "")                                       \
  X(ListExclusions, logv2::ListExclusionsRequest, logv2::ListExclusionsResponse, "", "", "")       \
  X(GetExclusion, logv2::GetExclusionRequest, logv2::LogExclusion, "", "", "")                     \
  X(CreateExclusion, logv2::CreateExclusionRequest, logv2::LogExclusion, "", "", "")               \
  X(UpdateExclusion, logv2::UpdateExclusionRequest, logv2::LogExclusion, "", "", "")               \
  X(DeleteExclusion, logv2::DeleteExclusionRequest, ::google::protobuf::Empty, "", "", "")         \
  X(GetCmekSettings, logv2::GetCmekSettingsRequest, logv2::CmekSettings, "", "", "")               \
  X(UpdateCmekSettings, logv2::UpdateCmekSettingsRequest, logv2::CmekSettings, "", "", "")         \
  X(GetSettings, logv2::GetSettingsRequest, logv2::Settings, "", "", "")                           \
  X(UpdateSettings, logv2::UpdateSettingsRequest, logv2::Settings, "", "", "")                     \
  X(SearchSavedQueries, logv2::SearchSavedQueriesRequest, logv2::SearchSavedQueriesResponse,       \
    "PRIVACY_AND_INTEGRITY", "", "")                                                               \
  X(GetSavedQuery, logv2::GetSavedQueryRequest, logv2::SavedQuery, "PRIVACY_AND_INTEGRITY", "",    \
    "")                                                                                            \
  X(CreateSavedQuery, logv2::CreateSavedQueryRequest, logv2::SavedQuery, "PRIVACY_AND_INTEGRITY",  \
    "", "")                                                                                        \
  X(UpdateSavedQuery, logv2::UpdateSavedQueryRequest, logv2::SavedQuery, "PRIVACY_AND_INTEGRITY",  \
    "", "")                                                                                        \
  X(SearchSharedQueries, logv2::SearchSharedQueriesRequest, logv2::SearchSharedQueriesResponse,    \
    "PRIVACY_AND_INTEGRITY", "", "")                                                               \
  X(DeleteSavedQuery, logv2::DeleteSavedQueryRequest, ::google::protobuf::Empty,                   \
    "PRIVACY_AND_INTEGRITY", "", "")                                                               \
  X(CreateRecentQuery, logv2::CreateRecentQueryRequest, logv2::RecentQuery,                        \
    "PRIVACY_AND_INTEGRITY", "", "")                                                               \
  X(SearchRecentQueries, logv2::SearchRecentQueriesRequest, logv2::SearchRecentQueriesResponse,    \
    "PRIVACY_AND_INTEGRITY", "", "")                                                               \
  X(CopyLogEntries, logv2::CopyLogEntriesRequest, ::zunderby::longrunning::Operation,              \
    "PRIVACY_AND_INTEGRITY", "", "")                                                               \
  X(MoveBucket, logv2::MoveBucketRequest, ::zunderby::longrunning::Operation, "", "", "")          \
  X(RedactLogEntries, logv2::RedactLogEntriesRequest, ::zunderby::longrunning::Operation,          \
    "PRIVACY_AND_INTEGRITY", "", "")

// The server interfaces, the handlers and the descriptor, made from the list.
#define ZB_RPCBIND_SERVICE ConfigServiceV2
// The list is itself a macro that takes a macro X and applies it to each row, so a method is
// added, dropped or retyped in one place; config_rpc.cc names the same list for the definitions.
// For example, CreateBucketAsync and CreateBucket both take a CreateBucketRequest, but the first
// row answers with a longrunning Operation and the second with the LogBucket itself. Every format
// field here is empty, while the security level differs by row: CopyLogEntries and
// RedactLogEntries carry PRIVACY_AND_INTEGRITY, and MoveBucket between them has an empty one. Keep
// the rows in schema order when editing.
#define ZB_RPCBIND_METHODS ZB_CONFIG_SERVICE_V2_METHODS
// Names the function through which the descriptor is reached. config_rpc.cc must set the same
// name, and Init in loggingrpc.cc calls it after longrunningrpc::Init, since several rows return
// Operation. Registration keeps the descriptor's address, under both its short and its full name,
// so the object has to be one static instance and not a temporary. loggingrpc.h includes five
// headers that each give these ZB_RPCBIND_ macros other values, so the setting must not outlast
// the include below; that is why the .cc file sets them all again.
#define ZB_RPCBIND_DESC ConfigServiceV2Desc
#include "rpc/rpcbind/servicedecl.inc"

}  // namespace zb::loggingrpc
