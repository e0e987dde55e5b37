// The tool's whole start-up, as main runs it: every package linked, every
// package's Init run in the tool's order, and what start-up must leave behind
// on the process-wide tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "base/flag/flag.h"
#include "observe/help/help.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/grpc/server.h"
#include "platform/http.h"

// Brings up the tool's packages in the test process, then reads back what they registered: schemas
// in the descriptor pool, flags, HTTP patterns, help entries, the RPC statistics manager and the
// unimplemented-service table. Lookups are by exact name, so renaming or dropping an entry
// anywhere in the linked program fails here. The page tests go further and render into a
// RecordingResponseWriter, which shows that the handlers work and are not merely listed. All tests
// share the same process-wide state and rely on start-up having run before the first of them.
void zb_tool_init_roots();

namespace zb::tailwick {
namespace {

// Start-up is placed in an environment, not in a fixture, because the tables it fills belong to
// the process: one run serves all the tests.
class StartupEnv : public ::testing::Environment {
 public:
  void SetUp() override { zb_tool_init_roots(); }
};
// Registered during static initialisation so that googletest knows of it before RUN_ALL_TESTS.
// googletest owns the object from then on.
const auto* const kStartupEnv = ::testing::AddGlobalTestEnvironment(new StartupEnv);

using google::protobuf::DescriptorPool;

// Returns a reference to the pool that generated protobuf code registers itself with. The pool
// lives as long as the process, so nothing here owns or frees it.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

TEST(Startup, SchemaFilesAreRegistered) {
  const std::vector<std::string> files = {
      "stats/veltrum/proto/tag_propagation.proto",
      "stats/veltrum/proto/tag_metadata.proto",
      "stats/veltrum/proto/tag_set.proto",
      "stats/veltrum/proto/view.proto",
      "stats/veltrum/proto/builtin_views.proto",
      "stats/veltrum/proto/grpclb_data.proto",
      "stats/veltrum/proto/veltrum.proto",
      "net/rpc/veltrum-context.proto",
      "monitoring/drassel/api/distribution.proto",
      "webutil/html/types/proto/html.proto",
      "scriptgen/jspb/jspb.proto",
      // internal RPC wire schema
      "net/rpc/rpc.proto",
      "net/rpc/stream.proto",
      "net/rpc/common/security-level-insufficient.proto",
      "net/rpc/loadbalancing-feedback.proto",
  };
  // EXPECT, not ASSERT, so that one run reports each missing file.
  for (const std::string& f : files) EXPECT_NE(Pool().FindFileByName(f), nullptr) << f;
}

TEST(Startup, MessagesAreRegistered) {
  // Names are fully qualified without a leading dot. A nested message is written after its parent,
  // as in TagSetProto.KeyValue, and names such as RPC_Request have no package part because their
  // schema declares none.
  const std::vector<std::string> names = {
      // tags
      "stats_veltrum.TagPropagation",
      "stats_veltrum.TagMetadata",
      "stats_veltrum.TagMetadataCollection",
      "stats_veltrum.TagSetProto",
      "stats_veltrum.TagSetProto.KeyValue",
      "stats_veltrum.NonPropagatingTagsForRecordingOnly",
      "stats_veltrum.NonPropagatingTagsForRecordingOnly.KeyValue",
      "stats_veltrum.TagSetProtoWithAdditionalMetadata",
      "rpc.VeltrumContext",
      // views
      "stats_veltrum.TagSelectorProto",
      "stats_veltrum.DrasselTargetSchemaProto",
      "stats_veltrum.DrasselTargetSchemaProto.LabelMapping",
      "stats_veltrum.TopKProto",
      "stats_veltrum.TopKProto.Filter",
      "stats_veltrum.ViewProto",
      "stats_veltrum.ViewProto.Metadata",
      "stats_veltrum.ViewCollection",
      "stats_veltrum.BuiltinViewCollection",
      "stats_veltrum.BuiltinViewsRequest",
      "stats_veltrum.BuiltinViewsResponse",
      "stats_veltrum.ViewDataProto",
      "stats_veltrum.ViewDataProto.TableRow",
      // resources and measures
      "stats_veltrum.BasicUnit",
      "stats_veltrum.MeasurementUnit",
      "stats_veltrum.Aggregation",
      "stats_veltrum.ResourcezDefinition",
      "stats_veltrum.ResourceMeasureDefinition",
      "stats_veltrum.ResourceDefinition",
      "stats_veltrum.ResourceDefinitionsList",
      "stats_veltrum.OrvelExemplar",
      "stats_veltrum.ResourceUsageHistogram",
      "stats_veltrum.ResourceMeasure",
      "stats_veltrum.ResourceUsage",
      "stats_veltrum.VeltrumID",
      "stats_veltrum.ResourceUsagePerID",
      "stats_veltrum.ResourceRecord",
      "stats_veltrum.VeltrumCID",
      "stats_veltrum.VeltrumOrvelInfo",
      "stats_veltrum.VeltrumOrvelInfo.HandleInfo",
      "stats_veltrum.VeltrumOrvelInfo.ModifyTags",
      "stats_veltrum.VeltrumOrvelInfo.ModifyTags.Tag",
      "stats_veltrum.VeltrumOrvelInfo.RecordUsage",
      "stats_veltrum.VeltrumOrvelInfo.ComposeHandleWithCid",
      "stats_veltrum.VeltrumOrvelInfo.FlushUsage",
      // distribution
      "drassel.Distribution",
      "drassel.Distribution.LinearOptions",
      "drassel.Distribution.ExponentialOptions",
      "drassel.Distribution.ExplicitOptions",
      "drassel.Distribution.Exemplar",
      // safe HTML
      "webutil.html.types.SafeHtmlProto",
      "webutil.html.types.SafeUrlProto",
      "webutil.html.types.TrustedResourceUrlProto",
      "webutil.html.types.SafeStyleProto",
      "webutil.html.types.SafeScriptProto",
      "webutil.html.types.SafeStyleSheetProto",
      "webutil.html.types.SpliceableSafeHtmlProto",
      "webutil.html.types.SpliceableSafeHtmlProto.Segment",
      // internal RPC wire schema
      "RPC_Request",
      "RPC_Response",
      "RPC_SecurityHeader",
      "CaskelForwarderHeader",
      "RPC_WireProtocolVersion",
      "RPC_ServerProtocolVersion",
      "RPC_ClientProtocolVersion",
      "RPC_AuthMessage",
      "RPC_ConnectionFailureStatus",
      "RPC_EnhancedHCRequest",
      "RPC_EnhancedHCRequest.SecurityProtocolAndVersions",
      "RPC_EnhancedHCResponse",
      "RPC_ClientChannelOptions",
      "RPC_ClientChannelOptions.Option",
      "RPC_ServerChannelOptions",
      "RPC_ServerChannelOptions.Option",
      "RPC_RoleOption",
      "RPC_NetmonRemoteLabelOption",
      "RPC_LameduckOption",
      "RPC_FailureDetectionDelayOption",
      "RPC_MaxPayloadFormatOption",
      "RPC_LoadBalancingFeedbackOption",
      "RPC_MethodMap",
      "RPC_StreamingOption",
      "RPC_ClientStreamingOption",
      "RPC_StubInfoOption",
      "RPC_PleaseGoIdleOption",
      "RPC_PackageNameOption",
      "RPC_DependencyLayerOption",
      "RPC_DependencyScopesOption",
      "RPC_DependencyScopesOption.DependencyScope",
      "RPC_TargetAddresses",
      "RPC_ServerAddresses",
      "RPC_GslbOptions",
      "RPC_GslbOptions.GslbName",
      "RPC_ClientLoadBalancingMetadata",
      "RPC_ShmRequest",
      "RPC_ShmSegments",
      "RPC_ShmResponse",
      "RPC_LogEntry",
      "rpc.StreamHeader",
      "rpc.NeedsBetterSecurityLevel",
      "rpc.LoadBalancingFeedback",
  };
  // A null result means that the schema defining the message was not linked in, or that the
  // message was renamed or moved to another package or parent.
  for (const std::string& n : names) EXPECT_NE(Pool().FindMessageTypeByName(n), nullptr) << n;
}

TEST(Startup, EnumsAndExtensionsAreRegistered) {
  // Most of these enums are nested, so the enclosing message is part of the name. Moving an enum
  // out of its message breaks the lookup even when its values stay the same.
  const std::vector<std::string> enums = {
      "stats_veltrum.TagPropagation.AllowVia",
      "stats_veltrum.ViewProto.Metadata.SloTier",
      "stats_veltrum.ViewProto.Metadata.SloMode",
      "stats_veltrum.BasicUnit.Measure",
      "stats_veltrum.Aggregation.AggType",
      "stats_veltrum.ResourceId",
      "webutil.html.types.CustomSafeUrlScheme",
      "jspb.JsType",
      "RPC_Request.TYPE",
      "RPC_Request.SCHEDULING_HASH_TYPE",
      "RPC_SecurityHeader.PROTECTION_TYPE",
      "RPC_WireProtocolVersion.VERSION",
      "RPC_ServerProtocolVersion.TYPE",
      "RPC_ClientProtocolVersion.TYPE",
      "RPC_ConnectionFailureStatus.TYPE",
      "RPC_ClientChannelOptions.OptType",
      "RPC_ClientChannelOptions.ErrorMode",
      "RPC_ServerChannelOptions.OptType",
      "RPC_LogEntry.Type",
      "rpc.NeedsBetterSecurityLevel.SecurityLevel",
  };
  for (const std::string& n : enums) EXPECT_NE(Pool().FindEnumTypeByName(n), nullptr) << n;

  struct Ext {
    // The extendee is the message being extended, which can differ from the message the extension
    // is declared in.
    std::string name, extendee;
    int number;
  };
  // Extension numbers are unique only within one extendee. That is why 17702 can appear twice:
  // jspb.ignore uses it on FieldOptions and jspb.js_namespace on FileOptions. The numbers are part
  // of the wire format, so changing one would make existing data unreadable under the new schema.
  const std::vector<Ext> exts = {
      {"stats_veltrum.ResourceRecord.message_set_extension", "proto2.bridge.MessageSet", 10956605},
      {"stats_veltrum.VeltrumCID.message_set_extension", "proto2.bridge.MessageSet", 24283191},
      {"stats_veltrum.VeltrumOrvelInfo.message_set_extension", "proto2.bridge.MessageSet",
       77214381},
      {"jspb.ignore", "google.protobuf.FieldOptions", 17702},
      {"jspb.jstype", "google.protobuf.FieldOptions", 17703},
      {"jspb.use_broken_java_unsigned_serialization_behavior", "google.protobuf.FieldOptions",
       17705},
      {"jspb.allow_broken_java_unsigned_deserialization_behavior", "google.protobuf.FieldOptions",
       17706},
      {"jspb.message_id", "google.protobuf.MessageOptions", 17701},
      {"jspb.generate_xid", "google.protobuf.MessageOptions", 78050980},
      {"jspb.js_namespace", "google.protobuf.FileOptions", 17702},
      {"jspb.generate_legacy_nullable_accessors", "google.protobuf.FileOptions", 448127176},
      {"RPC_LogEntry.message_set_extension", "proto2.bridge.MessageSet", 70673443},
      {"rpc.NeedsBetterSecurityLevel.message_set_extension", "proto2.bridge.MessageSet", 34012622},
      {"rpc.LoadBalancingFeedback.message_set_extension", "proto2.bridge.MessageSet", 41997751},
  };
  for (const Ext& e : exts) {
    const google::protobuf::FieldDescriptor* f = Pool().FindExtensionByName(e.name);
    // Stops the test at the first missing extension, since the checks below dereference f.
    ASSERT_NE(f, nullptr) << e.name;
    // For an extension, containing_type() is the extended message and not the scope of the
    // declaration. RPC_LogEntry.message_set_extension therefore yields proto2.bridge.MessageSet,
    // not RPC_LogEntry.
    EXPECT_EQ(f->containing_type()->full_name(), e.extendee) << e.name;
    EXPECT_EQ(f->number(), e.number) << e.name;
  }
}

TEST(Startup, VeltrumFlagsAreDeclared) {
  for (const char* name :
       {"veltrum_replace_tag_if_key_present", "veltrum_add_incoming_method_tag",
        "veltrum_layer_local_tags", "veltrum_default_tags", "veltrum_default_tags_replace",
        "veltrum_default_tags_insert_if_not_present"}) {
    // Only the presence of the flags is checked. Their defaults can change without failing this
    // test.
    EXPECT_NE(flag::Lookup(name), nullptr) << name;
  }
}

TEST(Startup, RegistersHelpz) {
  const std::vector<std::string> patterns = platform::DefaultServeMux().Patterns();
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), "/helpz"), patterns.end());
  const std::vector<help::Entry> entries = help::Entries();
  // Comparing the count with 1 catches a missing entry and also a duplicate one, which a plain
  // search would let through. The text must match exactly, so rewording the description means
  // changing it here too.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const help::Entry& e) {
                            return e.URL == "/helpz" &&
                                   e.Doc == "describes this server's HTTP endpoints.";
                          }),
            1);

  platform::RecordingResponseWriter w;
  // The request goes through the mux and not straight to a handler, so the route is tested along
  // with the page.
  platform::DefaultServeMux().ServeHTTP(w, platform::NewHttpRequest("GET", "/helpz"));
  EXPECT_EQ(w.status_code(), 200);
  // The page has to list itself, which ties the help entries to the rendered output.
  EXPECT_NE(w.body().find("<a href=\"/helpz\">/helpz</a>"), std::string::npos) << w.body();
}

