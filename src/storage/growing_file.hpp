// growing_file.hpp: a local spool file that one task is still writing while another
// sends it, so a copy need not wait for its whole source before it starts its write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/async_primitives.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

namespace asio = boost::asio;

// The writer reports each append and then its outcome: the file whole and checked, or
// failed. One reader at a time follows it; the file's last byte is readable only once
// the writer finished whole, so a send that follows it cannot complete on bytes that
// later fail their check.
class GrowingFile : public std::enable_shared_from_this<GrowingFile> {
 public:
  GrowingFile(std::string path, std::uint64_t length) : path_(std::move(path)), length_(length) {}
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t length() const { return length_; }

  // Writer: the file now holds `size` bytes.
  void grew(std::uint64_t size);
  // Writer: the end. Success only when the file holds `length` checked bytes.
  void finish(Result<void> outcome);

  // Reader: how far the file may be read, once that is past `offset` (or the file ended
  // at it); the writer's error when it failed.
  [[nodiscard]] asio::awaitable<Result<std::uint64_t>> readable_past(std::uint64_t offset);
  // The writer's outcome, once it finished.
  [[nodiscard]] asio::awaitable<Result<void>> finished();

  // A request body that follows the file from its start; each call makes a fresh one,
  // so a retried request sends it again from the beginning.
  platform::BodySource body();

 private:
  std::string path_;
  std::uint64_t length_;
  std::mutex mutex_;
  std::uint64_t size_ = 0;               // under mutex_
  std::optional<Result<void>> outcome_;  // under mutex_
  platform::Notify grew_;
  platform::Notify done_;
};

// A backend that can send a growing spool while it grows (beside Storage).
class GrowingWrites {
 public:
  virtual ~GrowingWrites() = default;
  // As put_file_if_absent for `file`'s spool; fails with the writer's error, and then
  // nothing was stored.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> put_growing_file_if_absent(
      std::string_view key, std::shared_ptr<GrowingFile> file, std::optional<std::string_view> content_type) = 0;
};

// Through `storage`'s GrowingWrites when it has them; otherwise once the writer
// finished, by put_file_if_absent.
[[nodiscard]] asio::awaitable<Result<bool>> put_growing_file_if_absent(Storage& storage, std::string_view key,
                                                                       std::shared_ptr<GrowingFile> file,
                                                                       std::optional<std::string_view> content_type);

}  // namespace marlith::storage
