/*
 * Runs check_storage_format against in-memory buckets and against a temporary directory, and
 * checks which stamps let startup go on. In the table test each case arms two buckets through a
 * setup function, the check opens them through injected openers, and its log output is captured in
 * a string. The outcome is judged by the returned handles or the error chain, by the number of
 * skip warnings, and by whether the second bucket was read. Log setup is global, so each case
 * resets it before and after the run.
 */
#include "records/format_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/log.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using storage::MemoryStorage;
using storage::StorageOp;
using testing::run_to_end;
namespace log = platform::log;
namespace fault = storage::fault;

// Object-store buckets played by memory buckets, by name.
storage::StorageOpeners memory_openers(std::map<std::string, std::shared_ptr<MemoryStorage>> buckets) {
  storage::StorageOpeners o;
  o.env = [](std::string_view) { return std::optional<std::string>(); };
  // Only the bucket name picks the storage. The map is captured by value because the opener
  // outlives this call, and at() throws for a name that is not in it, so a URL parsed to the wrong
  // name cannot pass unnoticed.
  o.object_store = [buckets](const storage::BucketSpec& spec, const storage::BucketOverride*,
                             const storage::StorageSettings&, const std::optional<std::string>&,
                             bool) -> Result<storage::StorageHandle> { return buckets.at(spec.name); };
  return o;
}

Error http(int status) { return Error("answered").set_code({ErrorCode::Domain::HttpStatus, status}); }