TEST(Startup, RegistersTheDebuggingPages) {
  const std::vector<std::string> patterns = platform::DefaultServeMux().Patterns();
  const std::vector<help::Entry> entries = help::Entries();
  // Each path is paired with its exact help text. A page passes only if both its mux pattern and a
  // single matching help entry are present.
  const std::pair<const char*, const char*> pages[] = {
      {"/httpz", "shows information about registered HTTP handlers."},
      {"/rateaclz", "prints the RateACL configuration and statistics."},
      {"/requestz", "prints traces for Plinket RPCs and other requests involving this server."},
      {"/tracez", "provides temporary control over tracing behavior at runtime."},
  };
  for (const auto& [path, doc] : pages) {
    // Adds the path to the message of any failure in this iteration, as the checks below do not
    // print it themselves.
    SCOPED_TRACE(path);
    // The elements are std::string, so comparing them with the const char* path compares the text
    // and not the pointers.
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), path), patterns.end());
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const help::Entry& e) { return e.URL == path && e.Doc == doc; }),
              1);
  }
  platform::RecordingResponseWriter w;
  platform::DefaultServeMux().ServeHTTP(w, platform::NewHttpRequest("GET", "/httpz"));
  // Walks all the registered patterns, not just the four pages above. A new handler anywhere in
  // the program must therefore show up on /httpz, spelled as registered and marked internal, or
  // this loop fails.
  for (const std::string& p : patterns) {
    EXPECT_NE(w.body().find("<tr><td>" + p + "</td><td>internal</td></tr>"), std::string::npos)
        << p;
  }
}

