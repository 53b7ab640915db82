// staging.hpp: the source artifact of one streaming copy, fetched once, checked against
// the digest its sidecar names and held locally: in memory up to 64 MiB, in a spool file
// above, or in the publishing upload's own spool file.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "replicate/file_state.hpp"
#include "storage/growing_file.hpp"
#include "storage/storage.hpp"
#include "replicate/services.hpp"

namespace marlith::replicate {

inline constexpr std::uint64_t kInMemoryStageLimit = 64ull * 1024 * 1024;

class StagedSource {
 public:
  enum class Form : std::uint8_t { Memory, ReplicationSpool, UploadSpool };

  static StagedSource memory(storage::Bytes bytes, std::string sha256);
  static StagedSource file(Form form, std::string path, std::uint64_t size, std::string sha256);
  StagedSource(StagedSource&& other) noexcept;
  StagedSource& operator=(StagedSource&& other) noexcept;
  StagedSource(const StagedSource&) = delete;
  StagedSource& operator=(const StagedSource&) = delete;
  // A replication spool file is removed; an upload spool belongs to the upload.
  ~StagedSource();

  Form form() const { return form_; }
  std::uint64_t size() const { return size_; }
  const std::string& sha256() const { return sha256_; }
  const std::string& path() const { return path_; }       // file forms
  const storage::Bytes& bytes() const { return bytes_; }  // memory form

 private:
  StagedSource() = default;
  Form form_ = Form::Memory;
  storage::Bytes bytes_;
  std::string path_;
  std::uint64_t size_ = 0;
  std::string sha256_;
};

// `key`'s bytes from `storage`, hashed as they arrive: in memory up to 64 MiB, else in
// a spool file in `dir` named as upload spools are. None when the key is absent; an
// error when the bytes read are not as many as the store says the object holds.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<StagedSource>>> spool_object(storage::StorageHandle storage,
                                                                                       std::string key,
                                                                                       std::string dir);

// Stages the source artifact of `filename`. A source whose bytes do not match its own
// sidecar is not copied; a body that ends early is a transport error, never a reason
// to drop the sidecar. Before a stale sidecar is dropped it is set aside under
// "_quarantine/" (a yank written meanwhile stays recoverable).
[[nodiscard]] boost::asio::awaitable<Result<StagedSource>> copy_via_spool(
    const ReplicationServices& services, storage::StorageHandle source, ValidatedProjectName package,
    std::string filename, const FileState& source_state, std::optional<std::string> spool_path);

// A replication spool that a destination write follows while the source still fills
// it: the write starts at once instead of after the whole source (bounded memory: the
// bytes go through the file). Removed on drop unless released as a StagedSource.
class GrowingSpool {
 public:
  GrowingSpool(GrowingSpool&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::exchange(o.path_, {})), file_(std::move(o.file_)) {}
  GrowingSpool& operator=(GrowingSpool&&) = delete;
  ~GrowingSpool();
  static Result<GrowingSpool> open(const std::string& dir, std::uint64_t size);

  const std::shared_ptr<storage::GrowingFile>& file() const { return file_; }
  // Streams `key` of `source` into the spool, checked against `size` and `sha256`; the
  // file's readers learn the outcome. A body that ends early is a transport error.
  [[nodiscard]] boost::asio::awaitable<Result<void>> fill(storage::StorageHandle source, std::string key,
                                                          std::string sha256);
  // The whole, checked spool as a staged source (which then owns the file).
  StagedSource release(std::string sha256);

 private:
  GrowingSpool() = default;
  int fd_ = -1;
  std::string path_;
  std::shared_ptr<storage::GrowingFile> file_;
};

// Starts hashing an upload's spool file on the blocking pool: while the handle is held,
// a copy from that spool takes this digest instead of hashing the file again, so the
// check of the spool runs beside the fan-out's first storage calls, and once for all
// the other buckets.
[[nodiscard]] std::shared_ptr<void> hash_spool_ahead(boost::asio::any_io_executor executor, std::string path);

// The staged bytes as one buffer; refused above 64 MiB (no copy holds more in memory).
[[nodiscard]] boost::asio::awaitable<Result<storage::Bytes>> read_spool_file(const StagedSource& staged);

}  // namespace marlith::replicate
