// zip.hpp: a ZIP archive reader (ZIP64, stored and deflated members) over random-access reads.
//
// Opening reads only the end records; the central directory is streamed
// entry by entry, so memory never grows with the number of entries a crafted
// end record claims. Member data is read with pread and inflated under a cap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace marlith::platform::zip {

// Random-access bytes an archive is read from.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; a short read (past the end) is an error.
  [[nodiscard]] virtual Result<void> read_at(std::uint64_t offset, std::span<unsigned char> out) const = 0;
};

// Opens `path` read-only; the source owns the descriptor. Fails (Io) when the
// file cannot be opened or is not a regular file.
[[nodiscard]] Result<std::unique_ptr<Source>> open_file_source(const std::string& path);
// Reads through a descriptor the caller keeps open for the source's lifetime.
[[nodiscard]] Result<std::unique_ptr<Source>> borrow_fd_source(int fd);
// Reads bytes the caller keeps alive for the source's lifetime; nothing is copied.
std::unique_ptr<Source> memory_source(std::span<const unsigned char> bytes);

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// One central-directory record, with ZIP64 sizes and offset already applied.
struct Entry {
  std::uint64_t index = 0;  // position in central-directory order, from 0
  std::string name;         // raw bytes as stored
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  bool encrypted() const { return (flags & 0x0001u) != 0; }
  bool is_directory() const { return !name.empty() && name.back() == '/'; }
  bool utf8_name() const { return (flags & 0x0800u) != 0; }
};

// The member name as Python's zipfile, which installers use, reads it: cut at the
// first NUL, and without the UTF-8 flag each byte from 0x80 taken as code page 437;
// the result in UTF-8. Entries of one key are one member to such a reader, which
// keeps the last of them.
std::string reader_name_key(const Entry& entry);

class Archive;

// Streams central-directory entries in order. Borrows its archive, which
// must outlive it and stay where it is.
class EntryCursor {
 public:
  // The next entry, none after the last one, or an error for a damaged
  // directory (after which the cursor stays failed).
  [[nodiscard]] Result<std::optional<Entry>> next();

 private:
  friend class Archive;
  explicit EntryCursor(const Archive& archive);

  const Archive* archive_;
  std::uint64_t next_index_ = 0;
  std::uint64_t pos_ = 0;  // absolute offset of the next record
  std::string buffer_;     // read-ahead window over the directory
  std::uint64_t buffer_pos_ = 0;
  bool failed_ = false;
};

class Archive {
 public:
  // Finds and checks the end-of-central-directory record (and the ZIP64
  // locator and record when present). Reads at most about 64 KiB, whatever
  // the archive claims. Fails when the bytes are no ZIP archive, when it spans
  // several disks, or when the directory lies outside the file.
  [[nodiscard]] static Result<Archive> open(std::unique_ptr<Source> source);
  [[nodiscard]] static Result<Archive> open_file(const std::string& path);

  // The number of entries the end record declares; not yet checked against
  // the directory itself (a cursor fails when they disagree).
  std::uint64_t entry_count() const { return entry_count_; }

  EntryCursor entries() const { return EntryCursor(*this); }

  // The first entry of that exact name in directory order; none when absent.
  [[nodiscard]] Result<std::optional<Entry>> find(std::string_view name) const;

  // The entry's uncompressed bytes, or none when it holds more than
  // `max_bytes` (by its declared size, checked before any data is read, or
  // found while inflating). Fails for an encrypted entry, an unsupported
  // method, a local header that disagrees with the directory, damaged data,
  // a size other than the declared one, or a CRC-32 mismatch.
  [[nodiscard]] Result<std::optional<std::string>> read(const Entry& entry, std::uint64_t max_bytes) const;

  // The entry's first `max_bytes` uncompressed bytes, or all of them when it holds no
  // more (then checked as read() checks them). Nothing past the cut is inflated, so
  // a cut entry's size and CRC-32 go unchecked. Fails as read() does.
  [[nodiscard]] Result<std::string> read_prefix(const Entry& entry, std::uint64_t max_bytes) const;

 private:
  // read() and read_prefix(): `cut` keeps the first `max_bytes` instead of giving none.
  Result<std::optional<std::string>> read_member(const Entry& entry, std::uint64_t max_bytes, bool cut) const;

  friend class EntryCursor;
  Archive() = default;

  std::unique_ptr<Source> source_;
  std::uint64_t entry_count_ = 0;
  std::uint64_t cd_offset_ = 0;
  std::uint64_t cd_size_ = 0;
};

}  // namespace marlith::platform::zip