TEST(CheckStorageFormat, Buckets) {
  using Setup = std::function<void(MemoryStorage & one, MemoryStorage & two)>;
  auto stamp_one = [](std::string body) {
    return [body](MemoryStorage& one, MemoryStorage&) { one.set("_format/stamp.json", body); };
  };
  auto fail_one = [](Error e) {
    return [e](MemoryStorage& one, MemoryStorage&) { one.fail_nth({.ops = {StorageOp::Get}}, 1, e); };
  };
  struct Case {
    std::string name;
    Setup setup;
    std::vector<std::string> error;  // leading entries of the chain; empty: passes
    std::size_t warnings = 0;
    // Stays 1 when the first bucket passes or is skipped, and is 0 when its answer alone ends the
    // check.
    std::uint64_t reads_of_two = 1;
  };
  const Case cases[] = {
      {"no stamps", [](MemoryStorage&, MemoryStorage&) {}, {}},
      {"format 1 without writer", stamp_one(R"({"format":1})"), {}},
      {"format 0", stamp_one(R"({"format":0,"writer":"old"})"), {}},
      {"format 2 with a writer",
       stamp_one(R"({"format":2,"writer":"marlith 9"})"),
       {"storage format 2 (stamped by marlith 9) is newer than supported format 1 in bucket 's3://one': deploy a "
        "marlith that supports format 2; do not roll back past a format bump"},
       0,
       0},
      {"format 3 without writer",
       stamp_one(R"({"format":3})"),
       {"storage format 3 is newer than supported format 1 in bucket 's3://one': deploy a marlith that supports "
        "format 3; do not roll back past a format bump"},
       0,
       0},
      {"a stamp that is not JSON",
       stamp_one("format=1"),
       {"corrupt storage format stamp _format/stamp.json in bucket 's3://one': remove the object and restart; an "
        "absent stamp is valid and means format 1"},
       0,
       0},
      {"the first times out", fail_one(Error("deadline has elapsed", ErrorKind::TimedOut)), {}, 1},
      {"the first is gone",
       [](MemoryStorage& one, MemoryStorage&) { one.inject({.match = {}, .action = fault::BucketGone{}}); },
       {},
       1},
      {"the first cannot be connected", fail_one(Error("refused").set_code({ErrorCode::Domain::Connect, 0})), {}, 1},
      {"the first is unreachable and the second newer",
       [](MemoryStorage& one, MemoryStorage& two) {
         // A 500 counts as unreachable, so bucket one costs a warning and the check moves on.
         // Skipping it must not hide the newer format in bucket two.
         one.fail_nth({.ops = {StorageOp::Get}}, 1, http(500));
         two.set("_format/stamp.json", R"({"format":2})");
       },
       {"storage format 2 is newer than supported format 1 in bucket 's3://two': deploy a marlith that supports "
        "format 2; do not roll back past a format bump"},
       1},
      {"both answer 503",
       [](MemoryStorage& one, MemoryStorage& two) {
         // Each bucket is skipped with its own warning, giving 2, but with none left to vouch for
         // the format the check fails.
         one.fail_nth({.ops = {StorageOp::Get}}, 1, http(503));
         two.fail_nth({.ops = {StorageOp::Get}}, 1, http(503));
       },
       {"cannot verify storage format: no configured bucket is reachable at startup"},
       2},
      {"a 403 ends the check",
       fail_one(http(403)),
       {"read storage format stamp from bucket 's3://one'", "answered"},
       0,
       0},
  };
  for (const auto& c : cases) {
    log::reset_for_tests();
    std::string logs;
    ASSERT_TRUE(log::install_with(
        {}, log::Sink{[&](std::string_view b) { logs += b; }, [] { return std::chrono::system_clock::time_point(); }}));
    auto one = MemoryStorage::create();
    auto two = MemoryStorage::create();
    c.setup(*one, *two);
    storage::StorageSettings settings;
    // The second entry has blanks around it and an @eu suffix. The opener looks up plain "two", so
    // both must be gone from spec.name by then.
    settings.buckets = {"s3://one", " s3://two@eu "};
    const auto openers = memory_openers({{"one", one}, {"two", two}});
    auto r = run_to_end(check_storage_format(settings, openers));
    log::reset_for_tests();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      ASSERT_EQ(r->size(), 2u);
      // Handles come back in the configured order, and a skipped bucket keeps its place: when the
      // first times out, element 0 is still bucket one.
      EXPECT_EQ((*r)[0], one) << c.name;
      EXPECT_EQ((*r)[1], two) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      const auto& chain = r.error().chain();
      ASSERT_GE(chain.size(), c.error.size()) << c.name;
      // Only the leading entries are compared, so deeper causes may follow. The 403 case lists
      // two: the context added by the check, then the message from http().
      EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.error.size()), c.error) << c.name;
    }
    std::size_t warnings = 0;
    // Stepping one past each hit keeps find from returning the same warning again.
    for (std::size_t at = 0;
         (at = logs.find("bucket unavailable during storage-format check; skipping", at)) != std::string::npos; ++at)
      ++warnings;
    EXPECT_EQ(warnings, c.warnings) << c.name << ": " << logs;
    EXPECT_EQ(two->call_count({StorageOp::Get}), c.reads_of_two) << c.name;
  }
}

TEST(CheckStorageFormat, LocalDirectory) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X characters in place and creates the directory, so it needs a writable,
  // null-terminated buffer, which tmpl.data() gives.
  std::string tmpl = (fs::temp_directory_path() / "marlith-format-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  storage::StorageSettings settings;
  settings.data_dir = dir.string();
  // The slashes around idx do not matter: the check finds the stamp written below at
  // idx/_format/stamp.json.
  settings.storage_prefix = "/idx/";
  auto absent = run_to_end(check_storage_format(settings, storage::StorageOpeners{}));
  ASSERT_TRUE(absent) << absent.error().to_string();
  ASSERT_EQ(absent->size(), 1u);

  fs::create_directories(dir / "idx" / "_format");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the check reads it.
  std::ofstream(dir / "idx" / "_format" / "stamp.json") << R"({"format":2})";
  auto newer = run_to_end(check_storage_format(settings, storage::StorageOpeners{}));
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(),
            fmt::format("storage format 2 is newer than supported format 1 in bucket '{}': deploy a marlith that "
                        "supports format 2; do not roll back past a format bump",
                        dir.string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marlith
