// Every annotation and data-governance schema registers under its system path
// with the shapes and names it declares, whether or not anything references
// its generated types.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Looks only at the descriptors of generated files linked into this test binary, so a schema that
// is dropped from the link shows up here as a null lookup.
const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

// The zero defaults matter because CountFile never assigns messages and CountMessage only adds to
// what it finds. The field order is also the order of the braces in Files(): {2, 5, 5, 0} reads as
// 2 enums, 5 messages, 5 extensions and 0 services.
struct Counts {
  int enums = 0, messages = 0, extensions = 0, services = 0;
};

// Counts the message itself, then what is declared directly inside it, then recurses into the
// nested types. A map field makes the compiler add a nested entry type, which is counted like a
// written one: auditing.proto expects 3 messages, namely Auditing, Auditing.LabelsEntry and
// AuditingRule.
void CountMessage(const Descriptor* d, Counts* c) {
  c->messages++;
  c->enums += d->enum_type_count();
  c->extensions += d->extension_count();
  for (int i = 0; i < d->nested_type_count(); i++) CountMessage(d->nested_type(i), c);
}

// What the file builder is handed: every enum, message (map entries
// included) and extension, nested ones too.
Counts CountFile(const FileDescriptor* f) {
  Counts c;
  // The top-level totals are assigned here and the loop below adds the nested ones, so the loop
  // has to stay last. For classification.proto this gives 6 enums at the top level, then 3 from
  // Category and 3 from Category.GeoLocation, which makes the expected 12.
  c.enums = f->enum_type_count();
  c.extensions = f->extension_count();
  // Services can't be declared inside a message, so this count is final and CountMessage never
  // touches it.
  c.services = f->service_count();
  // The message total comes from this loop alone, one for each top-level message plus everything
  // below it.
  for (int i = 0; i < f->message_type_count(); i++) CountMessage(f->message_type(i), &c);
  return c;
}

// One row of expectations for one schema file; the path is the lookup key and the rest is compared
// against the descriptor found under it.
struct FileCase {
  const char* path;
  const char* package;
  FileDescriptor::Syntax syntax;
  // Compared as a whole vector, so the paths must stand in the order of the import statements, and
  // a missing, extra or swapped import fails.
  std::vector<std::string> imports;
  // Totals over the whole file, nested declarations included, and not just the top level.
  Counts counts;
};

constexpr auto P2 = FileDescriptor::SYNTAX_PROTO2;
constexpr auto P3 = FileDescriptor::SYNTAX_PROTO3;
const char* kDesc = "google/protobuf/descriptor.proto";

