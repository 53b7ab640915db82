/*
 * Checks the ZIP reader against archives built in memory, both sound and deliberately broken. A
 * test opens the bytes as an archive, gets an entry by name or from the directory cursor, and
 * reads it under a size cap. Three outcomes are kept apart throughout: an error, a success that
 * holds nothing (no such entry, end of the directory, or over the cap), and the content. The
 * archive refers to the caller's bytes, so these must stay alive as long as it is used.
 */
#include "platform/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <variant>

#include "platform/zip_builder.hpp"

namespace marlith::platform::zip {
namespace {

using marlith::testing::build_zip;
using marlith::testing::put16;
using marlith::testing::put32;
using marlith::testing::put64;
using marlith::testing::raw_deflate;
using marlith::testing::TempFile;
using marlith::testing::ZipLayout;
using marlith::testing::ZipMember;

constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();

std::span<const unsigned char> as_bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The archive borrows the bytes, so they must outlive it.
Result<Archive> open_bytes(const std::string& bytes) { return Archive::open(memory_source(as_bytes(bytes))); }
// Makes passing a temporary string a compile error: its bytes would be gone when the function
// returns, while the archive still refers to them. That is why the tests give built archives a
// name first.
Result<Archive> open_bytes(std::string&&) = delete;

// Reads `name` from the archive: its bytes, none when over the cap, or the error text.
using Outcome = std::variant<std::string, std::nullopt_t, Error>;
// Opens, finds and reads in one go and copies the content out, so nothing in the result refers to
// `bytes`. A missing member becomes an error here, which leaves nullopt to mean over the cap
// alone.
Outcome read_member(const std::string& bytes, std::string_view name, std::uint64_t cap = kNoCap) {
  auto a = open_bytes(bytes);
  if (!a) return a.error();
  auto e = a->find(name);
  if (!e) return e.error();
  if (!*e) return Error("no such member");
  auto data = a->read(**e, cap);
  if (!data) return data.error();
  if (!*data) return std::nullopt;
  return **data;
}

std::string describe(const Outcome& o) {
  // Prints the size instead of the content, as members here run to 225,000 bytes.
  if (auto* s = std::get_if<std::string>(&o)) return "bytes[" + std::to_string(s->size()) + "]";
  if (std::holds_alternative<std::nullopt_t>(o)) return "over the cap";
  return "error: " + std::get<Error>(o).to_string();
}

// 45 bytes with the newline, so 5000 repeats make the 225,000 bytes named in the expected
// messages.
const std::string kText = "The quick brown fox jumps over the lazy dog.\n";
std::string repeated(std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += kText;
  return s;
}

TEST(ZipRead, Members) {
  struct Case {
    const char* what;
    ZipMember member;
    ZipLayout layout;
    // The type decides the meaning: a bare literal is taken as an error message, so expected
    // content must be wrapped in std::string, even when it is empty.
    std::variant<std::string, const char*> want;  // bytes, or the exact error
  };
  const std::string big = repeated(5000);
  const std::string deflated = raw_deflate(big);
  // The builder writes the faulty fields as told. The signature in the comment is followed by 18
  // zeros, forming a complete 22-byte end record that a search from the back meets first; its
  // comment length of zero doesn't reach the end of the file because "tail" follows, so the real
  // record must be found instead. The wrong declared sizes are reported with the true count,
  // 225000 against 3, which shows that inflating goes on past the declaration when no cap stops
  // it.
  const Case cases[] = {
      {"stored", {.name = "a", .data = "hello", .method = 0}, {}, std::string("hello")},
      {"deflate", {.name = "a", .data = big}, {}, big},
      {"empty deflate", {.name = "a", .data = ""}, {}, std::string()},
      {"empty stored", {.name = "a", .data = "", .method = 0}, {}, std::string()},
      {"deflate with data descriptor", {.name = "a", .data = big, .descriptor = true}, {}, big},
      {"stored with data descriptor",
       {.name = "a", .data = "xy", .method = 0, .descriptor = true},
       {},
       std::string("xy")},
      {"zip64 records", {.name = "a", .data = big}, {.zip64 = true}, big},
      {"zip64 with data descriptor", {.name = "a", .data = big, .descriptor = true}, {.zip64 = true}, big},
      {"archive comment", {.name = "a", .data = "x", .method = 0}, {.comment = "a comment"}, std::string("x")},
      {"end record signature inside the comment",
       {.name = "a", .data = "x", .method = 0},
       {.comment = "PK\x05\x06" + std::string(18, '\0') + "tail"},
       std::string("x")},
      {"encrypted", {.name = "a", .data = "x", .extra_flags = 1}, {}, "entry 'a' is encrypted"},
      {"unsupported method",
       {.name = "a", .data = "x", .method = 12},
       {},
       "entry 'a' uses unsupported compression method 12"},
      {"bad crc", {.name = "a", .data = big, .crc = 1234}, {}, "entry 'a' fails its CRC-32 check"},
      {"bad crc stored", {.name = "a", .data = "x", .method = 0, .crc = 0}, {}, "entry 'a' fails its CRC-32 check"},
      {"local name differs",
       {.name = "a", .data = "x", .local_name = "b"},
       {},
       "local header of entry 'a' disagrees with the central directory"},
      {"local name length differs",
       {.name = "a", .data = "x", .local_name = "ab"},
       {},
       "local header of entry 'a' disagrees with the central directory"},
      {"declared larger than inflated",
       {.name = "a", .data = "short", .declared = 100},
       {},
       "entry 'a' holds 5 bytes, not the declared 100"},
      {"declared smaller than inflated",
       {.name = "a", .data = big, .declared = 3},
       {},
       "entry 'a' holds 225000 bytes, not the declared 3"},
      {"stored sizes differ",
       {.name = "a", .data = "short", .method = 0, .declared = 4},
       {},
       "stored entry 'a' has differing sizes"},
      {"damaged deflate data",
       {.name = "a", .data = "x", .payload = std::string("\xff\xff\xff", 3)},
       {},
       "deflate data of entry 'a' is damaged"},
      {"deflate data cut short",
       {.name = "a", .data = big, .payload = deflated.substr(0, deflated.size() / 2)},
       {},
       "deflate data of entry 'a' ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The built archive is a temporary, but it lives until this full statement ends, after the
    // content has been copied out.
    Outcome got = read_member(build_zip({c.member}, c.layout), "a");
    if (auto* want = std::get_if<std::string>(&c.want)) {
      auto* s = std::get_if<std::string>(&got);
      ASSERT_NE(s, nullptr) << describe(got);
      EXPECT_EQ(*s, *want);
    } else {
      auto* e = std::get_if<Error>(&got);
      ASSERT_NE(e, nullptr) << describe(got);
      EXPECT_EQ(e->message(), std::get<const char*>(c.want));
    }
  }
}

TEST(ZipRead, CapOnUncompressedSize) {
  struct Case {
    const char* what;
    ZipMember member;
    std::uint64_t cap;
    // False expects nullopt, not an error.
    bool within;
  };
  const std::string big = repeated(5000);  // 225,000 bytes
  // The cap is inclusive: ten bytes pass a cap of 10 and not one of 9. A declaration above the cap
  // settles the matter before reading, which is why the wrong CRC in the last row goes unreported.
  // A declaration of 10 passes a cap of 1000, so there the real output has to be counted as it
  // inflates.
  const Case cases[] = {
      {"stored at the cap", {.name = "a", .data = "0123456789", .method = 0}, 10, true},
      {"stored over the cap", {.name = "a", .data = "0123456789", .method = 0}, 9, false},
      {"deflate at the cap", {.name = "a", .data = big}, big.size(), true},
      {"deflate declared over the cap", {.name = "a", .data = big}, big.size() - 1, false},
      // The declaration lies: the cap still holds while inflating.
      {"deflate found over the cap", {.name = "a", .data = big, .declared = 10}, 1000, false},
      {"zero cap, empty member", {.name = "a", .data = ""}, 0, true},
      // Over the cap wins over a damaged declaration or payload: no data is read.
      {"declared over the cap, bad crc", {.name = "a", .data = big, .crc = 1}, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome got = read_member(build_zip({c.member}), "a", c.cap);
    if (c.within) {
      auto* s = std::get_if<std::string>(&got);
      ASSERT_NE(s, nullptr) << describe(got);
      EXPECT_EQ(*s, c.member.data);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::nullopt_t>(got)) << describe(got);
    }
  }
}

// A prefix is the member's first bytes, whatever the member declares; a member that
// fits is read and checked whole.
TEST(ZipRead, Prefixes) {
  struct Case {
    const char* what;
    ZipMember member;
    std::uint64_t cap;
    std::optional<std::size_t> want;  // the length of the prefix; none: an error
  };
  const std::string big = repeated(5000);  // 225,000 bytes
  // Being over the cap is a success here and yields the first bytes. The last row declares 1 GiB
  // under a cap of 1 MiB but holds one byte: the real data fits, so it is checked whole and fails
  // on its size.
  const Case cases[] = {
      {"stored, cut", {.name = "a", .data = "0123456789", .method = 0}, 4, 4},
      {"stored, whole", {.name = "a", .data = "0123456789", .method = 0}, 10, 10},
      {"deflate, cut in the first piece", {.name = "a", .data = big}, 100, 100},
      {"deflate, cut after many pieces", {.name = "a", .data = big}, big.size() - 1, big.size() - 1},
      {"deflate, whole", {.name = "a", .data = big}, big.size() + 5, big.size()},
      {"declared short, cut", {.name = "a", .data = big, .declared = 10}, 1000, 1000},
      {"zero cap", {.name = "a", .data = big}, 0, 0},
      // Past the cut nothing is checked; within it the whole member is.
      {"bad crc past the cut", {.name = "a", .data = big, .crc = 1}, 10, 10},
      {"bad crc, whole", {.name = "a", .data = big, .crc = 1}, big.size(), std::nullopt},
      {"declared long, whole", {.name = "a", .data = "x", .declared = 1u << 30}, 1u << 20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = build_zip({c.member});
    auto a = open_bytes(bytes);
    ASSERT_TRUE(a);
    auto e = a->find("a");
    ASSERT_TRUE(e && *e);
    Result<std::string> got = a->read_prefix(**e, c.cap);
    if (!c.want) {
      // Only the failure is checked; the exact messages are covered by the Members test.
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.member.data.substr(0, *c.want));
  }
}

// Hand-made end records for the cases the builder cannot produce.
std::string end_record(std::uint16_t disk, std::uint64_t count, std::uint32_t cd_size, std::uint32_t cd_offset) {
  // Produces the 22-byte record without a comment. The same disk number and entry count go into
  // both of their fields, so a record can't contradict itself by accident.
  std::string s;
  put32(s, 0x06054b50);
  put16(s, disk);
  put16(s, disk);
  put16(s, count);
  put16(s, count);
  put32(s, cd_size);
  put32(s, cd_offset);
  put16(s, 0);
  return s;
}

// Produces the 20-byte locator, which belongs directly before the end record. The offset is
// counted from the start of the archive.
std::string zip64_locator(std::uint64_t record_offset, std::uint32_t disks) {
  std::string s;
  put32(s, 0x07064b50);
  put32(s, 0);
  put64(s, record_offset);
  put32(s, disks);
  return s;
}

TEST(ZipOpen, Refusals) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Strings with embedded zeros pass their length, or they would end at the first zero. The
  // comment row replaces the last two bytes of the end record with a length of 16 and adds no
  // comment. A count of 0xFFFF sends the reader to the ZIP64 locator, so those rows reach the
  // ZIP64 checks. The 56 'z' bytes are as long as a ZIP64 end record, leaving the signature as the
  // fault.
  const Case cases[] = {
      {"empty", "", "not a zip archive: too short"},
      {"text", "<html><body>not found</body></html>", "not a zip archive: no end of central directory record"},
      {"gzip header", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + std::string(40, 'x'),
       "not a zip archive: no end of central directory record"},
      {"comment longer than the file", end_record(0, 0, 0, 0).substr(0, 20) + std::string("\x10\x00", 2),
       "not a zip archive: no end of central directory record"},
      {"directory past the end", end_record(0, 1, 46, 100), "central directory lies outside the archive"},
      {"directory size past the end", std::string(10, 'x') + end_record(0, 1, 46, 0),
       "central directory lies outside the archive"},
      {"several disks", end_record(1, 0, 0, 0), "multi-disk zip archives are not supported"},
      {"zip64 record outside", zip64_locator(1000, 1) + end_record(0, 0xFFFF, 0, 0),
       "ZIP64 end record lies outside the archive"},
      {"zip64 across disks", zip64_locator(0, 2) + end_record(0, 0xFFFF, 0, 0),
       "multi-disk zip archives are not supported"},
      {"zip64 record with a bad signature", std::string(56, 'z') + zip64_locator(0, 1) + end_record(0, 0xFFFF, 0, 0),
       "bad ZIP64 end of central directory record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = open_bytes(c.bytes);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), c.message);
  }
}

TEST(ZipOpen, EmptyArchive) {
  // With no members the archive is just an end record, which must open normally.
  const std::string bytes = build_zip({});
  auto a = open_bytes(bytes);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->entry_count(), 0u);
  auto cursor = a->entries();
  auto e = cursor.next();
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->has_value());
}

TEST(ZipDirectory, EntriesInOrder) {
  // "pkg/" checks that a trailing slash marks a directory, and the two "dup" entries that the walk
  // lists equal names separately.
  const std::vector<ZipMember> members = {
      {.name = "pkg/", .data = "", .method = 0},
      {.name = "pkg/a.py", .data = "print(1)\n"},
      {.name = "dup", .data = "first", .method = 0},
      {.name = "dup", .data = "second", .method = 0},
  };
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64);
    const std::string archive = build_zip(members, {.zip64 = zip64});
    auto a = open_bytes(archive);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    EXPECT_EQ(a->entry_count(), 4u);
    std::vector<std::string> names;
    auto cursor = a->entries();
    for (;;) {
      auto e = cursor.next();
      ASSERT_TRUE(e.has_value()) << e.error().to_string();
      // Success without an entry marks the end of the directory; a failed result has already
      // stopped the test above.
      if (!*e) break;
      // The index counts from zero in directory order, so it equals the number of names collected
      // so far.
      EXPECT_EQ((*e)->index, names.size());
      EXPECT_EQ((*e)->is_directory(), (*e)->name == "pkg/");
      names.push_back((*e)->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"pkg/", "pkg/a.py", "dup", "dup"}));
    // A name lookup gives the first of equal names.
    EXPECT_EQ(std::get<std::string>(read_member(archive, "dup")), "first");
    auto missing = a->find("nope");
    // Not finding a name is a success that holds nothing, so callers must test both levels.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
  }
}

