#include "proxy/stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "proxy/loopback_upstream.hpp"

namespace marlith::proxy {
namespace {

namespace fs = std::filesystem;

// A fill played by hand against one follower.
class Follow : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSize = 200 * 1024;
  void SetUp() override {
    std::ofstream(path, std::ios::binary) << std::string(kSize, 'f');
    auto [tx, rx] = new_fill_progress();
    sender = std::move(tx);
    sender->open_spool(1, path.string());
    follower =
        std::make_unique<FillFollower>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), std::move(rx), metrics, kSize, 1);
  }
  void TearDown() override {
    sender.reset();
    io.run_for(std::chrono::milliseconds(10));  // lets a waiting read end
    fs::remove(path);
  }
  // A new fill and follower; a read still waiting on the old one ends first.
  void reset() {
    sender.reset();
    while (in_flight && !item) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    in_flight = false;
    item.reset();
    SetUp();
  }

  // Reads until the follower would wait (or ends); the bytes, and the error if any. A
  // read that waits stays in flight for the next call.
  std::pair<std::uint64_t, std::optional<Error>> drain() {
    std::uint64_t got = 0;
    for (;;) {
      if (!in_flight) {
        in_flight = true;
        item.reset();
        auto step = [](FillFollower& f, std::optional<Result<std::string_view>>& out) -> asio::awaitable<void> {
          auto r = co_await f.next();
          out.emplace(std::move(r));
        };
        asio::co_spawn(io, step(*follower, item), asio::detached);
      }
      for (int i = 0; i < 50 && !item; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
      }
      if (!item) return {got, std::nullopt};  // waiting for progress
      in_flight = false;
      if (!*item) return {got, item->error()};
      if ((*item)->empty()) return {got, std::nullopt};
      got += (*item)->size();
    }
  }

  // The next span, or none while the follower waits (the call stays in flight).
  std::optional<Result<platform::http::FileSpan>> span() {
    if (!span_in_flight) {
      span_in_flight = true;
      span_item.reset();
      auto step = [](FillFollower& f, std::optional<Result<platform::http::FileSpan>>& out) -> asio::awaitable<void> {
        auto r = co_await f.next_span();
        out.emplace(std::move(r));
      };
      asio::co_spawn(io, step(*follower, span_item), asio::detached);
    }
    for (int i = 0; i < 50 && !span_item; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    if (span_item) span_in_flight = false;
    return std::exchange(span_item, std::nullopt);
  }

  bool in_flight = false;
  std::optional<Result<std::string_view>> item;
  bool span_in_flight = false;
  std::optional<Result<platform::http::FileSpan>> span_item;
  asio::io_context io;
  fs::path path = fs::temp_directory_path() / fmt::format("marlith-follow-{}", ::getpid());
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::shared_ptr<FillProgressSender> sender;
  std::unique_ptr<FillFollower> follower;
};

TEST_F(Follow, TailWaitsForVerification) {
  sender->set_written(kSize);
  auto [before, e1] = drain();
  EXPECT_EQ(before, kSize - kHeldBackTail);
  EXPECT_FALSE(e1);
  sender->mark_verified(kSize);
  auto [rest, e2] = drain();
  EXPECT_EQ(before + rest, kSize);
  EXPECT_FALSE(e2);
  EXPECT_EQ(metrics->proxy_stream_aborts_total.load(), 0u);
}

TEST_F(Follow, SpansGiveWhatIsWrittenHoldTheTailAndKeepTheSpoolOpen) {
  struct Want {
    std::uint64_t offset, length;
  };
  auto expect_span = [&](Want want) {
    auto got = span();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << (*got).error().message();
    EXPECT_EQ((*got)->offset, want.offset);
    EXPECT_EQ((*got)->length, want.length);
  };
  sender->set_written(kSize / 2);
  expect_span({0, kSize / 2});
  EXPECT_FALSE(span());  // waits for more
  sender->set_written(kSize);
  expect_span({kSize / 2, kSize - kHeldBackTail - kSize / 2});
  EXPECT_FALSE(span());  // the tail waits for verification
  sender->mark_verified(kSize);
  platform::http::FileSpan tail = [&] {
    auto got = span();
    return got && *got ? **got : platform::http::FileSpan{};
  }();
  EXPECT_EQ(tail.offset, kSize - kHeldBackTail);
  EXPECT_EQ(tail.length, kHeldBackTail);
  expect_span({kSize, 0});
  // A span in flight outlives its follower: the spool stays open for it.
  follower.reset();
  char byte = 0;
  EXPECT_EQ(::pread(tail.fd, &byte, 1, static_cast<off_t>(tail.offset)), 1);
  EXPECT_EQ(byte, 'f');
  EXPECT_EQ(metrics->proxy_stream_aborts_total.load(), 0u);

  // A fill that fails fails the next span, and only the end follows.
  reset();
  sender->set_written(kSize / 2);
  expect_span({0, kSize / 2});
  sender->mark_ended();
  auto failed = span();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_TRUE(failed->error().message().ends_with("upstream fill failed"));
  expect_span({kSize / 2, 0});
  EXPECT_EQ(metrics->proxy_stream_aborts_total.load(), 1u);
}

TEST_F(Follow, AbortsAreCountedOnce) {
  struct Case {
    std::function<void(FillProgressSender&)> fill;
    std::string reason;
  } cases[] = {
      {[](FillProgressSender& s) { s.open_spool(2, "/elsewhere"); }, "upstream fill failed"},
      {[](FillProgressSender& s) { s.mark_ended(); }, "upstream fill failed"},
      {[](FillProgressSender& s) { s.mark_verified(kSize - 1); }, "upstream body was not the length it declared"},
  };
  std::uint64_t aborts = 0;
  for (auto& c : cases) {
    reset();
    sender->set_written(kSize / 2);
    (void)drain();
    c.fill(*sender);
    auto [got, error] = drain();
    ASSERT_TRUE(error) << c.reason;
    EXPECT_TRUE(error->message().ends_with(c.reason)) << error->message();
    EXPECT_EQ(metrics->proxy_stream_aborts_total.load(), ++aborts);
    EXPECT_EQ(drain().first, 0u);  // only the end of the body afterwards
  }
  // The fill goes away before verifying.
  reset();
  sender.reset();
  auto [got, error] = drain();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->message().ends_with("upstream fill ended without verifying"));
}

}  // namespace
}  // namespace marlith::proxy
