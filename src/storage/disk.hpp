// disk.hpp: Storage over one local directory (the embedded default backend).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "storage/storage.hpp"

namespace marlith::storage {

// Not an aggregate on purpose: g++ 12 destroys an aggregate temporary twice
// when it is an argument of a call inside co_await.
struct DiskOptions {
  explicit DiskOptions(std::string root_dir, std::chrono::seconds stale_age = std::chrono::hours(1))
      : root(std::move(root_dir)), stale_temp_age(stale_age) {}

  // Directory under which every key is one file. Created by the first write.
  std::string root;
  // Temporary files older than this are left-overs of a crashed writer and are
  // removed when the backend opens. Far longer than any single write takes.
  std::chrono::seconds stale_temp_age;
};

// Opens the backend and sweeps stale temporary files under the root first.
//
// Entity tags of reads and conditional writes are the lowercase hex SHA-256 of
// the content; listings carry "{mtime ns}-{size}" instead, which never equals a
// content tag. Create-only writes are decided by a hard link, replacements by a
// rename, both fsynced with their directory. put_if_match holds a lock file
// under the root, so it is atomic across processes sharing the directory.
// Symbolic links under the root are neither followed nor listed.
[[nodiscard]] asio::awaitable<Result<StorageHandle>> open_disk_storage(DiskOptions options);

// Removes temporary files under `root` last modified more than `max_age` ago;
// answers how many it removed. A missing root has none.
[[nodiscard]] asio::awaitable<Result<std::uint64_t>> sweep_stale_temp_files(std::string root,
                                                                            std::chrono::seconds max_age);

// File names of at most this many bytes where the file system cannot tell its own limit.
inline constexpr std::size_t kDefaultNameMax = 255;

// The name a write of `target_name` stages its content under:
// ".tmp-{unix ns}-{pid}-{process counter}-{target_name}", the target's name cut at a
// character boundary so the whole stays within `name_max` bytes. Fails with "bad path"
// for a name that is empty, "." or "..", or not UTF-8.
[[nodiscard]] Result<std::string> temp_sibling_name(std::string_view target_name,
                                                    std::size_t name_max = kDefaultNameMax);

// Lowercase hex SHA-256 of the content: the disk backend's entity tag.
std::string content_etag(std::string_view bytes);

}  // namespace marlith::storage
