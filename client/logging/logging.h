// The client of the logging service, as an API client: default endpoint,
// scopes and dial options, a connection pool, per-method retries and the
// client-info header on every call.
//
//   auto c = logging::NewClient(ctx, {});
//   if (!c.ok()) return c.error();
//   auto stream = (*c)->TailLogEntries(ctx);   // stream creation is retried
//   ...
//   (*c)->Close();
//
// A Client may be used from several tasks at once. Iterators may not.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "api/zunderby/logging/v2/loggingpb/logging_client.h"
#include "client/invoke/invoke.h"
#include "client/iterator/iterator.h"
#include "client/transport/dial.h"
#include "client/transport/option/option.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/grpc/client.h"
#include "platform/grpc/metadata.h"
#include "platform/result.h"
#include "zunderby/api/monitored_resource.pb.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::logging {

namespace logv2 = ::zunderby::logging::v2;
using CallOptionList = std::vector<invoke::CallOptionPtr>;
using TailLogEntriesStream = loggingpb::LoggingServiceV2_TailLogEntriesClient;

// The per-method call options, one list per method.
struct CallOptions {
  CallOptionList DeleteLog;
  CallOptionList WriteLogEntries;
  CallOptionList ListLogEntries;
  CallOptionList ListMonitoredResourceDescriptors;
  CallOptionList ListLogs;
  CallOptionList TailLogEntries;
};

// A list iterator: items are fetched page by page, lazily, on Next.
template <class Item>
class ItemIterator {
 public:
  using FetchResult = platform::Result<std::pair<std::vector<Item>, std::string>>;

  ItemIterator();
  ItemIterator(const ItemIterator&) = delete;
  ItemIterator& operator=(const ItemIterator&) = delete;

  // The next item, or an error: iterator::Done() at the end. Errors stay.
  platform::Result<Item> Next();
  iterator::PageInfo* PageInfo() { return pageInfo_.get(); }

  // The last page's whole response.
  std::shared_ptr<const google::protobuf::Message> Response;
  // Fetches one page: (page size, page token) to (items, next-page token).
  std::function<FetchResult(int64_t, const std::string&)> InternalFetch;

 private:
  std::deque<Item> items_;
  std::unique_ptr<iterator::PageInfo> pageInfo_;
  std::function<platform::Error()> nextFunc_;
};

using LogEntryIterator = ItemIterator<logv2::LogEntry>;
using MonitoredResourceDescriptorIterator =
    ItemIterator<zunderby::api::MonitoredResourceDescriptor>;
using StringIterator = ItemIterator<std::string>;

namespace internal {

// The implementation behind a Client.
class internalClient {
 public:
  virtual ~internalClient() = default;
  virtual platform::Error Close() = 0;
  virtual std::shared_ptr<rpcstack::Connection> Connection() = 0;
  virtual platform::Error DeleteLog(platform::ContextPtr ctx, const logv2::DeleteLogRequest& req,
                                    const CallOptionList& opts) = 0;
  virtual std::unique_ptr<LogEntryIterator> ListLogEntries(platform::ContextPtr ctx,
                                                           const logv2::ListLogEntriesRequest& req,
                                                           const CallOptionList& opts) = 0;
  virtual std::unique_ptr<StringIterator> ListLogs(platform::ContextPtr ctx,
                                                   const logv2::ListLogsRequest& req,
                                                   const CallOptionList& opts) = 0;
  virtual std::unique_ptr<MonitoredResourceDescriptorIterator> ListMonitoredResourceDescriptors(
      platform::ContextPtr ctx, const logv2::ListMonitoredResourceDescriptorsRequest& req,
      const CallOptionList& opts) = 0;
  virtual platform::Result<std::unique_ptr<TailLogEntriesStream>> TailLogEntries(
      platform::ContextPtr ctx, const CallOptionList& opts) = 0;
  virtual platform::Result<std::unique_ptr<logv2::WriteLogEntriesResponse>> WriteLogEntries(
      platform::ContextPtr ctx, const logv2::WriteLogEntriesRequest& req,
      const CallOptionList& opts) = 0;
  virtual void setZunderbyClientInfo(const std::vector<std::string>& keyval) = 0;
};

}  // namespace internal

