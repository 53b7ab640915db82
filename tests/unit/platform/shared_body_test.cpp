#include "platform/http_server/shared_body.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/run_async.hpp"

namespace marlith::platform::http {
namespace {

TEST(SealedBytes, LargeBytesGoOutOfASealedFileSmallOnesAsText) {
  const std::string large(SealedBytes::seal_from + 1000, 'p');
  auto sealed = std::make_shared<const SealedBytes>(large);
  auto body = shared_body(sealed);
  ASSERT_EQ(body.length, large.size());
  auto span = body.stream->file_span();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->offset, 0u);
  EXPECT_EQ(span->length, large.size());
  std::string read(large.size() + 1, '\0');
  EXPECT_EQ(::pread(span->fd, read.data(), read.size(), 0), static_cast<ssize_t>(large.size()));
  read.resize(large.size());
  EXPECT_EQ(read, large);
  EXPECT_LT(::pwrite(span->fd, "x", 1, 0), 0);  // sealed: no answer can change what others send
  // Read through next() instead (HTTP/2), the same bytes, once.
  auto piece = testing::run_async(body.stream->next());
  ASSERT_TRUE(piece);
  EXPECT_EQ(*piece, large);
  EXPECT_FALSE(body.stream->file_span());
  auto end = testing::run_async(body.stream->next());
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());

  auto small = shared_body(std::make_shared<const SealedBytes>(std::string("tiny")));
  EXPECT_FALSE(small.stream->file_span());
  auto tiny = testing::run_async(small.stream->next());
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, "tiny");
}

}  // namespace
}  // namespace marlith::platform::http
