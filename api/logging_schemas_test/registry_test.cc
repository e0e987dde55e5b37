// The logging schemas as registered in the process-wide descriptor pool: every
// full name resolves under its file's system path, and the counts, orders and
// options that the schemas state hold for the registered descriptors.

// These tests read and write deprecated fields and enum values on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/prototext/descriptors.h"
#include "zunderby/api/auditing.pb.h"
#include "zunderby/api/client.pb.h"
#include "zunderby/api/field_behavior.pb.h"
#include "zunderby/api/policy.pb.h"
#include "zunderby/api/resource.pb.h"
#include "zunderby/api/visibility.pb.h"
#include "zunderby/logging/data_governance.pb.h"
#include "zunderby/logging/v2/log_entry.pb.h"
#include "zunderby/logging/v2/logging_config.pb.h"
#include "zunderby/longrunning/operations.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The generated pool holds the descriptors of the generated code linked into this binary, so
// lookups test what the program really carries, not schema text parsed for the test. The pool owns
// its descriptors and keeps them for the life of the process, so the plain pointers and references
// passed around below are borrowed.
const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

// Looks a file up by its import path. A missing file is recorded as a non-fatal failure, because
// gtest's fatal ASSERT macros only compile in functions that return void; the null pointer still
// goes back to the caller.
const FileDescriptor* File(const std::string& path) {
  const FileDescriptor* f = Pool()->FindFileByName(path);
  EXPECT_NE(f, nullptr) << path;
  return f;
}

// Every message, enum, service and extension of these schemas, grouped by
// the file that must declare it.
TEST(LoggingSchemas, EveryFullNameResolvesInItsFile) {
  // One row for each schema file. The four lists stay apart because the pool has a separate lookup
  // for each kind of descriptor, and a name passed to the wrong one finds nothing.
  struct Want {
    std::string file;
    std::vector<std::string> messages, enums, services, extensions;
  };
  // Names are written in full, without a leading dot. Types such as LogEntry.LabelsEntry are the
  // entry messages that the protobuf compiler makes for map fields, so they must be listed
  // although no schema author writes them. The configuration file has no row here; the next test
  // covers its names.
  const std::vector<Want> wants = {
      {"zunderby/logging/v2/log_entry.proto",
       {"zunderby.logging.v2.LogEntry", "zunderby.logging.v2.LogEntry.LabelsEntry",
        "zunderby.logging.v2.LogEntryOperation", "zunderby.logging.v2.LogEntrySourceLocation",
        "zunderby.logging.v2.LogSplit"},
       {"zunderby.logging.v2.LogEntryOperation.OperationType"},
       {},
       {}},
      {"zunderby/logging/type/http_request.proto",
       {"zunderby.logging.type.HttpRequest"},
       {},
       {},
       {}},
      {"zunderby/logging/type/log_severity.proto",
       {},
       {"zunderby.logging.type.LogSeverity"},
       {},
       {}},
      {"zunderby/api/monitored_resource.proto",
       {"zunderby.api.MonitoredResourceDescriptor", "zunderby.api.MonitoredResource",
        "zunderby.api.MonitoredResource.LabelsEntry", "zunderby.api.MonitoredResourceMetadata",
        "zunderby.api.MonitoredResourceMetadata.UserLabelsEntry"},
       {},
       {},
       {}},
      {"zunderby/rpc/status.proto", {"zunderby.rpc.Status"}, {}, {}, {}},
      {"zunderby/rpc/code.proto", {}, {"zunderby.rpc.Code"}, {}, {}},
      {"zunderby/rpc/error_details.proto",
       {"zunderby.rpc.ErrorInfo", "zunderby.rpc.ErrorInfo.MetadataEntry", "zunderby.rpc.RetryInfo",
        "zunderby.rpc.DebugInfo", "zunderby.rpc.QuotaFailure",
        "zunderby.rpc.QuotaFailure.Violation", "zunderby.rpc.PreconditionFailure",
        "zunderby.rpc.PreconditionFailure.Violation", "zunderby.rpc.BadRequest",
        "zunderby.rpc.BadRequest.FieldViolation", "zunderby.rpc.RequestInfo",
        "zunderby.rpc.ResourceInfo", "zunderby.rpc.Help", "zunderby.rpc.Help.Link",
        "zunderby.rpc.LocalizedMessage"},
       {},
       {},
       {}},
      {"zunderby/longrunning/operations.proto",
       {"zunderby.longrunning.Operation", "zunderby.longrunning.GetOperationRequest",
        "zunderby.longrunning.ListOperationsRequest", "zunderby.longrunning.ListOperationsResponse",
        "zunderby.longrunning.CancelOperationRequest",
        "zunderby.longrunning.DeleteOperationRequest", "zunderby.longrunning.WaitOperationRequest",
        "zunderby.longrunning.OperationInfo"},
       {},
       {"zunderby.longrunning.Operations"},
       {"zunderby.longrunning.operation_info"}},
      {"zunderby/api/distribution.proto",
       {"zunderby.api.Distribution", "zunderby.api.Distribution.Range",
        "zunderby.api.Distribution.BucketOptions", "zunderby.api.Distribution.BucketOptions.Linear",
        "zunderby.api.Distribution.BucketOptions.Exponential",
        "zunderby.api.Distribution.BucketOptions.Explicit", "zunderby.api.Distribution.Exemplar"},
       {},
       {},
       {}},
      {"zunderby/api/metric.proto",
       {"zunderby.api.MetricDescriptor", "zunderby.api.MetricDescriptor.MetricDescriptorMetadata",
        "zunderby.api.Metric", "zunderby.api.Metric.LabelsEntry",
        "zunderby.api.AreaUnderCurveParams"},
       {"zunderby.api.MetricDescriptor.MetricKind", "zunderby.api.MetricDescriptor.ValueType"},
       {},
       {}},
      {"zunderby/logging/v2/logging_analytics.proto",
       {"zunderby.logging.v2.TableSchema", "zunderby.logging.v2.TableFieldSchema",
        "zunderby.logging.v2.QueryLogEntriesRequest", "zunderby.logging.v2.QueryResults",
        "zunderby.logging.v2.ExtractQueryResourcesRequest",
        "zunderby.logging.v2.ExtractQueryResourcesResponse",
        "zunderby.logging.v2.TranslateTableNamesRequest",
        "zunderby.logging.v2.TranslateTableNamesResponse"},
       {},
       {"zunderby.logging.v2.AnalyticsService"},
       {}},
  };
  // This check runs one way: a listed name must exist, but a type added to a schema and left out
  // here goes unnoticed. FileCounts catches that case. For error_details.proto the 15 names listed
  // above match the 15 messages it expects.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    // A fatal failure ends the whole test, not just this row, so files later in the table are not
    // checked until the earlier one resolves.
    ASSERT_NE(File(w.file), nullptr);
    for (const std::string& n : w.messages) {
      const Descriptor* d = Pool()->FindMessageTypeByName(n);
      ASSERT_NE(d, nullptr) << n;
      // Finding the name is not enough, since the pool searches across files. Comparing the
      // declaring file catches a type that moved to another schema while keeping its package and
      // name.
      EXPECT_EQ(d->file()->name(), w.file) << n;
    }
    for (const std::string& n : w.enums) {
      const EnumDescriptor* d = Pool()->FindEnumTypeByName(n);
      ASSERT_NE(d, nullptr) << n;
      EXPECT_EQ(d->file()->name(), w.file) << n;
    }
    for (const std::string& n : w.services) {
      const ServiceDescriptor* d = Pool()->FindServiceByName(n);
      ASSERT_NE(d, nullptr) << n;
      EXPECT_EQ(d->file()->name(), w.file) << n;
    }
    // An extension is described by a FieldDescriptor, and its full name follows the scope that
    // declares it. operation_info sits at package level, so no message name comes between package
    // and extension.
    for (const std::string& n : w.extensions) {
      const FieldDescriptor* d = Pool()->FindExtensionByName(n);
      ASSERT_NE(d, nullptr) << n;
      EXPECT_EQ(d->file()->name(), w.file) << n;
    }
  }
}

