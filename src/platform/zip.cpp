// zip.cpp: ZIP end records, streamed central directory, and capped member reads over zlib.
#include "platform/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace marlith::platform::zip {
namespace {

// Signatures as le32 reads them: the file bytes 50 4B 03 04 give 0x04034b50.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// Sizes of the fixed parts of the records; names, extra fields and comments follow them and are
// added from the lengths the records declare.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The comment length is a 16-bit field, which bounds how far back from the end of the file the end
// record can start.
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kChunk = 64 * 1024;

// ZIP numbers are little-endian, and reading them byte by byte works on any host and at any
// alignment: 34 12 gives 0x1234.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  // Widening before the shift matters: a byte of 0x80 or more shifted by 24 as a signed int would
  // reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
// Unsigned bytes keep values from 0x80 up from turning negative in the le readers. The pointer
// dies with the string's buffer, so take it again after a resize.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error system_error(std::string what, int err) {
  return Error::of_kind(ErrorKind::Io, "{}: {}", what, std::strerror(err));
}

// Reads by absolute offset with pread, which leaves the descriptor's own file position alone; a
// borrowed descriptor therefore keeps its position for its owner.
class FdSource final : public Source {
 public:
  FdSource(int fd, std::uint64_t size, bool owned) : fd_(fd), size_(size), owned_(owned) {}
  ~FdSource() override {
    // A borrowed descriptor stays open for its owner. Copying is deleted below because two owning
    // copies would close the same descriptor twice.
    if (owned_) ::close(fd_);
  }
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  std::uint64_t size() const override { return size_; }

  Result<void> read_at(std::uint64_t offset, std::span<unsigned char> out) const override {
    // Comparing with `size_ - offset` after the first test avoids the sum offset + out.size(),
    // which could wrap around and pass.
    if (offset > size_ || out.size() > size_ - offset) return fail(ErrorKind::Io, "read past the end of the archive");
    std::size_t done = 0;
    while (done < out.size()) {
      // pread may return fewer bytes than asked for, so the loop goes on from `done` until `out`
      // is full; a caller gets the whole range or an error.
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(system_error("reading archive", errno));
      }
      // The file shrank under us.
      if (n == 0) return fail(ErrorKind::Io, "unexpected end of archive file");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
  bool owned_;
};

// Holds a view and no copy, so the bytes must outlive this source and the archive opened on it.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<void> read_at(std::uint64_t offset, std::span<unsigned char> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
      return fail(ErrorKind::Io, "read past the end of the archive");
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::span<const unsigned char> bytes_;
};

Result<std::uint64_t> regular_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_error("inspecting archive file", errno));
  // The size taken here bounds the later reads, and a pipe or device has neither a dependable
  // st_size nor, in general, support for pread.
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Io, "archive is not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

// `out` is resized and overwritten from its start, so earlier contents are lost and pointers into
// it may go stale. After a failure its contents mean nothing.
Result<void> read_exact(const Source& src, std::uint64_t offset, std::string& out, std::size_t n) {
  out.resize(n);
  return src.read_at(offset, {reinterpret_cast<unsigned char*>(out.data()), n});
}

// Looks for the end record backwards from the end of the file. A comment may
// itself hold the signature, so a record whose comment ends exactly at the
// end of the file wins; failing that, the last one whose comment fits.
Result<std::uint64_t> find_end_record(const Source& src, std::string& tail) {
  std::uint64_t size = src.size();
  if (size < kEndSize) return fail(ErrorKind::InvalidInput, "not a zip archive: too short");
  // The longest possible tail is 22 + 65535 = 65557 bytes; a shorter file is read whole.
  std::uint64_t span = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
  std::uint64_t start = size - span;
  if (auto r = read_exact(src, start, tail, static_cast<std::size_t>(span)); !r) return fail(r.error());
  const unsigned char* p = bytes_of(tail);
  std::optional<std::size_t> found;
  // `i` runs from the last place where 22 bytes still fit down to 0. In a tail of exactly 22 bytes
  // the loop starts at 1 and tests just index 0.
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (le32(p + i) != kEndSig) continue;
    std::size_t end = i + kEndSize + le16(p + i + 20);
    if (end > tail.size()) continue;
    // Going backwards, the first fit is the one nearest the end of the file. It is kept as the
    // fallback while the search goes on for an exact fit.
    if (!found) found = i;
    if (end == tail.size()) {
      found = i;
      break;
    }
  }
  if (!found) return fail(ErrorKind::InvalidInput, "not a zip archive: no end of central directory record");
  // The tail now begins with the end record, so the caller can use the record's own field offsets;
  // the returned value is its position in the file.
  tail.erase(0, *found);
  return start + *found;
}

