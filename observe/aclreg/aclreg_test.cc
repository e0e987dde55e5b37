// The default hooks: the once-only warning of the null label ACL, the
// outbound ACL that allows every call, the dependency-scope record and the
// fixed /rateaclz page.
#include "observe/aclreg/aclreg.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "observe/aclreg/aclreg_internal.h"
#include "testing/logcapture.h"

namespace zb::aclreg {
namespace {

// The tests compare this with the complete list of captured lines, so it must match the logged
// text exactly, including the "W " severity prefix.
const char kWarning[] =
    "W warning: program does not import security/util/label_acl/labelacl; LabelACL checks failing "
    "open";

TEST(NullLabelACL, WarnsOnceAcrossBothMethodsAndAllows) {
  const platform::HttpRequest r = platform::NewHttpRequest("GET", "/flagz?flag=v&value=3");
  {
    // Each block makes its own nullLabelACL and expects a warning again, so the once-only state
    // belongs to the instance and not to the process.
    testutil::LogCapture logs;
    internal::nullLabelACL acl;
    // An Error tests true when it holds a failure, so EXPECT_FALSE here means that access was
    // granted.
    EXPECT_FALSE(acl.CheckAccessHTTP(r, "admin"));
    EXPECT_EQ(logs.Take(), std::vector<std::string>{kWarning});
    EXPECT_FALSE(acl.CheckAccessHTTP(r, "debugging"));
    EXPECT_FALSE(acl.CheckAccess("someone", "admin"));
    // The Take above has already drained the first warning, so an empty result shows that neither
    // the repeated HTTP check nor the first plain check logged another.
    EXPECT_TRUE(logs.Take().empty());
  }
  {
    testutil::LogCapture logs;
    internal::nullLabelACL acl;
    EXPECT_FALSE(acl.CheckAccess("someone", "admin"));
    EXPECT_FALSE(acl.CheckAccessHTTP(r, "admin"));
    EXPECT_EQ(logs.Take(), std::vector<std::string>{kWarning});
  }
  {
    // Concurrent first checks still warn once.
    testutil::LogCapture logs;
    // The threads use this object by reference, so they must all be joined before the block ends,
    // and before the log is read.
    internal::nullLabelACL acl;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] { EXPECT_FALSE(acl.CheckAccessHTTP(r, "admin")); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(logs.Take(), std::vector<std::string>{kWarning});
  }
}

// Puts the label in the error text, so the test can tell that its arguments reached this object
// and not the default hook.
class DenyAll : public LabelACLInterface {
 public:
  platform::Error CheckAccess(const std::string&, const std::string& label) override {
    return platform::NewError("denied " + label);
  }
  platform::Error CheckAccessHTTP(const platform::HttpRequest&, const std::string& label) override {
    return platform::NewError("denied " + label);
  }
};

class DenyOutbound : public OutboundACLInterface {
 public:
  bool IsAllowed(const OutboundInfo&) override { return false; }
};

TEST(Hooks, DefaultsAllowAndReplacementsTakeEffect) {
  EXPECT_TRUE(OutboundACL().IsAllowed(OutboundInfo{}));
  // Every field is filled in to show that the default outbound hook allows a populated record as
  // well as the empty one above.
  OutboundInfo full{"S",
                    "M",
                    "cell",
                    "host",
                    "user",
                    "127.0.0.1:1",
                    true,
                    3.5,
                    std::make_shared<DependencyScopes>(),
                    true,
                    ::production::dependency::rpc::outboundacl::PROTOCOL_PLINKET,
                    "dial",
                    "pkg"};
  EXPECT_TRUE(OutboundACL().IsAllowed(full));

  testutil::LogCapture logs;
  DenyAll deny;
  // The hook is process-wide and is handed the address of a local, so it has to be reset before
  // the test returns or later callers would reach a dead object.
  SetLabelACL(&deny);
  EXPECT_EQ(LabelACL().CheckAccessHTTP(platform::NewHttpRequest("GET", "/"), "admin").message(),
            "denied admin");
  // Null stands for the built-in default, which allows again.
  SetLabelACL(nullptr);
  EXPECT_FALSE(LabelACL().CheckAccess("u", "admin"));

  DenyOutbound no;
  // As with the label hook, the pointer is to a local and is withdrawn with nullptr below.
  SetOutboundACL(&no);
  EXPECT_FALSE(OutboundACL().IsAllowed(full));
  SetOutboundACL(nullptr);
  EXPECT_TRUE(OutboundACL().IsAllowed(full));
}

TEST(DependencyScopes, ModelsAndInstances) {
  // HasModels is static and takes a pointer so that a call without any scopes can be asked about
  // too; null and an empty record both count as having no models.
  EXPECT_FALSE(DependencyScopes::HasModels(nullptr));
  DependencyScopes none;
  EXPECT_FALSE(DependencyScopes::HasModels(&none));
  EXPECT_FALSE(none.Instance("cell").has_value());
  DependencyScopes some(std::map<std::string, std::string>{{"cell", "xy"}});
  EXPECT_TRUE(DependencyScopes::HasModels(&some));
  // Instance looks the scope type up by key: "cell" gives "xy", while the absent "region" gives an
  // empty optional and not an empty string.
  EXPECT_EQ(some.Instance("cell"), "xy");
  EXPECT_FALSE(some.Instance("region").has_value());
}

TEST(RateACLZ, DefaultPageAndReplacement) {
  platform::RecordingResponseWriter w;
  RateACLZ(w, platform::NewHttpRequest("GET", "/rateaclz"));
  EXPECT_EQ(w.status_code(), 200);
  for (const char* want :
       {"<title>/rateaclz</title>", "RateACLs are not enabled; RateACL checks failing open.",
        "To enable, import the rateacl package:", "<pre>security/util/rate_acl/rateacl</pre>"}) {
    EXPECT_NE(w.body().find(want), std::string::npos) << want << "\n" << w.body();
  }
  // The page sets no content type itself; the writer sniffs markup.
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");

  SetRateACLPage(
      [](platform::HttpResponseWriter& rw, const platform::HttpRequest&) { rw.Write("replaced"); });
  platform::RecordingResponseWriter w2;
  RateACLZ(w2, platform::NewHttpRequest("GET", "/rateaclz"));
  EXPECT_EQ(w2.body(), "replaced");
  // Null brings back the built-in page, and the comparison with the first body below shows that it
  // returns unchanged.
  SetRateACLPage(nullptr);
  platform::RecordingResponseWriter w3;
  RateACLZ(w3, platform::NewHttpRequest("GET", "/rateaclz"));
  EXPECT_EQ(w3.body(), w.body());
}

}  // namespace
}  // namespace zb::aclreg