// The configuration file's 78 top-level messages in declaration order (each
// one's index in the file), and its nested types.
TEST(LoggingSchemas, ConfigurationNamesInDeclarationOrder) {
  // The position in this array is the message's index in the file, so a new entry belongs where
  // the schema declares it. Inserting one shifts the later indexes, and with them the paths in
  // IndexPaths (CmekSettings is 43, Settings is 46) and the numbers expected in
  // ConfigurationTypeTableAndDependencies.
  const char* const kTop[] = {"IndexConfig",
                              "LogLink",
                              "LogBucket",
                              "LogView",
                              "LogSink",
                              "HarrowfenDataset",
                              "Link",
                              "HarrowfenOptions",
                              "PelmOptions",
                              "ListBucketsRequest",
                              "ListBucketsResponse",
                              "CreateBucketRequest",
                              "UpdateBucketRequest",
                              "GetBucketRequest",
                              "DeleteBucketRequest",
                              "UndeleteBucketRequest",
                              "ListViewsRequest",
                              "ListViewsResponse",
                              "CreateViewRequest",
                              "UpdateViewRequest",
                              "GetViewRequest",
                              "DeleteViewRequest",
                              "ListSinksRequest",
                              "ListSinksResponse",
                              "GetSinkRequest",
                              "CreateSinkRequest",
                              "UpdateSinkRequest",
                              "DeleteSinkRequest",
                              "DisableSinkRequest",
                              "CreateLinkRequest",
                              "DeleteLinkRequest",
                              "ListLinksRequest",
                              "ListLinksResponse",
                              "GetLinkRequest",
                              "LogExclusion",
                              "ListExclusionsRequest",
                              "ListExclusionsResponse",
                              "GetExclusionRequest",
                              "CreateExclusionRequest",
                              "UpdateExclusionRequest",
                              "DeleteExclusionRequest",
                              "GetCmekSettingsRequest",
                              "UpdateCmekSettingsRequest",
                              "CmekSettings",
                              "GetSettingsRequest",
                              "UpdateSettingsRequest",
                              "Settings",
                              "LogViewerQuery",
                              "LogAnalyticsQuery",
                              "SavedQuery",
                              "RecentQuery",
                              "SearchSavedQueriesRequest",
                              "SearchSavedQueriesResponse",
                              "GetSavedQueryRequest",
                              "CreateSavedQueryRequest",
                              "UpdateSavedQueryRequest",
                              "DeleteSavedQueryRequest",
                              "SearchSharedQueriesRequest",
                              "SearchSharedQueriesResponse",
                              "CreateRecentQueryRequest",
                              "SearchRecentQueriesRequest",
                              "SearchRecentQueriesResponse",
                              "CopyLogEntriesRequest",
                              "CopyLogEntriesInternalPelmOptions",
                              "CopyLogEntriesMetadata",
                              "CopyLogEntriesResponse",
                              "CopyLogEntriesInternalPelmResult",
                              "CopyLogEntriesPelmObjectMetadata",
                              "MoveBucketRequest",
                              "MoveBucketResponse",
                              "MoveBucketMetadata",
                              "BucketMetadata",
                              "LinkMetadata",
                              "Tagmark",
                              "RedactLogEntriesRequest",
                              "RedactLogEntriesMetadata",
                              "RedactLogEntriesResponse",
                              "RedactedLogEntryTombstone"};
  const FileDescriptor* f = File("zunderby/logging/v2/logging_config.proto");
  ASSERT_NE(f, nullptr);
  // The count covers top-level messages only. It is fatal because the loop below reads exactly 78
  // entries from both the descriptor and the array, and a shorter file would put message_type(i)
  // out of range.
  ASSERT_EQ(f->message_type_count(), 78);
  for (int i = 0; i < 78; i++) {
    EXPECT_EQ(f->message_type(i)->full_name(), std::string("zunderby.logging.v2.") + kTop[i]) << i;
  }
  // File-level enums have an index sequence of their own, separate from the messages, so
  // LifecycleState is enum 0 just as IndexConfig is message 0.
  const char* const kEnums[] = {"LifecycleState", "IndexType", "OperationState", "QueryType"};
  ASSERT_EQ(f->enum_type_count(), 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(f->enum_type(i)->name(), kEnums[i]);
  // Nested types are only checked for existence here, with their parents' names joined by dots.
  // Their order is checked in ConfigurationTypeTableAndDependencies.
  for (const char* n : {"Settings.DefaultSinkConfig", "LogViewerQuery.SummaryField",
                        "LogAnalyticsQuery.QueryInputs", "SavedQuery.SummaryTag",
                        "RedactLogEntriesMetadata.RedactLogEntriesImpact"}) {
    EXPECT_NE(Pool()->FindMessageTypeByName(std::string("zunderby.logging.v2.") + n), nullptr) << n;
  }
  for (const char* n : {"LogBucket.AnalyticsUpgradeRequirement", "LogSink.VersionFormat",
                        "Settings.DefaultSinkConfig.FilterWriteMode"}) {
    EXPECT_NE(Pool()->FindEnumTypeByName(std::string("zunderby.logging.v2.") + n), nullptr) << n;
  }
  EXPECT_NE(Pool()->FindServiceByName("zunderby.logging.v2.ConfigServiceV2"), nullptr);
}

// The file's type table as the type builder receives it: enums then messages
// in flattened order, then outside types in order of first reference; and the
// dependency list of field types, method inputs and method outputs.
struct TypeTable {
  // Together these two lists hold the types the file declares, nested ones included. Numbers run
  // through the enums first and then the messages, so with 7 enums the message at position 43 has
  // number 50.
  std::vector<const EnumDescriptor*> enums;
  std::vector<const Descriptor*> messages;
  // The types from other files, in the order they were first met. The two vectors run in parallel:
  // outside_names[i] is the full name of outside[i], kept so that a test can compare readable
  // text.
  std::vector<const void*> outside;
  std::vector<std::string> outside_names;
  // Numbers from the index, one entry for each reference and not for each distinct type, so
  // repeats stay in. Field entries follow the flattened message order, and the method lists follow
  // service and method order.
  std::vector<int> field_deps, input_deps, output_deps;
  // The key is an untyped pointer because enum and message descriptors share one numbering. A
  // pointer is enough to identify a type, since one pool holds a single descriptor for each.
  std::map<const void*, int> index;

  // Returns the number of a type and gives it the next free one if it is new. The file's own types
  // must already be in the index; otherwise a reference to one of them would be recorded as an
  // outside type. The name is used only on first sight.
  int IndexOf(const void* t, const std::string& name) {
    auto it = index.find(t);
    if (it != index.end()) return it->second;
    // The size is read before the insertion, so numbers stay dense. With 90 own types the first
    // outside type gets 90, the second 91, and a repeat of the first gets 90 again without growing
    // the lists.
    int i = static_cast<int>(index.size());
    index[t] = i;
    outside.push_back(t);
    outside_names.push_back(name);
    return i;
  }
};

// Adds the types below m, but not m itself, which the caller has already added. All direct
// children go in before any grandchild, because the recursion is a separate last loop. For
// Settings this appends DefaultSinkConfig first, and the recursive call then appends its enum
// FilterWriteMode. Merging the loops would change the numbers wherever a message has several
// children with children of their own.
void Contribute(const Descriptor* m, TypeTable* t) {
  for (int i = 0; i < m->nested_type_count(); i++) t->messages.push_back(m->nested_type(i));
  for (int i = 0; i < m->enum_type_count(); i++) t->enums.push_back(m->enum_type(i));
  for (int i = 0; i < m->nested_type_count(); i++) Contribute(m->nested_type(i), t);
}

// Works in three stages whose order fixes the numbers: flatten the file's own types, number them,
// then walk the references, which may append outside types. The references go fields first, then
// method inputs, then method outputs.
TypeTable BuildTypeTable(const FileDescriptor* f) {
  TypeTable t;
  for (int i = 0; i < f->enum_type_count(); i++) t.enums.push_back(f->enum_type(i));
  for (int i = 0; i < f->message_type_count(); i++) t.messages.push_back(f->message_type(i));
  // This walks the file's message list and not t.messages, because Contribute appends to that
  // vector, and growing it would invalidate iterators and revisit nested messages.
  for (int i = 0; i < f->message_type_count(); i++) Contribute(f->message_type(i), &t);
  // Every own type is numbered before the first reference is read, so a field may refer to its own
  // message or to one declared further down and still get that type's own number. The size passed
  // to emplace is taken before the insertion, so counting starts at 0.
  for (const EnumDescriptor* e : t.enums) t.index.emplace(e, static_cast<int>(t.index.size()));
  for (const Descriptor* m : t.messages) t.index.emplace(m, static_cast<int>(t.index.size()));
  for (const Descriptor* m : t.messages) {
    for (int i = 0; i < m->field_count(); i++) {
      const FieldDescriptor* fd = m->field(i);
      // Message and enum fields each have just one of these two pointers set; scalar and string
      // fields have neither and add no dependency. A map field counts as a reference to its entry
      // message, which is in the flattened list, and the entry's value field adds another if it is
      // a message or enum.
      if (fd->message_type() != nullptr) {
        t.field_deps.push_back(t.IndexOf(fd->message_type(), fd->message_type()->full_name()));
      } else if (fd->enum_type() != nullptr) {
        t.field_deps.push_back(t.IndexOf(fd->enum_type(), fd->enum_type()->full_name()));
      }
    }
  }
  // Inputs and outputs take two separate passes, not one pass over the methods. An outside type
  // used as an output is therefore numbered after every outside type used as an input, even when
  // its method comes first. A file without services leaves both lists empty.
  for (int s = 0; s < f->service_count(); s++) {
    for (int i = 0; i < f->service(s)->method_count(); i++) {
      const Descriptor* in = f->service(s)->method(i)->input_type();
      t.input_deps.push_back(t.IndexOf(in, in->full_name()));
    }
  }
  for (int s = 0; s < f->service_count(); s++) {
    for (int i = 0; i < f->service(s)->method_count(); i++) {
      const Descriptor* out = f->service(s)->method(i)->output_type();
      t.output_deps.push_back(t.IndexOf(out, out->full_name()));
    }
  }
  return t;
}

TEST(LoggingSchemas, ConfigurationTypeTableAndDependencies) {
  TypeTable t = BuildTypeTable(File("zunderby/logging/v2/logging_config.proto"));
  // The three sizes belong together: 4 file-level and 3 nested enums make 7, 78 top-level and 5
  // nested messages make 83, and with the 6 outside types the index holds 96. Own types take 0 to
  // 89 and outside types 90 to 95.
  EXPECT_EQ(t.enums.size(), 7u);
  EXPECT_EQ(t.messages.size(), 83u);
  EXPECT_EQ(t.index.size(), 96u);
  // First use sets this order. Timestamp is already met among the first fields and gets 90. The
  // inputs of the service add nothing, since ConfigServiceMethods shows them all to be messages of
  // this file.
  EXPECT_EQ(t.outside_names, (std::vector<std::string>{
                                 "google.protobuf.Timestamp", "zunderby.logging.v2.TableSchema",
                                 "google.protobuf.Duration", "google.protobuf.FieldMask",
                                 "zunderby.longrunning.Operation", "google.protobuf.Empty"}));
  ASSERT_EQ(t.field_deps.size(), 104u);
  // The start of the list shows both ranges at work. Here 1 is IndexType and 0 is LifecycleState,
  // 90 is Timestamp, 8 and 7 are LogLink and IndexConfig, 50 is CmekSettings (7 enums plus message
  // 43), and 4 is the nested enum AnalyticsUpgradeRequirement.
  EXPECT_EQ(std::vector<int>(t.field_deps.begin(), t.field_deps.begin() + 10),
            (std::vector<int>{1, 90, 90, 90, 0, 8, 7, 50, 4, 90}));
  // One entry for each of the 43 methods. Repeats count: CreateBucket and CreateBucketAsync take
  // the same request type, so its number appears twice.
  EXPECT_EQ(t.input_deps.size(), 43u);
  EXPECT_EQ(t.output_deps.size(), 43u);
  // The nested types follow the top-level ones in this order.
  std::vector<std::string> nested;
  // Position 78 is the first after the top-level messages. The nested ones follow the order of
  // their parents, from Settings at 46 to RedactLogEntriesMetadata at 75.
  for (size_t i = 78; i < t.messages.size(); i++) nested.push_back(t.messages[i]->name());
  EXPECT_EQ(nested, (std::vector<std::string>{"DefaultSinkConfig", "SummaryField", "QueryInputs",
                                              "SummaryTag", "RedactLogEntriesImpact"}));
  std::vector<std::string> enums;
  // Short names are enough here because they are distinct within this file. The first four are
  // file-level, and the rest follow in the order of LogBucket, LogSink and Settings.
  for (const EnumDescriptor* e : t.enums) enums.push_back(e->name());
  EXPECT_EQ(enums, (std::vector<std::string>{"LifecycleState", "IndexType", "OperationState",
                                             "QueryType", "AnalyticsUpgradeRequirement",
                                             "VersionFormat", "FilterWriteMode"}));
  // The number of values in each enum, in the same order as the names just checked. A value added
  // to a schema enum needs a matching change here.
  const int kEnumSizes[] = {7, 3, 7, 3, 11, 3, 3};
  for (int i = 0; i < 7; i++) EXPECT_EQ(t.enums[i]->value_count(), kEnumSizes[i]) << enums[i];
}

TEST(LoggingSchemas, LogEntryTypeTableAndDependencies) {
  TypeTable t = BuildTypeTable(File("zunderby/logging/v2/log_entry.proto"));
  EXPECT_EQ(t.enums.size(), 1u);
  EXPECT_EQ(t.messages.size(), 5u);
  // One enum and 5 messages take the numbers 0 to 5, which leaves 9 outside types at 6 to 14.
  // LabelsEntry is the one nested message, so it comes last among the messages, at 5.
  EXPECT_EQ(t.index.size(), 15u);
  // This file declares no service, so its references all come from fields. The 16 entries include
  // repeats and may be more than the number of distinct types.
  EXPECT_EQ(t.field_deps.size(), 16u);
}

// Imports in the order the schemas give them, with the runtime's files for the
// descriptor schema and the well-known types.
TEST(LoggingSchemas, ImportsInOrder) {
  // The map only sorts the rows by path, and their order does not matter. The order inside each
  // vector does, because it is compared with the descriptor's dependency list position by
  // position.
  const std::map<std::string, std::vector<std::string>> want = {
      {"zunderby/logging/v2/log_entry.proto",
       {"zunderby/api/auditing.proto", "zunderby/api/field_behavior.proto",
        "zunderby/api/monitored_resource.proto", "zunderby/api/policy.proto",
        "zunderby/api/resource.proto", "zunderby/api/visibility.proto",
        "zunderby/logging/data_governance.proto", "zunderby/logging/type/http_request.proto",
        "zunderby/logging/type/log_severity.proto", "zunderby/logging/v2/internal_entity_id.proto",
        "zunderby/logging/v2/internal_metadata.proto", "google/protobuf/any.proto",
        "google/protobuf/struct.proto", "google/protobuf/timestamp.proto"}},
      {"zunderby/logging/v2/logging_config.proto",
       {"zunderby/api/auditing.proto", "zunderby/api/authz.proto", "zunderby/api/client.proto",
        "zunderby/api/field_behavior.proto", "zunderby/api/policy.proto",
        "zunderby/api/resource.proto", "zunderby/api/visibility.proto",
        "zunderby/logging/data_governance.proto", "zunderby/logging/v2/logging_analytics.proto",
        "zunderby/longrunning/operations.proto", "google/protobuf/duration.proto",
        "google/protobuf/empty.proto", "google/protobuf/field_mask.proto",
        "google/protobuf/timestamp.proto",
        "storage/quelmar/annotations/proto/semantic_annotations.proto"}},
      {"zunderby/longrunning/operations.proto",
       {"zunderby/api/annotations.proto", "zunderby/api/client.proto", "google/protobuf/any.proto",
        "google/protobuf/duration.proto", "google/protobuf/empty.proto",
        "zunderby/rpc/status.proto", "google/protobuf/descriptor.proto"}},
      {"zunderby/rpc/error_details.proto",
       {"google/protobuf/duration.proto",
        "storage/quelmar/annotations/proto/semantic_annotations.proto"}},
  };
  for (const auto& [path, imports] : want) {
    const FileDescriptor* f = File(path);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    // The dependency list holds direct imports only. A file reached through another import does
    // not show up, so these lists stay valid when an imported schema gains imports of its own.
    for (int i = 0; i < f->dependency_count(); i++) got.push_back(f->dependency(i)->name());
    EXPECT_EQ(got, imports) << path;
  }
}

// Counts as the type builder receives them: enums, messages (nested and map
// entries included), extensions, services.
TEST(LoggingSchemas, FileCounts) {
  struct Counts {
    const char* path;
    int enums, messages, extensions, services;
  };
  // The numbers include nested types. For operations.proto the row reads 8 messages, 1 extension
  // and 1 service; for metric.proto both enums are nested in MetricDescriptor and still count.
  const Counts kWant[] = {
      {"zunderby/logging/v2/log_entry.proto", 1, 5, 0, 0},
      {"zunderby/logging/type/http_request.proto", 0, 1, 0, 0},
      {"zunderby/logging/type/log_severity.proto", 1, 0, 0, 0},
      {"zunderby/api/monitored_resource.proto", 0, 5, 0, 0},
      {"zunderby/rpc/status.proto", 0, 1, 0, 0},
      {"zunderby/rpc/code.proto", 1, 0, 0, 0},
      {"zunderby/rpc/error_details.proto", 0, 15, 0, 0},
      {"zunderby/longrunning/operations.proto", 0, 8, 1, 1},
      {"zunderby/api/distribution.proto", 0, 7, 0, 0},
      {"zunderby/api/metric.proto", 2, 5, 0, 0},
      {"zunderby/logging/v2/logging_analytics.proto", 0, 8, 0, 1},
      {"zunderby/logging/v2/logging_config.proto", 7, 83, 0, 1},
  };
  for (const Counts& c : kWant) {
    const FileDescriptor* f = File(c.path);
    ASSERT_NE(f, nullptr);
    // Built here for its flattened lists alone. The file descriptor counts just its top-level
    // types, so reading them from it would give 78 messages for the configuration file, not 83.
    TypeTable t = BuildTypeTable(f);
    // Extensions can be declared at file level or inside a message, and the file's own count
    // leaves out the second kind. The total adds up both, over nested messages too.
    int extensions = f->extension_count();
    for (const Descriptor* m : t.messages) extensions += m->extension_count();
    EXPECT_EQ(static_cast<int>(t.enums.size()), c.enums) << c.path;
    EXPECT_EQ(static_cast<int>(t.messages.size()), c.messages) << c.path;
    EXPECT_EQ(extensions, c.extensions) << c.path;
    EXPECT_EQ(f->service_count(), c.services) << c.path;
  }
}

// Legacy index paths that the schemas give.
TEST(LoggingSchemas, IndexPaths) {
  // A path starts with the index of the top-level type in its file, and each further number is an
  // index inside the type before it. The flag is needed because messages and enums are counted
  // separately, so the numbers alone do not tell which kind the last step means.
  struct Path {
    const char* name;
    bool is_enum;
    std::vector<int> path;
  };
  // Worked through for the deepest row: Settings is top-level message 46, DefaultSinkConfig is its
  // nested message 0, and FilterWriteMode is that message's enum 0, giving 46, 0, 0. Nested types
  // do not use up top-level indexes, which is why LocalizedMessage is 9 in a file with 15 messages
  // in all.
  const Path kWant[] = {
      {"zunderby.logging.v2.LogEntry", false, {0}},
      {"zunderby.logging.v2.LogSplit", false, {3}},
      {"zunderby.logging.v2.LogEntryOperation.OperationType", true, {1, 0}},
      {"zunderby.logging.type.LogSeverity", true, {0}},
      {"zunderby.api.MonitoredResourceMetadata", false, {2}},
      {"zunderby.logging.v2.LogBucket", false, {2}},
      {"zunderby.logging.v2.LogBucket.AnalyticsUpgradeRequirement", true, {2, 0}},
      {"zunderby.logging.v2.Settings.DefaultSinkConfig.FilterWriteMode", true, {46, 0, 0}},
      {"zunderby.logging.v2.CmekSettings", false, {43}},
      {"zunderby.rpc.LocalizedMessage", false, {9}},
      {"zunderby.longrunning.OperationInfo", false, {7}},
  };
  for (const Path& p : kWant) {
    std::vector<int> got;
    // The lookup and the IndexPath overload both depend on the descriptor's kind, so each branch
    // resolves the name itself and stops the test if it is not found.
    if (p.is_enum) {
      const EnumDescriptor* e = Pool()->FindEnumTypeByName(p.name);
      ASSERT_NE(e, nullptr) << p.name;
      got = zb::prototext::IndexPath(e);
    } else {
      const Descriptor* d = Pool()->FindMessageTypeByName(p.name);
      ASSERT_NE(d, nullptr) << p.name;
      got = zb::prototext::IndexPath(d);
    }
    EXPECT_EQ(got, p.path) << p.name;
  }
}

// The configuration service: 43 unary methods in declaration order, with the
// option values of its method table that differ from method to method.
TEST(LoggingSchemas, ConfigServiceMethods) {
  const ServiceDescriptor* s = Pool()->FindServiceByName("zunderby.logging.v2.ConfigServiceV2");
  ASSERT_NE(s, nullptr);
  // Fatal, because the loop below indexes the service's methods and the table together up to 43.
  ASSERT_EQ(s->method_count(), 43);
  // One row for each method. Types of the service's own package are written short in the input and
  // output columns, while types from elsewhere keep their full names. The signatures column is a
  // count; the texts of a method with two are checked in ConfigServiceOptionEdges.
  struct M {
    const char* name;
    const char* in;
    const char* out;
    int signatures;
    bool privacy;     // security_level PRIVACY_AND_INTEGRITY
    const char* lro;  // operation_info response type, "" when absent
  };
  // Rows must stay in declaration order, since they are matched by position and not by name. A
  // method inserted in the schema needs its row at the same place, or each later row is compared
  // with the wrong method.
  const M kWant[] = {
      {"ListBuckets", "ListBucketsRequest", "ListBucketsResponse", 1, false, ""},
      {"GetBucket", "GetBucketRequest", "LogBucket", 0, false, ""},
      {"CreateBucketAsync", "CreateBucketRequest", "zunderby.longrunning.Operation", 0, false,
       "LogBucket"},
      {"UpdateBucketAsync", "UpdateBucketRequest", "zunderby.longrunning.Operation", 0, false,
       "LogBucket"},
      {"CreateBucket", "CreateBucketRequest", "LogBucket", 0, false, ""},
      {"UpdateBucket", "UpdateBucketRequest", "LogBucket", 0, false, ""},
      {"DeleteBucket", "DeleteBucketRequest", "google.protobuf.Empty", 0, false, ""},
      {"UndeleteBucket", "UndeleteBucketRequest", "google.protobuf.Empty", 0, false, ""},
      {"ListViews", "ListViewsRequest", "ListViewsResponse", 1, false, ""},
      {"GetView", "GetViewRequest", "LogView", 0, false, ""},
      {"CreateView", "CreateViewRequest", "LogView", 0, false, ""},
      {"UpdateView", "UpdateViewRequest", "LogView", 0, false, ""},
      {"DeleteView", "DeleteViewRequest", "google.protobuf.Empty", 0, false, ""},
      {"ListSinks", "ListSinksRequest", "ListSinksResponse", 1, false, ""},
      {"GetSink", "GetSinkRequest", "LogSink", 1, false, ""},
      {"CreateSink", "CreateSinkRequest", "LogSink", 1, false, ""},
      {"UpdateSink", "UpdateSinkRequest", "LogSink", 2, false, ""},
      {"DeleteSink", "DeleteSinkRequest", "google.protobuf.Empty", 1, false, ""},
      {"DisableSink", "DisableSinkRequest", "LogSink", 0, false, ""},
      {"CreateLink", "CreateLinkRequest", "zunderby.longrunning.Operation", 1, false, "Link"},
      {"DeleteLink", "DeleteLinkRequest", "zunderby.longrunning.Operation", 1, false,
       "zunderby.protobuf.Empty"},
      {"ListLinks", "ListLinksRequest", "ListLinksResponse", 1, false, ""},
      {"GetLink", "GetLinkRequest", "Link", 1, false, ""},
      {"ListExclusions", "ListExclusionsRequest", "ListExclusionsResponse", 1, false, ""},
      {"GetExclusion", "GetExclusionRequest", "LogExclusion", 1, false, ""},
      {"CreateExclusion", "CreateExclusionRequest", "LogExclusion", 1, false, ""},
      {"UpdateExclusion", "UpdateExclusionRequest", "LogExclusion", 1, false, ""},
      {"DeleteExclusion", "DeleteExclusionRequest", "google.protobuf.Empty", 1, false, ""},
      {"GetCmekSettings", "GetCmekSettingsRequest", "CmekSettings", 0, false, ""},
      {"UpdateCmekSettings", "UpdateCmekSettingsRequest", "CmekSettings", 0, false, ""},
      {"GetSettings", "GetSettingsRequest", "Settings", 1, false, ""},
      {"UpdateSettings", "UpdateSettingsRequest", "Settings", 1, false, ""},
      {"SearchSavedQueries", "SearchSavedQueriesRequest", "SearchSavedQueriesResponse", 1, true,
       ""},
      {"GetSavedQuery", "GetSavedQueryRequest", "SavedQuery", 1, true, ""},
      {"CreateSavedQuery", "CreateSavedQueryRequest", "SavedQuery", 1, true, ""},
      {"UpdateSavedQuery", "UpdateSavedQueryRequest", "SavedQuery", 1, true, ""},
      {"SearchSharedQueries", "SearchSharedQueriesRequest", "SearchSharedQueriesResponse", 0, true,
       ""},
      {"DeleteSavedQuery", "DeleteSavedQueryRequest", "google.protobuf.Empty", 1, true, ""},
      {"CreateRecentQuery", "CreateRecentQueryRequest", "RecentQuery", 1, true, ""},
      {"SearchRecentQueries", "SearchRecentQueriesRequest", "SearchRecentQueriesResponse", 1, true,
       ""},
      {"CopyLogEntries", "CopyLogEntriesRequest", "zunderby.longrunning.Operation", 0, true,
       "CopyLogEntriesResponse"},
      {"MoveBucket", "MoveBucketRequest", "zunderby.longrunning.Operation", 0, false,
       "MoveBucketResponse"},
      {"RedactLogEntries", "RedactLogEntriesRequest", "zunderby.longrunning.Operation", 0, true,
       "RedactLogEntriesResponse"},
  };
  // A name without a dot gets the package in front, and a name with a dot passes through
  // unchanged. LogBucket becomes zunderby.logging.v2.LogBucket, while google.protobuf.Empty stays
  // as it is.
  auto qualify = [](const std::string& n) {
    return n.find('.') == std::string::npos ? "zunderby.logging.v2." + n : n;
  };
  for (int i = 0; i < 43; i++) {
    const MethodDescriptor* m = s->method(i);
    const M& w = kWant[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(m->name(), w.name);
    EXPECT_EQ(m->input_type()->full_name(), qualify(w.in));
    EXPECT_EQ(m->output_type()->full_name(), qualify(w.out));
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    const auto& opts = m->options();
    // The signature option is repeated, so it has a size and no presence flag; 0 means that the
    // method gives none.
    EXPECT_EQ(opts.ExtensionSize(zunderby::api::method_signature), w.signatures);
    EXPECT_EQ(zb::prototext::SecurityLevel(m), w.privacy ? 2 : 0);
    // Presence is compared for every method, so an operation_info that turns up on a plain method
    // fails as well. Reading the option alone would not show this, because GetExtension returns an
    // empty default when the option is absent.
    EXPECT_EQ(opts.HasExtension(zunderby::longrunning::operation_info), *w.lro != '\0');
    if (*w.lro != '\0') {
      // The response type is compared as the option's text, without qualify, because the option
      // stores a string and not a reference to a type. This is why the row for DeleteLink says
      // zunderby.protobuf.Empty although other methods return google.protobuf.Empty.
      EXPECT_EQ(opts.GetExtension(zunderby::longrunning::operation_info).response_type(), w.lro);
    }
  }
}

// The method-table edge cases: options that one method lacks or sets alone.
TEST(LoggingSchemas, ConfigServiceOptionEdges) {
  const ServiceDescriptor* s = Pool()->FindServiceByName("zunderby.logging.v2.ConfigServiceV2");
  ASSERT_NE(s, nullptr);
  // The return type is written out so that the lambda gives back a reference to the options held
  // by the descriptor; with a deduced type it would return a copy. The references kept below stay
  // valid because the pool owns the options.
  auto opts = [&](const char* name) -> const google::protobuf::MethodOptions& {
    const MethodDescriptor* m = s->FindMethodByName(name);
    EXPECT_NE(m, nullptr) << name;
    return m->options();
  };

  // DisableSink: only the flags text of its method policy; no audit, no signature.
  const auto& disable = opts("DisableSink");
  const auto& dpol = disable.GetExtension(zunderby::api::method_policy);
  // A non-empty flags text also shows that the policy is present. The checks after it make sure
  // that nothing else came along with the flags.
  EXPECT_EQ(dpol.flags(), "DIRECT_VORTLAND_INTEGRATION");
  EXPECT_EQ(dpol.request_policies_size(), 0);
  EXPECT_FALSE(dpol.active_developer_method());
  EXPECT_FALSE(disable.HasExtension(zunderby::api::method_auditing));
  EXPECT_EQ(disable.ExtensionSize(zunderby::api::method_signature), 0);

  // No audit directive on the CMEK, settings and stored-query methods.
  for (const char* n :
       {"GetCmekSettings", "UpdateCmekSettings", "GetSettings", "UpdateSettings",
        "SearchSavedQueries", "GetSavedQuery", "CreateSavedQuery", "UpdateSavedQuery",
        "SearchSharedQueries", "DeleteSavedQuery", "CreateRecentQuery", "SearchRecentQueries"}) {
    EXPECT_FALSE(opts(n).HasExtension(zunderby::api::method_auditing)) << n;
  }

  // Selectors: a nested path, and one text naming two fields.
  const auto& upd = opts("UpdateSavedQuery").GetExtension(zunderby::api::method_policy);
  ASSERT_EQ(upd.request_policies_size(), 1);
  // The selector is a path through the request: the name inside the saved_query message, not a
  // field of the request itself.
  EXPECT_EQ(upd.request_policies(0).selector(), "saved_query.name");
  EXPECT_EQ(upd.request_policies(0).resource_type(), "RESOURCE");
  const auto& move = opts("MoveBucket").GetExtension(zunderby::api::method_policy);
  ASSERT_EQ(move.request_policies_size(), 1);
  // Both fields stand in one comma-separated string inside a single policy. Splitting them into
  // two policies would fail the size check above.
  EXPECT_EQ(move.request_policies(0).selector(), "name,new_name");
  EXPECT_TRUE(move.active_developer_method());
  const auto& create = opts("CreateBucket").GetExtension(zunderby::api::method_policy);
  ASSERT_EQ(create.request_policies_size(), 1);
  // Creating a bucket takes its location from the parent field. GetBucket is the contrast: its
  // policy has a location selector that is empty.
  EXPECT_EQ(create.request_policies(0).location_selector(), "parent");
  EXPECT_TRUE(opts("GetBucket")
                  .GetExtension(zunderby::api::method_policy)
                  .request_policies(0)
                  .location_selector()
                  .empty());

  // The directive is one comma-separated string and is compared whole, so a change in the order of
  // its parts fails too.
  EXPECT_EQ(opts("CopyLogEntries").GetExtension(zunderby::api::method_auditing).directive(),
            "AUDIT_REQUEST_AND_RESPONSE,READ_ACTION,WRITE_ACTION");

  // UpdateSink keeps its two signatures in order.
  const auto& sink = opts("UpdateSink");
  // The size is checked first, and fatally, because the indexed reads that follow need both
  // entries. The form with the update mask comes first.
  ASSERT_EQ(sink.ExtensionSize(zunderby::api::method_signature), 2);
  EXPECT_EQ(sink.GetExtension(zunderby::api::method_signature, 0), "sink_name,sink,update_mask");
  EXPECT_EQ(sink.GetExtension(zunderby::api::method_signature, 1), "sink_name,sink");

  // Long-running operation information reads back with both names.
  const auto& dl = opts("DeleteLink").GetExtension(zunderby::longrunning::operation_info);
  // Both names are plain text in the option. Here the response type carries a package and the
  // metadata type does not, and each has to read back exactly as written.
  EXPECT_EQ(dl.response_type(), "zunderby.protobuf.Empty");
  EXPECT_EQ(dl.metadata_type(), "LinkMetadata");
  const auto& cb = opts("CreateBucketAsync").GetExtension(zunderby::longrunning::operation_info);
  EXPECT_EQ(cb.response_type(), "LogBucket");
  EXPECT_EQ(cb.metadata_type(), "BucketMetadata");

  // Only MoveBucket classifies its response as the customer's configuration.
  int operations = 0;
  // Splits the methods by whether they carry operation_info and demands that the response
  // classification is present on exactly the same ones. Adding a long-running method without
  // classifying its response fails here.
  for (int i = 0; i < s->method_count(); i++) {
    const auto& o = s->method(i)->options();
    if (!o.HasExtension(zunderby::longrunning::operation_info)) {
      EXPECT_FALSE(o.HasExtension(kelvane::data_governance_response)) << s->method(i)->name();
      continue;
    }
    operations++;
    ASSERT_TRUE(o.HasExtension(kelvane::data_governance_response)) << s->method(i)->name();
    const auto& g = o.GetExtension(kelvane::data_governance_response);
    // The method name picks the expected pair: customer source with configuration context for
    // MoveBucket, the service's own source with metadata context for the other six.
    const bool move_bucket = s->method(i)->name() == "MoveBucket";
    EXPECT_EQ(g.source(),
              move_bucket ? privacy::data_governance::attributes::classification::SOURCE_CUSTOMER
                          : privacy::data_governance::attributes::classification::SOURCE_ZUNDERBY);
    EXPECT_EQ(g.semantic_context(),
              move_bucket
                  ? privacy::data_governance::attributes::classification::CONTEXT_CONFIGURATION
                  : privacy::data_governance::attributes::classification::CONTEXT_METADATA);
    // Checks presence and not value, so setting the field explicitly to its default would fail as
    // well.
    EXPECT_FALSE(g.has_confidentiality());
  }
  // Keeps the loop honest: if the option were missing everywhere, no method would reach the checks
  // above and the loop would pass. The seven are the rows with a response type in
  // ConfigServiceMethods.
  EXPECT_EQ(operations, 7);
}

TEST(LoggingSchemas, AnalyticsServiceOptions) {
  const ServiceDescriptor* s = Pool()->FindServiceByName("zunderby.logging.v2.AnalyticsService");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->method_count(), 3);
  // Checks only that a restriction is set, not which one, so its text can change without touching
  // this test.
  EXPECT_FALSE(s->options().GetExtension(zunderby::api::api_visibility).restriction().empty());
  // The query method is taken by position and its name confirmed, because it differs from the
  // other two: it has format value 1 both ways and no request policy.
  const MethodDescriptor* q = s->method(0);
  EXPECT_EQ(q->name(), "QueryLogEntries");
  EXPECT_EQ(zb::prototext::SecurityLevel(q), 2);
  EXPECT_EQ(zb::prototext::RequestFormat(q), 1);
  EXPECT_EQ(zb::prototext::ResponseFormat(q), 1);
  const auto& pol = q->options().GetExtension(zunderby::api::method_policy);
  EXPECT_TRUE(pol.active_developer_method());
  EXPECT_EQ(pol.request_policies_size(), 0);
  // The two remaining methods share everything checked here except the developer flag, which only
  // the last one sets. Each has one policy whose two selectors name the same field.
  for (int i = 1; i < 3; i++) {
    const MethodDescriptor* m = s->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(zb::prototext::SecurityLevel(m), 2);
    EXPECT_EQ(zb::prototext::RequestFormat(m), 0);
    EXPECT_EQ(zb::prototext::ResponseFormat(m), 0);
    EXPECT_FALSE(m->options().HasExtension(zunderby::api::method_auditing));
    const auto& p = m->options().GetExtension(zunderby::api::method_policy);
    ASSERT_EQ(p.request_policies_size(), 1);
    EXPECT_EQ(p.request_policies(0).selector(), "parent");
    EXPECT_EQ(p.request_policies(0).location_selector(), "parent");
    EXPECT_EQ(p.active_developer_method(), i == 2);
  }
  // The route also identifies the method at position 2, whose name is not compared directly.
  EXPECT_EQ(s->method(2)->options().GetExtension(zunderby::api::http).post(),
            "/v2/query:translateTableNames");
  EXPECT_EQ(s->method(2)->options().GetExtension(zunderby::api::http).body(), "*");
  // An empty visibility rule on TableSchema is present and restricts nothing.
  const auto& ts = zunderby::logging::v2::TableSchema::descriptor()->options();
  // Presence has to be checked apart from the value. An absent option would read back with an
  // empty restriction too, and the second check alone could not tell the two cases apart.
  EXPECT_TRUE(ts.HasExtension(zunderby::api::message_visibility));
  EXPECT_TRUE(ts.GetExtension(zunderby::api::message_visibility).restriction().empty());
}

TEST(LoggingSchemas, OperationsServiceOptions) {
  const ServiceDescriptor* s = Pool()->FindServiceByName("zunderby.longrunning.Operations");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->method_count(), 5);
  const char* const kNames[] = {"ListOperations", "GetOperation", "DeleteOperation",
                                "CancelOperation", "WaitOperation"};
  // The order is checked first because the rest of this test picks methods by position: 3 is
  // CancelOperation, 0 is ListOperations and 4 is WaitOperation.
  for (int i = 0; i < 5; i++) EXPECT_EQ(s->method(i)->name(), kNames[i]);
  const auto& cancel = s->method(3)->options().GetExtension(zunderby::api::http);
  EXPECT_EQ(cancel.post(), "/v1/{name=operations/**}:cancel");
  EXPECT_EQ(cancel.body(), "*");
  EXPECT_EQ(s->method(0)->options().GetExtension(zunderby::api::method_signature, 0),
            "name,filter");
  // WaitOperation carries no HTTP rule, so the schema gives it no REST route.
  EXPECT_FALSE(s->method(4)->options().HasExtension(zunderby::api::http));
  // Looks the extension up from the other side, by the message it extends and its field number.
  // The number identifies the option in serialized descriptors, so it must stay the same even if
  // the extension is renamed.
  const FieldDescriptor* ext =
      Pool()->FindExtensionByNumber(google::protobuf::MethodOptions::descriptor(), 1049);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "zunderby.longrunning.operation_info");
}

