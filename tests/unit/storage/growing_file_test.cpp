// A growing spool followed by a request body while its writer still fills it: every
// byte arrives in order, the last one only after the writer's check, and a failed
// writer fails the body before it is whole.
#include "storage/growing_file.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "support/run.hpp"

namespace marlith::storage {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// What the reader observed, kept outside the coroutine so the test can check it after both sides
// have ended.
struct Seen {
  std::string bytes;
  bool last_byte_after_finish = false;
  std::optional<Error> error;
};

// Queues the rest of the coroutine behind work already posted, giving the other side a turn on the
// same executor.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Appends `chunks` one by one, yielding between them, then finishes with `outcome`.
asio::awaitable<void> write(std::shared_ptr<GrowingFile> file, std::vector<std::string> chunks, Result<void> outcome,
                            bool* finished) {
  // Append mode creates the file if it is missing and keeps what is already there.
  std::ofstream out(file->path(), std::ios::binary | std::ios::app);
  std::uint64_t size = 0;
  for (const auto& c : chunks) {
    for (int i = 0; i < 3; ++i) co_await yield();
    // The flush must come before grew(), so that the bytes announced to the reader are really in
    // the file.
    out << c << std::flush;
    size += c.size();
    file->grew(size);
  }
  // All bytes are announced but not yet approved. These turns give the reader a chance to take the
  // last byte too early, and the flag is set before finish() so a reader woken by it sees true.
  for (int i = 0; i < 3; ++i) co_await yield();
  *finished = true;
  file->finish(std::move(outcome));
}

// Reads until end or error. The buffer of 4 bytes is smaller than each chunk, so reads do not line
// up with the writes.
asio::awaitable<void> read(std::shared_ptr<GrowingFile> file, Seen* seen, const bool* finished) {
  platform::BodySource body = file->body();
  EXPECT_EQ(body.length, file->length());
  std::vector<char> buf(4);
  for (;;) {
    auto n = co_await body.read(std::span<char>(buf));
    if (!n) {
      seen->error = n.error();
      co_return;
    }
    if (*n == 0) co_return;
    seen->bytes.append(buf.data(), *n);
    // Samples the flag at the read that completes the body.
    if (seen->bytes.size() == file->length()) seen->last_byte_after_finish = *finished;
  }
}

TEST(GrowingFile, BodyFollowsTheWriterAndHoldsTheLastByteUntilItsCheck) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("marlith-growing-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::vector<std::string> chunks = {"first-", "second-", "third"};
  struct Case {
    Result<void> outcome;
    bool whole;
  };
  const Case cases[] = {{Result<void>{}, true}, {fail("sha mismatch"), false}};
  for (const auto& c : cases) {
    const auto path = dir / "spool";
    // The writer appends, so a spool left by the previous case would spoil this one.
    std::filesystem::remove(path);
    // 18 is the full size of the chunks: 6 + 7 + 5.
    auto file = std::make_shared<GrowingFile>(path.string(), 18);
    Seen seen;
    bool finished = false;
    testing::run_to_end([&]() -> asio::awaitable<void> {
      // The && operator runs writer and reader concurrently and waits for both. The lambda's
      // captures stay alive because run_to_end finishes within this same expression.
      co_await (write(file, chunks, c.outcome, &finished) && read(file, &seen, &finished));
    }());
    if (c.whole) {
      EXPECT_EQ(seen.bytes, "first-second-third");
      EXPECT_TRUE(seen.last_byte_after_finish);
      EXPECT_FALSE(seen.error);
      EXPECT_TRUE(testing::run_to_end(file->finished()));
    } else {
      EXPECT_LT(seen.bytes.size(), 18u) << "never whole when the writer failed";
      ASSERT_TRUE(seen.error);
      EXPECT_NE(seen.error->to_string().find("sha mismatch"), std::string::npos) << seen.error->to_string();
    }
  }
  // A writer that finishes short is not whole, whatever it says.
  auto short_file = std::make_shared<GrowingFile>((dir / "short").string(), 10);
  // Only the count is reported; 4 of 10 bytes is enough to make a successful finish come out as an
  // error.
  short_file->grew(4);
  short_file->finish(Result<void>{});
  auto outcome = testing::run_to_end(short_file->finished());
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().to_string().find("staged 4 of the 10 bytes"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marlith::storage