// Applies the ZIP64 extended-information extra field to the sizes and the
// offset that the fixed record left saturated.
Result<void> apply_zip64_extra(std::string_view extra, Entry& e, std::uint32_t& disk) {
  const unsigned char* p = bytes_of(extra);
  std::size_t i = 0;
  // The extra field is a run of blocks, each with a 2-byte id, a 2-byte length and its data.
  // Blocks with other ids are skipped by their length.
  while (i + 4 <= extra.size()) {
    std::uint16_t id = le16(p + i);
    std::size_t len = le16(p + i + 2);
    i += 4;
    if (len > extra.size() - i) return fail(ErrorKind::InvalidInput, "entry '{}' has a truncated extra field", e.name);
    if (id == 0x0001) {
      std::size_t j = i;
      std::size_t end = i + len;
      // Takes the next 8 bytes of the block and moves `j`; with fewer left, it leaves the value
      // alone and reports failure.
      auto take64 = [&](std::uint64_t& v) -> bool {
        if (end - j < 8) return false;
        v = le64(p + j);
        j += 8;
        return true;
      };
      bool ok = true;
      // The block holds just the values whose fixed fields are saturated, in this fixed order, so
      // testing them in another order would misassign them. With the uncompressed size and the
      // offset saturated, bytes 0 to 7 are the size and 8 to 15 the offset.
      if (e.uncompressed_size == 0xFFFFFFFFu) ok = ok && take64(e.uncompressed_size);
      if (ok && e.compressed_size == 0xFFFFFFFFu) ok = take64(e.compressed_size);
      if (ok && e.local_header_offset == 0xFFFFFFFFu) ok = take64(e.local_header_offset);
      if (ok && disk == 0xFFFFu) {
        if (end - j < 4) {
          ok = false;
        } else {
          disk = le32(p + j);
        }
      }
      if (!ok) return fail(ErrorKind::InvalidInput, "entry '{}' has a truncated ZIP64 extra field", e.name);
      // The first ZIP64 block settles the matter; blocks after it are not looked at.
      return {};
    }
    i += len;
  }
  return {};
}

// Releases zlib's state on each way out of inflate_member. `live` is set after a successful
// inflateInit2, so inflateEnd is not run on a stream that never started. A copy would release the
// same state twice.
struct Inflater {
  z_stream z{};
  bool live = false;
  ~Inflater() {
    if (live) inflateEnd(&z);
  }
};

}  // namespace

Result<std::unique_ptr<Source>> open_file_source(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(fmt::format("opening {}", path), errno));
  auto size = regular_file_size(fd);
  if (!size) {
    ::close(fd);
    // No FdSource owns the descriptor yet, so this path has to close it itself.
    return fail(std::move(size.error()));
  }
  return std::make_unique<FdSource>(fd, *size, true);
}

// The caller keeps ownership and must hold `fd` open as long as the source is in use.
Result<std::unique_ptr<Source>> borrow_fd_source(int fd) {
  auto size = regular_file_size(fd);
  if (!size) return fail(std::move(size.error()));
  return std::make_unique<FdSource>(fd, *size, false);
}

