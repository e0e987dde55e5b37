/*
 * Checks the two ways of detaching a context: IgnoreCancel, which keeps the values and sheds
 * deadline and cancellation, and FromContext, which rebuilds the registered values on a fresh
 * context. For the second, the preserve functions leave cleanups that write to a list, and the
 * test reads the list before and after running them. Registering too late is checked in a death
 * test, whose child process takes the fatal exit.
 */
#include "base/detach/detach.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/contextkey/contextkey.h"

namespace zb::detach {
namespace {

using platform::Background;
using platform::ValueOf;
using platform::WithValue;

const contextkey::Key<std::string> kName("name");

TEST(IgnoreCancelTest, DropsDeadlineAndCancellationKeepsValues) {
  auto withv = WithValue(Background(), &kName, std::string("v"));
  // The deadline lies a second in the past and cancel is called too, so the parent is done before
  // IgnoreCancel sees it.
  auto [parent, cancel] =
      platform::WithDeadline(withv, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  cancel();
  ASSERT_TRUE(parent->Done());
  ASSERT_TRUE(parent->Deadline().has_value());

  auto d = IgnoreCancel(parent);
  EXPECT_FALSE(d->Deadline().has_value());
  EXPECT_FALSE(d->Done());
  EXPECT_FALSE(d->Err());
  EXPECT_FALSE(d->WaitFor(std::chrono::milliseconds(20)));
  ASSERT_NE(ValueOf(d, &kName), nullptr);
  EXPECT_EQ(*ValueOf(d, &kName), "v");
  EXPECT_EQ(d->String(), "detach.IgnoreCancel(" + parent->String() + ")");

  // Declared before h, so the flag outlives the handle of the callback that writes to it.
  std::atomic<bool> ran{false};
  auto h = d->OnDone([&] { ran = true; });
  EXPECT_FALSE(ran.load());

  // Contexts made from the detached one start live and end only by their own
  // cancellation.
  auto [child, cancel_child] = platform::WithCancel(d);
  EXPECT_FALSE(child->Done());
  EXPECT_EQ(*ValueOf(child, &kName), "v");
  // Cancelling must not travel upwards: the child ends, and d stays live.
  cancel_child();
  EXPECT_TRUE(child->Err().Is(platform::ErrCanceled()));
  EXPECT_FALSE(d->Done());
}

const contextkey::Key<std::string> kSpan("span");
const contextkey::Key<int> kHandle("handle");
const contextkey::Key<std::string> kOther("other");
const contextkey::Key<std::string> kDropped("dropped");

// The registry is process-wide and closes at the first FromContext, so all
// registering happens in this one test.
TEST(PreserveTest, FromContextCarriesRegisteredValues) {
  std::vector<std::string> cleaned;
  // The explicit template argument is needed, because a lambda cannot be deduced against the
  // std::function parameter.
  RegisterPreserveFunc<std::string>(&kSpan, [](const std::string& s) {
    return std::make_pair(std::optional<std::string>("first " + s), std::function<void()>());
  });
  // A second registration for the same key replaces the first.
  RegisterPreserveFunc<std::string>(&kSpan, [&cleaned](const std::string& s) {
    // The cleanup holds its own copy of s, since it runs after this call has returned.
    return std::make_pair(std::optional<std::string>("child of " + s),
                          std::function<void()>([&cleaned, s] { cleaned.push_back("span " + s); }));
  });
  RegisterPreserveFunc<int>(&kHandle, [](const int& h) {
    return std::make_pair(std::optional<int>(h), std::function<void()>());
  });
  // No value but a cleanup: nothing may be stored under the key, yet the cleanup must still run.
  RegisterPreserveFunc<std::string>(&kDropped, [&cleaned](const std::string&) {
    return std::make_pair(std::optional<std::string>(),
                          std::function<void()>([&cleaned] { cleaned.push_back("dropped"); }));
  });

  auto src = WithValue(Background(), &kSpan, std::string("root"));
  src = WithValue(src, &kHandle, 7);
  src = WithValue(src, &kOther, std::string("not registered"));
  src = WithValue(src, &kDropped, std::string("x"));
  // The source is cancelled before detaching, so a live d shows that it does not descend from ctx.
  auto [ctx, cancel] = platform::WithCancel(src);
  cancel();

  auto [d, cleanup] = FromContext(ctx);
  EXPECT_FALSE(d->Done());
  EXPECT_FALSE(d->Deadline().has_value());
  ASSERT_NE(ValueOf(d, &kSpan), nullptr);
  EXPECT_EQ(*ValueOf(d, &kSpan), "child of root");
  ASSERT_NE(ValueOf(d, &kHandle), nullptr);
  EXPECT_EQ(*ValueOf(d, &kHandle), 7);
  EXPECT_EQ(ValueOf(d, &kOther), nullptr);
  EXPECT_EQ(ValueOf(d, &kDropped), nullptr);

  EXPECT_TRUE(cleaned.empty());  // the caller decides when the work ends
  cleanup();
  // The registry is an unordered map, so the cleanups run in no fixed order; sorting makes the
  // comparison stable.
  std::sort(cleaned.begin(), cleaned.end());
  EXPECT_EQ(cleaned, (std::vector<std::string>{"dropped", "span root"}));

  // A context without registered values gives an empty detached context.
  auto [empty, noop] = FromContext(Background());
  EXPECT_EQ(ValueOf(empty, &kSpan), nullptr);
  noop();
}

TEST(PreserveDeathTest, RegisterAfterFromContextIsFatal) {
  // FromContext runs inside the child, so the test does not depend on another one having closed
  // the registry. With no template argument, the lambda selects the untyped overload, which works
  // on std::any.
  EXPECT_DEATH(
      {
        FromContext(Background());
        RegisterPreserveFunc(
            &kName, [](const std::any& v) { return std::make_pair(v, std::function<void()>()); });
      },
      "detach.RegisterPreserveFunc called after detach.FromContext");
}

}  // namespace
}  // namespace zb::detach
