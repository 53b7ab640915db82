/*
 * Writes a short file under /tmp and checks a read that may be served only from cached pages: the
 * bytes at an offset, nothing at the end, and the errno for a bad descriptor.
 */
#include "platform/cached_read.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace marlith::platform {
namespace {

TEST(ReadIfCached, ReadsWhatIsCachedUpToTheEndAndTellsFailures) {
  char name[] = "/tmp/marlith-cached-read-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string content = "just written, so in the page cache";
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  char buf[64];
  // The second case asks for 64 bytes at offset 5 of a 34-byte file and must get the 29 that are
  // left.
  struct Case {
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  } cases[] = {{0, 4, "just"}, {5, sizeof buf, content.substr(5)}, {content.size(), 8, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    CachedRead r = read_if_cached(fd, std::span<char>(buf, c.want), c.offset);
    if (r.kind == CachedRead::Kind::Unsupported) GTEST_SKIP() << "no RWF_NOWAIT on /tmp";
    ASSERT_EQ(r.kind, CachedRead::Kind::Read);
    // Compare r.bytes characters only, since buf still holds what earlier cases read.
    EXPECT_EQ(std::string(buf, r.bytes), c.got);
  }
  ::close(fd);
  ::unlink(name);
  CachedRead bad = read_if_cached(-1, std::span<char>(buf, 4), 0);
  EXPECT_EQ(bad.kind, CachedRead::Kind::Failed);
  EXPECT_EQ(bad.error, EBADF);
}

}  // namespace
}  // namespace marlith::platform
