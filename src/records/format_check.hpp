// format_check.hpp: refuses to run on storage converted by a newer program: the
// format stamp of every configured bucket is read before the caller goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/buckets.hpp"
#include "storage/open_storage.hpp"
#include "storage/storage.hpp"
#include "storage/topology_cas.hpp"

namespace marlith {

inline constexpr std::string_view format_stamp_key = "_format/stamp.json";
// A bucket without a stamp counts as this format.
inline constexpr std::uint32_t supported_storage_format = 1;

// The stamp's bytes, unparsed; none when the bucket has no stamp. The read runs
// under the per-bucket deadline; its error, the deadline's included, is returned
// unchanged.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<storage::Bytes>>> read_format_stamp(
    storage::Storage& storage, std::chrono::steady_clock::duration limit = storage::bucket_op_limit);

// Reads the stamp of every bucket, one at a time in configured order, and
// answers the indices skipped as unavailable (each with a warning). The first
// refusing bucket (a newer format, a corrupt stamp, any other read failure)
// ends the check; with no bucket reachable at all it fails.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::size_t>>> check_bucket_formats(
    std::span<const storage::Bucket> buckets, std::chrono::steady_clock::duration limit = storage::bucket_op_limit);

// As check_bucket_formats, for a command that must not run on part of the
// storage: every read failure, an unavailable bucket's included, fails under
// "read storage format stamp from bucket '{}'".
[[nodiscard]] boost::asio::awaitable<Result<void>> require_bucket_formats(
    std::span<const storage::Bucket> buckets, std::chrono::steady_clock::duration limit = storage::bucket_op_limit);

// Opens every configured bucket and reads its stamp in configured order. An
// unavailable bucket is skipped with a warning; the first refusing bucket (a
// newer format, a corrupt stamp, any other read failure) ends the check; with
// no bucket reachable at all it fails. Answers the opened handles.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<storage::StorageHandle>>> check_storage_format(
    const storage::StorageSettings& settings, const storage::StorageOpeners& openers);

}  // namespace marlith