std::unique_ptr<Source> memory_source(std::span<const unsigned char> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

Result<Archive> Archive::open_file(const std::string& path) {
  auto src = open_file_source(path);
  if (!src) return fail(std::move(src.error()));
  return open(std::move(*src));
}

// Finds the directory's place and entry count without reading its entries; those are checked when
// a cursor reaches them. The source is moved into the archive after the last check, so a refusal
// discards it.
Result<Archive> Archive::open(std::unique_ptr<Source> source) {
  std::string end;
  auto end_pos = find_end_record(*source, end);
  if (!end_pos) return fail(std::move(end_pos.error()));
  const unsigned char* p = bytes_of(end);
  std::uint32_t disk = le16(p + 4);
  std::uint32_t cd_disk = le16(p + 6);
  std::uint64_t count = le16(p + 10);
  std::uint64_t cd_size = le32(p + 12);
  std::uint64_t cd_offset = le32(p + 16);
  // The directory must end before the record that describes it: the end record here, or the ZIP64
  // end record once one is found.
  std::uint64_t directory_limit = *end_pos;

  // A ZIP64 locator, when there is one, sits directly before the end record. Without its signature
  // the 16- and 32-bit values above stand.
  if (*end_pos >= kZip64LocatorSize) {
    std::string loc;
    if (auto r = read_exact(*source, *end_pos - kZip64LocatorSize, loc, kZip64LocatorSize); !r) return fail(r.error());
    const unsigned char* l = bytes_of(loc);
    if (le32(l) == kZip64LocatorSig) {
      std::uint32_t record_disk = le32(l + 4);
      std::uint64_t record_pos = le64(l + 8);
      std::uint32_t disks = le32(l + 16);
      if (record_disk != 0 || disks > 1)
        return fail(ErrorKind::InvalidInput, "multi-disk zip archives are not supported");
      // The ZIP64 record must fit between `record_pos` and the locator. The first test keeps the
      // subtraction in the second from wrapping.
      if (record_pos > *end_pos - kZip64LocatorSize || *end_pos - kZip64LocatorSize - record_pos < kZip64EndSize)
        return fail(ErrorKind::InvalidInput, "ZIP64 end record lies outside the archive");
      std::string rec;
      if (auto r = read_exact(*source, record_pos, rec, kZip64EndSize); !r) return fail(r.error());
      const unsigned char* z = bytes_of(rec);
      if (le32(z) != kZip64EndSig) return fail(ErrorKind::InvalidInput, "bad ZIP64 end of central directory record");
      // The ZIP64 values replace the short ones altogether, whether or not those were saturated.
      disk = le32(z + 16);
      cd_disk = le32(z + 20);
      count = le64(z + 32);
      cd_size = le64(z + 40);
      cd_offset = le64(z + 48);
      directory_limit = record_pos;
    }
  }
  if (disk != 0 || cd_disk != 0) return fail(ErrorKind::InvalidInput, "multi-disk zip archives are not supported");
  // Written as a subtraction so that a huge 64-bit offset and size cannot wrap to a small sum.
  if (cd_offset > directory_limit || cd_size > directory_limit - cd_offset)
    return fail(ErrorKind::InvalidInput, "central directory lies outside the archive");

  Archive a;
  a.source_ = std::move(source);
  a.entry_count_ = count;
  a.cd_offset_ = cd_offset;
  a.cd_size_ = cd_size;
  return a;
}

// The cursor keeps a pointer, so the archive must outlive it and stay at the same address while it
// is in use.
EntryCursor::EntryCursor(const Archive& archive) : archive_(&archive), pos_(archive.cd_offset_) {}

Result<std::optional<Entry>> EntryCursor::next() {
  // An error is final: `pos_` was not moved past the bad record, and no later record can be
  // located without its lengths.
  if (failed_) return fail(ErrorKind::InvalidInput, "central directory is damaged");
  const Archive& a = *archive_;
  // The declared count ends the walk, not the end of the directory bytes; a count too high for
  // those bytes is refused by `fetch`.
  if (next_index_ == a.entry_count_) return std::optional<Entry>{};
  std::uint64_t cd_end = a.cd_offset_ + a.cd_size_;

  // A view of n directory bytes at pos_, refilling the read-ahead window.
  auto fetch = [&](std::size_t n) -> Result<std::string_view> {
    if (pos_ > cd_end || n > cd_end - pos_)
      return fail(ErrorKind::InvalidInput, "central directory ends before entry {} of {}", next_index_ + 1,
                  a.entry_count_);
    if (pos_ < buffer_pos_ || pos_ + n > buffer_pos_ + buffer_.size()) {
      // The window grows beyond kChunk for a long record, which can take 46 + 3 * 65535 = 196651
      // bytes, and is clipped at the directory's end.
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(cd_end - pos_, std::max(n, kChunk)));
      if (auto r = read_exact(*a.source_, pos_, buffer_, len); !r) return fail(r.error());
      buffer_pos_ = pos_;
    }
    return std::string_view(buffer_).substr(static_cast<std::size_t>(pos_ - buffer_pos_), n);
  };

  auto failed = [&](Error e) -> Result<std::optional<Entry>> {
    failed_ = true;
    return fail(std::move(e));
  };

  // The fixed part comes first because it holds the lengths of the rest. `pos_` stays put, so the
  // second fetch covers the same record from its start.
  auto head = fetch(kCentralSize);
  if (!head) return failed(std::move(head.error()));
  const unsigned char* p = bytes_of(*head);
  if (le32(p) != kCentralSig)
    return failed(
        Error::of_kind(ErrorKind::InvalidInput, "bad central directory record for entry {}", next_index_ + 1));
  Entry e;
  e.index = next_index_;
  e.flags = le16(p + 8);
  e.method = le16(p + 10);
  e.crc32 = le32(p + 16);
  e.compressed_size = le32(p + 20);
  e.uncompressed_size = le32(p + 24);
  std::size_t name_len = le16(p + 28);
  std::size_t extra_len = le16(p + 30);
  std::size_t comment_len = le16(p + 32);
  // Kept in 32 bits, though the field has 16, because the ZIP64 block can supply a wider number
  // when this one is 0xFFFF.
  std::uint32_t disk = le16(p + 34);
  e.external_attributes = le32(p + 38);
  e.local_header_offset = le32(p + 42);

  // This may refill the buffer and invalidate `p` and `head`, which is why the fixed fields were
  // copied out before.
  auto whole = fetch(kCentralSize + name_len + extra_len + comment_len);
  if (!whole) return failed(std::move(whole.error()));
  e.name.assign(whole->substr(kCentralSize, name_len));
  if (auto r = apply_zip64_extra(whole->substr(kCentralSize + name_len, extra_len), e, disk); !r)
    return failed(std::move(r.error()));
  if (disk != 0) return failed(Error::of_kind(ErrorKind::InvalidInput, "multi-disk zip archives are not supported"));

  pos_ += kCentralSize + name_len + extra_len + comment_len;
  ++next_index_;
  return std::optional<Entry>(std::move(e));
}

