#include "platform/http_server/shared_body.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace marlith::platform::http {
namespace {

TEST(SealedBytesTest, LargeBytesGetASealedFileWithTheSameBytes) {
  for (std::size_t size : {std::size_t{100}, std::size_t{64 * 1024}, std::size_t{200'000}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, 'x');
    bytes.front() = 'a';
    bytes.back() = 'z';
    auto sealed = sealed_bytes(bytes);
    EXPECT_EQ(*sealed, bytes);
    auto body = shared_body(sealed);
    EXPECT_EQ(body.length, std::optional<std::uint64_t>(size));
    EXPECT_FALSE(body.stream->file_span());  // not a file on disk: HTTP/2 sends the bytes themselves
    auto span = body.stream->memory_file();
    if (size < 64 * 1024) {
      EXPECT_FALSE(span);  // small bytes go out with one write
      continue;
    }
    ASSERT_TRUE(span);
    EXPECT_TRUE(span->in_memory);
    EXPECT_EQ(span->length, size);
    std::string read(size, '\0');
    EXPECT_EQ(::pread(span->fd, read.data(), size, 0), static_cast<ssize_t>(size));
    EXPECT_EQ(read, bytes);
    // Nothing can change the bytes a send refers to.
    EXPECT_LT(::pwrite(span->fd, "q", 1, 0), 0);
    EXPECT_LT(::ftruncate(span->fd, 1), 0);
  }
}

}  // namespace
}  // namespace marlith::platform::http
