// upload_fixture.hpp: what the spool, form and check tests share: file and byte helpers,
// spooling bytes by each write path, and a posted multipart form.
#pragma once

#include "publish/spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/coremeta.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "publish/checks.hpp"
#include "publish/form.hpp"
#include "platform/zip_builder.hpp"
#include "support/on_runtime.hpp"
#include "support/string_body.hpp"
#include "support/temp_dir.hpp"

namespace marlith::upload_testing {

namespace asio = boost::asio;
namespace http = platform::http;
using testing::run_on_own_runtime;

// Starts `task`, waits until it reports that it is parked, then shuts the runtime down,
// which destroys the task where it is suspended (as a cancelled request is).
inline void destroy_when_parked(asio::awaitable<void> task, std::future<void> parked) {
  // Two blocking threads stand beside the single worker, so work the task has handed to them can
  // be under way when the runtime goes.
  auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  // ASSERT_TRUE returns from this helper only: a calling test goes on after a failed create unless
  // it checks for a fatal failure itself.
  ASSERT_TRUE(rt);
  (void)(*rt)->spawn(std::move(task));
  // The order matters: a reset before this point could destroy the task ahead of the suspension
  // under test. The wait has no timeout, so a task that neither fulfils nor drops its promise
  // hangs the test.
  parked.wait();
  rt->reset();
}

// A file that cannot be opened reads as an empty string, so comparing the size with a nonzero
// number also catches a missing file.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The i / 7 term keeps the pattern from repeating every 256 bytes; it repeats after 1792 instead.
// Since 65536 is not a multiple of 1792, neighbouring 64 KiB chunks differ and a swapped or
// repeated one changes the content.
inline std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// How the chunks reach the spool: buffered, written through, the two in turn, or handed
// over as pieces to the write and hash lanes (waiting for a buffer, or passed without
// waiting and retried once the room callback ran).
enum class Writes { Buffered, Through, Alternating, Piped, Passed };

// What the write lane reported, in order.
using WrittenReports = std::pair<std::mutex, std::vector<std::uint64_t>>;

// Pieces handed to the lanes in buffers of `chunk` bytes.
inline asio::awaitable<Result<void>> hand_pieces(UploadSpool& spool, std::string_view bytes, std::size_t chunk,
                                                 std::shared_ptr<WrittenReports> reports) {
  // Registered before the first piece, so no report is missed. The callback shares ownership of
  // the reports, which keeps them alive for writes that end after this coroutine has returned.
  spool_on_written(spool, [reports](std::uint64_t n) {
    std::lock_guard lock(reports->first);
    reports->second.push_back(n);
  });
  std::string buffer(chunk, 'x');
  std::set<const char*> buffers;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string_view piece = bytes.substr(at, chunk);
    // Only the front of the buffer is filled when the last piece is short: 10 bytes in chunks of 4
    // give pieces of 4, 4 and 2, the last in a buffer still 4 long. The piece size passed below
    // tells the spool where the data ends.
    std::memcpy(buffer.data(), piece.data(), piece.size());
    // Addresses tell buffers apart only when a chunk is too long for the string's inline storage;
    // shorter contents sit inside `buffer` itself and count as one.
    buffers.insert(buffer.data());
    Result<std::string> next = co_await spool_hand_piece(spool, std::move(buffer), piece.size());
    if (!next) co_return fail(std::move(next.error()));
    EXPECT_EQ(next->size(), chunk) << "a buffer keeps its length";
    buffer = std::move(*next);
  }
  // The buffer returned for the last piece was never filled, so the loop has not counted it yet.
  buffers.insert(buffer.data());
  EXPECT_LE(buffers.size(), kPipedPieces) << "buffers are reused past the bound";
  co_return Result<void>{};
}

// Pieces passed without waiting: at the bound, the writer goes on once the room callback ran.
inline asio::awaitable<Result<void>> pass_pieces(UploadSpool& spool, std::string_view bytes, std::size_t chunk) {
  auto rooms = std::make_shared<std::atomic<int>>(0);
  spool_on_room(spool, [rooms] { rooms->fetch_add(1); });
  std::set<const char*> buffers;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    // The counter is read before asking for a buffer. If room appears between a refused request
    // and the wait, the counter already differs and the wait ends at once; read afterwards, that
    // signal would be lost and the loop could spin forever.
    int seen = rooms->load();
    std::optional<std::string> buffer = spool_spare_piece(spool, chunk);
    while (!buffer) {
      while (rooms->load() == seen) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // Taken again before the retry for the same reason, since another writer-side wait may
      // follow if the request is refused once more.
      seen = rooms->load();
      buffer = spool_spare_piece(spool, chunk);
    }
    EXPECT_EQ(buffer->size(), chunk) << "a buffer keeps its length";
    buffers.insert(buffer->data());
    const std::string_view piece = bytes.substr(at, chunk);
    std::memcpy(buffer->data(), piece.data(), piece.size());
    Result<void> passed = spool_pass_piece(spool, std::move(*buffer), piece.size());
    if (!passed) co_return fail(std::move(passed.error()));
  }
  EXPECT_LE(buffers.size(), kPipedPieces) << "buffers are reused past the bound";
  co_return Result<void>{};
}