class Client {
 public:
  Client(std::unique_ptr<internal::internalClient> impl, std::shared_ptr<CallOptions> opts)
      : callOptions(std::move(opts)), internalClient_(std::move(impl)) {}

  // Closes the connection pool; later calls fail with the closed-channel
  // error.
  platform::Error Close() { return internalClient_->Close(); }
  // One connection of the pool (kept for older callers).
  std::shared_ptr<rpcstack::Connection> Connection() { return internalClient_->Connection(); }

  platform::Error DeleteLog(platform::ContextPtr ctx, const logv2::DeleteLogRequest& req,
                            const CallOptionList& opts = {}) {
    return internalClient_->DeleteLog(std::move(ctx), req, opts);
  }
  platform::Result<std::unique_ptr<logv2::WriteLogEntriesResponse>> WriteLogEntries(
      platform::ContextPtr ctx, const logv2::WriteLogEntriesRequest& req,
      const CallOptionList& opts = {}) {
    return internalClient_->WriteLogEntries(std::move(ctx), req, opts);
  }
  std::unique_ptr<LogEntryIterator> ListLogEntries(platform::ContextPtr ctx,
                                                   const logv2::ListLogEntriesRequest& req,
                                                   const CallOptionList& opts = {}) {
    return internalClient_->ListLogEntries(std::move(ctx), req, opts);
  }
  std::unique_ptr<MonitoredResourceDescriptorIterator> ListMonitoredResourceDescriptors(
      platform::ContextPtr ctx, const logv2::ListMonitoredResourceDescriptorsRequest& req,
      const CallOptionList& opts = {}) {
    return internalClient_->ListMonitoredResourceDescriptors(std::move(ctx), req, opts);
  }
  std::unique_ptr<StringIterator> ListLogs(platform::ContextPtr ctx,
                                           const logv2::ListLogsRequest& req,
                                           const CallOptionList& opts = {}) {
    return internalClient_->ListLogs(std::move(ctx), req, opts);
  }
  // Opens the bidirectional tail stream; stream creation is retried on
  // codes 4, 13 and 14 until the context ends.
  platform::Result<std::unique_ptr<TailLogEntriesStream>> TailLogEntries(
      platform::ContextPtr ctx, const CallOptionList& opts = {}) {
    return internalClient_->TailLogEntries(std::move(ctx), opts);
  }

  // The per-method call options; shared with the implementation, so a
  // change made here is seen by every later call (not synchronised with
  // calls that are running).
  std::shared_ptr<CallOptions> callOptions;

 private:
  std::unique_ptr<internal::internalClient> internalClient_;
};

// The logging API's client with its default options followed by `opts`.
platform::Result<std::unique_ptr<Client>> NewClient(
    platform::ContextPtr ctx, const std::vector<transport::option::ClientOptionPtr>& opts);

// The five OAuth scopes of the logging API.
std::vector<std::string> DefaultAuthScopes();

// The name of the default-deadline switch:
// ZUNDERBY_API_CPP_EXPERIMENTAL_DISABLE_DEFAULT_DEADLINE.
std::string DisableDeadlineEnvVar();

// The version text of this build's language runtime: the key followed by
// the C++ compiler's version ("cpp12.2.0").
std::string RuntimeVersionText();

void Init();

// ---- implementation of the iterator template ----

template <class Item>
ItemIterator<Item>::ItemIterator() {
  auto [pi, next] = iterator::newPageInfo(
      [this](int64_t max_size, const std::string& token) -> platform::Result<std::string> {
        FetchResult r = InternalFetch(max_size, token);
        if (!r.ok()) return r.error();
        for (auto& item : r->first) items_.push_back(std::move(item));
        return std::move(r->second);
      },
      [this] { return static_cast<int>(items_.size()); }, [this] { items_.clear(); });
  pageInfo_ = std::move(pi);
  nextFunc_ = std::move(next);
}

template <class Item>
platform::Result<Item> ItemIterator<Item>::Next() {
  if (platform::Error err = nextFunc_()) return err;
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

}  // namespace zb::logging
