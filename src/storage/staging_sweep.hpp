// staging_sweep.hpp: removal of what large uploads leave under "_staging/" when
// a process dies between staging and publishing: staged objects and open
// multipart uploads, once they are old enough that no live upload owns them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "platform/error.hpp"
#include "storage/object_storage.hpp"

namespace marlith::storage {

inline constexpr std::chrono::hours kStagingLeftoverAge{24};

struct StagingSweepResult {
  std::size_t objects_deleted = 0;
  std::size_t uploads_aborted = 0;
};

// Deletes staged objects last modified, and aborts uploads begun, before
// `now - max_age`. An entry without a time is left alone. Every abort is tried;
// the first failure is the answer after the rest ran.
[[nodiscard]] boost::asio::awaitable<Result<StagingSweepResult>> sweep_staging(
    ObjectStorage& storage, std::chrono::system_clock::time_point now,
    std::chrono::seconds max_age = kStagingLeftoverAge);

}  // namespace marlith::storage