// Scans from the first entry on each call, so of several entries with one name the first wins.
// Damage before the match is an error; an empty result means the directory was walked to its end.
Result<std::optional<Entry>> Archive::find(std::string_view name) const {
  auto cursor = entries();
  for (;;) {
    auto e = cursor.next();
    if (!e) return fail(std::move(e.error()));
    if (!*e || (*e)->name == name) return e;
  }
}

Result<std::optional<std::string>> Archive::read(const Entry& entry, std::uint64_t max_bytes) const {
  return read_member(entry, max_bytes, false);
}

Result<std::string> Archive::read_prefix(const Entry& entry, std::uint64_t max_bytes) const {
  auto got = read_member(entry, max_bytes, true);
  if (!got) return fail(std::move(got.error()));
  // With `cut` set, read_member does not give the empty answer for a member over the cap, so a
  // successful result has a value here.
  return std::move(got->value());
}

namespace {

// A member's bytes as they are read out: the text so far and its running CRC-32.
struct MemberOut {
  std::string bytes;
  // zlib's starting value; crc32_z continues from it chunk by chunk.
  uLong crc = crc32(0L, Z_NULL, 0);
};

// How one member is read: its compressed bytes from `pos` on, the cap and whether a
// member over it is cut there (true) or not read at all (false).
struct MemberRead {
  const Source& source;
  const Entry& entry;
  std::uint64_t pos;
  std::uint64_t left;
  std::uint64_t max_bytes;
  bool cut;