// The rows are independent of each other, so their order has no effect. The totals match the
// tables further down: the messages add up to 57, the enums to 32 and the extensions to 70, which
// are the lengths of the name lists in EveryMessageAndEnumResolves and of Extensions(). A
// declaration added to a schema therefore needs its count raised here and its own entry there.
std::vector<FileCase> Files() {
  return {
      {"zunderby/api/media.proto", "zunderby.api", P3, {}, {0, 2, 0, 0}},
      {"zunderby/api/http.proto",
       "zunderby.api",
       P3,
       {"zunderby/api/authz.proto", "zunderby/api/media.proto", "zunderby/api/visibility.proto"},
       {0, 3, 0, 0}},
      {"zunderby/api/annotations.proto",
       "zunderby.api",
       P3,
       {"zunderby/api/http.proto", kDesc},
       {0, 0, 1, 0}},
      {"zunderby/api/field_behavior.proto", "zunderby.api", P3, {kDesc}, {1, 0, 1, 0}},
      {"zunderby/api/resource.proto",
       "zunderby.api",
       P3,
       {"zunderby/api/visibility.proto", kDesc},
       {2, 5, 5, 0}},
      {"zunderby/api/client.proto",
       "zunderby.api",
       P3,
       {"zunderby/api/launch_stage.proto", "google/protobuf/duration.proto", kDesc},
       {2, 14, 3, 0}},
      {"zunderby/api/auditing.proto", "zunderby.api", P3, {kDesc}, {0, 3, 2, 0}},
      {"zunderby/api/authz.proto", "zunderby.api", P3, {kDesc}, {0, 1, 1, 0}},
      {"zunderby/api/policy.proto", "zunderby.api", P3, {kDesc}, {0, 5, 2, 0}},
      {"zunderby/api/visibility.proto", "zunderby.api", P3, {kDesc}, {0, 2, 6, 0}},
      {"zunderby/api/launch_stage.proto", "zunderby.api", P3, {}, {1, 0, 0, 0}},
      {"zunderby/api/label.proto", "zunderby.api", P3, {}, {1, 1, 0, 0}},
      {"zunderby/api/error.proto", "zunderby.api", P3, {kDesc}, {0, 2, 1, 0}},
      {"zunderby/api/monitoring_migration.proto",
       "zunderby.api",
       P3,
       {"zunderby/api/visibility.proto"},
       {1, 3, 0, 0}},
      {"zunderby/logging/data_governance.proto",
       "kelvane",
       P2,
       {kDesc, "privacy/data_governance/attributes/proto/classification.proto"},
       {0, 1, 2, 0}},
      {"privacy/data_governance/attributes/proto/classification.proto",
       "privacy.data_governance.attributes.classification",
       P3,
       {"logs/proto/logs_annotations/logs_annotations.proto", kDesc},
       {12, 2, 19, 0}},
      {"privacy/data_governance/attributes/proto/search.proto",
       "privacy.data_governance.attributes",
       P3,
       {"privacy/data_governance/attributes/proto/classification.proto"},
       {7, 4, 0, 0}},
      // Declared proto3 so that its enum fields stay open; see api/README.md.
      {"privacy/data_governance/attributes/proto/ddt.proto",
       "privacy.data_governance.attributes",
       P3,
       {"privacy/data_governance/attributes/proto/classification.proto",
        "privacy/data_governance/attributes/proto/search.proto"},
       {1, 2, 0, 0}},
      {"logs/proto/logs_annotations/logs_annotations.proto",
       "logs_proto",
       P2,
       {kDesc},
       {1, 2, 14, 0}},
      {"storage/quelmar/annotations/proto/retention_annotations.proto",
       "quelmar",
       P2,
       {},
       {1, 1, 0, 0}},
      {"storage/quelmar/annotations/proto/semantic_annotations.proto",
       "quelmar",
       P2,
       {"storage/quelmar/annotations/proto/retention_annotations.proto", kDesc},
       {2, 4, 13, 0}},
  };
}

// Checks each file from the outside: identity, imports and totals. The totals catch a declaration
// that was added to a schema without being listed, which the tests that look up known names can't
// notice.
TEST(AnnotationRegistry, FilesRegisterUnderSystemPaths) {
  for (const FileCase& c : Files()) {
    // The checks below print only the compared values, so the trace is what names the file in a
    // failure, including one for a null descriptor.
    SCOPED_TRACE(c.path);
    const FileDescriptor* f = Pool()->FindFileByName(c.path);
    // The descriptor is dereferenced from here on, so a missing file must end the test. That also
    // skips the remaining rows, so one run reports just the first missing path.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), c.package);
    EXPECT_EQ(f->syntax(), c.syntax);
    std::vector<std::string> imports;
    // The descriptor lists its dependencies in the order of the import statements, which is what
    // makes the exact vector comparison below possible.
    for (int i = 0; i < f->dependency_count(); i++) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    // The four totals are compared one by one so that a failure tells which kind of declaration
    // changed.
    Counts got = CountFile(f);
    EXPECT_EQ(got.enums, c.counts.enums);
    EXPECT_EQ(got.messages, c.counts.messages);
    EXPECT_EQ(got.extensions, c.counts.extensions);
    EXPECT_EQ(got.services, c.counts.services);
  }
}