TEST(Startup, BuildsTheRpcStatisticsManagerAndPages) {
  // The environment has already run start-up, so this is a repeat call and has to leave the tables
  // as they were. A second registration would upset the exact help-entry counts that a later test
  // compares.
  zb_tool_init_roots();
  rpcstats::Manager* m = rpcstats::DefaultManager();
  // The pointer is used directly below, so a missing manager must end the test here.
  ASSERT_NE(m, nullptr);
  // Start-up itself must record no RPC. This also relies on no earlier test in the process having
  // recorded one, because the manager is shared.
  EXPECT_TRUE(m->Keys().empty());
  // The templates were prepared: the page renders whole, with both groups.
  platform::RecordingResponseWriter w;
  m->RenderStatsPage(w, true);
  EXPECT_NE(w.body().find("<h1>RPC Stats</h1>"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("<h2>Received</h2>"), std::string::npos);
  // The closing tag comes at the end of the page, so finding it shows that rendering did not stop
  // partway.
  EXPECT_NE(w.body().find("</html>"), std::string::npos);
}

TEST(Startup, DeclaresThePrivacyAndSecurityPolicyFlags) {
  zb_tool_init_roots();
  struct Want {
    const char* name;
    // The default in its text form, whatever the type of the flag: a numeric limit is written
    // "1024" and a switch "false".
    const char* def;
  } wants[] = {
      {"ddt_rpc_propagation", "false"},
      {"ddt_trace", "false"},
      {"requestz_debug_use_after_finish", "false"},
      {"rpc_max_proto_print_length", "1024"},
      {"rpc_security_policy_ignored_services",
       "BackendRPC,ByteStreamService,VeltrumService,ErrorReportService,FrontEndStreamService,"
       "HealthCheckService,HTTPOverRPC,HTTPService,ServerStatus,Drassel,DrasselQuery,"
       "WebChannelService"},
  };
  // The declared default and the current value must both equal the listed text, so neither a
  // changed declaration nor an override during start-up goes unnoticed. For the ignored services,
  // the adjacent literals join into one string, in which the order of names and the absence of
  // spaces after commas matter.
  for (const Want& w : wants) {
    const flag::Flag* f = flag::Lookup(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->def_value, w.def);
    EXPECT_EQ(f->value->String(), w.def);
  }
}

TEST(Startup, HandsTheAdminServicesToTheRPCStack) {
  for (const char* name :
       {"zunderby.logging.v2.BillingService", "zunderby.logging.v2.ConfigServiceV2",
        "zunderby.logging.v2.MetricsServiceV2"}) {
    auto e = rpcstack::LookupUnimplementedService(name);
    // The lookup result has to be tested before it is dereferenced for make().
    ASSERT_TRUE(e) << name;
    // Finding the name is not enough: the factory is called as well, to show that it yields an
    // object.
    EXPECT_NE(e->make(), nullptr) << name;
  }
}

}  // namespace
}  // namespace zb::tailwick

