/*
 * Checks when a wheel's stored metadata companion may be advertised by digest, by comparing it
 * with the METADATA member inside the wheel itself. The helpers build small archives, optionally
 * with incompressible padding that moves that member far from the end. A table then runs companion
 * and artifact pairs through the check, and a last test reads the member directly from a large
 * wheel and from a missing one.
 */
#include "worker/wheel_companion.hpp"

#include <gtest/gtest.h>

#include "model/digests.hpp"
#include "model/layout.hpp"
#include "platform/zip_builder.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::worker {
namespace {

using marlith::testing::build_zip;
using marlith::testing::run_to_end;
using storage::MemoryStorage;

const std::string kMetadata = "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\nRequires-Dist: idna\n\nA demo.\n";

// Bytes no compressor shrinks, so a stored member of them keeps its size.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  // The xorshift state must start nonzero, since zero would stay zero. A fixed seed gives the same
  // bytes on every run.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string wheel(std::size_t padding) {
  std::vector<marlith::testing::ZipMember> members{{.name = "demo-1.0.dist-info/METADATA", .data = kMetadata}};
  // METADATA comes first, so the padding sits between it and the end of the archive. Method 0
  // stores the blob uncompressed, so 700 * 1024 adds 716800 bytes.
  if (padding) members.push_back({.name = "demo/blob.bin", .data = noise(padding), .method = 0});
  members.push_back({.name = "demo-1.0.dist-info/RECORD", .data = "x"});
  return build_zip(members);
}

TEST(WheelCompanion, OnlyTheWheelsOwnMetadataIsAdvertisedAndACutOneIsRewritten) {
  struct Case {
    const char* what;
    std::string file;
    std::string stored;     // the artifact's bytes
    std::string companion;  // the companion's bytes as stored
    bool regenerate;
    std::optional<std::string> digest;
    std::string after;  // the companion afterwards
  };
  // Thirty bytes end inside the second line, after "Name: de".
  const std::string cut = kMetadata.substr(0, 30);
  // A cut companion yields the full digest only when regenerate is set; otherwise it gets no
  // digest and stays cut. An unreadable wheel gives no digest even for a whole companion, which is
  // left alone. The source archive has no such comparison, so the cut bytes are hashed as they
  // stand.
  const Case cases[] = {
      {"whole companion", "demo-1.0-py3-none-any.whl", wheel(0), kMetadata, true, sha256_hex(kMetadata), kMetadata},
      {"whole companion, member far before the tail", "demo-1.0-py3-none-any.whl", wheel(700 * 1024), kMetadata, false,
       sha256_hex(kMetadata), kMetadata},
      {"cut companion, rebuilt", "demo-1.0-py3-none-any.whl", wheel(0), cut, true, sha256_hex(kMetadata), kMetadata},
      {"cut companion, far member, rebuilt", "demo-1.0-py3-none-any.whl", wheel(700 * 1024), cut, true,
       sha256_hex(kMetadata), kMetadata},
      {"cut companion, only checked", "demo-1.0-py3-none-any.whl", wheel(0), cut, false, std::nullopt, cut},
      {"wheel that is no archive", "demo-1.0-py3-none-any.whl", "not a zip", kMetadata, true, std::nullopt, kMetadata},
      {"a source archive's companion as it stands", "demo-1.0.tar.gz", "tarball", cut, true, sha256_hex(cut), cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mem = MemoryStorage::create();
    const std::string key = "packages/demo/" + c.file;
    mem->set(key, c.stored);
    mem->set(metadata_key(key), c.companion);
    auto got = run_to_end(checked_metadata_companion(*mem, key, c.regenerate));
    // This tests for an error only. A withheld digest is still a success, holding an empty
    // optional that the next line compares.
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.digest);
    EXPECT_EQ(mem->peek(metadata_key(key)), c.after);
  }
}

TEST(WheelCompanion, RangedReadsFindTheMemberAndAGoneWheelIsNotFound) {
  auto mem = MemoryStorage::create();
  mem->set("w.whl", wheel(3 * 1024 * 1024));
  auto found = run_to_end(stored_wheel_metadata(*mem, "w.whl"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, WheelMetadataOutcome::Kind::Found);
  EXPECT_EQ(found->bytes, kMetadata);
  auto gone = run_to_end(stored_wheel_metadata(*mem, "absent.whl"));
  // A missing wheel comes back as an error, not as another outcome kind.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace marlith::worker
