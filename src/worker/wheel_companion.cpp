// wheel_companion.cpp: the wheel's METADATA over ranged reads, and the companion check.
#include "worker/wheel_companion.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <map>
#include <memory>

#include "model/layout.hpp"
#include "model/digests.hpp"
#include "platform/log.hpp"
#include "platform/log_counts.hpp"
#include "platform/runtime.hpp"
#include "storage/stored_digest.hpp"
#include "worker/view_state.hpp"

namespace marlith::worker {

namespace log = platform::log;

namespace {

// Reads a wheel's METADATA through ranged reads and decides from it whether a companion's digest
// may be advertised. wheel_metadata_ranges fetches the archive's tail and runs the extractor over
// FetchedSource; a read outside the fetched pieces leaves a miss in the shared Fetched, which is
// fetched before the extractor starts again from the beginning. A short range becomes an error in
// stored_wheel_metadata but an empty answer in checked_metadata_companion, which may also rewrite
// a companion that differs from its wheel.
constexpr std::uint64_t kTailBytes = 128 * 1024;
constexpr std::uint64_t kFirstChunk = 256 * 1024;
constexpr std::uint64_t kLargestChunk = 8 * 1024 * 1024;
// The member's cap, its directory and headroom: past this the wheel is not checked.
constexpr std::uint64_t kMostFetched = kMaxWheelMetadataBytes + 32 * 1024 * 1024;
constexpr std::string_view kCompanionType = "text/plain; charset=utf-8";

// The ranges fetched so far; a read of anything else records the first gap it met, for
// the next fetch, and fails.
struct Fetched {
  std::uint64_t size = 0;
  std::map<std::uint64_t, std::string> pieces;  // offset → bytes
  // Offset and length of the first gap; it is the only way the fetching loop can tell a missing
  // range from a damaged archive.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> miss;
  std::uint64_t total = 0;
};

// Does no I/O itself, so the extractor can run on a blocking thread; the state is shared so that
// the miss can still be read after the extractor has destroyed its source.
class FetchedSource final : public platform::zip::Source {
 public:
  explicit FetchedSource(std::shared_ptr<Fetched> f) : f_(std::move(f)) {}
  std::uint64_t size() const override { return f_->size; }
  Result<void> read_at(std::uint64_t offset, std::span<unsigned char> out) const override {
    // Subtracting from the size, once the offset is known to be within it, avoids the overflow
    // that offset plus length could cause.
    if (offset > f_->size || out.size() > f_->size - offset) return fail("read past the end of the archive");
    std::uint64_t at = offset;
    std::size_t done = 0;
    while (done < out.size()) {
      // Finds the first piece starting after `at`, so the one before it is the candidate: with a
      // piece at 700 of 300 bytes and `at` 800, the copy starts 100 bytes into it.
      auto it = f_->pieces.upper_bound(at);
      if (it == f_->pieces.begin() || std::prev(it)->first + std::prev(it)->second.size() <= at) {
        // Asks for the whole unread rest, not just the next byte, so one fetch can satisfy this
        // read.
        if (!f_->miss) f_->miss = {at, out.size() - done};
        return fail("range not fetched");
      }
      --it;
      const std::size_t from = static_cast<std::size_t>(at - it->first);
      const std::size_t n = std::min(out.size() - done, it->second.size() - from);
      std::memcpy(out.data() + done, it->second.data() + from, n);
      // A read may cross from one piece into an adjoining one, hence the loop.
      done += n;
      at += n;
    }
    return {};
  }