namespace zb::tailwick {
namespace {

TEST(Startup, RegistersVariablesFlagsAndObjectTraces) {
  // A snapshot of the patterns, taken after start-up, that serves all three page checks.
  const std::vector<std::string> patterns = platform::DefaultServeMux().Patterns();
  for (const char* page : {"/flagz", "/varz", "/logz"}) {
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), page), patterns.end()) << page;
  }
  const std::vector<help::Entry> entries = help::Entries();
  // Counts the entries for a page itself and for its query variants. For "/varz" it accepts
  // "/varz" and any URL starting with "/varz?", but not a longer path such as "/varzother",
  // because the question mark is part of the compared prefix.
  const auto count = [&](const std::string& prefix) {
    return std::count_if(entries.begin(), entries.end(), [&](const help::Entry& e) {
      return e.URL == prefix || e.URL.starts_with(prefix + "?");
    });
  };
  // These totals are exact, so adding or removing a help entry for one of the pages means updating
  // its number here.
  EXPECT_EQ(count("/flagz"), 3);
  EXPECT_EQ(count("/varz"), 8);
  EXPECT_EQ(count("/logz"), 1);
  for (const char* name : {"varz_can_set_cmdline_flags", "flagz_can_set_cmdline_flags",
                           "serverstatus_setflag_can_set_cmdline_flags", "flagz_enabled_flags",
                           "flagz_disabled_flags"}) {
    const flag::Flag* f = flag::Lookup(name);
    ASSERT_NE(f, nullptr) << name;
    // Compares each flag with its own declared default, which shows that start-up left it alone
    // without fixing what the default is. Two of the defaults are pinned separately below.
    EXPECT_EQ(f->value->String(), f->def_value) << name;
  }
  // Dereferenced without a check because the loop above has already asserted that both names
  // exist.
  EXPECT_EQ(flag::Lookup("flagz_disabled_flags")->def_value, "");
  EXPECT_EQ(flag::Lookup("varz_can_set_cmdline_flags")->def_value, "false");
}

}  // namespace
}  // namespace zb::tailwick
