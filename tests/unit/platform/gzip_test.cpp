#include "platform/gzip.hpp"

#include <gtest/gtest.h>

#include <random>

namespace marlith::platform::gzip {
namespace {

std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// "hello, gzip\n" as GNU gzip writes it, without a name and with one.
const std::string kPlain =
    bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7,
           0x51, 0x48, 0xaf, 0xca, 0x2c, 0xe0, 0x02, 0x00, 0x86, 0x1f, 0x82, 0xa4, 0x0c, 0x00, 0x00, 0x00});
const std::string kNamed = bytes({0x1f, 0x8b, 0x08, 0x08, 0x8f, 0x33, 0x25, 0x6b, 0x00, 0x03, 0x6e, 0x61, 0x6d, 0x65,
                                  0x64, 0x2e, 0x74, 0x78, 0x74, 0x00, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48,
                                  0xaf, 0xca, 0x2c, 0xe0, 0x02, 0x00, 0x86, 0x1f, 0x82, 0xa4, 0x0c, 0x00, 0x00, 0x00});
const std::string kHello = "hello, gzip\n";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(Gzip, RoundTripsAtEveryLevel) {
  const std::string inputs[] = {"", "a", kHello, repeated("<a href=\"/simple/demo/\">demo</a>\n", 5000),
                                random_bytes(200000, 7)};
  for (const auto& input : inputs) {
    for (int level = -1; level <= 9; ++level) {
      auto packed = compress(input, level);
      ASSERT_TRUE(packed) << packed.error().to_string();
      // Fixed header: magic, deflate, no flags, modification time 0; the OS byte is Unix.
      ASSERT_GE(packed->size(), 18u);
      EXPECT_EQ(packed->substr(0, 8), bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));
      EXPECT_EQ(static_cast<unsigned char>((*packed)[9]), 0x03);
      auto again = compress(input, level);
      ASSERT_TRUE(again);
      EXPECT_TRUE(*again == *packed) << "not deterministic at level " << level;
      auto unpacked = decompress(*packed, input.size());
      ASSERT_TRUE(unpacked) << unpacked.error().to_string();
      EXPECT_TRUE(*unpacked == input) << "size " << input.size() << " level " << level;
    }
  }
}

TEST(Gzip, CompressesRepetitiveText) {
  const std::string page = repeated("<a href=\"/simple/demo/\">demo</a>\n", 5000);
  auto six = compress(page, 6);
  auto stored = compress(page, 0);
  ASSERT_TRUE(six && stored);
  EXPECT_LT(six->size() * 100, page.size() * 5);
  EXPECT_GT(stored->size(), page.size());
}

TEST(Gzip, RefusesBadLevels) {
  for (int level : {-2, 10, 100}) {
    auto r = compress("x", level);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("gzip level {} is not between 0 and 9", level));
  }
}

TEST(Gzip, ReadsMembersOtherToolsWrote) {
  for (const auto& member : {kPlain, kNamed}) {
    auto out = decompress(member, 1 << 20);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, kHello);
  }
}

struct BadCase {
  std::string_view label;
  std::string data;
  std::uint64_t cap;
  std::string_view error;
};

TEST(Gzip, RefusesBadData) {
  std::string bad_crc = kPlain;
  bad_crc[kPlain.size() - 8] ^= 1;
  std::string bad_length = kPlain;
  bad_length[kPlain.size() - 4] ^= 1;
  std::string zlib_framed = bytes({0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  std::string bad_method = kPlain;
  bad_method[2] = 0x07;
  const BadCase cases[] = {
      {"not gzip", "hello", 100, "gzip: damaged data: incorrect header check"},
      {"zlib framing", zlib_framed, 100, "gzip: damaged data: incorrect header check"},
      {"unknown method", bad_method, 100, "gzip: damaged data: unknown compression method"},
      {"CRC mismatch", bad_crc, 100, "gzip: damaged data: incorrect data check"},
      {"length mismatch", bad_length, 100, "gzip: damaged data: incorrect length check"},
      {"bytes after the member", kPlain + "x", 100, "gzip: bytes after the end of the compressed data"},
      {"a second member", kPlain + kPlain, 100, "gzip: bytes after the end of the compressed data"},
      {"empty", "", 100, "gzip: data ends before the end of the compressed stream"},
      {"output at the cap", kPlain, kHello.size(), ""},
      {"output one byte over the cap", kPlain, kHello.size() - 1, "gzip: data inflates past 11 bytes"},
  };
  for (const auto& c : cases) {
    auto r = decompress(c.data, c.cap);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message(), c.error) << c.label;
      EXPECT_TRUE(r.error().is(ErrorKind::InvalidInput)) << c.label;
    }
  }
}

TEST(Gzip, EveryTruncationIsRefused) {
  for (std::size_t n = 0; n < kNamed.size(); ++n) {
    auto r = decompress(std::string_view(kNamed).substr(0, n), 1 << 20);
    EXPECT_FALSE(r) << "prefix of " << n << " bytes";
  }
}

TEST(Gzip, StreamsInPiecesWithTheSameResult) {
  const std::string input = repeated("wheel METADATA line\n", 40000) + random_bytes(100000, 3);
  auto packed = compress(input, 6);
  ASSERT_TRUE(packed);
  for (std::size_t piece : {1u, 7u, 4096u, 1u << 20}) {
    Decompressor d(input.size());
    std::string out;
    for (std::size_t i = 0; i < packed->size(); i += piece) {
      auto w = d.write(std::string_view(*packed).substr(i, piece), out);
      ASSERT_TRUE(w) << w.error().to_string();
    }
    EXPECT_TRUE(d.done());
    EXPECT_TRUE(d.finish());
    EXPECT_EQ(d.total_out(), input.size());
    EXPECT_TRUE(out == input) << "pieces of " << piece;
  }
}

TEST(Gzip, StopsABombEarly) {
  // 64 MiB of zeros packs into about 64 KiB; a 1 MiB cap stops it with little output held.
  const std::string zeros(64u << 20, '\0');
  auto packed = compress(zeros, 9);
  ASSERT_TRUE(packed);
  ASSERT_LT(packed->size(), 128u * 1024);
  Decompressor d(1 << 20);
  std::string out;
  auto w = d.write(*packed, out);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "gzip: data inflates past 1048576 bytes");
  EXPECT_LE(out.size(), 1u << 20);
  // The failure sticks.
  EXPECT_FALSE(d.write("", out));
  EXPECT_FALSE(d.finish());
}

}  // namespace
}  // namespace marlith::platform::gzip