  // `pos` and `left` move together and after a successful read. The caller must not ask for more
  // than `left`, which would wrap below zero.
  Result<void> read_in(std::span<unsigned char> into) {
    if (auto r = source.read_at(pos, into); !r) return r;
    pos += into.size();
    left -= into.size();
    return {};
  }
};

// Where the member's data starts, once its local header agrees with the central directory
// and the data lies before the central directory.
Result<std::uint64_t> member_data_start(const Source& source, const Entry& entry, std::uint64_t cd_offset) {
  if (entry.encrypted()) return fail(ErrorKind::InvalidInput, "entry '{}' is encrypted", entry.name);
  if (entry.method != kMethodStored && entry.method != kMethodDeflate)
    return fail(ErrorKind::InvalidInput, "entry '{}' uses unsupported compression method {}", entry.name, entry.method);

  // Member data must lie before the central directory.
  std::uint64_t off = entry.local_header_offset;
  // Leaves room for the fixed local header before the directory, again without a sum that could
  // wrap.
  if (off > cd_offset || cd_offset - off < kLocalSize)
    return fail(ErrorKind::InvalidInput, "local header of entry '{}' lies outside the archive", entry.name);
  std::string local;
  if (auto r = read_exact(source, off, local, kLocalSize); !r) return fail(r.error());
  const unsigned char* p = bytes_of(local);
  if (le32(p) != kLocalSig) return fail(ErrorKind::InvalidInput, "bad local header for entry '{}'", entry.name);
  std::uint16_t local_flags = le16(p + 6);
  std::uint16_t local_method = le16(p + 8);
  std::size_t name_len = le16(p + 26);
  std::size_t extra_len = le16(p + 28);
  if ((local_flags & 0x0001u) != 0) return fail(ErrorKind::InvalidInput, "entry '{}' is encrypted", entry.name);
  if (local_method != entry.method || name_len != entry.name.size())
    return fail(ErrorKind::InvalidInput, "local header of entry '{}' disagrees with the central directory", entry.name);
  // The extra length must come from the local header, since it may differ from the central one. A
  // header at 0 with a 5-byte name and 28 extra bytes puts the data at 63.
  std::uint64_t data_start = off + kLocalSize + name_len + extra_len;
  if (data_start > cd_offset || entry.compressed_size > cd_offset - data_start)
    return fail(ErrorKind::InvalidInput, "data of entry '{}' runs past the archive", entry.name);
  std::string local_name;
  // The lengths already agree and the range has been checked, so this read stays before the
  // directory.
  if (auto r = read_exact(source, off + kLocalSize, local_name, name_len); !r) return fail(r.error());
  if (local_name != entry.name)
    return fail(ErrorKind::InvalidInput, "local header of entry '{}' disagrees with the central directory", entry.name);
  return data_start;
}

// A member's answer before its end: cut at the cap (`cut`), or none past it.
using EarlyAnswer = std::optional<std::optional<std::string>>;

// A stored member, copied. An early answer when it is cut at the cap.
Result<EarlyAnswer> copy_stored(MemberRead& in, MemberOut& out) {
  // Stored data is its own output. Equal sizes also carry the cap: a member not to be cut was
  // already held to `max_bytes` by its uncompressed size.
  if (in.entry.compressed_size != in.entry.uncompressed_size)
    return fail(ErrorKind::InvalidInput, "stored entry '{}' has differing sizes", in.entry.name);
  std::array<unsigned char, kChunk> chunk{};
  while (in.left > 0) {
    // Bytes remain but the cap is reached, so the text is cut. A member of exactly `max_bytes`
    // leaves the loop with `left` at 0 instead and still gets its size and CRC checked.
    if (in.cut && out.bytes.size() == in.max_bytes) return EarlyAnswer(std::in_place, std::move(out.bytes));
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.left, kChunk));
    // Not zero, because the test above has returned when no room was left; a zero here would loop
    // forever.
    if (in.cut) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, in.max_bytes - out.bytes.size()));
    if (auto r = in.read_in({chunk.data(), n}); !r) return fail(r.error());
    out.bytes.append(reinterpret_cast<const char*>(chunk.data()), n);
    out.crc = crc32_z(out.crc, chunk.data(), n);
  }
  return EarlyAnswer();
}

