// The logging service, metrics and usage schemas as registered in the
// process-wide descriptor pool: names, declaration order, type-builder counts
// and slots, index paths, imports, and the options of methods and fields.

// These tests read deprecated fields on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/prototext/descriptors.h"
#include "storage/quelmar/annotations/proto/semantic_annotations.pb.h"
#include "zunderby/api/auditing.pb.h"
#include "zunderby/api/authz.pb.h"
#include "zunderby/api/client.pb.h"
#include "zunderby/api/error.pb.h"
#include "zunderby/api/field_behavior.pb.h"
#include "zunderby/api/policy.pb.h"
#include "zunderby/api/resource.pb.h"
#include "zunderby/api/visibility.pb.h"
#include "zunderby/logging/data_governance.pb.h"
#include "zunderby/logging/v2/logging.pb.h"
#include "zunderby/logging/v2/logging_billing.pb.h"
#include "zunderby/logging/v2/logging_metrics.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
namespace api = zunderby::api;

// These strings are the keys the files are registered under in the pool. FindFileByName compares
// the whole name, so they must equal the import path character for character.
constexpr char kLogging[] = "zunderby/logging/v2/logging.proto";
constexpr char kMetrics[] = "zunderby/logging/v2/logging_metrics.proto";
constexpr char kBilling[] = "zunderby/logging/v2/logging_billing.proto";

// The generated pool holds the schemas whose generated code is linked into this binary. A lookup
// for something that is not linked in returns null instead of throwing, so lookups here are
// followed by a null check.
const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

// Adds the package shared by the three files. Nested names keep their dots, so
// Q("LogMetric.ApiVersion") gives "zunderby.logging.v2.LogMetric.ApiVersion". Names that already
// carry a package must not pass through here, or they would be prefixed twice.
std::string Q(const std::string& n) { return "zunderby.logging.v2." + n; }

// Reports a missing file but still returns null. The fatal ASSERT macros contain a bare return and
// so cannot be used in a function with a result. A test that wants to stop before dereferencing
// has to assert on the returned pointer itself.
const FileDescriptor* File(const std::string& path) {
  const FileDescriptor* f = Pool()->FindFileByName(path);
  EXPECT_NE(f, nullptr) << path;
  return f;
}

