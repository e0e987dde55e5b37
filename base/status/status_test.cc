/*
 * Builds status records, passes them through printing, conversion to and from errors, the wire
 * form, comparison and payload access, and compares texts, codes and pointers. Pointer comparisons
 * matter as much as values, because they tell a shared record from a copy. The space registry is
 * shared by the whole process and takes a name only once, so the application space is made on
 * first use and then reused. The stack trace flag is also process-wide, so the test that turns it
 * on turns it off again before it makes its checks.
 */
#include "base/status/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "platform/strconv.h"

namespace zb::status {
namespace {

// A space of application codes with no texts, like the RPC package's "APP".
class TestSpace final : public Space {
 public:
  explicit TestSpace(std::string name) : name_(std::move(name)) {}
  // Ignores the status and gives 2 for every code, so any other canonical code seen for this space
  // must come from the recorded one.
  Code CanonicalCode(const Status*) const override { return 2; }
  // Only code 1 has a text. The empty answer makes printing fall back to digits, so 1 prints as
  // "TESTAPP::ONE" and 7 as "TESTAPP::7".
  std::string CodeText(Code code) const override { return code == 1 ? "ONE" : ""; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// Registers the space on the first call only, since a second registration of the name would end
// the process. The pointer is never freed, so the reference stays valid until exit.
const SpacePtr& AppSpace() {
  static const SpacePtr* s = [] {
    auto* p = new SpacePtr(std::make_shared<TestSpace>("TESTAPP"));
    RegisterSpace(*p);
    return p;
  }();
  return *s;
}

// Fills the record directly rather than through NewStatus, so the message never gets a stack
// suffix. A null space stands for the canonical one.
StatusPtr Make(SpacePtr space, Code code, std::string msg = "") {
  return std::make_shared<Status>(std::move(space), code, std::move(msg));
}

TEST(Status, Text) {
  struct Case {
    StatusPtr s;
    std::string text, short_text;
  };
  // Code 0 prints as OK with no space name but keeps its message, hence "OK: x". A code without a
  // text prints its digits, including the sign, as in "generic::-1".
  const Case cases[] = {
      {nullptr, "OK", "OK"},
      {Make(nullptr, 0), "OK", "OK"},
      {Make(nullptr, 0, "x"), "OK: x", "OK"},
      {Make(nullptr, 5, "gone"), "generic::not_found: gone", "generic::not_found"},
      {Make(CanonicalSpace(), 3), "generic::invalid_argument", "generic::invalid_argument"},
      {Make(nullptr, 42), "generic::42", "generic::42"},
      {Make(nullptr, -1, "m"), "generic::-1: m", "generic::-1"},
      {Make(nullptr, 20),
       "generic::do_not_use_reserved_for_future_expansion_use_default_in_switch_instead_",
       "generic::do_not_use_reserved_for_future_expansion_use_default_in_switch_instead_"},
      {Make(AppSpace(), 7), "TESTAPP::7", "TESTAPP::7"},
      {Make(AppSpace(), 1, "m"), "TESTAPP::ONE: m", "TESTAPP::ONE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(c.s.get()), c.text);
    EXPECT_EQ(ShortString(c.s.get()), c.short_text);
  }
  // Formats the record itself, not a pointer to it, and must give the same text as String.
  EXPECT_EQ(platform::Sprintf("%v", *Make(nullptr, 5, "gone")), "generic::not_found: gone");
  EXPECT_EQ(CodeString(5), "NOT_FOUND");
  // 17 falls in the gap between the canonical codes 16 and 20, so it has no name.
  EXPECT_EQ(CodeString(17), "17");
  // Needs all 64 bits of the code: 2^40 cut to 32 bits would be 0.
  EXPECT_EQ(CodeString(int64_t{1} << 40), "1099511627776");
}

TEST(Status, CanonicalCodes) {
  struct Case {
    StatusPtr s;
    Code want;
  };
  auto recorded = Make(AppSpace(), 7);
  // The recorded code must win over the 2 that the space itself would answer.
  SetCanonicalCode(*recorded, 14);
  auto canonical_ignores = Make(CanonicalSpace(), 5);
  // Has no effect on a canonical status: its canonical code stays 5 and its recorded code stays 0,
  // as checked below.
  SetCanonicalCode(*canonical_ignores, 9);
  // In the canonical space a code of the enumeration stands for itself, 20 included, while numbers
  // outside it, such as 17 and 42, count as 2.
  const Case cases[] = {
      {nullptr, 0},
      {Make(nullptr, 0), 0},
      {Make(nullptr, 5), 5},
      {Make(nullptr, 16), 16},
      {Make(nullptr, 20), 20},
      {Make(nullptr, 17), 2},
      {Make(nullptr, 42), 2},
      {Make(AppSpace(), 7), 2},
      {recorded, 14},
      {canonical_ignores, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalCode(c.s.get()), c.want) << String(c.s.get());
  EXPECT_EQ(canonical_ignores->recorded_canonical_code(), 0);
  EXPECT_EQ(SpaceName(nullptr), "generic");
  EXPECT_EQ(SpaceName(Make(AppSpace(), 1).get()), "TESTAPP");
}

TEST(Status, NullStatus) {
  EXPECT_FALSE(Err(nullptr));
  // The explicit StatusPtr selects the overload for records rather than the one for errors.
  EXPECT_EQ(Canonical(StatusPtr()), nullptr);
  util::StatusProto p;
  // Set beforehand so that the zero size below proves ToProto clears the message even when the
  // status is null.
  p.set_code(9);
  ToProto(nullptr, &p);
  EXPECT_EQ(p.ByteSizeLong(), 0u);
  EXPECT_FALSE(HasExtension(nullptr, util::StatusProto::message_set_extension));
  EXPECT_EQ(SetExtension(nullptr, util::StatusProto::message_set_extension, util::StatusProto()),
            ErrNilStatus());
  auto got = GetExtension(nullptr, util::StatusProto::message_set_extension);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "status: the current status is nil");
}

TEST(Status, ErrorAndNewf) {
  // An error with code 0 is no error, so the message is lost here. Newf below returns a record
  // instead and keeps the message for code 0.
  EXPECT_FALSE(Error(0, "x"));
  EXPECT_FALSE(Err(Make(nullptr, 0, "x")));
  platform::Error e = Error(5, "gone");
  EXPECT_EQ(e.message(), "generic::not_found: gone");
  StatusPtr s = Newf(0, "x%d", 1);
  EXPECT_EQ(String(s.get()), "OK: x1");
  EXPECT_EQ(String(Newf(13, "n=%q", "a").get()), "generic::internal: n=\"a\"");
}

TEST(Status, ErrorFormSharesTheRecord) {
  StatusPtr s = Make(nullptr, 5, "a");
  platform::Error e = Err(s);
  auto [got, found] = FromError(e);
  EXPECT_TRUE(found);
  EXPECT_EQ(got, s);  // the very object
  // The error builds its text from the shared record at each call, so a change made after Err
  // still shows.
  s->msg = "b";
  EXPECT_EQ(e.message(), "generic::not_found: b");
}

TEST(Status, ErrorFormPredicates) {
  struct Case {
    StatusPtr s;
    bool timeout, temporary;
  };
  // Code 7 alone maps to 2, which is neither a timeout nor temporary. Recording 14 or 4 is what
  // changes the answers for these two records.
  auto app_temporary = Make(AppSpace(), 7);
  SetCanonicalCode(*app_temporary, 14);
  auto app_timeout = Make(AppSpace(), 7);
  SetCanonicalCode(*app_timeout, 4);
  const Case cases[] = {
      {Make(nullptr, 4), true, false},
      {Make(nullptr, 14), false, true},
      {Make(nullptr, 5), false, false},
      // Not a network space: the canonical code decides.
      {Make(AppSpace(), 7), false, false},
      {app_temporary, false, true},
      {app_timeout, true, false},
  };
  for (const Case& c : cases) {
    platform::Error e = Err(c.s);
    const StatusError* se = e.As<StatusError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Timeout(), c.timeout) << e.message();
    EXPECT_EQ(se->Temporary(), c.temporary) << e.message();
  }
  // Is also goes by the recorded code: the status has code 7 in its own space but matches the
  // canonical error for 4.
  EXPECT_TRUE(Err(app_timeout).Is(CanonicalError(4)));

  // Three separate records, so the comparison has to look at their contents; m and n differ only
  // in the message.
  platform::Error m = Err(Make(nullptr, 5, "m")), m2 = Err(Make(nullptr, 5, "m")),
                  n = Err(Make(nullptr, 5, "n"));
  EXPECT_TRUE(m.As<StatusError>()->Equal(*m2.As<StatusError>()));
  EXPECT_FALSE(m.As<StatusError>()->Equal(*n.As<StatusError>()));

  platform::Error e = Error(5, "gone");
  EXPECT_TRUE(e.Is(CanonicalError(5)));
  EXPECT_FALSE(e.Is(CanonicalError(3)));
  // Equal text is not enough for a match; the target must be a canonical error value.
  EXPECT_FALSE(e.Is(platform::NewError("generic::not_found: gone")));
  // The match also works through a wrapper around the status error.
  EXPECT_TRUE(platform::Annotate("ctx", e).Is(CanonicalError(5)));
}

TEST(Status, CanonicalErrorValues) {
  // Repeated calls for a code of the enumeration give the same value, so the errors compare equal.
  EXPECT_EQ(CanonicalError(5), CanonicalError(5));
  EXPECT_EQ(CanonicalError(5).message(), "not found");
  EXPECT_EQ(CanonicalError(1).message(), "canceled");
  // No human text is kept for 0 or 42, so their messages are "OK" and the plain digits.
  EXPECT_EQ(CanonicalError(0).message(), "OK");
  EXPECT_EQ(CanonicalError(42).message(), "42");
  // The status made from a canonical error value has no message, so nothing follows the code text.
  EXPECT_EQ(String(Canonical(CanonicalError(14)).get()), "generic::unavailable");
  EXPECT_TRUE(CanonicalError(14).As<CanonicalErrorValue>()->Temporary());
}

TEST(Status, FromErrorThroughWrappers) {
  StatusPtr s = Make(AppSpace(), 7, "inner");
  SetCanonicalCode(*s, 9);
  SetExtension(s.get(), util::StatusProto::message_set_extension, util::StatusProto());
  platform::Error wrapped = platform::Annotate("while x", Err(s));
  auto [got, found] = FromError(wrapped);
  ASSERT_TRUE(found);
  // A wrapped status comes back as a copy, because its message becomes the whole outer text and
  // the caller's record must not change.
  EXPECT_NE(got, s);
  EXPECT_EQ(got->space, s->space);
  EXPECT_EQ(got->code, 7);
  EXPECT_EQ(got->recorded_canonical_code(), 9);
  // The prefix is followed by the full text of the inner status, with its space and code, not just
  // by its message "inner".
  EXPECT_EQ(got->msg, "while x: TESTAPP::7: inner");
  ASSERT_NE(got->message_set, nullptr);
  EXPECT_NE(got->message_set, s->message_set);  // a deep copy
  EXPECT_TRUE(HasExtension(got.get(), util::StatusProto::message_set_extension));

  // A null record alone is ambiguous. The flag tells an error without a status (false) from a nil
  // error (true).
  auto [none, nfound] = FromError(platform::NewError("plain"));
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(nfound);
  auto [nil, nilfound] = FromError(platform::Error());
  EXPECT_EQ(nil, nullptr);
  EXPECT_TRUE(nilfound);
  // An OK status in the error's own value ends the search.
  auto [ok, okfound] = FromError(platform::MakeError<StatusError>(Make(nullptr, 0)));
  EXPECT_EQ(ok, nullptr);
  EXPECT_FALSE(okfound);
}

TEST(Status, CanonicalOfPlatformErrors) {
  // Builds number errors by hand, for causes other than those the ParseInt cases below produce.
  auto num_err = [](platform::Error cause) {
    return platform::MakeError<platform::NumError>("ParseInt", "9", std::move(cause));
  };
  struct Case {
    const char* name;
    platform::Error err;
    Code code;
    std::string msg;
  };
  // How deep a cause may sit depends on its kind. End of file and short write count only when
  // unwrapped, while an errno or the not-exist sentinel still counts inside one wrapper: ENOENT in
  // a path error gives 5, but with one more annotation around it gives 2. Number errors take their
  // code from the cause and leave the message empty; without a cause they give 2 and keep their
  // text.
  const Case cases[] = {
      {"eof", platform::ErrEOF(), 11, "EOF"},
      {"unexpected eof", platform::ErrUnexpectedEOF(), 9, "unexpected EOF"},
      {"canceled", platform::ErrCanceled(), 1, "context canceled"},
      {"deadline", platform::ErrDeadlineExceeded(), 4, "context deadline exceeded"},
      {"wrapped eof is not eof", platform::Annotate("read", platform::ErrEOF()), 2, "read: EOF"},
      {"eexist", platform::ErrnoError(EEXIST), 6, "file exists"},
      {"enotempty", platform::PathError("rmdir", "/d", ENOTEMPTY), 6,
       "rmdir /d: directory not empty"},
      {"enoent in path error", platform::PathError("open", "/x", ENOENT), 5,
       "open /x: no such file or directory"},
      {"eacces", platform::PathError("open", "/x", EACCES), 7, "open /x: permission denied"},
      {"eperm", platform::ErrnoError(EPERM), 7, "operation not permitted"},
      {"other errno", platform::ErrnoError(EIO), 2, "input/output error"},
      {"enoent two levels deep",
       platform::Annotate("load", platform::PathError("open", "/x", ENOENT)), 2,
       "load: open /x: no such file or directory"},
      {"path error without cause", platform::WrapError("open /x", platform::Error()), 2, "open /x"},
      {"out of range", platform::ParseInt("99999999999999999999", 10, 64).error(), 11, ""},
      {"syntax", platform::ParseInt("12a", 10, 64).error(), 3, ""},
      {"bad base", platform::ParseInt("1", 1, 64).error(), 3, ""},
      {"bad bit size", platform::ParseInt("1", 10, 65).error(), 3, ""},
      {"other cause", num_err(platform::NewError("odd")), 2, ""},
      {"no cause", num_err(platform::Error()), 2, "strconv.ParseInt: parsing \"9\": "},
      {"plain", platform::NewError("boom"), 2, "boom"},
      {"closed pipe", platform::ErrClosedPipe(), 9, "io: read/write on closed pipe"},
      {"no progress", platform::ErrNoProgress(), 9, "multiple Read calls return no data or error"},
      {"short buffer", platform::ErrShortBuffer(), 9, "short buffer"},
      {"short write", platform::ErrShortWrite(), 9, "short write"},
      {"wrapped short write is not one", platform::Annotate("w", platform::ErrShortWrite()), 2,
       "w: short write"},
      {"a look-alike text is not the sentinel", platform::NewError("short write"), 2,
       "short write"},
      {"invalid", platform::ErrInvalid(), 3, "invalid argument"},
      {"exist sentinel", platform::ErrExist(), 6, "file already exists"},
      {"not-exist sentinel wrapped once", platform::Annotate("stat", platform::ErrNotExist()), 5,
       "stat: file does not exist"},
      {"permission sentinel", platform::ErrPermission(), 7, "permission denied"},
  };
  for (const Case& c : cases) {
    StatusPtr s = Canonical(c.err);
    ASSERT_NE(s, nullptr) << c.name;
    // The result uses the null form of the canonical space, not a pointer to CanonicalSpace().
    EXPECT_EQ(s->space, nullptr) << c.name;
    EXPECT_EQ(s->code, c.code) << c.name;
    EXPECT_EQ(s->msg, c.msg) << c.name;
  }
  // A nil error gives null, not a record with code 0.
  EXPECT_EQ(Canonical(platform::Error()), nullptr);
}

TEST(Status, CanonicalOfStatuses) {
  StatusPtr c = Make(nullptr, 5, "m");
  // A status that is already canonical is returned as is, so callers share it with the source; the
  // same holds when it arrives as an error.
  EXPECT_EQ(Canonical(c), c);
  EXPECT_EQ(Canonical(Err(c)), c);

  StatusPtr app = Make(AppSpace(), 7, "m");
  SetCanonicalCode(*app, 8);
  SetExtension(app.get(), util::StatusProto::message_set_extension, util::StatusProto());
  // The recorded 8 becomes the code of a new record. Its own recorded code is then 0, since the
  // code is already canonical, and its payloads are separate from those of app.
  StatusPtr got = Canonical(app);
  EXPECT_EQ(got->space, nullptr);
  EXPECT_EQ(got->code, 8);
  EXPECT_EQ(got->msg, "m");
  EXPECT_EQ(got->recorded_canonical_code(), 0);
  ASSERT_NE(got->message_set, nullptr);
  EXPECT_NE(got->message_set, app->message_set);
  // Two steps meet here: the wrapped error first gives a copy with the message "x: TESTAPP::7: m",
  // and that copy is then moved to the canonical space with code 8.
  EXPECT_EQ(String(Canonical(platform::Annotate("x", Err(app))).get()),
            "generic::resource_exhausted: x: TESTAPP::7: m");
}

TEST(Status, FromProto) {
  // Called for its side effect: the name TESTAPP must be registered before a wire form can refer
  // to it, even when this test runs alone.
  AppSpace();
  // Zero and null leave the field unset, so the cases can also cover absent fields.
  auto from = [](int code, const char* space, const char* msg, int canonical) {
    util::StatusProto p;
    if (code != 0) p.set_code(code);
    if (space != nullptr) p.set_space(space);
    if (msg != nullptr) p.set_message(msg);
    if (canonical != 0) p.set_canonical_code(canonical);
    return FromProto(p);
  };
  // Code 0 wins over all other fields: the space name is not looked up, and the message and
  // canonical code are dropped.
  EXPECT_EQ(String(from(0, "RPC", "m", 3).get()), "OK");
  EXPECT_EQ(from(0, "RPC", "m", 3)->msg, "");
  EXPECT_EQ(String(FromProto(nullptr).get()), "OK");

  // With no such space registered, the code becomes the recorded canonical code, or 2 when there
  // is none. The original space, code and message survive only in the new message text.
  StatusPtr unknown = from(3, "nosuch", "m", 0);
  EXPECT_EQ(unknown->space, nullptr);
  EXPECT_EQ(unknown->code, 2);
  EXPECT_EQ(unknown->msg, "invalid status nosuch::3: m");
  EXPECT_EQ(from(3, "nosuch", "m", 5)->code, 5);

  EXPECT_EQ(String(from(5, "generic", "gone", 0).get()), "generic::not_found: gone");
  EXPECT_EQ(String(from(5, nullptr, nullptr, 0).get()), "generic::not_found");

  // For a registered space the code stays 7, and the canonical code is kept beside it as the
  // recorded one.
  StatusPtr app = from(7, "TESTAPP", "m", 14);
  EXPECT_EQ(app->space, AppSpace());
  EXPECT_EQ(app->recorded_canonical_code(), 14);
  EXPECT_EQ(CanonicalCode(app.get()), 14);
}

TEST(Status, ToProtoAndBack) {
  util::StatusProto p = Proto(Make(nullptr, 5, "gone").get());
  EXPECT_EQ(p.code(), 5);
  EXPECT_EQ(p.space(), "generic");
  // Left out for a canonical status, whose code already says the same.
  EXPECT_FALSE(p.has_canonical_code());
  EXPECT_EQ(p.message(), "gone");
  EXPECT_FALSE(p.has_message_set());

  // A non-canonical space writes its canonical code, also for code 0.
  StatusPtr app = Make(AppSpace(), 0, "m");
  p = Proto(app.get());
  // With code 0 the space name is left out along with the code, but the 2 answered by the space is
  // still written.
  EXPECT_FALSE(p.has_code());
  EXPECT_FALSE(p.has_space());
  EXPECT_TRUE(p.has_canonical_code());
  EXPECT_EQ(p.canonical_code(), 2);

  // Changes the same record, which now has a nonzero code, so the space name is written, and a
  // recorded 9 that replaces the space's 2.
  app->code = 7;
  SetCanonicalCode(*app, 9);
  util::StatusProto inner;
  inner.set_code(1);
  SetExtension(app.get(), util::StatusProto::message_set_extension, inner);
  p = Proto(app.get());
  EXPECT_EQ(p.space(), "TESTAPP");
  EXPECT_EQ(p.canonical_code(), 9);
  EXPECT_TRUE(p.message_set().HasExtension(util::StatusProto::message_set_extension));
  // The round trip must keep the code, space, recorded code, message and payload, since Equal
  // compares all five.
  StatusPtr back = FromProto(p);
  EXPECT_TRUE(Equal(back.get(), app.get()));
}

TEST(Status, Equality) {
  // Null, a record without a space and one that names the canonical space are the same status,
  // because spaces are compared by name.
  EXPECT_TRUE(Equal(nullptr, Make(nullptr, 0).get()));
  EXPECT_TRUE(Equal(nullptr, Make(CanonicalSpace(), 0).get()));
  EXPECT_TRUE(ShallowEqual(Make(nullptr, 5, "a").get(), Make(nullptr, 5, "b").get()));
  EXPECT_FALSE(Equal(Make(nullptr, 5, "a").get(), Make(nullptr, 5, "b").get()));
  // The same number in two spaces is two different codes.
  EXPECT_FALSE(ShallowEqual(Make(nullptr, 7).get(), Make(AppSpace(), 7).get()));

  StatusPtr a = Make(AppSpace(), 7), b = Make(AppSpace(), 7);
  EXPECT_TRUE(Equal(a.get(), b.get()));
  SetCanonicalCode(*a, 3);
  EXPECT_FALSE(Equal(a.get(), b.get()));
  // Makes the two records equal again, so that the payloads alone cause the differences below.
  SetCanonicalCode(*b, 3);

  util::StatusProto one, two;
  one.set_code(1);
  two.set_code(2);
  SetExtension(a.get(), util::StatusProto::message_set_extension, one);
  EXPECT_FALSE(Equal(a.get(), b.get()));  // payloads on one side only
  SetExtension(b.get(), util::StatusProto::message_set_extension, two);
  EXPECT_FALSE(Equal(a.get(), b.get()));
  // Setting the same extension again replaces its value, so b now holds what a holds.
  SetExtension(b.get(), util::StatusProto::message_set_extension, one);
  EXPECT_TRUE(Equal(a.get(), b.get()));
}

TEST(Status, Extensions) {
  StatusPtr s = Make(nullptr, 5);
  // The record has no payload set at all yet; that must give the error, not a default message.
  auto missing = GetExtension(s.get(), util::StatusProto::message_set_extension);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ErrMissingExtension());
  EXPECT_EQ(missing.error().message(), "proto: missing extension");

  util::StatusProto inner;
  inner.set_code(4);
  // False means a nil error, so this checks that the call succeeded.
  EXPECT_FALSE(SetExtension(s.get(), util::StatusProto::message_set_extension, inner));
  EXPECT_TRUE(HasExtension(s.get(), util::StatusProto::message_set_extension));
  auto got = GetExtension(s.get(), util::StatusProto::message_set_extension);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->code(), 4);
}

TEST(Status, Registry) {
  // Compares pointers: the registry gives back the registered object itself.
  EXPECT_EQ(FindSpace("generic"), CanonicalSpace());
  EXPECT_EQ(FindSpace("nosuch"), nullptr);
  EXPECT_EQ(FindSpace("TESTAPP"), AppSpace());
}

TEST(Status, RegistryUnderConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Thread and round make all 200 names distinct; a repeated name would end the process.
        const std::string name = "CONC_" + std::to_string(t) + "_" + std::to_string(i);
        RegisterSpace(std::make_shared<TestSpace>(name));
        // Each thread must find its own space at once, while the others are still adding theirs.
        EXPECT_EQ(FindSpace(name)->Name(), name);
        EXPECT_EQ(FindSpace("generic"), CanonicalSpace());
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(StatusDeathTest, DuplicateSpace) {
  // The statement runs in a child process, so the abort leaves this process and its registry
  // intact.
  EXPECT_DEATH(RegisterSpace(std::make_shared<TestSpace>("generic")),
               "zunderby/base/status: duplicate RegisterSpace: generic");
}

TEST(Status, StackSuffix) {
  // Set returns an error, so false means the flag was accepted.
  ASSERT_FALSE(flag::Set("util_status_save_stack_trace", "true"));
  platform::Error e = Error(5, "x");
  // Both records are made while the flag is on, because the stack is added at creation, not when
  // the text is read.
  StatusPtr n = Newf(3, "y");
  ASSERT_FALSE(flag::Set("util_status_save_stack_trace", "false"));
  auto [s, found] = FromError(e);
  ASSERT_TRUE(found);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s->msg.rfind("x\n== STACK ==\n", 0), 0u) << s->msg;
  // The stack itself varies, so the test asks only that something follows the marker.
  EXPECT_GT(s->msg.size(), std::string("x\n== STACK ==\n").size());
  EXPECT_EQ(n->msg.rfind("y\n== STACK ==\n", 0), 0u) << n->msg;
  EXPECT_EQ(Error(5, "x").message(), "generic::not_found: x");
}

}  // namespace
}  // namespace zb::status
