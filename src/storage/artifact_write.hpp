// artifact_write.hpp: guards around writing an artifact once: a deadline that
// grows with its size, a size check of a new object, and the repair of an
// existing one whose bytes are proven wrong.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "storage/storage.hpp"

namespace marlith::storage {

struct InMemoryBody {
  Bytes bytes;
};
struct SpoolFileBody {
  std::string path;
};
using ArtifactBody = std::variant<InMemoryBody, SpoolFileBody>;

// 60 s plus 1 s per whole MiB.
std::chrono::seconds write_deadline(std::uint64_t size);

// The write's own answer, or "artifact write to {key} exceeded {n}s; treating
// the connection as wedged" once `deadline` passes (the write is dropped).
template <typename T>
[[nodiscard]] asio::awaitable<Result<T>> with_write_deadline(std::string key, std::chrono::milliseconds deadline,
                                                             asio::awaitable<Result<T>> write);

enum class HeadVerdict : std::uint8_t { Verified, Corrupt, Failed };
struct HeadCheck {
  HeadVerdict verdict = HeadVerdict::Failed;
  std::optional<Error> error;  // Corrupt and Failed
};

[[nodiscard]] asio::awaitable<HeadCheck> head_stored_artifact(Storage& storage, std::string key,
                                                              std::uint64_t expected_size);
[[nodiscard]] asio::awaitable<Result<void>> verify_stored_artifact(Storage& storage, std::string key,
                                                                   std::uint64_t expected_size);

// Test hook: the deadline used by the writes below (default write_deadline).
using DeadlineRule = std::chrono::milliseconds (*)(std::uint64_t size);

// True: created and verified. False: an object existed (not looked at).
[[nodiscard]] asio::awaitable<Result<bool>> write_artifact_verified(Storage& storage, std::string key,
                                                                    ArtifactBody body, std::uint64_t size,
                                                                    std::optional<std::string> content_type,
                                                                    DeadlineRule rule = nullptr);

// As write_artifact_verified; a corrupt new object is deleted when no SHA-256
// is given. With `expected_sha256` an existing object is read back (streamed)
// and, when its bytes differ, rewritten once from the caller's copy after that
// copy's own SHA-256 was checked, then read back again. True: created or
// repaired; false: an object existed (and matched, when a SHA-256 was given).
[[nodiscard]] asio::awaitable<Result<bool>> verify_or_repair_artifact(Storage& storage, std::string key,
                                                                      ArtifactBody body, std::uint64_t size,
                                                                      std::optional<std::string> content_type,
                                                                      std::optional<std::string> expected_sha256,
                                                                      DeadlineRule rule = nullptr);

// verify_or_repair_artifact for bytes held in memory, an existing object checked
// against their own SHA-256.
[[nodiscard]] asio::awaitable<Result<bool>> write_bytes_verified(Storage& storage, std::string key, Bytes bytes,
                                                                 std::optional<std::string> content_type);

}  // namespace marlith::storage