// Takes a name relative to the package, with dots for nesting, such as "AggregationQuery.OrderBy".
// Like File, it records a non-fatal failure and returns null when the lookup fails.
const Descriptor* Message(const std::string& name) {
  const Descriptor* d = Pool()->FindMessageTypeByName(Q(name));
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// The pool is one namespace across files, and the three schemas share a package. A lookup by name
// would still succeed if a message moved from one file to another, so the test also compares the
// owning file.
TEST(LoggingServiceSchemas, EveryFullNameResolvesInItsFile) {
  struct Want {
    const char* file;
    // Names are relative to the package. Map fields appear through the nested entry message that
    // the protobuf compiler creates for them, which is why names such as
    // "WriteLogEntriesRequest.LabelsEntry" belong in the list.
    std::vector<std::string> messages, enums, services;
  };
  const Want kWants[] = {
      {kLogging,
       {"DeleteLogRequest",
        "WriteLogEntriesRequest",
        "WriteLogEntriesRequest.LabelsEntry",
        "WriteLogEntriesResponse",
        "WriteLogEntriesPartialErrors",
        "WriteLogEntriesPartialErrors.LogEntryErrorsEntry",
        "ListLogEntriesRequest",
        "ListLogEntriesResponse",
        "ListLogViewsRequest",
        "ListLogViewsResponse",
        "ReadLogEntriesRequest",
        "ReadLogEntriesResponse",
        "StreamingListLogEntriesRequest",
        "StreamingListLogEntriesRequest.StreamingParams",
        "StreamingListLogEntriesResponse",
        "AggregateLogsRequest",
        "AggregationQuery",
        "AggregationQuery.Aggregation",
        "AggregationQuery.Aggregation.CountOperation",
        "AggregationQuery.Aggregation.SumOperation",
        "AggregationQuery.OrderBy",
        "AggregateLogsResponse",
        "AggregationQueryResult",
        "AggregationQueryResult.AggregationRow",
        "AggregationQueryResult.AggregationValue",
        "ListMonitoredResourceDescriptorsRequest",
        "ListMonitoredResourceDescriptorsResponse",
        "ListLogsRequest",
        "ListLogsResponse",
        "ResourceKeys",
        "ListResourceKeysRequest",
        "ListResourceKeysResponse",
        "ListResourceValuesRequest",
        "ListResourceValuesResponse",
        "TailLogEntriesRequest",
        "TailLogEntriesResponse",
        "TailLogEntriesResponse.SuppressionInfo"},
       {"StreamingListLogEntriesResponse.StreamState", "AggregationQueryResult.ErrorType",
        "AggregationQueryResult.AggregationRow.EstimatedAccuracy",
        "TailLogEntriesResponse.SuppressionInfo.Reason"},
       {"LoggingServiceV2"}},
      {kMetrics,
       {"LogMetric", "LogMetric.LabelExtractorsEntry", "ListLogMetricsRequest",
        "ListLogMetricsResponse", "GetLogMetricRequest", "CreateLogMetricRequest",
        "UpdateLogMetricRequest", "DeleteLogMetricRequest"},
       {"LogMetric.ApiVersion"},
       {"MetricsServiceV2"}},
      {kBilling,
       {"GetUsageByResourceTypeRequest", "ResourceTypeUsage", "GetUsageByResourceTypeResponse"},
       {},
       {"BillingService"}},
  };
  for (const Want& w : kWants) {
    SCOPED_TRACE(w.file);
    // A fatal failure leaves the whole test, so the files listed after a missing one are not
    // examined in that run.
    ASSERT_NE(File(w.file), nullptr);
    EXPECT_EQ(File(w.file)->package(), "zunderby.logging.v2");
    EXPECT_EQ(File(w.file)->syntax(), FileDescriptor::SYNTAX_PROTO3);
    for (const std::string& n : w.messages) {
      // The direct lookup with a fatal check gives one failure per missing name. Going through
      // Message would record a second one for the same cause.
      const Descriptor* d = Pool()->FindMessageTypeByName(Q(n));
      ASSERT_NE(d, nullptr) << n;
      EXPECT_EQ(d->file()->name(), w.file) << n;
    }
    for (const std::string& n : w.enums) {
      const EnumDescriptor* d = Pool()->FindEnumTypeByName(Q(n));
      ASSERT_NE(d, nullptr) << n;
      EXPECT_EQ(d->file()->name(), w.file) << n;
    }
    for (const std::string& n : w.services) {
      const ServiceDescriptor* d = Pool()->FindServiceByName(Q(n));
      ASSERT_NE(d, nullptr) << n;
      EXPECT_EQ(d->file()->name(), w.file) << n;
    }
  }
}

// The logging file's 27 top-level messages in declaration order, then the
// flattened slots of the nested messages (map entries included) and enums.
TEST(LoggingServiceSchemas, LoggingFileSlots) {
  // Positions matter here, unlike in the lookup test above: inserting or moving a message shifts
  // the slots after it, and the comparison with the flattened list fails.
  const FileDescriptor* f = File(kLogging);
  ASSERT_NE(f, nullptr);
  // After the top-level messages, the nested ones follow parent by parent, with a parent's direct
  // children placed before its grandchildren. So Aggregation and OrderBy take slots 30 and 31,
  // Aggregation's own CountOperation and SumOperation take 32 and 33, and AggregationQueryResult's
  // children start at 34. The last slot, 36, agrees with the total of 37 in FileCounts.
  const std::vector<std::string> kMessages = {
      "DeleteLogRequest", "WriteLogEntriesRequest", "WriteLogEntriesResponse",
      "WriteLogEntriesPartialErrors", "ListLogEntriesRequest", "ListLogEntriesResponse",
      "ListLogViewsRequest", "ListLogViewsResponse", "ReadLogEntriesRequest",
      "ReadLogEntriesResponse", "StreamingListLogEntriesRequest", "StreamingListLogEntriesResponse",
      "AggregateLogsRequest", "AggregationQuery", "AggregateLogsResponse", "AggregationQueryResult",
      "ListMonitoredResourceDescriptorsRequest", "ListMonitoredResourceDescriptorsResponse",
      "ListLogsRequest", "ListLogsResponse", "ResourceKeys", "ListResourceKeysRequest",
      "ListResourceKeysResponse", "ListResourceValuesRequest", "ListResourceValuesResponse",
      "TailLogEntriesRequest", "TailLogEntriesResponse",
      // Slots 27 to 36.
      "WriteLogEntriesRequest.LabelsEntry", "WriteLogEntriesPartialErrors.LogEntryErrorsEntry",
      "StreamingListLogEntriesRequest.StreamingParams", "AggregationQuery.Aggregation",
      "AggregationQuery.OrderBy", "AggregationQuery.Aggregation.CountOperation",
      "AggregationQuery.Aggregation.SumOperation", "AggregationQueryResult.AggregationRow",
      "AggregationQueryResult.AggregationValue", "TailLogEntriesResponse.SuppressionInfo"};
  // The enums are all nested in messages and follow the order of their enclosing messages. An enum
  // directly inside a message precedes those of its nested messages, so ErrorType comes before
  // AggregationRow.EstimatedAccuracy.
  const std::vector<std::string> kEnums = {
      "StreamingListLogEntriesResponse.StreamState", "AggregationQueryResult.ErrorType",
      "AggregationQueryResult.AggregationRow.EstimatedAccuracy",
      "TailLogEntriesResponse.SuppressionInfo.Reason"};

  EXPECT_EQ(f->message_type_count(), 27);
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  zb::prototext::FlatFile flat = zb::prototext::Flatten(f);
  // Full names are compared instead of descriptor pointers, so a mismatch prints readable lists
  // that show which slot moved.
  std::vector<std::string> messages, enums;
  for (const Descriptor* d : flat.messages) messages.push_back(d->full_name());
  for (const EnumDescriptor* e : flat.enums) enums.push_back(e->full_name());
  std::vector<std::string> want_messages, want_enums;
  for (const std::string& n : kMessages) want_messages.push_back(Q(n));
  for (const std::string& n : kEnums) want_enums.push_back(Q(n));
  // Vector equality covers length as well as order, so an added message fails here even if the
  // earlier slots are unchanged.
  EXPECT_EQ(messages, want_messages);
  EXPECT_EQ(enums, want_enums);
  EXPECT_TRUE(flat.extensions.empty());
  EXPECT_EQ(flat.services, 1);
}

// Type-builder counts: enums, messages (nested and map entries included),
// extensions, services.
TEST(LoggingServiceSchemas, FileCounts) {
  struct Counts {
    const char* path;
    // These are size_t because they are compared with vector sizes, which avoids a signed and
    // unsigned comparison. The service total is a plain number in FlatFile, not a list, hence the
    // int below.
    size_t enums, messages, extensions;
    int services;
  };
  // The totals include nested types. Logging has 27 top-level messages plus 10 nested ones, which
  // makes 37. Metrics has 7 plus the LabelExtractorsEntry map entry, which makes 8. A new map
  // field therefore raises the message count by one.
  const Counts kWant[] = {
      {kLogging, 4, 37, 0, 1},
      {kMetrics, 1, 8, 0, 1},
      {kBilling, 0, 3, 0, 1},
  };
  for (const Counts& c : kWant) {
    const FileDescriptor* f = File(c.path);
    ASSERT_NE(f, nullptr);
    zb::prototext::FlatFile flat = zb::prototext::Flatten(f);
    EXPECT_EQ(flat.enums.size(), c.enums) << c.path;
    EXPECT_EQ(flat.messages.size(), c.messages) << c.path;
    EXPECT_EQ(flat.extensions.size(), c.extensions) << c.path;
    EXPECT_EQ(flat.services, c.services) << c.path;
  }
}

// An index path leads from the file down to a type. Each step but the last is an index among the
// messages at that level, and the last is the type's own index among its siblings of the same
// kind.
TEST(LoggingServiceSchemas, IndexPaths) {
  struct Path {
    const char* name;
    // Selects the lookup and the IndexPath overload. Messages and enums are numbered separately,
    // so the path alone is ambiguous: AggregationRow and ErrorType both have {15, 0}.
    bool is_enum;
    std::vector<int> path;
  };
  // For example, SumOperation is {13, 0, 1}: top-level message 13 is AggregationQuery, its nested
  // message 0 is Aggregation, and SumOperation is nested message 1 in that. Paths restart in each
  // file, so DeleteLogRequest and LogMetric are both {0}.
  const Path kWant[] = {
      {"DeleteLogRequest", false, {0}},
      {"WriteLogEntriesPartialErrors", false, {3}},
      {"ListLogEntriesRequest", false, {4}},
      {"StreamingListLogEntriesRequest.StreamingParams", false, {10, 0}},
      {"StreamingListLogEntriesResponse", false, {11}},
      {"StreamingListLogEntriesResponse.StreamState", true, {11, 0}},
      {"AggregateLogsRequest", false, {12}},
      {"AggregationQuery.Aggregation", false, {13, 0}},
      {"AggregationQuery.Aggregation.CountOperation", false, {13, 0, 0}},
      {"AggregationQuery.Aggregation.SumOperation", false, {13, 0, 1}},
      {"AggregationQuery.OrderBy", false, {13, 1}},
      {"AggregationQueryResult.AggregationRow", false, {15, 0}},
      {"AggregationQueryResult.AggregationValue", false, {15, 1}},
      {"AggregationQueryResult.ErrorType", true, {15, 0}},
      {"AggregationQueryResult.AggregationRow.EstimatedAccuracy", true, {15, 0, 0}},
      {"ListMonitoredResourceDescriptorsRequest", false, {16}},
      {"ResourceKeys", false, {20}},
      {"ListResourceValuesResponse", false, {24}},
      {"TailLogEntriesRequest", false, {25}},
      {"TailLogEntriesResponse", false, {26}},
      {"TailLogEntriesResponse.SuppressionInfo", false, {26, 0}},
      {"TailLogEntriesResponse.SuppressionInfo.Reason", true, {26, 0, 0}},
      {"LogMetric", false, {0}},
      {"LogMetric.ApiVersion", true, {0, 0}},
      {"DeleteLogMetricRequest", false, {6}},
      {"GetUsageByResourceTypeResponse", false, {2}},
  };
  for (const Path& p : kWant) {
    std::vector<int> got;
    if (p.is_enum) {
      const EnumDescriptor* e = Pool()->FindEnumTypeByName(Q(p.name));
      ASSERT_NE(e, nullptr) << p.name;
      got = zb::prototext::IndexPath(e);
    } else {
      // Message has already reported the name if the lookup failed, so the check that follows just
      // has to stop the test.
      const Descriptor* d = Message(p.name);
      ASSERT_NE(d, nullptr);
      got = zb::prototext::IndexPath(d);
    }
    EXPECT_EQ(got, p.path) << p.name;
  }
}

// The lists hold direct imports in the order the schema file states them. Reordering import lines
// without adding or removing one is enough to fail this test.
TEST(LoggingServiceSchemas, ImportsInOrder) {
  struct Imports {
    const char* path;
    std::vector<std::string> imports;
  };
  const Imports kWant[] = {
      {kLogging,
       {"zunderby/api/auditing.proto", "zunderby/api/authz.proto", "zunderby/api/client.proto",
        "zunderby/api/error.proto", "zunderby/api/field_behavior.proto",
        "zunderby/api/monitored_resource.proto", "zunderby/api/policy.proto",
        "zunderby/api/resource.proto", "zunderby/api/visibility.proto",
        "zunderby/logging/data_governance.proto", "zunderby/logging/v2/log_entry.proto",
        "zunderby/logging/v2/logging_config.proto", "google/protobuf/duration.proto",
        "google/protobuf/empty.proto", "google/protobuf/field_mask.proto",
        "google/protobuf/timestamp.proto", "zunderby/rpc/status.proto",
        "storage/quelmar/annotations/proto/semantic_annotations.proto"}},
      {kMetrics,
       {"zunderby/api/auditing.proto", "zunderby/api/authz.proto", "zunderby/api/client.proto",
        "zunderby/api/distribution.proto", "zunderby/api/field_behavior.proto",
        "zunderby/api/metric.proto", "zunderby/api/policy.proto", "zunderby/api/resource.proto",
        "zunderby/api/visibility.proto", "zunderby/logging/data_governance.proto",
        "google/protobuf/duration.proto", "google/protobuf/empty.proto",
        "google/protobuf/field_mask.proto", "google/protobuf/timestamp.proto"}},
      {kBilling,
       {"zunderby/api/auditing.proto", "zunderby/api/authz.proto",
        "zunderby/api/field_behavior.proto", "zunderby/api/policy.proto",
        "zunderby/api/visibility.proto", "zunderby/logging/data_governance.proto",
        "google/protobuf/timestamp.proto"}},
  };
  for (const Imports& w : kWant) {
    const FileDescriptor* f = File(w.path);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    // dependency(i) covers direct imports and does not follow them further, so a file reached
    // through another import does not appear.
    for (int i = 0; i < f->dependency_count(); i++) got.push_back(f->dependency(i)->name());
    EXPECT_EQ(got, w.imports) << w.path;
  }
}

// One method as its table row reads: kind, options in the table's notation.
struct MethodRow {
  const char* name;
  // Request and response names without a dot are taken to be in the logging package, and
  // CheckService qualifies them. A name with a dot must be complete, as in
  // "google.protobuf.Empty".
  const char* in;
  const char* out;
  bool client_stream, server_stream;
  const char*
      policy;  // selectors joined by ";", "+dev" for an active-developer method, "-" for none
  const char* audit;      // "" for none
  const char* signature;  // "" for none
  // Compared with what zb::prototext::SecurityLevel returns for the method. The tables below use
  // either 0 or kPriv.
  int security_level;
  // Compared exactly as written. Unlike the request and response names, it is not qualified, so a
  // type has to be given by its full name here.
  const char* legacy_result_type;
  bool deprecated;
  const char* visibility;  // "" for none
};

// Builds the policy column of a row from the method options. Selectors are joined with ";" in
// their stored order, and "+dev" is added once at the end, giving "log_name+dev" or
// "resource_names;project_ids". An absent option gives "-", while a policy that is present but has
// no selectors and no developer flag gives an empty string, so the two cases stay distinct.
std::string PolicyText(const google::protobuf::MethodOptions& o) {
  if (!o.HasExtension(api::method_policy)) return "-";
  const api::MethodPolicy& p = o.GetExtension(api::method_policy);
  std::string s;
  for (const api::FieldPolicy& r : p.request_policies()) {
    if (!s.empty()) s += ";";
    s += r.selector();
    // The common type "RESOURCE" is left out to keep rows short, and another type would show as
    // "selector(TYPE)". No row below has parentheses, so the tables also state that each request
    // policy has the type RESOURCE.
    if (r.resource_type() != "RESOURCE") s += "(" + r.resource_type() + ")";
  }
  if (p.active_developer_method()) s += "+dev";
  return s;
}

// Returns void so that the fatal checks can be used. Such a failure leaves this function but not
// the calling test, which carries on with its next statement. Rows are matched with methods by
// position, so they must stay in declaration order.
void CheckService(const ServiceDescriptor* s, const std::vector<MethodRow>& rows) {
  ASSERT_NE(s, nullptr);
  // This has to be fatal: the loop indexes rows by method number, and a shorter table would be
  // read past its end.
  ASSERT_EQ(s->method_count(), static_cast<int>(rows.size()));
  // "DeleteLogRequest" becomes "zunderby.logging.v2.DeleteLogRequest", and "google.protobuf.Empty"
  // passes unchanged. The dot is the sole test, so a nested message of the logging package would
  // need its full name in the table.
  auto qualify = [](const std::string& n) { return n.find('.') == std::string::npos ? Q(n) : n; };
  for (int i = 0; i < s->method_count(); i++) {
    const MethodDescriptor* m = s->method(i);
    const MethodRow& w = rows[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(m->name(), w.name);
    EXPECT_EQ(m->input_type()->full_name(), qualify(w.in));
    EXPECT_EQ(m->output_type()->full_name(), qualify(w.out));
    EXPECT_EQ(m->client_streaming(), w.client_stream);
    EXPECT_EQ(m->server_streaming(), w.server_stream);
    const auto& o = m->options();
    EXPECT_EQ(PolicyText(o), w.policy);
    // A missing option and one with an empty directive both read as "" here, so an empty table
    // cell does not tell them apart. The same holds for the visibility comparison below.
    EXPECT_EQ(o.HasExtension(api::method_auditing)
                  ? o.GetExtension(api::method_auditing).directive()
                  : "",
              w.audit);
    // The signature option is repeated, so its presence is tested by count. An empty cell requires
    // zero entries, and otherwise exactly one is expected, checked fatally before entry 0 is read.
    // The commas in "log_name,resource,labels,entries" are part of that single entry, not
    // separators between several signatures.
    if (*w.signature == '\0') {
      EXPECT_EQ(o.ExtensionSize(api::method_signature), 0);
    } else {
      ASSERT_EQ(o.ExtensionSize(api::method_signature), 1);
      EXPECT_EQ(o.GetExtension(api::method_signature, 0), w.signature);
    }
    EXPECT_EQ(zb::prototext::SecurityLevel(m), w.security_level);
    EXPECT_EQ(zb::prototext::LegacyResultType(m), w.legacy_result_type);
    // The message formats and the two absent options further down are the same for the methods of
    // the three services, so they are fixed here and have no table column. A method that differs
    // would need a new field in MethodRow.
    EXPECT_EQ(zb::prototext::RequestFormat(m), zb::prototext::UNCOMPRESSED);
    EXPECT_EQ(zb::prototext::ResponseFormat(m), zb::prototext::UNCOMPRESSED);
    EXPECT_EQ(o.deprecated(), w.deprecated);
    EXPECT_EQ(o.HasExtension(api::method_visibility)
                  ? o.GetExtension(api::method_visibility).restriction()
                  : "",
              w.visibility);
    EXPECT_FALSE(o.HasExtension(api::http));
    EXPECT_FALSE(o.HasExtension(kelvane::data_governance_response));
  }
}

constexpr int kPriv = zb::prototext::PRIVACY_AND_INTEGRITY;
// Used in the legacy result type column, for the methods that stream from the server alone. It is
// a different name from the "google.protobuf.Empty" that delete methods return, and the two are
// not interchangeable in the tables.
constexpr char kEmpty[] = "zunderby.protobuf.Empty";
constexpr char kReadAudit[] = "AUDIT_REQUEST_AND_RESPONSE,READ_ACTION";

TEST(LoggingServiceSchemas, LoggingServiceMethods) {
  const ServiceDescriptor* s = Pool()->FindServiceByName("zunderby.logging.v2.LoggingServiceV2");
  // CheckService tests for null as well, but the options are read before it is called, so the
  // pointer has to be checked here first.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->options().ByteSizeLong(), 0u);  // no host, no scopes, nothing else
  // Some rows differ in a single cell and are easy to mix up. ReadLogEntries and
  // ReadLogEntriesLegacy share everything but the name and the deprecated flag, which is set on
  // the former. ListMonitoredResourceDescriptors is the one row with "-", meaning it has no method
  // policy at all.
  CheckService(
      s,
      {
          {"DeleteLog", "DeleteLogRequest", "google.protobuf.Empty", false, false, "log_name+dev",
           "AUDIT_REQUEST_ONLY,WRITE_ACTION", "log_name", kPriv, "", false, ""},
          {"WriteLogEntries", "WriteLogEntriesRequest", "WriteLogEntriesResponse", false, false,
           "log_name;entries.log_name", "AUDIT_EXEMPTED,WRITE_ACTION",
           "log_name,resource,labels,entries", kPriv, "", false, ""},
          {"ListLogEntries", "ListLogEntriesRequest", "ListLogEntriesResponse", false, false,
           "resource_names;project_ids", kReadAudit, "resource_names,filter,order_by", kPriv, "",
           false, ""},
          {"ListLogViews", "ListLogViewsRequest", "ListLogViewsResponse", false, false, "parent",
           kReadAudit, "", 0, "", false, "CONSOLE_PREVIEW"},
          {"ReadLogEntries", "ReadLogEntriesRequest", "ReadLogEntriesResponse", false, true,
           "resource_names", kReadAudit, "", kPriv, kEmpty, true, "READ_LOG_ENTRIES_PREVIEW"},
          {"ReadLogEntriesLegacy", "ReadLogEntriesRequest", "ReadLogEntriesResponse", false, true,
           "resource_names", kReadAudit, "", kPriv, kEmpty, false, "READ_LOG_ENTRIES_PREVIEW"},
          {"StreamingListLogEntries", "StreamingListLogEntriesRequest",
           "StreamingListLogEntriesResponse", true, true, "resource_names", kReadAudit, "", kPriv,
           "", false, "READ_LOG_ENTRIES_PREVIEW"},
          {"AggregateLogs", "AggregateLogsRequest", "AggregateLogsResponse", false, true,
           "resource_names", kReadAudit, "", kPriv, kEmpty, false, "AGGREGATIONS_PREVIEW"},
          {"ListMonitoredResourceDescriptors", "ListMonitoredResourceDescriptorsRequest",
           "ListMonitoredResourceDescriptorsResponse", false, false, "-", "AUDIT_EXEMPTED", "", 0,
           "", false, ""},
          {"ListLogs", "ListLogsRequest", "ListLogsResponse", false, false, "parent", kReadAudit,
           "parent", kPriv, "", false, ""},
          {"ListResourceKeys", "ListResourceKeysRequest", "ListResourceKeysResponse", false, false,
           "parent", kReadAudit, "", 0, "", false, "CATALOG_PREVIEW"},
          {"ListResourceValues", "ListResourceValuesRequest", "ListResourceValuesResponse", false,
           false, "parent", kReadAudit, "", 0, "", false, "CATALOG_PREVIEW"},
          {"TailLogEntries", "TailLogEntriesRequest", "TailLogEntriesResponse", true, true,
           "resource_names", kReadAudit, "", kPriv, "", false, ""},
      });
}

TEST(LoggingServiceSchemas, MetricsAndUsageServiceMethods) {
  const ServiceDescriptor* metrics =
      Pool()->FindServiceByName("zunderby.logging.v2.MetricsServiceV2");
  ASSERT_NE(metrics, nullptr);
  // A serialized size of zero proves that no option is set, including ones this test does not know
  // by name. The billing service cannot be checked this way because it carries a visibility
  // option.
  EXPECT_EQ(metrics->options().ByteSizeLong(), 0u);
  // The security level is 0 throughout this table, unlike most logging methods. The update method
  // also takes its policy from metric_name, whereas create takes it from parent.
  CheckService(
      metrics,
      {
          {"ListLogMetrics", "ListLogMetricsRequest", "ListLogMetricsResponse", false, false,
           "parent", kReadAudit, "parent", 0, "", false, ""},
          {"GetLogMetric", "GetLogMetricRequest", "LogMetric", false, false, "metric_name",
           "AUDIT_REQUEST_ONLY,READ_ACTION", "metric_name", 0, "", false, ""},
          {"CreateLogMetric", "CreateLogMetricRequest", "LogMetric", false, false, "parent+dev",
           "AUDIT_REQUEST_AND_RESPONSE,WRITE_ACTION", "parent,metric", 0, "", false, ""},
          {"UpdateLogMetric", "UpdateLogMetricRequest", "LogMetric", false, false,
           "metric_name+dev", "AUDIT_REQUEST_AND_RESPONSE,WRITE_ACTION", "metric_name,metric", 0,
           "", false, ""},
          {"DeleteLogMetric", "DeleteLogMetricRequest", "google.protobuf.Empty", false, false,
           "metric_name+dev", "AUDIT_REQUEST_ONLY,WRITE_ACTION", "metric_name", 0, "", false, ""},
      });

  const ServiceDescriptor* billing =
      Pool()->FindServiceByName("zunderby.logging.v2.BillingService");
  ASSERT_NE(billing, nullptr);
  CheckService(billing, {
                            {"GetUsageByResourceType", "GetUsageByResourceTypeRequest",
                             "GetUsageByResourceTypeResponse", false, false, "name",
                             "AUDIT_REQUEST_ONLY,READ_ACTION", "", 0, "", false, "BILLING_PREVIEW"},
                        });
  // The service and every message of the usage file carry the same restriction.
  EXPECT_EQ(billing->options().GetExtension(api::api_visibility).restriction(), "BILLING_PREVIEW");
  const FileDescriptor* f = billing->file();
  // This walks top-level messages. That covers the whole file as long as nothing is nested in it,
  // which FileCounts and IndexPaths support: three messages in total, with a top-level one at
  // index 2.
  for (int i = 0; i < f->message_type_count(); i++) {
    EXPECT_EQ(f->message_type(i)->options().GetExtension(api::message_visibility).restriction(),
              "BILLING_PREVIEW")
        << f->message_type(i)->name();
  }
}

// A field's options in the schema tables' notation, in a fixed order.
std::string Notes(const FieldDescriptor* f) {
  const google::protobuf::FieldOptions& o = f->options();
  std::vector<std::string> parts;
  // Behaviors keep their stored order and are not deduplicated. A field that states one twice
  // yields "OPTIONAL; OPTIONAL", as the row for ReadLogEntriesRequest.order_by expects.
  for (int i = 0; i < o.ExtensionSize(api::field_behavior); i++) {
    parts.push_back(api::FieldBehavior_Name(o.GetExtension(api::field_behavior, i)));
  }
  if (o.deprecated()) parts.push_back("deprecated");
  if (o.HasExtension(api::resource_reference)) {
    // A reference can name the resource itself or the kind of its children. The two produce
    // different prefixes, "ref" and "child ref", so swapping them in the schema is noticed.
    const api::ResourceReference& r = o.GetExtension(api::resource_reference);
    if (!r.type().empty()) parts.push_back("ref " + r.type());
    if (!r.child_type().empty()) parts.push_back("child ref " + r.child_type());
  }
  if (o.HasExtension(api::field_auditing))
    parts.push_back("audit " + o.GetExtension(api::field_auditing).directive());
  if (o.HasExtension(api::authz)) {
    const std::string& p = o.GetExtension(api::authz).permissions();
    // An authz option that lists no permissions still counts as present and yields the bare word
    // "authz", as on ListLogViewsRequest.parent. Dropping it would make the field look as if it
    // had no such option.
    parts.push_back(p.empty() ? "authz" : "authz " + p);
  }
  if (o.HasExtension(api::field_policy))
    parts.push_back("policy " + o.GetExtension(api::field_policy).resource_type());
  if (o.HasExtension(api::field_visibility)) {
    parts.push_back("visibility " + o.GetExtension(api::field_visibility).restriction());
  }
  if (o.HasExtension(quelmar::semantic_type)) {
    parts.push_back("(quelmar.semantic_type) " +
                    quelmar::SemanticType_Name(o.GetExtension(quelmar::semantic_type)));
  }
  if (o.HasExtension(kelvane::data_governance)) {
    const kelvane::LoggingDataGovernance& g = o.GetExtension(kelvane::data_governance);
    namespace cl = privacy::data_governance::attributes::classification;
    // Enum names are printed instead of numbers, giving text such as "gov SOURCE_CUSTOMER
    // CONTEXT_ATTRIBUTE", which the shared fragments in FieldNotes repeat.
    parts.push_back("gov " + cl::Source_Name(g.source()) + " " +
                    cl::SemanticContext_Name(g.semantic_context()));
  }
  std::string s;
  // The separator goes in front of each part but the first, so {"OPTIONAL", "audit AUDIT"} becomes
  // "OPTIONAL; audit AUDIT". A field with none of these options gives an empty string.
  for (const std::string& p : parts) s += (s.empty() ? "" : "; ") + p;
  return s;
}

// Fields whose notes differ from their look-alikes, or that carry an option
// used nowhere else; a transcription slip shows up here first.
TEST(LoggingServiceSchemas, FieldNotes) {
  const std::string kLog = "logging.zunderbyapis.com/Log";
  const std::string kMetric = "logging.zunderbyapis.com/LogMetric";
  // The fragments carry no separator of their own, so a row that joins them has to supply "; "
  // between them.
  const std::string kRN = "policy CloudResource.resource_name";
  const std::string kAttr = "gov SOURCE_CUSTOMER CONTEXT_ATTRIBUTE";
  const std::string kMeta = "gov SOURCE_ZUNDERBY CONTEXT_METADATA";
  const std::string kConf = "gov SOURCE_CUSTOMER CONTEXT_CONFIGURATION";
  struct Row {
    const char* message;
    const char* field;
    // Held as a std::string because many rows are built by concatenation. A char pointer into such
    // a temporary would dangle once the initializer ends.
    std::string notes;
  };
  // The text must match exactly, including spacing inside an option value: the permissions of
  // ListLogEntriesRequest.resource_names have a space before logging.views.access, while those of
  // TailLogEntriesRequest have none. An empty string is also a claim, namely that the field has
  // none of the options Notes looks for.
  const Row kRows[] = {
      {"TailLogEntriesRequest", "resource_names",
       "REQUIRED; audit AUDIT; authz logging.logEntries.list,logging.privateLogEntries.list; " +
           kRN + "; " + kAttr},
      {"TailLogEntriesRequest", "filter",
       "OPTIONAL; audit AUDIT,AUDIT_CLOUD; gov SOURCE_CUSTOMER CONTEXT_CORE_CONTENT"},
      {"TailLogEntriesRequest", "buffer_window", "OPTIONAL; audit AUDIT; " + kConf},
      {"TailLogEntriesResponse", "entries", ""},
      {"TailLogEntriesResponse.SuppressionInfo", "reason", kMeta},
      {"TailLogEntriesResponse.SuppressionInfo", "suppressed_count", kMeta},
      {"DeleteLogRequest", "log_name",
       "REQUIRED; ref " + kLog + "; audit AUDIT; authz logging.logs.delete; " + kRN + "; " + kAttr},
      {"WriteLogEntriesRequest", "entries",
       "REQUIRED; audit AUDIT; authz logging.logEntries.create"},
      {"WriteLogEntriesPartialErrors", "log_entry_errors", ""},
      {"ListLogEntriesRequest", "project_ids",
       "OPTIONAL; deprecated; audit AUDIT; policy CloudResource.project_id; " + kAttr},
      {"ListLogEntriesRequest", "resource_names",
       "REQUIRED; child ref " + kLog +
           "; audit AUDIT; authz logging.logEntries.list,logging.privateLogEntries.list, "
           "logging.views.access; " +
           kRN + "; " + kAttr},
      {"ListLogEntriesRequest", "viewer_id", "OPTIONAL; visibility VIEWER_ID_PREVIEW; " + kMeta},
      {"ListLogEntriesResponse", "last_observed_entry_timestamp",
       "deprecated; visibility PROGRESS_PREVIEW; " + kMeta},
      {"ListLogEntriesResponse", "first_progress_latency",
       "visibility ZUNDERBY_INTERNAL; " + kMeta},
      {"ListLogViewsRequest", "parent", "REQUIRED; audit AUDIT; authz; " + kRN + "; " + kAttr},
      {"ListLogViewsResponse", "available_buckets", "visibility BUCKETS_PREVIEW"},
      {"ReadLogEntriesRequest", "order_by", "OPTIONAL; OPTIONAL; audit AUDIT; " + kConf},
      {"StreamingListLogEntriesRequest", "streaming_params", "OPTIONAL; audit AUDIT"},
      {"AggregateLogsRequest", "alignment_period", kConf},
      {"AggregationQuery", "original_group_by_expressions",
       "visibility ZUNDERBY_INTERNAL; " + kMeta},
      {"AggregationQuery.Aggregation", "count", ""},
      {"AggregationQuery.Aggregation", "sum", "visibility SUM_PREVIEW"},
      {"ListLogsRequest", "parent",
       "REQUIRED; child ref " + kLog + "; audit AUDIT; authz logging.logs.list; " + kRN + "; " +
           kAttr},
      {"ListLogsRequest", "source_resource",
       "OPTIONAL; visibility BUCKETS_GENERAL_AVAILABILITY_PREVIEW; " + kAttr},
      {"ListResourceKeysRequest", "parent",
       "REQUIRED; audit AUDIT; authz logging.logServices.list; " + kRN +
           "; (quelmar.semantic_type) ST_IDENTIFYING_ID; " + kAttr},
      {"ListResourceKeysRequest", "resource_names",
       "OPTIONAL; audit AUDIT; authz logging.logServices.list; " + kRN + "; " + kAttr},
      {"ListResourceValuesRequest", "resource_names",
       "OPTIONAL; authz logging.logServiceIndexes.list; " + kAttr},
      {"ListResourceValuesRequest", "resource_type", "REQUIRED; " + kAttr},
      {"LogMetric", "version", "deprecated; audit AUDIT; " + kMeta},
      {"LogMetric", "create_time", "OUTPUT_ONLY; gov SOURCE_CUSTOMER CONTEXT_METADATA"},
      {"LogMetric", "resolution", "OPTIONAL; visibility METRIC_RESOLUTION_PREVIEW; " + kConf},
      {"ListLogMetricsRequest", "parent",
       "REQUIRED; ref resourcemanager.zunderbyapis.com/Project; audit AUDIT; authz "
       "logging.logMetrics.list; " +
           kRN + "; " + kAttr},
      {"CreateLogMetricRequest", "parent",
       "REQUIRED; child ref " + kMetric + "; audit AUDIT; authz logging.logMetrics.create; " + kRN +
           "; " + kAttr},
      {"UpdateLogMetricRequest", "update_mask",
       "OPTIONAL; visibility PATCH_UPDATES_PREVIEW; " + kConf},
      {"DeleteLogMetricRequest", "metric_name",
       "REQUIRED; ref " + kMetric + "; audit AUDIT; authz logging.logMetrics.delete; " + kRN +
           "; " + kAttr},
      {"GetUsageByResourceTypeRequest", "name",
       "REQUIRED; audit AUDIT; authz logging.usage.get; " + kRN + "; " + kAttr},
      {"GetUsageByResourceTypeResponse", "resource_type_usage", "deprecated"},
      {"GetUsageByResourceTypeResponse", "total_exclusion_bytes",
       "deprecated; gov SOURCE_CUSTOMER CONTEXT_METADATA"},
  };
  for (const Row& r : kRows) {
    const Descriptor* d = Message(r.message);
    ASSERT_NE(d, nullptr);
    // Fields are found by name, so this test does not depend on their position.
    // MessageOptionsAndNumbers covers order and numbers.
    const FieldDescriptor* f = d->FindFieldByName(r.field);
    ASSERT_NE(f, nullptr) << r.message << "." << r.field;
    EXPECT_EQ(Notes(f), r.notes) << r.message << "." << r.field;
  }

  // The semantic-type option appears on exactly one field of the logging file.
  int semantic = 0;
  // The flattened list is used so that fields of nested messages are counted too, which a loop
  // over the top-level messages would miss.
  const zb::prototext::FlatFile flat = zb::prototext::Flatten(File(kLogging));
  for (const Descriptor* d : flat.messages) {
    // HasExtension returns a bool, which adds 0 or 1 to the total. The one expected hit is
    // ListResourceKeysRequest.parent, whose row above includes the semantic type.
    for (int i = 0; i < d->field_count(); i++)
      semantic += d->field(i)->options().HasExtension(quelmar::semantic_type);
  }
  EXPECT_EQ(semantic, 1);
}

// Message options, field order against number order, and the numbers that
// are reserved or merely left free.
TEST(LoggingServiceSchemas, MessageOptionsAndNumbers) {
  struct Vis {
    const char* message;
    // An empty string means the option must be absent, not merely empty.
    const char* restriction;
  };
  // Restrictions on a message, its fields and its nested messages are separate options.
  // AggregationQuery.Aggregation has none of its own, although its SumOperation message and its
  // sum field are both restricted.
  const Vis kVis[] = {
      {"ReadLogEntriesRequest", "READ_LOG_ENTRIES_PREVIEW"},
      {"StreamingListLogEntriesResponse", "READ_LOG_ENTRIES_PREVIEW"},
      {"AggregateLogsRequest", "AGGREGATIONS_PREVIEW"},
      {"AggregateLogsResponse", "AGGREGATIONS_PREVIEW"},
      {"AggregationQuery.Aggregation.SumOperation", "SUM_PREVIEW"},
      {"ResourceKeys", "CATALOG_PREVIEW"},
      {"ListResourceValuesResponse", "CATALOG_PREVIEW"},
      {"TailLogEntriesRequest", ""},
      {"ListLogsRequest", ""},
      {"AggregationQuery.Aggregation", ""},
  };
  for (const Vis& v : kVis) {
    const auto& o = Message(v.message)->options();
    // Presence is compared as well as the text, because the next line would accept an unset option
    // and one set to an empty restriction alike.
    EXPECT_EQ(o.HasExtension(api::message_visibility), *v.restriction != '\0') << v.message;
    EXPECT_EQ(o.GetExtension(api::message_visibility).restriction(), v.restriction) << v.message;
  }

  const auto& pe = Message("WriteLogEntriesPartialErrors")->options();
  ASSERT_TRUE(pe.HasExtension(api::custom_error));
  EXPECT_TRUE(pe.GetExtension(api::custom_error).is_error_type());
  EXPECT_TRUE(pe.GetExtension(api::custom_error).selector().empty());

  const api::ResourceDescriptor& res = Message("LogMetric")->options().GetExtension(api::resource);
  EXPECT_EQ(res.type(), "logging.zunderbyapis.com/LogMetric");
  // The repeated field is copied into a vector so that one comparison covers both the number of
  // patterns and their text. A second pattern would fail it.
  EXPECT_EQ(std::vector<std::string>(res.pattern().begin(), res.pattern().end()),
            std::vector<std::string>{"projects/{project}/metrics/{metric}"});

  struct Numbers {
    const char* message;
    std::vector<int> field_numbers;  // in declaration order
    // Single numbers, with ranges already expanded. A number missing from both lists is free but
    // not reserved: ReadLogEntriesResponse uses 1, 5, 6 and 2, so 3 and 4 are unused while its
    // reserved list is empty.
    std::vector<int> reserved;
  };
  // The order within a row is significant. LogMetric declares 13 and 12 between 3 and 5, and
  // places 4 near the end, so sorting a row by number would break it.
  const Numbers kNumbers[] = {
      {"WriteLogEntriesRequest", {1, 2, 3, 4, 5, 6}, {7}},
      {"ListLogEntriesRequest", {1, 8, 2, 3, 4, 5, 11}, {7}},
      {"ListLogEntriesResponse", {1, 4, 5, 6, 7, 2}, {8}},
      {"ReadLogEntriesRequest", {1, 2, 3, 4, 7, 5, 6, 8}, {}},
      {"ReadLogEntriesResponse", {1, 5, 6, 2}, {}},
      {"AggregationQuery", {1, 2, 5, 6}, {}},
      {"AggregationQuery.Aggregation", {1, 3}, {}},
      {"AggregationQuery.Aggregation.SumOperation", {2}, {}},
      {"AggregateLogsResponse", {2, 3, 4, 5}, {}},
      {"ListLogsRequest", {1, 2, 3, 4, 5, 6, 8, 9}, {7}},
      {"ListLogsResponse", {3, 2}, {}},
      {"ListResourceKeysRequest", {1, 2, 3, 4, 6}, {5}},
      {"ListResourceValuesRequest", {1, 2, 4, 3, 5, 6, 8, 9, 10}, {7}},
      {"LogMetric", {1, 2, 3, 13, 12, 5, 6, 7, 8, 9, 10, 4, 11}, {}},
      {"ResourceTypeUsage", {1, 3, 4}, {2}},
  };
  for (const Numbers& n : kNumbers) {
    const Descriptor* d = Message(n.message);
    std::vector<int> got, reserved;
    // field(i) goes by declaration order, not by field number, which is what lets the test tell
    // the two orders apart.
    for (int i = 0; i < d->field_count(); i++) got.push_back(d->field(i)->number());
    for (int i = 0; i < d->reserved_range_count(); i++) {
      // The end of a reserved range in a message is exclusive, so a lone reserved 7 is stored as
      // start 7 and end 8 and adds one number. Using <= here would report 8 as reserved too.
      for (int k = d->reserved_range(i)->start; k < d->reserved_range(i)->end; k++)
        reserved.push_back(k);
    }
    EXPECT_EQ(got, n.field_numbers) << n.message;
    EXPECT_EQ(reserved, n.reserved) << n.message;
  }

  // The two oneofs, with their members in order.
  const Descriptor* agg = Message("AggregationQuery.Aggregation");
  // This count includes the synthetic oneofs that proto3 creates for fields marked optional.
  // Adding such a field to the message would therefore raise it above one.
  ASSERT_EQ(agg->oneof_decl_count(), 1);
  EXPECT_EQ(agg->oneof_decl(0)->name(), "operation");
  // The index is the position within the oneof, not the field number. As the table above gives
  // Aggregation the numbers 1 and 3, sum is the second member and has number 3.
  EXPECT_EQ(agg->oneof_decl(0)->field(1)->name(), "sum");
  const Descriptor* val = Message("AggregationQueryResult.AggregationValue");
  ASSERT_EQ(val->oneof_decl_count(), 1);
  EXPECT_EQ(val->oneof_decl(0)->name(), "value_type");
  EXPECT_EQ(val->oneof_decl(0)->field_count(), 2);

  // Enum numbers that the schemas fix.
  const EnumDescriptor* acc =
      Pool()->FindEnumTypeByName(Q("AggregationQueryResult.AggregationRow.EstimatedAccuracy"));
  ASSERT_NE(acc, nullptr);
  std::vector<int> numbers;
  // Values are collected in declaration order, so the comparison below fixes both the numbers and
  // their sequence, including the gaps between them.
  for (int i = 0; i < acc->value_count(); i++) numbers.push_back(acc->value(i)->number());
  // The parentheses around the vector are needed because the preprocessor would otherwise split
  // the macro arguments at the commas inside the braces.
  EXPECT_EQ(numbers, (std::vector<int>{0, 50, 100, 150, 300}));
  const EnumDescriptor* ver = Pool()->FindEnumTypeByName(Q("LogMetric.ApiVersion"));
  ASSERT_NE(ver, nullptr);
  // The numbers run against the names: V2 is 0 and V1 is 1. Zero is the proto3 default, so a
  // LogMetric with no version set reads as V2, and swapping the two would change the meaning of
  // stored messages.
  EXPECT_EQ(ver->FindValueByNumber(0)->name(), "V2");
  EXPECT_EQ(ver->FindValueByNumber(1)->name(), "V1");
}

}  // namespace
