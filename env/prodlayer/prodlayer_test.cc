/*
 * Drives the layer state through Set, the flag and the start-up step, and checks both what Current
 * returns and the exact log lines. The state and the flag are shared by the process, so the
 * LayerTest cases reset both before each test and the layer again afterwards. The start-up test
 * runs the framework in a child process, so its flags and layer don't reach the other tests. The
 * last test checks the generated protocol enum and touches no layer.
 */
#include "env/prodlayer/prodlayer.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "base/logsink/logsink.h"
#include "base/status/status.h"
#include "base/zunderby/testinit.h"
#include "platform/exit.h"
#include "production/dependency/rpc/outboundacl/proto/protocols.pb.h"
#include "testing/logcapture.h"
#include "testing/schema.h"

namespace zb::prodlayer {
namespace {

using Lines = std::vector<std::string>;

// Gives each test UNKNOWN_LAYER, an empty source and its own log capture, whose Take hands over
// the lines since the last Take, each led by its severity letter.
class LayerTest : public testing::Test {
 protected:
  void SetUp() override {
    internal::ResetForTest();
    // ResetForTest leaves the flag alone, so a value from an earlier test would otherwise feed
    // InitLayerFromFlag.
    ASSERT_FALSE(internal::Flag()->Set("UNKNOWN_LAYER"));
  }
  void TearDown() override { internal::ResetForTest(); }
  testutil::LogCapture cap;
};

TEST(Layers, Table) {
  const std::pair<const char*, double> want[] = {
      {"UNKNOWN_LAYER", -1},
      {"CLUSTER_BOOTSTRAP_BACKPACK", 10},
      {"CLUSTER_NETWORK_FABRIC", 20},
      {"CLUSTER_SCOPED_BASE", 30},
      {"BACKBONE_NETWORK", 40},
      {"CROSS_CLUSTER_INFRASTRUCTURE", 50},
      {"CLOUD_PRODUCTS", 60},
      {"PER_PA_INFRA", 70},
      {"APPLICATION", 80},
      {"NO_LAYER", 99999},
  };
  // Stops the test on a size mismatch, as the loop could then index past the table.
  ASSERT_EQ(Layers().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(Layers()[i].Name(), want[i].first);
    EXPECT_EQ(Layers()[i].Value(), want[i].second);
  }
  EXPECT_EQ(PerPAInfra(), Layer("PER_PA_INFRA", 70));
  EXPECT_FALSE(Application() == Layer("APPLICATION", 81));  // compared by both
}

TEST(LayerFlag, DeclaredAndParsed) {
  flag::Flag* f = flag::Lookup("production_dependency_layer_override");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "UNKNOWN_LAYER");
  EXPECT_EQ(f->usage.rfind("Override where this job sits in the production dependency stack. ", 0),
            0u);

  LayerFlag v;
  EXPECT_FALSE(v.Set("APPLICATION"));
  // The any holds a Layer, not its name; casting to another type would throw.
  EXPECT_EQ(std::any_cast<Layer>(v.Get()), Application());
  EXPECT_EQ(v.String(), "APPLICATION");