// Looks up each message and enum by full name, which proves that the package, the nesting and the
// spelling are all as expected. For enums it also checks how many values they declare.
TEST(AnnotationRegistry, EveryMessageAndEnumResolves) {
  // Nested types are spelled with their outer types, joined by dots. Names ending in Entry belong
  // to map fields: the compiler derives them from the field name in camel case, so renaming a map
  // field changes the name expected here.
  const std::vector<std::string> messages = {
      "zunderby.api.Http",
      "zunderby.api.HttpRule",
      "zunderby.api.CustomHttpPattern",
      "zunderby.api.MediaUpload",
      "zunderby.api.MediaDownload",
      "zunderby.api.ResourceDescriptor",
      "zunderby.api.ResourceDescriptor.ResourceNameDescriptor",
      "zunderby.api.ResourceReference",
      "zunderby.api.ResourceContainer",
      "zunderby.api.ResourceContainerRule",
      "zunderby.api.CommonLanguageSettings",
      "zunderby.api.ClientLibrarySettings",
      "zunderby.api.Publishing",
      "zunderby.api.JavaSettings",
      "zunderby.api.JavaSettings.ServiceClassNamesEntry",
      "zunderby.api.CppSettings",
      "zunderby.api.PhpSettings",
      "zunderby.api.PythonSettings",
      "zunderby.api.NodeSettings",
      "zunderby.api.DotnetSettings",
      "zunderby.api.RubySettings",
      "zunderby.api.GoSettings",
      "zunderby.api.MethodSettings",
      "zunderby.api.MethodSettings.LongRunning",
      "zunderby.api.Auditing",
      "zunderby.api.Auditing.LabelsEntry",
      "zunderby.api.AuditingRule",
      "zunderby.api.AuthorizationRule",
      "zunderby.api.FieldPolicy",
      "zunderby.api.OrgPolicy",
      "zunderby.api.MetadataPolicy",
      "zunderby.api.MethodPolicy",
      "zunderby.api.MethodPolicy.MetadataEntry",
      "zunderby.api.Visibility",
      "zunderby.api.VisibilityRule",
      "zunderby.api.LabelDescriptor",
      "zunderby.api.CustomError",
      "zunderby.api.CustomErrorRule",
      "zunderby.api.MonitoringMigration",
      "zunderby.api.MonitoringMigration.MetricMapping",
      "zunderby.api.MonitoringMigration.MetricMapping.LabelMapping",
      "kelvane.LoggingDataGovernance",
      "privacy.data_governance.attributes.classification.Category",
      "privacy.data_governance.attributes.classification.Category.GeoLocation",
      "privacy.data_governance.attributes.Search",
      "privacy.data_governance.attributes.Search.DataSpecs",
      "privacy.data_governance.attributes.Search.DataSpecs.DataCategory",
      "privacy.data_governance.attributes.Search.Storage",
      "privacy.data_governance.attributes.DDTContext",
      "privacy.data_governance.attributes.DDTContext.CustomSearch",
      "logs_proto.MessageDetails",
      "logs_proto.MessageDetails.Type",
      "quelmar.RetentionSpec",
      "quelmar.Qualifier",
      "quelmar.LocationQualifier",
      "quelmar.FieldDetails",
      "quelmar.MessageDetails",
  };
  for (const std::string& n : messages) {
    // The pointer isn't used afterwards, so a non-fatal check is enough and one run lists every
    // name that fails to resolve.
    EXPECT_NE(Pool()->FindMessageTypeByName(n), nullptr) << n;
  }

  // Pairs an enum's full name with the number of values it declares, not with its highest number.
  struct EnumCase {
    std::string name;
    int values;
  };
  // The count says nothing about how the numbers are spread. Source has 12 values that happen to
  // fill 0 to 11, while SemanticType has 88 values and yet uses numbers such as 1202. Adding or
  // removing a value in a schema means changing its count here.
  const std::vector<EnumCase> enums = {
      {"zunderby.api.FieldBehavior", 8},
      {"zunderby.api.ResourceDescriptor.History", 3},
      {"zunderby.api.ResourceDescriptor.Style", 2},
      {"zunderby.api.ClientLibraryOrganization", 5},
      {"zunderby.api.ClientLibraryDestination", 3},
      {"zunderby.api.LaunchStage", 8},
      {"zunderby.api.LabelDescriptor.ValueType", 3},
      {"zunderby.api.MonitoringMigration.MonitoringBackend", 3},
      {"privacy.data_governance.attributes.classification.Source", 12},
      {"privacy.data_governance.attributes.classification.SemanticContext", 8},
      {"privacy.data_governance.attributes.classification.Confidentiality", 4},
      {"privacy.data_governance.attributes.classification.DatasetTag", 16},
      {"privacy.data_governance.attributes.classification.Identifiability", 4},
      {"privacy.data_governance.attributes.classification.Pseudonymization", 10},
      {"privacy.data_governance.attributes.classification.Category.HasCategory", 3},
      {"privacy.data_governance.attributes.classification.Category.ConsumerHealthAndFitness", 8},
      {"privacy.data_governance.attributes.classification.Category.PublicUserData", 4},
      {"privacy.data_governance.attributes.classification.Category.GeoLocation.LocationType", 7},
      {"privacy.data_governance.attributes.classification.Category.GeoLocation.Coarse", 6},
      {"privacy.data_governance.attributes.classification.Category.GeoLocation.Traces", 4},
      {"privacy.data_governance.attributes.Search.DataSpecs.SearchDataSource", 10},
      {"privacy.data_governance.attributes.Search.DataSpecs.ProductSource", 7},
      {"privacy.data_governance.attributes.Search.DataSpecs.UsagePurpose", 12},
      {"privacy.data_governance.attributes.Search.DataSpecs.TransformationCategory", 10},
      {"privacy.data_governance.attributes.Search.DataSpecs.IdentifierType", 4},
      {"privacy.data_governance.attributes.Search.DataSpecs.LumbrelRequestAcceptanceStatus", 4},
      {"privacy.data_governance.attributes.Search.Storage.UseControlMethod", 3},
      {"privacy.data_governance.attributes.DDTPeerAction", 7},
      {"logs_proto.IdentifierType", 45},
      {"quelmar.RetentionTag", 13},
      {"quelmar.SemanticType", 88},
      {"quelmar.DataFormat", 8},
  };
  for (const EnumCase& c : enums) {
    const EnumDescriptor* e = Pool()->FindEnumTypeByName(c.name);
    // Fatal because the next line dereferences the pointer; the first enum that is missing ends
    // the test.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->value_count(), c.values) << c.name;
  }
}