// Field options that differ between look-alike fields; a transcription slip
// shows up here first.
TEST(LoggingSchemas, FieldOptionsThatDiffer) {
  namespace api = zunderby::api;
  // Finds a field of a message in the logging v2 package; the prefix is added here, so callers
  // pass short names. A missing message is reported twice, once for itself and once for the field,
  // and gives null without being dereferenced.
  auto field = [](const std::string& msg, const std::string& name) {
    const Descriptor* d = Pool()->FindMessageTypeByName("zunderby.logging.v2." + msg);
    EXPECT_NE(d, nullptr) << msg;
    const FieldDescriptor* f = d ? d->FindFieldByName(name) : nullptr;
    EXPECT_NE(f, nullptr) << msg << "." << name;
    return f;
  };
  // Collects the repeated option as integers in declaration order. A field without the option
  // gives an empty vector, which is what an empty list in the table stands for.
  auto behaviors = [](const FieldDescriptor* f) {
    std::vector<int> v;
    for (int i = 0; i < f->options().ExtensionSize(api::field_behavior); i++) {
      v.push_back(f->options().GetExtension(api::field_behavior, i));
    }
    return v;
  };
  // The field number is checked along with the behaviors, because look-alike fields also differ
  // there: update_mask is 4 in three of the update requests and 3 in UpdateExclusionRequest.
  struct Row {
    const char* msg;
    const char* field;
    int number;
    std::vector<int> behaviors;
  };
  // Rows are chosen as contrasts. The bucket's update mask is required while the view's and the
  // sink's are optional, LogBucket's name is output only while LogView's has no behavior, and
  // last_run_time is output only in SavedQuery but not in RecentQuery.
  const Row kRows[] = {
      {"UpdateBucketRequest", "update_mask", 4, {api::REQUIRED}},
      {"UpdateViewRequest", "update_mask", 4, {api::OPTIONAL}},
      {"UpdateSinkRequest", "update_mask", 4, {api::OPTIONAL}},
      {"UpdateExclusionRequest", "update_mask", 3, {api::REQUIRED}},
      {"CreateSinkRequest", "custom_writer_identity", 4, {api::OPTIONAL}},
      {"UpdateSinkRequest", "custom_writer_identity", 5, {api::OPTIONAL}},
      {"SearchSharedQueriesRequest", "type", 5, {api::OPTIONAL}},
      {"SearchRecentQueriesRequest", "type", 4, {api::OPTIONAL}},
      {"LogBucket", "name", 1, {api::OUTPUT_ONLY}},
      {"LogView", "name", 1, {}},
      {"Link", "name", 1, {}},
      {"SavedQuery", "last_run_time", 8, {api::OUTPUT_ONLY}},
      {"RecentQuery", "last_run_time", 3, {}},
      {"LogEntry", "log_name", 12, {api::REQUIRED}},
      {"LogEntry", "receive_timestamp", 24, {api::OUTPUT_ONLY}},
  };
  for (const Row& r : kRows) {
    const FieldDescriptor* f = field(r.msg, r.field);
    // The lambda has already recorded the failure, so the row is skipped and the rest of the table
    // still runs.
    if (f == nullptr) continue;
    EXPECT_EQ(f->number(), r.number) << r.msg << "." << r.field;
    EXPECT_EQ(behaviors(f), r.behaviors) << r.msg << "." << r.field;
  }

  // Resource references: the view group's parents carry none, the bucket
  // group's do; the update requests of the settings groups name no resource.
  for (const auto& [msg, name, has] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"ListViewsRequest", "parent", false},
           {"UpdateViewRequest", "name", false},
           {"GetViewRequest", "name", true},
           {"ListBucketsRequest", "parent", true},
           {"UpdateCmekSettingsRequest", "name", false},
           {"GetCmekSettingsRequest", "name", true},
           {"UpdateSettingsRequest", "name", false},
           {"GetSettingsRequest", "name", true}}) {
    const FieldDescriptor* f = field(msg, name);
    if (f != nullptr) {
      // Comparing with the flag tests both directions, so a reference added where none is expected
      // fails just like a missing one.
      EXPECT_EQ(f->options().HasExtension(api::resource_reference), has) << msg << "." << name;
    }
  }
  // The reference is given through child_type, so it names the kind of resource being listed under
  // the parent and not the parent's own type.
  EXPECT_EQ(field("ListBucketsRequest", "parent")
                ->options()
                .GetExtension(api::resource_reference)
                .child_type(),
            "logging.zunderbyapis.com/LogBucket");

  // Every permission of the CMEK and settings requests is the CMEK read permission.
  for (const char* msg : {"GetCmekSettingsRequest", "UpdateCmekSettingsRequest",
                          "GetSettingsRequest", "UpdateSettingsRequest"}) {
    EXPECT_EQ(field(msg, "name")->options().GetExtension(api::authz).permissions(),
              "logging.cmekSettings.get")
        << msg;
  }
  // Both requests have a field named sink_name, and only the delete request marks it for auditing.
  // This fits ConfigServiceOptionEdges, where DisableSink has no audit directive on the method
  // either.
  EXPECT_FALSE(
      field("DisableSinkRequest", "sink_name")->options().HasExtension(api::field_auditing));
  EXPECT_TRUE(field("DeleteSinkRequest", "sink_name")->options().HasExtension(api::field_auditing));

  // The same field name, two sources.
  namespace cls = privacy::data_governance::attributes::classification;
  EXPECT_EQ(field("CopyLogEntriesMetadata", "cancellation_requested")
                ->options()
                .GetExtension(kelvane::data_governance)
                .source(),
            cls::SOURCE_ZUNDERBY);
  EXPECT_EQ(field("RedactLogEntriesMetadata", "cancellation_requested")
                ->options()
                .GetExtension(kelvane::data_governance)
                .source(),
            cls::SOURCE_CUSTOMER);
  const auto& page = field("ListLinksRequest", "page_size")->options();
  // Another pair with one field name: page_size has no audit option in ListLinksRequest, but
  // carries the AUDIT directive in ListBucketsRequest.
  EXPECT_FALSE(page.HasExtension(api::field_auditing));
  EXPECT_EQ(page.GetExtension(kelvane::data_governance).source(), cls::SOURCE_ZUNDERBY);
  EXPECT_EQ(field("ListBucketsRequest", "page_size")
                ->options()
                .GetExtension(api::field_auditing)
                .directive(),
            "AUDIT");

  // The log entry's resource and the configuration file's definitions.
  const auto& res =
      zunderby::logging::v2::LogEntry::descriptor()->options().GetExtension(api::resource);
  EXPECT_EQ(res.type(), "logging.zunderbyapis.com/Log");
  EXPECT_EQ(res.name_field(), "log_name");
  // The fatal size check guards the indexed read below, which takes the last of the four patterns.
  // Only that one is compared in full.
  ASSERT_EQ(res.pattern_size(), 4);
  EXPECT_EQ(res.pattern(3), "billingAccounts/{billing_account}/logs/{log}");
  const auto& fopts = File("zunderby/logging/v2/logging_config.proto")->options();
  // These definitions are options of the file and not of a message. The middle one of the three is
  // read, so moving the definitions around can fail this check.
  ASSERT_EQ(fopts.ExtensionSize(api::resource_definition), 3);
  EXPECT_EQ(fopts.GetExtension(api::resource_definition, 1).type(),
            "logging.zunderbyapis.com/FolderLocation");
  const Descriptor* lv = Pool()->FindMessageTypeByName("zunderby.logging.v2.LogEntry");
  EXPECT_TRUE(lv->FindFieldByName("metadata")->options().deprecated());
  // A reserved number cannot be given to a new field. That protects stored entries, in which an
  // old value under 29 could otherwise be read as the new field.
  EXPECT_TRUE(lv->IsReservedNumber(29));
  EXPECT_TRUE(field("LogSink", "output_version_format")->options().deprecated());
}

