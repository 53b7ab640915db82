// file_visibility.hpp: whether an artifact may be served: its fence markers (tombstone,
// frozen, mirror-quarantined) and, with several buckets, the project's origin claim
// read before and after them. Fail-closed: every storage error reaches the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "app/download_memos.hpp"
#include "model/names.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith {

namespace asio = boost::asio;

// One bucket selection as a request took it at its start.
struct Pin {
  storage::StorageHandle storage;
  std::uint64_t generation = 0;
  std::size_t index = 0;
};

// The read and write selections of one request, taken once.
struct PinPair {
  Pin read;
  Pin write;
  bool same_bucket() const { return read.index == write.index; }
};

// Visible on the bucket of `store`. With fewer than two buckets: visible, nothing
// read. A claim that changes between its two readings is the error
// "package '{}' changed while checking artifact visibility". A sidecar that does not
// parse on this bucket is read from the first whole copy on another of `stores`.
[[nodiscard]] asio::awaitable<Result<bool>> probe_file_markers(std::size_t bucket_count, storage::Storage& store,
                                                               const ValidatedProjectName& project,
                                                               std::string_view artifact_key,
                                                               std::span<const storage::StorageHandle> stores = {});

// The `origin` of the file's sidecar on `store` ("" when it names none), read from
// another of `stores` when this bucket's copy does not parse; none when no sidecar is
// held. What a mirror-quarantined marker and a private claim are weighed against.
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> sidecar_origin_for_markers(
    storage::Storage& store, std::string_view artifact_key, std::span<const storage::StorageHandle> stores = {});

// Servable or fenced for a request: the read pin first, the write pin only when the
// read pin shows no marker of its own.
[[nodiscard]] asio::awaitable<Result<FileState>> probe_file_state(std::size_t bucket_count, const PinPair& pins,
                                                                  const ValidatedProjectName& project,
                                                                  std::string_view artifact_key,
                                                                  std::span<const storage::StorageHandle> stores = {});

// True when the file, its companion and its markers are all absent from the bucket and
// the project is unclaimed there (the proxy may supply it). One bucket: true, nothing read.
[[nodiscard]] asio::awaitable<Result<bool>> probe_file_absence(std::size_t bucket_count, storage::Storage& store,
                                                               const ValidatedProjectName& project,
                                                               std::string_view artifact_key,
                                                               std::string_view companion_key);

}  // namespace marlith