// A deflated member, inflated under the cap. An early answer when it is cut there or,
// not to be cut, found over it.
Result<EarlyAnswer> inflate_member(MemberRead& in, MemberOut& out) {
  Inflater inf;
  // Negative window bits select raw deflate, as ZIP members carry no zlib header or trailer.
  if (inflateInit2(&inf.z, -MAX_WBITS) != Z_OK) return fail("cannot start the inflater");
  inf.live = true;
  std::array<unsigned char, kChunk> chunk{};
  std::array<unsigned char, kChunk> buf{};
  bool ended = false;
  while (!ended) {
    // Refill just when the input is used up: `next_in` points into `chunk`, and reading earlier
    // would overwrite bytes not yet inflated.
    if (inf.z.avail_in == 0 && in.left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.left, kChunk));
      if (auto r = in.read_in({chunk.data(), n}); !r) return fail(r.error());
      inf.z.next_in = chunk.data();
      inf.z.avail_in = static_cast<uInt>(n);
    }
    inf.z.next_out = buf.data();
    inf.z.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&inf.z, Z_NO_FLUSH);
    std::size_t produced = buf.size() - inf.z.avail_out;
    if (rc == Z_STREAM_END) {
      // The last call may also have produced output, so the round goes on to the cap test and the
      // append below.
      ended = true;
    } else if (rc == Z_BUF_ERROR && produced == 0 && inf.z.avail_in == 0 && in.left == 0) {
      // No output, no input and nothing left to read means that no further round could make
      // progress. Z_BUF_ERROR in other cases is harmless, and the loop continues.
      return fail(ErrorKind::InvalidInput, "deflate data of entry '{}' ends early", in.entry.name);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(ErrorKind::InvalidInput, "deflate data of entry '{}' is damaged", in.entry.name);
    }
    // The declaration may understate the size: the cap holds while inflating.
    if (produced > in.max_bytes - out.bytes.size()) {
      // `out.bytes` does not exceed the cap, so the subtraction cannot wrap. With a cap of 100, 90
      // bytes held and 20 produced, the answer is empty here; a cut member instead takes 10 more
      // bytes.
      if (!in.cut) return EarlyAnswer(std::in_place, std::nullopt);
      out.bytes.append(reinterpret_cast<const char*>(buf.data()),
                       static_cast<std::size_t>(in.max_bytes - out.bytes.size()));
      return EarlyAnswer(std::in_place, std::move(out.bytes));
    }
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), produced);
    out.crc = crc32_z(out.crc, buf.data(), produced);
  }
  return EarlyAnswer();
}

}  // namespace

Result<std::optional<std::string>> Archive::read_member(const Entry& entry, std::uint64_t max_bytes, bool cut) const {
  // The local header is checked before the cap, so a damaged or encrypted member is an error even
  // when it is also too large.
  auto data_start = member_data_start(*source_, entry, cd_offset_);
  if (!data_start) return fail(std::move(data_start.error()));
  if (entry.uncompressed_size > max_bytes && !cut) return std::optional<std::string>{};

  // Deflate expands at most about 1032:1, so a false declaration cannot make
  // the reservation larger than the data could ever inflate to.
  MemberOut out;
  // The division guards the multiplication from overflow. For 100 compressed bytes the ceiling is
  // 100 * 1032 + 64 = 103264, however large the declared size.
  std::uint64_t ceiling = entry.compressed_size > (std::numeric_limits<std::uint64_t>::max() - 64) / 1032
                              ? std::numeric_limits<std::uint64_t>::max()
                              : entry.compressed_size * 1032 + 64;
  out.bytes.reserve(static_cast<std::size_t>(std::min({entry.uncompressed_size, ceiling, max_bytes})));
  MemberRead in{.source = *source_,
                .entry = entry,
                .pos = *data_start,
                .left = entry.compressed_size,
                .max_bytes = max_bytes,
                .cut = cut};
  auto early = entry.method == kMethodStored ? copy_stored(in, out) : inflate_member(in, out);
  if (!early) return fail(std::move(early.error()));
  // The outer optional tells whether reading stopped early, the inner one whether there is text.
  // An early answer skips the size and CRC checks, which need the whole member.
  if (*early) return std::move(**early);

  if (out.bytes.size() != entry.uncompressed_size)
    return fail(ErrorKind::InvalidInput, "entry '{}' holds {} bytes, not the declared {}", entry.name, out.bytes.size(),
                entry.uncompressed_size);
  if (out.crc != entry.crc32) return fail(ErrorKind::InvalidInput, "entry '{}' fails its CRC-32 check", entry.name);
  return std::optional<std::string>(std::move(out.bytes));
}

namespace {

// Code page 437 from 0x80 on, as Unicode code points.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string reader_name_key(const Entry& entry) {
  std::string_view name = entry.name;
  // Cuts the name at its first NUL; without one, find returns npos and the whole name stays.
  name = name.substr(0, name.find('\0'));
  if (entry.utf8_name()) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
      continue;
    }
    // The table starts at 0x80, so its 128 items cover the remaining byte values.
    char16_t cp = kCp437High[c - 0x80];
    // The table holds no code point below 0x80 and none above 0xFFFF, so two or three bytes
    // suffice: 0x00FC becomes C3 BC and 0x2591 becomes E2 96 91.
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    }
    // Both forms end with the low six bits, so this byte is shared.
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

}  // namespace marlith::platform::zip