// Declaration order and numeric order differ in this enum. value(i) takes a position and
// FindValueByNumber takes the number on the wire: UNAUTHENTICATED stands at position 8, right
// after PERMISSION_DENIED, but has the number 16. Code that treats a position as a code would mix
// them up.
TEST(LoggingSchemas, RpcCodeOrder) {
  const EnumDescriptor* code = Pool()->FindEnumTypeByName("zunderby.rpc.Code");
  ASSERT_NE(code, nullptr);
  ASSERT_EQ(code->value_count(), 17);
  EXPECT_EQ(code->value(7)->name(), "PERMISSION_DENIED");
  EXPECT_EQ(code->value(8)->name(), "UNAUTHENTICATED");
  EXPECT_EQ(code->value(9)->name(), "RESOURCE_EXHAUSTED");
  // Comparing pointers is enough, as each enum value has a single descriptor. With 17 values and
  // 16 in use, the next line makes sure that nothing was added under 17.
  EXPECT_EQ(code->FindValueByNumber(16), code->FindValueByName("UNAUTHENTICATED"));
  EXPECT_EQ(code->FindValueByNumber(17), nullptr);
}

}  // namespace

namespace {

TEST(LoggingSchemas, RpcStatusIsAMessageSetExtension) {
  const DescriptorPool* pool = Pool();
  // The extended message is found by name first, because an extension number only has meaning
  // together with the message it extends. Going through the pool also means that the test needs no
  // generated symbol for either one.
  const Descriptor* ms = pool->FindMessageTypeByName("proto2.bridge.MessageSet");
  ASSERT_NE(ms, nullptr);
  // In a message set this number is the type id that marks the item on the wire, so changing it
  // would make stored errors unreadable under this extension.
  const FieldDescriptor* ext = pool->FindExtensionByNumber(ms, 82012934);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "zunderby.rpc.error_details_ext");
  // The extension is declared in a file of its own and not beside Status. Code that links only
  // status.proto therefore does not register it.
  EXPECT_EQ(ext->file()->name(), "zunderby/rpc/error_extension.proto");
  EXPECT_EQ(ext->message_type()->full_name(), "zunderby.rpc.Status");
  // Protobuf allows only optional message fields as message set extensions, and this line and the
  // one before it check both halves of that rule.
  EXPECT_EQ(ext->label(), FieldDescriptor::LABEL_OPTIONAL);
}

}  // namespace