 private:
  std::shared_ptr<Fetched> f_;
};

// False when the store answered part of the range (a store still settling the object).
boost::asio::awaitable<Result<bool>> fetch_range(storage::Storage& storage, const std::string& key, Fetched& f,
                                                 std::uint64_t first, std::uint64_t end) {
  // `end` is exclusive while the HTTP range is inclusive, so callers must pass `end` above
  // `first`.
  const std::uint64_t want = end - first;
  auto response = co_await storage.get_ranged(key, fmt::format("bytes={}-{}", first, end - 1));
  if (!response) co_return fail(std::move(response.error()));
  // A 200 carries the object from byte 0, so it is accepted only when the whole object was asked
  // for; otherwise its bytes would be filed under the wrong offset.
  if (response->status != 206 && !(response->status == 200 && first == 0 && end == f.size))
    co_return fail("ranged read of {} answered {}", key, response->status);
  auto body = co_await storage::read_all(*response->body, static_cast<std::size_t>(want));
  if (!body) co_return fail(std::move(body.error()).contextf("ranged read of {}", key));
  // Leaves before anything is recorded, so `pieces` holds only ranges of full length.
  if (body->size() != want) co_return false;
  f.total += want;
  f.pieces.insert_or_assign(first, std::move(*body));
  co_return true;
}

// The companion's bytes as the store answers them; anything past the member cap is no
// wheel's METADATA.
boost::asio::awaitable<Result<storage::Bytes>> read_companion(storage::Storage& storage, const std::string& key) {
  auto response = co_await storage.get_ranged(key, std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  co_return co_await storage::read_all(*response->body, static_cast<std::size_t>(kMaxWheelMetadataBytes) + 1);
}

}  // namespace

namespace {

// None when a range came back short.
boost::asio::awaitable<Result<std::optional<WheelMetadataOutcome>>> wheel_metadata_ranges(storage::Storage& storage,
                                                                                          const std::string& k) {
  using Out = std::optional<WheelMetadataOutcome>;
  auto size = co_await storage.size(k);
  if (!size) co_return fail(std::move(size.error()));
  if (!*size) co_return fail(Error::of_kind(ErrorKind::NotFound, "{} not found", k));
  auto fetched = std::make_shared<Fetched>();
  fetched->size = **size;
  // An empty object has no last byte to name in a range, so it is answered before any fetch.
  if (fetched->size == 0) co_return Out(WheelMetadataOutcome{});
  // A zip's directory sits at its end, so reading starts there: for a wheel of 1,000,000 bytes the
  // first fetch covers 868,928 up to the end.
  const std::uint64_t tail = std::min(fetched->size, kTailBytes);
  auto got = co_await fetch_range(storage, k, *fetched, fetched->size - tail, fetched->size);
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return Out();
  std::uint64_t chunk = kFirstChunk;
  for (;;) {
    // Must be cleared before each run, or an old gap would make a complete run look unfinished.
    fetched->miss.reset();
    // The job shares ownership of the pieces, and this coroutine changes them only between runs,
    // so they need no lock.
    auto job = [fetched]() { return extract_wheel_metadata_from(std::make_unique<FetchedSource>(fetched)); };
    WheelMetadataOutcome outcome = co_await platform::run_blocking(std::move(job));
    // An outcome counts only when no gap was met; with a gap, the extractor's failure says nothing
    // about the wheel.
    if (!fetched->miss) co_return Out(std::move(outcome));
    const auto [at, len] = *fetched->miss;
    // Reads ahead by at least a chunk: a 40-byte miss at 500,000 in a wheel of 1,000,000 bytes
    // fetches up to 762,144.
    const std::uint64_t end = std::min(fetched->size, at + std::max(len, chunk));
    // Tested before the fetch, so the total never passes the cap, and since every round adds bytes
    // the loop must end.
    if (fetched->total + (end - at) > kMostFetched) co_return Out(WheelMetadataOutcome{});
    got = co_await fetch_range(storage, k, *fetched, at, end);
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) co_return Out();
    // Doubling from 256 KiB to 8 MiB keeps the number of reruns low when the member lies far from
    // the tail.
    chunk = std::min(chunk * 2, kLargestChunk);
  }
}

}  // namespace

boost::asio::awaitable<Result<WheelMetadataOutcome>> stored_wheel_metadata(storage::Storage& storage,
                                                                           std::string_view key) {
  const std::string k(key);
  auto read = co_await wheel_metadata_ranges(storage, k);
  if (!read) co_return fail(std::move(read.error()));
  if (!*read) co_return fail("a ranged read of {} came back short", k);
  co_return std::move(**read);
}

boost::asio::awaitable<Result<std::optional<std::string>>> checked_metadata_companion(storage::Storage& storage,
                                                                                      std::string_view artifact_key,
                                                                                      bool regenerate) {
  const std::string artifact(artifact_key);
  const std::string key = metadata_key(artifact);
  if (!artifact.ends_with(".whl")) {
    auto digest = co_await storage::stored_object_sha256(storage, key);
    if (!digest) {
      if (digest.error().is(ErrorKind::NotFound)) {
        log::warn(kLogTarget, "metadata companion vanished before read; not advertising it", {{"key", artifact}});
        co_return std::optional<std::string>{};
      }
      co_return fail(std::move(digest.error()).contextf("reading {}", key));
    }
    co_return std::optional<std::string>(std::move(*digest));
  }
  auto companion = co_await read_companion(storage, key);
  if (!companion) {
    if (companion.error().is(ErrorKind::NotFound)) {
      log::warn(kLogTarget, "metadata companion vanished before read; not advertising it", {{"key", artifact}});
      co_return std::optional<std::string>{};
    }
    co_return fail(std::move(companion.error()).contextf("reading {}", key));
  }
  auto read = co_await wheel_metadata_ranges(storage, artifact);
  if (!read) {
    if (read.error().is(ErrorKind::NotFound)) co_return std::optional<std::string>{};
    co_return fail(std::move(read.error()).contextf("reading the METADATA of {}", artifact));
  }
  if (!*read) {
    // Nothing is decided on a cut read; the next rebuild reads the wheel again.
    log::warn(kLogTarget, "wheel read cut short; metadata companion not advertised this pass", {{"key", artifact}});
    co_return std::optional<std::string>{};
  }
  auto wheel = &**read;
  const std::string_view held(companion->data(), companion->size());
  if (wheel->kind == WheelMetadataOutcome::Kind::Found && wheel->bytes == held)
    co_return std::optional<std::string>(sha256_hex(held));
  // A read cut short by the store is no damage: nothing is decided or rewritten on it.
  auto stored = co_await storage.size(key);
  if (!stored) co_return fail(std::move(stored.error()).contextf("sizing {}", key));
  if (!*stored) co_return std::optional<std::string>{};
  if (**stored != companion->size())
    co_return fail("read of {} gave {} of its {} bytes; no digest from a torn read", key, companion->size(), **stored);
  if (wheel->kind != WheelMetadataOutcome::Kind::Found) {
    log::warn(kLogTarget, "metadata companion cannot be checked against its wheel; not advertising it",
              {{"key", artifact}});
    co_return std::optional<std::string>{};
  }
  if (!regenerate) {
    log::warn(kLogTarget, "metadata companion does not match its wheel; not advertising it", {{"key", artifact}});
    co_return std::optional<std::string>{};
  }
  auto put = co_await storage.put_bytes(key, wheel->bytes, kCompanionType);
  if (!put) {
    log::warn(kLogTarget, "metadata companion does not match its wheel and could not be rewritten; not advertising it",
              {{"key", artifact}, {"error", put.error()}});
    co_return std::optional<std::string>{};
  }
  log::repaired(kLogTarget, "metadata companion did not match its wheel; rewritten from the wheel",
                {{"key", artifact}});
  co_return std::optional<std::string>(sha256_hex(wheel->bytes));
}

boost::asio::awaitable<Result<std::optional<std::string>>> write_missing_wheel_companion(
    storage::Storage& storage, std::string_view artifact_key) {
  const std::string artifact(artifact_key);
  const std::string key = metadata_key(artifact);
  auto read = co_await wheel_metadata_ranges(storage, artifact);
  if (!read) {
    if (read.error().is(ErrorKind::NotFound)) co_return std::optional<std::string>{};
    co_return fail(std::move(read.error()).contextf("reading the METADATA of {}", artifact));
  }
  if (!*read) co_return fail("a ranged read of {} came back short", artifact);
  if ((*read)->kind != WheelMetadataOutcome::Kind::Found) {
    log::error(kLogTarget, "wheel holds no METADATA to write its metadata companion from", {{"key", artifact}});
    co_return std::optional<std::string>{};
  }
  const std::string& bytes = (*read)->bytes;
  auto put = co_await storage.put_if_absent(key, bytes, kCompanionType);
  if (!put) co_return fail(std::move(put.error()).contextf("writing {}", key));
  // Written meanwhile by another writer: the next rebuild checks theirs.
  if (!*put) co_return std::optional<std::string>{};
  log::info(kLogTarget, "wrote a wheel's missing metadata companion from the wheel", {{"key", artifact}});
  co_return std::optional<std::string>(sha256_hex(bytes));
}

}  // namespace marlith::worker
