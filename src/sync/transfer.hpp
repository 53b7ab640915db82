// transfer.hpp: one file from the source to the destination: the guarded download into a
// spool file with its digest check, and the mirror (or migration) upload.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "publish/spool.hpp"
#include "sync/sync.hpp"

namespace marlith::sync {

inline constexpr std::uint64_t kLargestUpload = 5'367'660'544;
inline constexpr std::uint64_t kDefaultDownloadCeiling = 1'073'741'824;
inline constexpr std::size_t kProvenanceCap = 4'194'304;

// Three attempts; a refusal of the outbound guard and a missing digest are not retried.
[[nodiscard]] boost::asio::awaitable<Result<FinishedSpool>> download_from_source(const platform::HttpClient& client,
                                                                                 const SyncRun& run,
                                                                                 const SelectedFile& file,
                                                                                 SyncProgress& progress,
                                                                                 bool allow_missing_sha256);

// true: stored; false: the destination already held it (or fenced the name).
[[nodiscard]] boost::asio::awaitable<Result<bool>> copy_file_to_destination(
    const std::string& upload_url, const std::string& project_name, const platform::HttpClient& client,
    const SyncRun& run, const SelectedFile& file, SyncProgress& progress);

}  // namespace marlith::sync
