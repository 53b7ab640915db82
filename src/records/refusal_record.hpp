// refusal_record.hpp: the stored note that an upload was answered with an error while its
// file stayed behind. Every node and every later process of this one reads it, so such a
// file is taken back, never adopted by the sidecar backfill nor held against a retry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/sidecar.hpp"
#include "storage/storage.hpp"

namespace marlith {

// "_refused/{pkg}/{file}" for the artifact key "packages/{pkg}/{file}".
std::string refusal_record_key(std::string_view artifact_key);

// Stores the SHA-256 (lower-case hex) of the refused bytes left at `artifact_key`.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_refusal_record(storage::Storage& storage,
                                                                        std::string_view artifact_key,
                                                                        std::string_view sha256);
// The refused bytes' SHA-256 noted for `artifact_key`; none without a record. A record
// that does not hold a digest names no bytes, so it refuses none.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> read_refusal_record(
    storage::Storage& storage, std::string_view artifact_key);
// Drops the record once the refused file is gone or stored by a retry.
[[nodiscard]] boost::asio::awaitable<Result<void>> drop_refusal_record(storage::Storage& storage,
                                                                       std::string_view artifact_key);

// Whether `sidecar`, read for `artifact_key`, publishes nothing: a backfill (no upload's
// own mark) of the very bytes a refusal record names. A backfill that ran while the
// refused upload was still under way wrote it; no reader serves or lists the file.
[[nodiscard]] boost::asio::awaitable<Result<bool>> backfill_of_refused(storage::Storage& storage,
                                                                       std::string_view artifact_key,
                                                                       const Sidecar& sidecar);

// What became of a file without a sidecar that a refused upload may have left.
enum class RefusedFile : std::uint8_t {
  NotRefused,  // no record names these bytes: the file may be adopted
  TakenBack,   // the refused bytes are gone
  Held,        // refused, but an upload of the project is open (it may be a retry): left for now
};

// For the file at `artifact_key` whose stored bytes have the SHA-256 `sha256`: takes the
// file and its metadata companion back when a refusal record names those bytes and no
// upload of the project is open, then drops the record. A failed read or removal is
// returned; the file is then to be left out.
[[nodiscard]] boost::asio::awaitable<Result<RefusedFile>> take_back_recorded_refusal(storage::Storage& storage,
                                                                                     std::string_view artifact_key,
                                                                                     std::string_view sha256);

}  // namespace marlith
