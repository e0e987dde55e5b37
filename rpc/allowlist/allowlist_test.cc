/*
 * Checks the proxy-list parser first on lists of its own and then through the flags that the RPC
 * library declares. The parser tests look at the stored roles, prefixes and stars, and at what
 * remains after a rejected text. The flag test reads the registered flags and the ACL objects
 * behind them, then assigns a flag. That assignment changes process-wide state, so it comes after
 * the checks of the defaults.
 */
#include "rpc/allowlist/allowlist.h"

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "rpc/rpc/rpc.h"

namespace zb::allowlist {
namespace {

using Roles = std::set<std::string, std::less<>>;

TEST(ProxyList, EntriesRolesPrefixesAndStars) {
  proxyInfo p;
  ASSERT_FALSE(p.set("p1:r1,pre*;*:*"));
  EXPECT_EQ(p.value, "p1:r1,pre*;*:*");
  ASSERT_TRUE(p.proxies);
  const roleSet& p1 = p.proxies->at("p1");
  EXPECT_EQ(p1.roles, Roles{"r1"});
  // The prefix is stored without its star, apart from the exact role names.
  EXPECT_EQ(p1.rolePrefixes, Roles{"pre"});
  EXPECT_FALSE(p1.anyRole);
  ASSERT_TRUE(p.anyProxy);
  EXPECT_TRUE(p.anyProxy->anyRole);

  // The empty role between the commas is skipped, while the empty proxy name in ":x" is accepted
  // as a key.
  ASSERT_FALSE(p.set("p:a,,b;p:c;:x"));
  EXPECT_EQ(p.proxies->at("p").roles, (Roles{"a", "b", "c"}));  // repeated proxies merge
  EXPECT_EQ(p.proxies->at("").roles, Roles{"x"});
  EXPECT_FALSE(p.anyProxy);  // the earlier list is forgotten

  // Empty text is a valid, empty list, although an empty entry within a longer text is an error.
  ASSERT_FALSE(p.set(""));
  EXPECT_EQ(p.value, "");
  EXPECT_FALSE(p.proxies);
}

// An entry must split into exactly two pieces at ":". "p2" gives one, "a:b:c" gives three, and the
// trailing ";" leaves an empty entry, hence the message that ends after "mapping ". In the first
// two cases a valid entry comes first, so a partly built list would show.
TEST(ProxyList, FailedSetChangesNothing) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"p1:r1;p2", "bad mapping p2"},
      {"p1:r1;", "bad mapping "},
      {"a:b:c", "bad mapping a:b:c"},
  };
  for (const Case& c : cases) {
    proxyInfo p;
    ASSERT_FALSE(p.set("keep:me"));
    platform::Error err = p.set(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(p.value, "keep:me") << c.text;
    EXPECT_EQ(p.proxies->size(), 1u) << c.text;
    EXPECT_EQ(p.proxies->at("keep").roles, Roles{"me"});
  }
}

TEST(ProxyList, FlagsAndRecordedDefaults) {
  // The lists are filled after their flags are declared, so every default
  // text is empty even where the list holds entries.
  for (const char* name : {"http_over_rpc_proxy_allowlist", "http_over_rpc_proxy_whitelist",
                           "rpc_proxy_allowlist", "rpc_proxy_denylist", "rpc_proxy_blacklist"}) {
    flag::Flag* f = flag::Lookup(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->def_value, "") << name;
  }
  EXPECT_EQ(flag::Lookup("http_over_rpc_proxy_allowlist")->value->String(),
            "corp-quarn-proxy:*;*:untrusted-http-proxy");
  // The deprecated twin receives the same default text as the new list.
  EXPECT_EQ(rpc::HTTPOverRPCProxyACL()->whitelist.value,
            "corp-quarn-proxy:*;*:untrusted-http-proxy");
  EXPECT_EQ(rpc::HTTPOverRPCProxyACL()->mergedWith, rpc::RPCProxyACL());
  EXPECT_EQ(flag::Lookup("rpc_proxy_whitelist")->usage,
            "RPC proxy allowlist. This flag is deprecated, please use rpc_proxy_allowlist instead");
  EXPECT_EQ(flag::Lookup("http_over_rpc_proxy_blacklist")->usage,
            "HTTP-over-RPC proxy denylist. This flag is deprecated, please use "
            "http_over_rpc_proxy_denylist instead");
  EXPECT_EQ(flag::Lookup("rpc_proxy_denylist")->usage, "RPC proxy denylist");

  ASSERT_FALSE(flag::Set("rpc_proxy_allowlist", "p1:r1"));
  EXPECT_TRUE(rpc::RPCProxyACL()->allowlist.setByFlag);
  EXPECT_EQ(flag::Lookup("rpc_proxy_allowlist")->value->String(), "p1:r1");
  // The error reaches the caller of flag::Set, and the list keeps the value from the assignment
  // before.
  EXPECT_TRUE(flag::Set("rpc_proxy_allowlist", "p2"));
  EXPECT_EQ(flag::Lookup("rpc_proxy_allowlist")->value->String(), "p1:r1");
}

}  // namespace
}  // namespace zb::allowlist