TEST(ZipDirectory, CountComesFromTheEndRecordAlone) {
  // The end record claims a billion entries: opening reads no directory
  // record, and the walk fails where the directory really ends.
  const std::string claimed = build_zip({{.name = "a", .data = "x"}}, {.fake_count = 1'000'000'000});
  auto a = open_bytes(claimed);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->entry_count(), 1'000'000'000u);
  auto cursor = a->entries();
  auto first = cursor.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = cursor.next();
  ASSERT_FALSE(second.has_value());
  // The message counts entries from 1, so the second entry is the missing one.
  EXPECT_EQ(second.error().message(), "central directory ends before entry 2 of 1000000000");
  // After a failure the cursor must not report success, which a loop could take for a normal end.
  EXPECT_FALSE(cursor.next().has_value());

  // Fewer entries claimed than present: the walk stops at the claim.
  const std::string fewer = build_zip({{.name = "a", .data = "x"}, {.name = "b", .data = "y"}}, {.fake_count = 1});
  auto b = open_bytes(fewer);
  ASSERT_TRUE(b.has_value());
  auto c = b->entries();
  ASSERT_TRUE(c.next().value().has_value());
  EXPECT_FALSE(c.next().value().has_value());
}

// Every member that reads at all must read back exactly: a damaged byte
// anywhere may refuse the archive or a member, never give wrong content.
TEST(ZipDamage, NeverWrongContent) {
  // One member each for stored data, deflated data and sizes kept in a data descriptor, since
  // damage strikes different fields in them.
  const std::vector<ZipMember> members = {
      {.name = "s", .data = "stored bytes", .method = 0},
      {.name = "d", .data = repeated(40)},
      {.name = "dd", .data = repeated(3), .descriptor = true},
  };
  for (bool zip64 : {false, true}) {
    const std::string good = build_zip(members, {.zip64 = zip64});
    // Returns how many members read back.
    auto check = [&](const std::string& bytes) {
      int read = 0;
      auto a = open_bytes(bytes);
      if (!a) return read;
      auto cursor = a->entries();
      // Damage can hit the entry count, so the walk is limited to 16 steps instead of trusting it.
      for (std::uint64_t n = 0; n < 16; ++n) {
        auto e = cursor.next();
        if (!e || !*e) break;
        auto data = a->read(**e, 1 << 20);
        // A refused or oversized member is allowed; the walk goes on, as the members after it must
        // still be right.
        if (!data || !*data) continue;
        ++read;
        auto it =
            std::find_if(members.begin(), members.end(), [&](const ZipMember& m) { return m.name == (*e)->name; });
        // A changed byte in a directory name must make the member disagree with its local header.
        // Reading it under a name that was not written therefore counts as wrong content.
        if (it == members.end()) {
          ADD_FAILURE() << "unknown member " << (*e)->name;
          continue;
        }
        EXPECT_EQ(**data, it->data) << (*e)->name;
      }
      return read;
    };
    // Without this the damage loops could pass while nothing was read at all.
    ASSERT_EQ(check(good), 3);
    for (std::size_t i = 0; i < good.size(); ++i) {
      SCOPED_TRACE(i);
      // Flips the lowest bit, the highest bit and then all eight, giving small and large changes
      // to a length or an offset.
      for (unsigned char flip : {0x01, 0x80, 0xFF}) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ flip);
        // The count is ignored because any number of members may survive; the checks inside the
        // lambda do the judging.
        check(bad);
      }
    }
    // Every truncation loses the end record.
    for (std::size_t len = 0; len < good.size(); ++len) {
      SCOPED_TRACE(len);
      const std::string prefix = good.substr(0, len);
      EXPECT_FALSE(open_bytes(prefix).has_value());
      // Keeps the last `len` bytes, so the end record can survive while its offsets no longer fit.
      // Opening may succeed or fail here; wrong content is still a failure.
      check(good.substr(good.size() - len));
    }
  }
}

