// format_check.cpp: reading and checking the storage format stamps at start-up.
#include "records/format_check.hpp"

#include "model/format.hpp"
#include "platform/log.hpp"
#include "storage/error_class.hpp"
#include "storage/observed_storage.hpp"

namespace marlith {

namespace log = platform::log;

boost::asio::awaitable<Result<std::optional<storage::Bytes>>> read_format_stamp(
    storage::Storage& storage, std::chrono::steady_clock::duration limit) {
  auto call = storage.get(format_stamp_key);
  auto read = co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(storage, limit));
  if (!read) {
    if (read.error().is(ErrorKind::NotFound)) co_return std::optional<storage::Bytes>();
    co_return fail(std::move(read.error()));
  }
  co_return std::optional<storage::Bytes>(std::move(*read));
}

namespace {

// One bucket's stamp, read and judged. The outer error refuses the bucket (a
// newer format, a corrupt stamp); the inner one is the read's own failure,
// left to the caller to skip or to fail on.
boost::asio::awaitable<Result<std::optional<Error>>> judge_format_stamp(const storage::Bucket& bucket,
                                                                        std::chrono::steady_clock::duration limit) {
  // A reference into the caller's bucket that is read again after the await, so the bucket must
  // outlive this coroutine.
  const std::string& identity = bucket.identity;
  auto stamp = co_await read_format_stamp(*bucket.storage, limit);
  // A failed read travels as a value inside a successful Result, which is how the callers tell it
  // from a refusal. A missing stamp gives an empty inner error, the same answer as an accepted
  // one.
  if (!stamp) co_return std::optional<Error>(std::move(stamp.error()));
  if (!*stamp) co_return std::optional<Error>();
  auto parsed = parse_format_stamp(**stamp);
  if (!parsed) {
    co_return fail(std::move(parsed.error())
                       .contextf("corrupt storage format stamp {} in bucket '{}': remove the object and restart; an "
                                 "absent stamp is valid and means format {}",
                                 format_stamp_key, identity, supported_storage_format));
  }
  // Equal and older formats pass: with 1 supported, a stamp of 1 is accepted and a stamp of 2 is
  // refused.
  if (parsed->format > supported_storage_format) {
    const std::string by = parsed->writer ? fmt::format(" (stamped by {})", *parsed->writer) : std::string();
    co_return fail(
        "storage format {}{} is newer than supported format {} in bucket '{}': deploy a marlith that supports "
        "format {}; do not roll back past a format bump",
        parsed->format, by, supported_storage_format, identity, parsed->format);
  }
  co_return std::optional<Error>();
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::size_t>>> check_bucket_formats(
    std::span<const storage::Bucket> buckets, std::chrono::steady_clock::duration limit) {
  std::vector<std::size_t> skipped;
  // Counts the buckets whose stamp read was answered; a bucket without a stamp counts too, since
  // it did reply.
  std::size_t reachable = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const std::string& identity = buckets[i].identity;
    auto judged = co_await judge_format_stamp(buckets[i], limit);
    if (!judged) co_return fail(std::move(judged.error()));
    if (*judged) {
      Error& read_error = **judged;
      // Only unavailability is tolerated. Another read error could hide a newer stamp, so it ends
      // the check.
      if (storage::is_bucket_unavailable(read_error)) {
        log::warn("marlith::format", "bucket unavailable during storage-format check; skipping",
                  {{"bucket", identity}, {"error", read_error}});
        skipped.push_back(i);
        continue;
      }
      co_return fail(std::move(read_error).contextf("read storage format stamp from bucket '{}'", identity));
    }
    ++reachable;
  }
  // If two buckets are configured and both are skipped, reachable stays 0 and the check fails. An
  // empty span has nothing to verify and succeeds with no skips.
  if (!buckets.empty() && reachable == 0)
    co_return fail("cannot verify storage format: no configured bucket is reachable at startup");
  co_return skipped;
}

boost::asio::awaitable<Result<void>> require_bucket_formats(std::span<const storage::Bucket> buckets,
                                                            std::chrono::steady_clock::duration limit) {
  // Stops at the first bucket that refuses or cannot be read; an empty span succeeds.
  for (const auto& bucket : buckets) {
    auto judged = co_await judge_format_stamp(bucket, limit);
    if (!judged) co_return fail(std::move(judged.error()));
    if (*judged)
      co_return fail(std::move(**judged).contextf("read storage format stamp from bucket '{}'", bucket.identity));
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<storage::StorageHandle>>> check_storage_format(
    const storage::StorageSettings& settings, const storage::StorageOpeners& openers) {
  auto handles = co_await storage::open_bucket_storage(settings, openers);
  if (!handles) co_return fail(std::move(handles.error()));
  const std::vector<std::string> identities = storage::configured_buckets(settings, openers.env);
  // Names and handles are matched by position, and the shorter length keeps both subscripts in
  // range.
  const std::size_t pairs = std::min(identities.size(), handles->size());
  std::vector<storage::Bucket> buckets;
  for (std::size_t i = 0; i < pairs; ++i) buckets.push_back({identities[i], (*handles)[i]});
  auto checked = co_await check_bucket_formats(buckets);
  if (!checked) co_return fail(std::move(checked.error()));
  // The skipped indices are dropped here, so the handles returned include those of buckets that
  // were unavailable during the check.
  co_return std::move(*handles);
}

}  // namespace marlith
