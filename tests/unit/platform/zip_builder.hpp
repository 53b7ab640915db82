// zip_builder.hpp: writes small ZIP archives for tests, including deliberately broken ones.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Tests fill these records with designated initialisers and leave the rest
// to the defaults, which g++ 12 would warn about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marlith::testing {

struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t method = 8;               // 0 stored, 8 deflate; data is compressed as the method says
  std::uint16_t extra_flags = 0;          // e.g. 1: encrypted
  bool descriptor = false;                // sizes and CRC after the data, zeros in the local header
  std::optional<std::string> payload;     // written instead of the compressed data
  std::optional<std::uint32_t> crc;       // recorded instead of the true CRC-32
  std::optional<std::uint64_t> declared;  // recorded instead of the true uncompressed size
  std::optional<std::string> local_name;  // written into the local header instead of `name`
};

struct ZipLayout {
  bool zip64 = false;                       // ZIP64 records even where not needed
  std::optional<std::uint64_t> fake_count;  // entry count written into the end records
  std::size_t repeat_index = 0;             // this member's central record is written
  std::uint64_t repeat_times = 0;           //   this many extra times, right after it
  std::string comment;
};

inline void put16(std::string& s, std::uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, v & 0xFFFFFFFFu);
  put32(s, v >> 32);
}

inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string build_zip(const std::vector<ZipMember>& members, const ZipLayout& layout = {}) {
  std::string out;
  std::vector<std::string> central;
  for (const ZipMember& m : members) {
    std::string payload = m.payload ? *m.payload : m.method == 8 ? raw_deflate(m.data) : m.data;
    auto crc = m.crc ? *m.crc
                     : static_cast<std::uint32_t>(
                           crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    std::uint64_t usize = m.declared ? *m.declared : m.data.size();
    std::uint64_t csize = payload.size();
    std::uint64_t offset = out.size();
    std::uint16_t flags = static_cast<std::uint16_t>(m.extra_flags | (m.descriptor ? 8 : 0));
    const std::string& lname = m.local_name ? *m.local_name : m.name;

    std::string local_extra;
    if (layout.zip64) {
      put16(local_extra, 1);
      put16(local_extra, 16);
      put64(local_extra, m.descriptor ? 0 : usize);
      put64(local_extra, m.descriptor ? 0 : csize);
    }
    put32(out, 0x04034b50);
    put16(out, layout.zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, m.method);
    put32(out, 0);  // time and date
    put32(out, m.descriptor ? 0 : crc);
    put32(out, m.descriptor ? 0 : layout.zip64 ? 0xFFFFFFFFu : csize);
    put32(out, m.descriptor ? 0 : layout.zip64 ? 0xFFFFFFFFu : usize);
    put16(out, lname.size());
    put16(out, local_extra.size());
    out += lname;
    out += local_extra;
    out += payload;
    if (m.descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      if (layout.zip64) {
        put64(out, csize);
        put64(out, usize);
      } else {
        put32(out, csize);
        put32(out, usize);
      }
    }

    std::string extra;
    if (layout.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, usize);
      put64(extra, csize);
      put64(extra, offset);
    }
    std::string c;
    put32(c, 0x02014b50);
    put16(c, 0x0314);
    put16(c, layout.zip64 ? 45 : 20);
    put16(c, flags);
    put16(c, m.method);
    put32(c, 0);
    put32(c, crc);
    put32(c, layout.zip64 ? 0xFFFFFFFFu : csize);
    put32(c, layout.zip64 ? 0xFFFFFFFFu : usize);
    put16(c, m.name.size());
    put16(c, extra.size());
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, 0);  // external attributes
    put32(c, layout.zip64 ? 0xFFFFFFFFu : offset);
    c += m.name;
    c += extra;
    central.push_back(std::move(c));
  }

  std::uint64_t cd_offset = out.size();
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < central.size(); ++i) {
    std::uint64_t times = 1 + (i == layout.repeat_index ? layout.repeat_times : 0);
    for (std::uint64_t t = 0; t < times; ++t) out += central[i];
    count += times;
  }
  std::uint64_t cd_size = out.size() - cd_offset;
  if (layout.fake_count) count = *layout.fake_count;
  bool zip64 = layout.zip64 || count > 0xFFFF;
  if (zip64) {
    std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : count);
  put16(out, zip64 ? 0xFFFF : count);
  put32(out, zip64 ? 0xFFFFFFFFu : cd_size);
  put32(out, zip64 ? 0xFFFFFFFFu : cd_offset);
  put16(out, layout.comment.size());
  out += layout.comment;
  return out;
}

// A file in the test's temporary directory, removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    static std::atomic<int> counter{0};
    path_ = ::testing::TempDir() + "marlith-zip-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace marlith::testing
