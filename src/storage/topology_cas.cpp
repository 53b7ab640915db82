// topology_cas.cpp: settling a lost race on the topology stamp.
#include "storage/topology_cas.hpp"

#include "model/format.hpp"
#include "platform/log.hpp"
#include "storage/error_class.hpp"
#include "storage/observed_storage.hpp"

namespace marlith::storage {

namespace log = platform::log;

namespace {
// Written by both error builders and compared by is_bucket_deadline, so the two sides stay in step
// through this one constant.
constexpr std::string_view kDeadlineText = "deadline has elapsed";
}  // namespace

Error bucket_deadline_error() { return Error(std::string(kDeadlineText), ErrorKind::TimedOut); }

// The kind is set last, so the result is TimedOut even when the cause was, say, a refused
// connection.
Error bucket_deadline_error(Error cause) {
  return std::move(cause).context(std::string(kDeadlineText)).set_kind(ErrorKind::TimedOut);
}

// Kind alone is not enough: a time-out reported by the call itself can share it, but carries other
// text.
bool is_bucket_deadline(const Error& error) {
  return error.is(ErrorKind::TimedOut) && error.message() == kDeadlineText;
}

asio::awaitable<Result<bool>> stamp_topology_cas(const Bucket& bucket, std::string_view configured_hash,
                                                 std::span<const std::string> configured_identities,
                                                 std::uint64_t expected_generation,
                                                 std::chrono::steady_clock::duration limit) {
  auto call = bucket.storage->get_with_etag(topology_stamp_key);
  auto read = co_await bucket_op_timeout(std::move(call), bucket_call_limit(*bucket.storage, limit));
  if (!read) {
    if (is_bucket_unavailable(read.error())) {
      log::warn("marlith::buckets", "bucket unavailable while resolving topology CAS race; deferring",
                {{"bucket", bucket.identity}, {"error", read.error()}});
      co_return false;
    }
    co_return fail(std::move(read.error()).contextf("re-read topology stamp on bucket '{}'", bucket.identity));
  }
  if (!*read) co_return fail("topology stamp on bucket '{}' vanished after a conditional-write race", bucket.identity);
  auto stamp = parse_topology_stamp((*read)->first, bucket.identity);
  if (!stamp) co_return fail(std::move(stamp.error()));
  auto checked =
      check_topology_generation(bucket.identity, *stamp, configured_hash, configured_identities, expected_generation);
  if (!checked) co_return fail(std::move(checked.error()));
  co_return true;
}

}  // namespace marlith::storage
