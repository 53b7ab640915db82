// format_check.cpp: reading and checking the storage format stamps at start-up.
#include "records/format_check.hpp"

#include "model/format.hpp"
#include "platform/log.hpp"
#include "storage/error_class.hpp"

namespace marlith {

namespace log = platform::log;

boost::asio::awaitable<Result<std::optional<storage::Bytes>>> read_format_stamp(
    storage::Storage& storage, std::chrono::steady_clock::duration limit) {
  auto call = storage.get(format_stamp_key);
  auto read = co_await storage::bucket_op_timeout(std::move(call), limit);
  if (!read) {
    if (read.error().is(ErrorKind::NotFound)) co_return std::optional<storage::Bytes>();
    co_return fail(std::move(read.error()));
  }
  co_return std::optional<storage::Bytes>(std::move(*read));
}

boost::asio::awaitable<Result<std::vector<std::size_t>>> check_bucket_formats(std::span<const storage::Bucket> buckets,
                                                                              std::chrono::steady_clock::duration limit) {
  std::vector<std::size_t> skipped;
  std::size_t reachable = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const std::string& identity = buckets[i].identity;
    auto stamp = co_await read_format_stamp(*buckets[i].storage, limit);
    if (!stamp) {
      if (storage::is_bucket_unavailable(stamp.error())) {
        log::warn("marlith::format", "bucket unavailable during storage-format check; skipping",
                  {{"bucket", identity}, {"error", stamp.error()}});
        skipped.push_back(i);
        continue;
      }
      co_return fail(std::move(stamp.error()).contextf("read storage format stamp from bucket '{}'", identity));
    }
    if (!*stamp) {
      ++reachable;
      continue;
    }
    auto parsed = parse_format_stamp(**stamp);
    if (!parsed) {
      co_return fail(std::move(parsed.error())
                         .contextf("corrupt storage format stamp {} in bucket '{}': remove the object and restart; an "
                                   "absent stamp is valid and means format {}",
                                   format_stamp_key, identity, supported_storage_format));
    }
    if (parsed->format > supported_storage_format) {
      const std::string by = parsed->writer ? fmt::format(" (stamped by {})", *parsed->writer) : std::string();
      co_return fail(
          "storage format {}{} is newer than supported format {} in bucket '{}': deploy a marlith that supports "
          "format {}; do not roll back past a format bump",
          parsed->format, by, supported_storage_format, identity, parsed->format);
    }
    ++reachable;
  }
  if (!buckets.empty() && reachable == 0)
    co_return fail("cannot verify storage format: no configured bucket is reachable at startup");
  co_return skipped;
}

boost::asio::awaitable<Result<std::vector<storage::StorageHandle>>> check_storage_format(
    const storage::StorageSettings& settings, const storage::StorageOpeners& openers) {
  auto handles = co_await storage::open_bucket_storage(settings, openers);
  if (!handles) co_return fail(std::move(handles.error()));
  const std::vector<std::string> identities = storage::configured_buckets(settings, openers.env);
  const std::size_t pairs = std::min(identities.size(), handles->size());
  std::vector<storage::Bucket> buckets;
  for (std::size_t i = 0; i < pairs; ++i) buckets.push_back({identities[i], (*handles)[i]});
  auto checked = co_await check_bucket_formats(buckets);
  if (!checked) co_return fail(std::move(checked.error()));
  co_return std::move(*handles);
}

}  // namespace marlith