TEST(ZipSource, FilesAndDescriptors) {
  const std::string bytes = build_zip({{.name = "m", .data = repeated(100)}});
  TempFile file(bytes);

  auto by_path = Archive::open_file(file.path());
  ASSERT_TRUE(by_path.has_value()) << by_path.error().to_string();
  auto e = by_path->find("m");
  ASSERT_TRUE(e.has_value() && e->has_value());
  // The first value() unwraps the result and the second the optional; nullopt can't occur without
  // a cap.
  EXPECT_EQ(by_path->read(**e, kNoCap).value().value(), repeated(100));

  int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    auto src = borrow_fd_source(fd);
    ASSERT_TRUE(src.has_value());
    // The inner block destroys the archive and its source before close() is called, so a source
    // that closed the borrowed descriptor would make that call fail.
    auto by_fd = Archive::open(std::move(*src));
    ASSERT_TRUE(by_fd.has_value());
    EXPECT_EQ(by_fd->read(by_fd->find("m").value().value(), kNoCap).value().value(), repeated(100));
  }
  // The borrowed descriptor stays open.
  EXPECT_EQ(::close(fd), 0);

  auto missing = Archive::open_file(file.path() + ".absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
  // Only the start is compared, because the path of the temporary file differs between runs.
  EXPECT_TRUE(missing.error().message().starts_with("opening "));

  // Opening a directory for reading succeeds on POSIX systems, so the refusal has to come from
  // looking at the file type.
  auto dir = Archive::open_file(::testing::TempDir());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "archive is not a regular file");
}

}  // namespace
}  // namespace marlith::platform::zip