  platform::Error err = v.Set("application");
  ASSERT_TRUE(err);
  auto [s, found] = status::FromError(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(s->code, 3);
  EXPECT_EQ(s->msg, "unknown layer: application, set to UNKNOWN_LAYER");
  // The earlier APPLICATION is lost, not kept, when the text is bad.
  EXPECT_EQ(v.layer(), UnknownLayer());
  EXPECT_EQ(v.String(), "UNKNOWN_LAYER");
}

TEST_F(LayerTest, StartupWithoutFlagChoosesNoLayer) {
  // The flag still holds UNKNOWN_LAYER, which the step takes as no choice made.
  internal::InitLayerFromFlag();
  EXPECT_EQ(Current(), std::make_pair(NoLayer(), std::string("DEFAULT")));
  EXPECT_EQ(Current().first.Value(), 99999);
  EXPECT_EQ(cap.Take(), Lines{"I layer successfully set to NO_LAYER with source DEFAULT"});
}

TEST_F(LayerTest, StartupWithFlagAndALaterLowerSource) {
  ASSERT_FALSE(flag::Set("production_dependency_layer_override", "APPLICATION"));
  internal::InitLayerFromFlag();
  EXPECT_EQ(Current(), std::make_pair(Application(), std::string("FLAG")));
  // The step writes the layer before it calls Set, so Set sees APPLICATION already held with the
  // empty source that SetUp left; hence the two spaces after "by".
  EXPECT_EQ(cap.Take(), (Lines{
                            "I overriding current layer (APPLICATION) set by  with new layer "
                            "(APPLICATION) set by FLAG",
                            "I layer successfully set to APPLICATION with source FLAG",
                        }));
  Set(CloudProducts(), "API");
  EXPECT_EQ(Current().first, Application());
  EXPECT_EQ(cap.Take(), Lines{"I layer APPLICATION already set by higher precedence source FLAG, "
                              "ignoring new layer CLOUD_PRODUCTS set by API"});
}

TEST_F(LayerTest, Precedence) {
  internal::InitLayerFromFlag();  // NO_LAYER by DEFAULT
  cap.Take();
  struct Step {
    Layer layer;
    const char* source;
    bool accepted;
  };
  // Each step starts from the state the one before left: DEFAULT yields to API and API to POLICY,
  // POLICY refuses API, then FLAG takes over and from there only another FLAG gets in.
  const Step steps[] = {
      {CloudProducts(), "API", true},
      {PerPAInfra(), "POLICY", true},
      {Application(), "API", false},
      {BackboneNetwork(), "FLAG", true},
      {ClusterScopedBase(), "POLICY", false},
      {ClusterScopedBase(), "DEFAULT", false},
      {ClusterNetworkFabric(), "FLAG", true},
      {ClusterNetworkFabric(), "CUSTOM", false},  // unknown sources only replace themselves
  };
  std::pair<Layer, std::string> want = Current();
  for (const Step& s : steps) {
    Set(s.layer, s.source);
    const Lines got = cap.Take();
    if (s.accepted) {
      EXPECT_EQ(
          got,
          (Lines{"I overriding current layer (" + want.first.Name() + ") set by " + want.second +
                     " with new layer (" + s.layer.Name() + ") set by " + s.source,
                 "I layer successfully set to " + s.layer.Name() + " with source " + s.source}));
      // Moves only on an accepted step, so a refused one is checked against the old layer and
      // source.
      want = {s.layer, s.source};
    } else {
      EXPECT_EQ(got, Lines{"I layer " + want.first.Name() +
                           " already set by higher precedence source " + want.second +
                           ", ignoring new layer " + s.layer.Name() + " set by " + s.source});
    }
    EXPECT_EQ(Current(), want) << s.source << " " << s.layer.Name();
  }
}

TEST_F(LayerTest, SameSourceAlwaysWins) {
  Set(Application(), "CUSTOM");  // nothing set yet: no precedence to check
  EXPECT_EQ(cap.Take(), Lines{"I layer successfully set to APPLICATION with source CUSTOM"});
  Set(CloudProducts(), "CUSTOM");
  EXPECT_EQ(Current(), std::make_pair(CloudProducts(), std::string("CUSTOM")));
  Set(NoLayer(), "API");  // API replaces only DEFAULT
  Set(NoLayer(), "OTHER");
  EXPECT_EQ(Current().first, CloudProducts());
  // The two calls have equal sources, but what counts is the source in force, CUSTOM, so both are
  // refused.
  Set(NoLayer(), "DEFAULT");
  Set(NoLayer(), "DEFAULT");
  // DEFAULT replaces nothing but itself: CUSTOM stays.
  EXPECT_EQ(Current().second, "CUSTOM");
}

TEST_F(LayerTest, RefusedLayers) {
  // UNKNOWN_LAYER is turned away before precedence is looked at, so even FLAG can't set it.
  for (const char* source : {"FLAG", "POLICY", "API", "DEFAULT", ""}) {
    Set(UnknownLayer(), source);
    EXPECT_EQ(cap.Take(),
              Lines{"E Cannot set layer to UnknownLayer with source " + std::string(source)});
  }
  EXPECT_EQ(Current(), std::make_pair(UnknownLayer(), std::string()));

  // Same name, other value: not refused at the first step, and the table's
  // row is what gets stored.
  Set(Layer("UNKNOWN_LAYER", 5), "FLAG");
  // Gets as far as the table lookup and fails there; the source stays FLAG from the call above.
  Set(Layer("MADE_UP", 80), "FLAG");
  EXPECT_EQ(cap.Take(),
            (Lines{"I layer successfully set to UNKNOWN_LAYER with source FLAG",
                   "E unknown layer: MADE_UP from source FLAG; keeping layer UNKNOWN_LAYER"}));
  EXPECT_EQ(Current(), std::make_pair(UnknownLayer(), std::string("FLAG")));

  // The table's value is stored, not the one passed in.
  Set(Layer("APPLICATION", 1), "API");
  // API gets past the FLAG source here because precedence counts only once a layer other than
  // UNKNOWN_LAYER is held.
  EXPECT_EQ(Current().first.Value(), 80);
}

TEST(Startup, QueuedStepReadsTheFlag) {
  // Holds after the LayerTest cases only because their TearDown resets the layer.
  EXPECT_EQ(Current().first, UnknownLayer());  // nothing runs without the framework start-up
  // EXPECT_EXIT runs the block in a child process and needs both exit code 0 and the success line
  // on its standard error, hence logtostderr.
  EXPECT_EXIT(
      {
        (void)flag::Set("logtostderr", "true");
        (void)flag::Set("syslog_on_start", "false");
        (void)flag::Set("silent_init", "true");
        (void)flag::Set("production_dependency_layer_override", "CLUSTER_SCOPED_BASE");
        zunderby::testinit::Start();
        platform::Exit(Current() == std::make_pair(ClusterScopedBase(), std::string("FLAG")) ? 0
                                                                                             : 1);
      },
      testing::ExitedWithCode(0), "layer successfully set to CLUSTER_SCOPED_BASE with source FLAG");
}

TEST(Protocols, Schema) {
  namespace acl = production::dependency::rpc::outboundacl;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  testutil::ExpectFileDeclares("production/dependency/rpc/outboundacl/proto/protocols.proto",
                               {.enums = {"production.dependency.rpc.outboundacl.Protocol"}});
  const auto* e = pool->FindEnumTypeByName("production.dependency.rpc.outboundacl.Protocol");
  ASSERT_NE(e, nullptr);
  // Compares addresses: the generated code and the pool share one descriptor object.
  EXPECT_EQ(e, acl::Protocol_descriptor());
  EXPECT_EQ(e->value_count(), 3);
  EXPECT_EQ(acl::Protocol_Name(acl::PROTOCOL_UNKNOWN), "PROTOCOL_UNKNOWN");
  EXPECT_EQ(acl::Protocol_Name(acl::PROTOCOL_PLINKET), "PROTOCOL_PLINKET");
  EXPECT_EQ(static_cast<int>(acl::PROTOCOL_GRPC), 2);
}

}  // namespace
}  // namespace zb::prodlayer