// One expected extension. The option message and the number together identify it on the wire,
// while the full name identifies it in the pool; the test looks it up both ways.
struct ExtCase {
  std::string name;
  std::string extendee;  // short name of the runtime's option message
  // Unique only within one option message. The number 72295727 appears on six rows, each with a
  // different extendee.
  int number;
  // Whether the option may be given more than once. It is separate from the type, so a repeated
  // string still has "string" as its type.
  bool repeated;
  // Must be spelled exactly as TypeOf returns it: no leading dot for a message or enum, and the
  // .proto keyword for a scalar.
  std::string type;  // message or enum full name, or the scalar type
};

// Expected shape of every extension that the files in Files() declare. Each row is checked on its
// own, so the order is free, but a name must carry the package of the file that declares it and
// not that of the message it extends.
std::vector<ExtCase> Extensions() {
  // This is a std::string and not a literal so that C + "label" in the rows below joins the two
  // into the full name.
  const std::string C = "privacy.data_governance.attributes.classification.";
  std::vector<ExtCase> v = {
      {"zunderby.api.http", "MethodOptions", 72295728, false, "zunderby.api.HttpRule"},
      {"zunderby.api.field_behavior", "FieldOptions", 1052, true, "zunderby.api.FieldBehavior"},
      {"zunderby.api.resource", "MessageOptions", 1053, false, "zunderby.api.ResourceDescriptor"},
      {"zunderby.api.resource_reference", "FieldOptions", 1055, false,
       "zunderby.api.ResourceReference"},
      {"zunderby.api.resource_definition", "FileOptions", 1053, true,
       "zunderby.api.ResourceDescriptor"},
      {"zunderby.api.method_resource", "MethodOptions", 463459046, false,
       "zunderby.api.ResourceReference"},
      {"zunderby.api.resource_container", "FieldOptions", 135496935, false,
       "zunderby.api.ResourceContainerRule"},
      {"zunderby.api.default_host", "ServiceOptions", 1049, false, "string"},
      {"zunderby.api.oauth_scopes", "ServiceOptions", 1050, false, "string"},
      {"zunderby.api.method_signature", "MethodOptions", 1051, true, "string"},
      {"zunderby.api.field_auditing", "FieldOptions", 112199341, false,
       "zunderby.api.AuditingRule"},
      {"zunderby.api.method_auditing", "MethodOptions", 112199341, false,
       "zunderby.api.AuditingRule"},
      {"zunderby.api.authz", "FieldOptions", 119718449, false, "zunderby.api.AuthorizationRule"},
      {"zunderby.api.field_policy", "FieldOptions", 158361448, false, "zunderby.api.FieldPolicy"},
      {"zunderby.api.method_policy", "MethodOptions", 161893301, false,
       "zunderby.api.MethodPolicy"},
      {"zunderby.api.api_visibility", "ServiceOptions", 72295727, false,
       "zunderby.api.VisibilityRule"},
      {"zunderby.api.method_visibility", "MethodOptions", 72295727, false,
       "zunderby.api.VisibilityRule"},
      {"zunderby.api.message_visibility", "MessageOptions", 72295727, false,
       "zunderby.api.VisibilityRule"},
      {"zunderby.api.field_visibility", "FieldOptions", 72295727, false,
       "zunderby.api.VisibilityRule"},
      {"zunderby.api.enum_visibility", "EnumOptions", 72295727, false,
       "zunderby.api.VisibilityRule"},
      {"zunderby.api.value_visibility", "EnumValueOptions", 72295727, false,
       "zunderby.api.VisibilityRule"},
      {"zunderby.api.custom_error", "MessageOptions", 79365461, false,
       "zunderby.api.CustomErrorRule"},
      {"kelvane.data_governance", "FieldOptions", 367211393, false,
       "kelvane.LoggingDataGovernance"},
      {"kelvane.data_governance_response", "MethodOptions", 367211394, false,
       "kelvane.LoggingDataGovernance"},
      {C + "label", "EnumValueOptions", 204438976, false, "string"},
      {C + "description", "EnumValueOptions", 204438977, false, "string"},
      {C + "parent", "EnumValueOptions", 206747693, false, "string"},
      {C + "expected_confidentiality", "EnumValueOptions", 307833595, false, "string"},
      {C + "disabled", "EnumValueOptions", 308218636, false, "bool"},
      {C + "go_link", "EnumValueOptions", 321358229, false, "string"},
      {C + "deprecated_message", "EnumValueOptions", 377074388, false, "string"},
      {C + "deprecated_as_an_error", "EnumValueOptions", 376796538, false, "bool"},
      {C + "field_label", "FieldOptions", 233938569, false, "string"},
      {C + "field_description", "FieldOptions", 233938575, false, "string"},
      {C + "field_expected_confidentiality", "FieldOptions", 307041375, false, "string"},
      {C + "field_disabled", "FieldOptions", 308602115, false, "bool"},
      {C + "field_go_link", "FieldOptions", 321231810, false, "string"},
      {C + "field_deprecated_message", "FieldOptions", 377079205, false, "string"},
      {C + "field_deprecated_as_an_error", "FieldOptions", 377276026, false, "bool"},
      {C + "enum_description", "EnumOptions", 306455367, false, "string"},
      {C + "enum_go_link", "EnumOptions", 321189327, false, "string"},
      {C + "message_description", "MessageOptions", 306457841, false, "string"},
      {C + "message_go_link", "MessageOptions", 321173585, false, "string"},
      {"logs_proto.id_type", "FieldOptions", 21713708, false, "logs_proto.IdentifierType"},
      {"logs_proto.temp_logs_only", "FieldOptions", 21623477, false, "bool"},
      {"logs_proto.is_private_log", "FieldOptions", 23459630, false, "bool"},
      {"logs_proto.not_kept_in_tallystore", "FieldOptions", 21596320, false, "bool"},
      {"logs_proto.is_encrypted", "FieldOptions", 26652850, false, "bool"},
      {"logs_proto.max_recursion_depth", "FieldOptions", 53697879, false, "int32"},
      {"logs_proto.tallystore_filter_override_approver", "FieldOptions", 56871503, false, "string"},
      {"logs_proto.msg_id_type", "MessageOptions", 21713708, false, "logs_proto.IdentifierType"},
      {"logs_proto.msg_temp_logs_only", "MessageOptions", 21623477, false, "bool"},
      {"logs_proto.msg_not_kept_in_tallystore", "MessageOptions", 21596320, false, "bool"},
      {"logs_proto.msg_details", "MessageOptions", 21467048, false, "logs_proto.MessageDetails"},
      {"logs_proto.field_encryption_key_name", "MessageOptions", 26652850, false, "string"},
      {"logs_proto.file_not_used_for_logging_except_enums", "FileOptions", 21596320, false, "bool"},
      {"logs_proto.file_vetted_for_logs_annotations", "FileOptions", 28993747, false, "bool"},
      {"quelmar.semantic_type", "FieldOptions", 40075780, false, "quelmar.SemanticType"},
      {"quelmar.qualifier", "FieldOptions", 40270992, false, "quelmar.Qualifier"},
      {"quelmar.location_qualifier", "FieldOptions", 69646961, false, "quelmar.LocationQualifier"},
      {"quelmar.field_details", "FieldOptions", 40093572, false, "quelmar.FieldDetails"},
      {"quelmar.data_format", "FieldOptions", 40221563, false, "quelmar.DataFormat"},
      {"quelmar.retention", "FieldOptions", 40223876, true, "quelmar.RetentionSpec"},
      {"quelmar.msg_semantic_type", "MessageOptions", 41149386, false, "quelmar.SemanticType"},
      {"quelmar.msg_qualifier", "MessageOptions", 41551199, false, "quelmar.Qualifier"},
      {"quelmar.msg_location_qualifier", "MessageOptions", 69646961, false,
       "quelmar.LocationQualifier"},
      {"quelmar.msg_details", "MessageOptions", 41744383, false, "quelmar.MessageDetails"},
      {"quelmar.msg_retention", "MessageOptions", 41909987, true, "quelmar.RetentionSpec"},
      {"quelmar.file_vetted_for_quelmar_annotations", "FileOptions", 43601160, false, "bool"},
      {"quelmar.file_vetting_status", "FileOptions", 71304954, false, "string"},
  };
  return v;
}