// `dir` and `bytes` are taken by value so that they live in the coroutine frame: the pieces are
// views into `bytes` and are used across suspensions.
inline asio::awaitable<Result<FinishedSpool>> spool_chunks(std::string dir, std::string bytes, std::size_t chunk,
                                                           Writes writes = Writes::Buffered,
                                                           SpoolDigests digests = SpoolDigests::Sha256AndMd5) {
  Result<UploadSpool> spool = co_await open_spool(dir, {}, digests);
  if (!spool) co_return fail(std::move(spool.error()));
  if (writes == Writes::Piped) {
    auto reports = std::make_shared<WrittenReports>();
    Result<void> handed = co_await hand_pieces(*spool, bytes, chunk, reports);
    if (!handed) co_return fail(std::move(handed.error()));
    // The reports are examined only after finishing, because pieces may still be in the lanes when
    // the last one has been handed over.
    Result<FinishedSpool> finished = co_await finish_spool(std::move(*spool), true);
    // Every report grows, one per piece, the last one the whole.
    std::lock_guard lock(reports->first);
    EXPECT_TRUE(std::is_sorted(reports->second.begin(), reports->second.end()));
    // Division rounded up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 reports, and no bytes
    // give none, which is why back() is guarded below.
    EXPECT_EQ(reports->second.size(), (bytes.size() + chunk - 1) / chunk);
    if (!bytes.empty()) {
      EXPECT_EQ(reports->second.back(), bytes.size());
    }
    co_return finished;
  }
  if (writes == Writes::Passed) {
    Result<void> passed = co_await pass_pieces(*spool, bytes, chunk);
    if (!passed) co_return fail(std::move(passed.error()));
    co_return co_await finish_spool(std::move(*spool), true);
  }
  // Alternating starts with a buffered write and flips after each piece, so the second, fourth and
  // later even pieces are written through.
  bool through = writes == Writes::Through;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string_view piece = std::string_view(bytes).substr(at, chunk);
    Result<void> w;
    if (through) w = co_await spool_write_through(*spool, piece);
    else w = co_await spool_write(*spool, piece);
    if (!w) co_return fail(std::move(w.error()));
    if (through) {
      // The size must cover earlier buffered pieces too: with chunks of 4, the write-through of
      // the second piece has to leave 8 bytes in the file, not 4.
      EXPECT_EQ(read_file(spool->path()).size(), at + piece.size()) << "written through at once";
    }
    if (writes == Writes::Alternating) through = !through;
  }
  co_return co_await finish_spool(std::move(*spool), true);
}

inline FinishedSpool spool_of(const std::string& dir, const std::string& bytes) {
  Result<FinishedSpool> s = run_on_own_runtime(spool_chunks(dir, bytes, 64 * 1024));
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(*s);
}

// Used both in the body and in the default content-type header, which have to agree. Part data
// must not contain this delimiter.
constexpr std::string_view kBoundary = "----twine7d3b";

// A set `filename` makes this a file part, even when it is an empty string; without one it is a
// plain field. `nameless` drops the name parameter altogether, which differs from an empty name.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename{};
  bool nameless = false;
};

// Names and file names are written unescaped, so a quote or line break in them reaches the parser
// as it is. An empty list yields just the closing delimiter.
inline std::string multipart_body(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data";
    if (!p.nameless) out += "; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// The request's body keeps a pointer to `body`, so an object must stay where it was built. `body`
// is declared first and therefore outlives `request`.
struct PostedForm {
  testing::StringBody body;
  http::Request request;

  explicit PostedForm(std::string bytes, std::optional<std::string> content_type = std::nullopt,
                      std::optional<std::string> content_length = std::nullopt)
      : body(std::move(bytes), 10'000) {
    request.reset("POST", "/legacy/", http::Version::Http11);
    request.headers().add("content-type",
                          content_type.value_or("multipart/form-data; boundary=" + std::string(kBoundary)));
    if (content_length) request.headers().add("content-length", *content_length);
    request.body().reset(&body, true, std::nullopt);
  }

  std::expected<UploadForm, UploadReply> read(const std::string& spool_dir, bool is_admin = false) {
    FormReadOptions options{.spool_dir = spool_dir, .is_admin = is_admin};
    return run_on_own_runtime(read_upload_form(request, std::move(options)));
  }
};

}  // namespace marlith::upload_testing
