// sidecar_copies.hpp: the whole copy of a sidecar that another bucket holds, for a reader
// whose own copy is torn or does not parse. Several buckets keep the same documents, so
// one damaged copy must not hide a file the others still describe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/sidecar.hpp"
#include "storage/storage.hpp"

namespace marlith {

struct PeerSidecar {
  Sidecar sidecar;
  storage::Bytes bytes;  // as that bucket stores them
};

// The first copy of `sidecar_key` on a bucket of `stores` other than `own` that parses
// and, when `artifact_size` is given, describes an artifact of that size. A bucket that
// fails to answer is passed over (logged, `unanswered` set and `why` given the first such
// error, when given); none when no bucket holds such a copy.
[[nodiscard]] boost::asio::awaitable<std::optional<PeerSidecar>> peer_sidecar_copy(
    std::span<const storage::StorageHandle> stores, const storage::Storage* own, std::string_view sidecar_key,
    std::optional<std::uint64_t> artifact_size = std::nullopt, bool* unanswered = nullptr,
    std::optional<Error>* why = nullptr);

// The sidecar that publishes the file at `sidecar_key`: `own`'s copy when it reads, else
// another bucket's whole copy. None when no copy reads: nothing at the key, or something
// there that is no sidecar (a directory, a torn or foreign document). A store that fails
// to answer, or a copy read short of its stored size, is an error: the file may be published,
// and a bucket that may hold the only whole copy did not say.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<Sidecar>>> read_publishing_sidecar(
    storage::Storage& own, std::span<const storage::StorageHandle> stores, std::string_view sidecar_key);

}  // namespace marlith