// Gives one comparable string for any field type. The message and enum checks have to come first,
// because type_name() would answer just "message" or "enum" for those. So http gives
// "zunderby.api.HttpRule", id_type gives "logs_proto.IdentifierType" and max_recursion_depth falls
// through to "int32".
std::string TypeOf(const FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

// An extension is keyed by the option message it extends and its number:
// the shared numbers (1053, 112199341, 72295727, 21596320, 69646961, ...)
// must each resolve to the right declaration on every option message.
TEST(AnnotationRegistry, EveryExtensionResolvesOnItsOptionMessage) {
  for (const ExtCase& c : Extensions()) {
    // Names the extension in each failure below, since those checks print only numbers, flags or
    // type names.
    SCOPED_TRACE(c.name);
    const FieldDescriptor* x = Pool()->FindExtensionByName(c.name);
    // Both assertions guard the lines that follow, which dereference the pointer and read it as an
    // extension.
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(x->is_extension());
    // For an extension, containing_type() is the message being extended and not the scope where
    // the extension was written, so this checks the target of the extend block.
    EXPECT_EQ(x->containing_type()->full_name(), "google.protobuf." + c.extendee);
    EXPECT_EQ(x->number(), c.number);
    EXPECT_EQ(x->is_repeated(), c.repeated);
    EXPECT_EQ(TypeOf(x), c.type);
    // Has real effect for field_behavior: it is a repeated enum in a proto3 file, where packing is
    // the default, so the schema must turn packing off for this to hold. Each value then travels
    // with its own key. Strings and messages can't be packed, so their rows pass in any case.
    EXPECT_FALSE(x->is_packed());

    // Fetches the option message by name, independently of the extension, so that the lookup by
    // number starts from the runtime's own type.
    const Descriptor* options = Pool()->FindMessageTypeByName("google.protobuf." + c.extendee);
    ASSERT_NE(options, nullptr);
    // The pool holds a single descriptor per declaration, so comparing pointers proves that both
    // lookups reach the same one. Number 1053 has to lead to resource on MessageOptions but to
    // resource_definition on FileOptions; a mix-up would return a different pointer.
    EXPECT_EQ(Pool()->FindExtensionByNumber(options, c.number), x);
  }
}

// Indexes run in declaration order whatever the numbers are, so the result shows the order in the
// .proto file. Sorting it, or walking by number, would defeat the tests that use it.
std::vector<std::string> ValueNames(const EnumDescriptor* e) {
  std::vector<std::string> v;
  for (int i = 0; i < e->value_count(); i++) v.push_back(e->value(i)->name());
  return v;
}

// The same walk for fields: field(i) takes a position in the declaration and not a field number.
// Members of a oneof appear at the place where they are written.
std::vector<std::string> FieldNames(const Descriptor* d) {
  std::vector<std::string> v;
  for (int i = 0; i < d->field_count(); i++) v.push_back(d->field(i)->name());
  return v;
}

// Declaration order is kept where it differs from numeric order: the text
// form and the descriptors list members in it.
TEST(AnnotationRegistry, DeclarationOrderIsNotNumericOrder) {
  // The whole list is compared, so a new value must be added here at its declared position and not
  // simply at the end. Its length has to agree with the 8 given for LaunchStage in the enum table.
  EXPECT_EQ(ValueNames(Pool()->FindEnumTypeByName("zunderby.api.LaunchStage")),
            (std::vector<std::string>{"LAUNCH_STAGE_UNSPECIFIED", "UNIMPLEMENTED", "PRELAUNCH",
                                      "EARLY_ACCESS", "ALPHA", "BETA", "GA", "DEPRECATED"}));
  // Every field is listed, so adding, renaming or moving one in the schema fails here, even when
  // its number stays the same.
  EXPECT_EQ(FieldNames(Pool()->FindMessageTypeByName("zunderby.api.HttpRule")),
            (std::vector<std::string>{"selector", "get", "put", "post", "delete", "patch", "custom",
                                      "body", "response_body", "media_upload", "media_download",
                                      "additional_bindings", "rest_collection", "rest_method_name",
                                      "authorizations", "allow_half_duplex"}));
  EXPECT_EQ(ValueNames(Pool()->FindEnumTypeByName(
                "privacy.data_governance.attributes.classification.SemanticContext")),
            (std::vector<std::string>{"CONTEXT_UNDEFINED", "CONTEXT_OTHER", "CONTEXT_METADATA",
                                      "CONTEXT_CONTENT", "CONTEXT_CORE_CONTENT",
                                      "CONTEXT_SECURITY_CONFIGURATION", "CONTEXT_CONFIGURATION",
                                      "CONTEXT_ATTRIBUTE"}));

  // For this enum the numbers are compared instead of the names, because they show the departure
  // from numeric order directly.
  const EnumDescriptor* source =
      Pool()->FindEnumTypeByName("privacy.data_governance.attributes.classification.Source");
  std::vector<int> numbers;
  for (int i = 0; i < source->value_count(); i++) numbers.push_back(source->value(i)->number());
  // Position and number agree for the first three values only: 8 stands at index 3, ahead of 3,
  // and 10 and 11 come before 7 and 9.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 8, 3, 4, 5, 6, 10, 11, 7, 9}));

  const EnumDescriptor* logsid = Pool()->FindEnumTypeByName("logs_proto.IdentifierType");
  // The arguments are positions in the declaration, not enum numbers. Three neighbours out of 45
  // values are pinned, so a value inserted ahead of them shifts all three checks.
  EXPECT_EQ(logsid->value(5)->name(), "LOGSID_SENSITIVE_LOCATION");
  EXPECT_EQ(logsid->value(6)->name(), "LOGSID_APPROXIMATE_LOCATION");
  EXPECT_EQ(logsid->value(7)->name(), "LOGSID_COARSE_LOCATION");

  const EnumDescriptor* st = Pool()->FindEnumTypeByName("quelmar.SemanticType");
  // Starts from the position of ST_AGE rather than a fixed index, so values added earlier in this
  // long enum don't disturb the check. Only the value declared directly after ST_AGE is pinned.
  const int age = st->FindValueByName("ST_AGE")->index();
  EXPECT_EQ(st->value(age + 1)->name(), "ST_CARDHOLDER_DATA");
  // Checked along with the name, so that the neighbour is known by its number too and not just by
  // where it stands.
  EXPECT_EQ(st->value(age + 1)->number(), 1202);

  // Another complete list in declared order; all 14 names must match, position by position.
  EXPECT_EQ(FieldNames(Pool()->FindMessageTypeByName("quelmar.Qualifier")),
            (std::vector<std::string>{"is_public", "is_zunderby", "other_user", "is_partner",
                                      "is_publisher", "has_explicit_consent", "is_encrypted",
                                      "related_field", "non_user_location", "limited_access",
                                      "auto_tombstone", "auto_delete_within_wipeout",
                                      "auto_delete_within_180_days", "is_access_target"}));
  EXPECT_EQ(FieldNames(Pool()->FindMessageTypeByName("zunderby.api.FieldPolicy")),
            (std::vector<std::string>{
                "selector", "resource_permission", "resource_type", "child_resource_type",
                "child_resource_name_extractor", "auditing", "resource_access_type",
                "monitored_resource_type", "monitored_resource_label_extractor", "org_policies",
                "is_service_consumer", "location_selector", "metadata_policies",
                "resource_location_selector", "cmek_key_selector"}));
}

// Reserved numbers and ranges that decoders rely on to keep data they do not
// know as unrecognised bytes; numbers left free on purpose stay unreserved.
TEST(AnnotationRegistry, ReservedNumbers) {
  // One message with numbers that must be reserved and numbers that must not be.
  struct Case {
    std::string message;
    std::vector<int> reserved;
    // Numbers for which IsReservedNumber must be false. That holds both for a number some field
    // uses and for one nobody uses, so a row doesn't tell which of the two applies.
    std::vector<int> free;
  };
  // The free numbers are mostly chosen next to the reserved ones to pin the edges. For Publishing,
  // 10 and 12 are reserved but 11 is not, and 100 and 108 are but 101 and 107 are not, so neither
  // pair may be merged into a range. A row with an empty reserved list only checks that nothing
  // there was reserved.
  const std::vector<Case> cases = {
      {"zunderby.api.ResourceDescriptor", {8, 9}, {7, 10, 11}},
      {"zunderby.api.ClientLibrarySettings", {4, 12, 20}, {3, 21}},
      {"zunderby.api.Publishing", {3, 10, 12, 100, 108}, {1, 2, 11, 101, 107, 109}},
      {"zunderby.api.OrgPolicy", {3}, {4, 5}},
      {"zunderby.api.MonitoringMigration", {2}, {1, 3}},
      {"zunderby.api.MediaUpload", {}, {1, 2}},
      {"zunderby.api.CustomErrorRule", {}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* d = Pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    // The number is added to the output because a failed boolean check would otherwise not say
    // which one it was.
    for (int n : c.reserved) EXPECT_TRUE(d->IsReservedNumber(n)) << n;
    for (int n : c.free) EXPECT_FALSE(d->IsReservedNumber(n)) << n;
  }
  const EnumDescriptor* dest = Pool()->FindEnumTypeByName("zunderby.api.ClientLibraryDestination");
  // Samples from both sides of 10: with 9 and 11 reserved and 10 free, a single range across them
  // would fail the next line.
  for (int n : {1, 5, 9, 11, 19}) EXPECT_TRUE(dest->IsReservedNumber(n)) << n;
  for (int n : {0, 10, 20}) EXPECT_FALSE(dest->IsReservedNumber(n)) << n;
  const EnumDescriptor* st = Pool()->FindEnumTypeByName("quelmar.SemanticType");
  // Both ends and the middle of the block are probed here, and the next line takes the first
  // number outside on either side. Enum ranges in descriptors include their end while message
  // ranges exclude it; asking IsReservedNumber avoids depending on that difference.
  for (int n : {11000, 11500, 11999}) EXPECT_TRUE(st->IsReservedNumber(n)) << n;
  for (int n : {10999, 12000}) EXPECT_FALSE(st->IsReservedNumber(n)) << n;
}

}  // namespace
