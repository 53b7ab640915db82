/*
 * Checks how errors gather context and how the chain is printed. Each context becomes the new
 * outermost message, while the kind and code set at the origin stay reachable.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

namespace marlith::platform {
namespace {

// Builds an error from messages listed outermost first. The last one is the origin and the rest
// are wrapped around it from back to front: {"top", "cause"} starts as "cause" and then gets the
// context "top". The list must not be empty.
Error chain(std::vector<std::string> msgs) {
  Error e(msgs.back());
  for (auto it = msgs.rbegin() + 1; it != msgs.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

TEST(ErrorReport, Layouts) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
  };
  // A single cause stands without a number; from two on they are numbered from 0, and further
  // lines of a message are indented to match.
  const Case cases[] = {
      {{"boom"}, "Error: boom\n"},
      {{"top", "cause"}, "Error: top\n\nCaused by:\n    cause\n"},
      {{"top", "line1\nline2"}, "Error: top\n\nCaused by:\n    line1\n    line2\n"},
      {{"top", "a", "b", "c"}, "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
      {{"top", "a\nmore", "b"}, "Error: top\n\nCaused by:\n    0: a\n       more\n    1: b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.chain).report(), c.report);
}

TEST(ErrorReport, CausesNumberedPastNine) {
  std::vector<std::string> msgs{"top"};
  for (int i = 0; i < 11; ++i) msgs.push_back("c");
  auto r = chain(msgs).report();
  // Eleven causes run from 0 to 10. The two-digit number has one blank less before it, which keeps
  // the colons aligned.
  EXPECT_NE(r.find("\n   10: c\n"), std::string::npos);
}

TEST(Error, KindSurvivesContext) {
  Error e = Error("gone", ErrorKind::NotFound).context("reading x").context("serving y");
  EXPECT_TRUE(e.is(ErrorKind::NotFound));
  EXPECT_EQ(e.message(), "serving y");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.causes()[0], "reading x");
  EXPECT_EQ(e.to_string(), "serving y: reading x: gone");

  Error coded = Error("refused").set_code({ErrorCode::Domain::Os, 13});
  Error wrapped = with_context(Result<void>(fail(coded)), "stat k").error().context("serve");
  EXPECT_EQ(wrapped.code(), (ErrorCode{ErrorCode::Domain::Os, 13}));
  EXPECT_FALSE(e.code());
}

TEST(Error, WithContextLeavesSuccessAlone) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(std::move(ok), "ctx"), 5);
  Result<int> bad = fail("inner {}", 1);
  auto r = with_context(std::move(bad), "outer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "outer: inner 1");
}

}  // namespace
}  // namespace marlith::platform
