/*
 * Checks the way from bucket settings to opened storage: parsing entries and prefixes, finding the
 * data directory, matching per-bucket overrides and opening the backends in order. Most tests walk
 * a table of rows in which an empty error text means the input is accepted, and compare refusals
 * word for word. Opening is tested with injected openers, so no real object store is needed and
 * the environment is a map; only the disk tests touch the file system.
 */
#include "storage/bucket_entries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <map>

#include "platform/test_hooks.hpp"
#include "storage/fault_storage.hpp"
#include "storage/open_storage.hpp"
#include "support/command_line.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::storage {
namespace {

using testing::run_to_end;

using testing::env_lookup;

// A setting read from the environment is taken only when it is UTF-8.
TEST(BucketEntry, EnvironmentValuesThatAreNoUtf8AreUnset) {
  const char* name = "MARLITH_UNIT_UTF8_PROBE";
  const std::pair<std::string, bool> cases[] = {
      {"bucket-\xc3\xa9", true},   {"bucket-\xc0\xaf", false}, {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false},        {"\xf0\x90\x80\x80", true},
  };
  for (const auto& [value, kept] : cases) {
    // The last argument makes setenv overwrite, so each row replaces the value left by the row
    // before.
    ASSERT_EQ(::setenv(name, value.c_str(), 1), 0);
    EXPECT_EQ(process_env(name), kept ? std::optional<std::string>(value) : std::nullopt) << value;
  }
  ::unsetenv(name);
}

TEST(BucketEntry, Parsing) {
  using S = BucketScheme;
  struct Case {
    std::string entry;
    std::optional<BucketSpec> spec;  // none: refused with `error`
    std::string error = {};
  };
  const Case cases[] = {
      {"s3://b", BucketSpec{"b", std::nullopt, S::S3}},
      {"  s3://b \t", BucketSpec{"b", std::nullopt, S::S3}},
      {"gs://b@europe-west1", BucketSpec{"b", "europe-west1", S::Gcs}},
      {"az://container@westeurope", BucketSpec{"container", "westeurope", S::Azure}},
      {"s3://a@x@y", BucketSpec{"a", "x@y", S::S3}},
      {"s3://a/b", BucketSpec{"a/b", std::nullopt, S::S3}},
      {"S3://b", std::nullopt, "bucket entry 'S3://b' has unknown scheme 'S3://'; use s3://, gs://, or az://"},
      {"s4://b", std::nullopt, "bucket entry 's4://b' has unknown scheme 's4://'; use s3://, gs://, or az://"},
      {" b ", std::nullopt,
       "bucket entry 'b' is missing a scheme; use s3://name[@region], gs://name, or az://container"},
      {"gs:/b", std::nullopt,
       "bucket entry 'gs:/b' is missing a scheme; use s3://name[@region], gs://name, or az://container"},
      {"s3://", std::nullopt, "bucket entry 's3://' has an empty bucket name"},
      {"s3://b@", std::nullopt, "bucket entry 's3://b@' has an empty region after '@'"},
      {"s3://@eu", std::nullopt, "bucket entry 's3://@eu' has an empty bucket name"},
      {" s3://@ ", std::nullopt, "bucket entry 's3://@' has an empty region after '@'"},  // region checked first
  };
  for (const auto& c : cases) {
    auto r = parse_bucket_entry(c.entry);
    if (c.spec) {
      ASSERT_TRUE(r) << c.entry << ": " << r.error().message();
      EXPECT_EQ(*r, *c.spec) << c.entry;
    } else {
      ASSERT_FALSE(r) << c.entry;
      // Comparing the whole chain also proves that no outer context was wrapped around the
      // message.
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error});
    }
  }
  // The identity is scheme and name; the region label is left out, so entries that differ only in
  // region name the same bucket.
  EXPECT_EQ(parse_bucket_entry("s3://pkgs@eu-west-1")->identity(), "s3://pkgs");
  EXPECT_EQ(parse_bucket_entry("az://c@x")->identity(), "az://c");

  // Two of the three entries are bad, and the error is about the first of them in list order.
  auto list = parse_bucket_entries({"s3://a", "gs:/b", "s4://c"});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "bucket entry 'gs:/b' is missing a scheme; use s3://name[@region], gs://name, or az://container");
}

TEST(BucketEntry, StoragePrefix) {
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::string> normalised;
    std::string error = {};
  };
  // Blanks go first and then the outer slashes, which is how " /x/y/ " becomes "x/y". A backslash
  // is an ordinary character. The segment error quotes the setting untrimmed, so " x//y" leaves
  // two spaces after the colon.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"/idx/", "idx"},
      {" /x/y/ ", "x/y"},
      {"a\\b", "a\\b"},
      {"/", std::nullopt, "--storage-prefix must not be empty"},
      {"   ", std::nullopt, "--storage-prefix must not be empty"},
      {"./x", std::nullopt, "--storage-prefix must not contain empty, '.', or '..' segments: ./x"},
      {"x/../y", std::nullopt, "--storage-prefix must not contain empty, '.', or '..' segments: x/../y"},
      {" x//y", std::nullopt, "--storage-prefix must not contain empty, '.', or '..' segments:  x//y"},
  };
  for (const auto& c : cases) {
    StorageSettings s;
    s.storage_prefix = c.prefix;
    auto r = validate_storage_prefix(s);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // An unset prefix stays unset; it does not turn into an empty string.
      EXPECT_EQ(*r, c.normalised);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(BucketEntry, DataDirectoryAndIdentities) {
  struct Case {
    std::optional<std::string> data_dir;
    std::optional<std::string> home;
    std::string dir;
  };
  // Only "~" alone or "~/" at the start is expanded, and only when HOME is known: "~x" is kept,
  // and so is "~/p" without HOME. An unset directory falls back to a default under HOME or ".",
  // whereas an empty string counts as set and is returned as it is.
  const Case cases[] = {
      {std::nullopt, "/h", "/h/.marlith/packages"},
      {std::nullopt, std::nullopt, "./.marlith/packages"},
      {"~", "/h", "/h"},
      {"~/p", "/h", "/h/p"},
      {"~x", "/h", "~x"},
      {"~/p", std::nullopt, "~/p"},
      {"", "/h", ""},
      {"/srv/idx", "/h", "/srv/idx"},
  };
  for (const auto& c : cases) {
    StorageSettings s;
    s.data_dir = c.data_dir;
    // A prefix is set in each round to show that it does not leak into the directory or the
    // identity.
    s.storage_prefix = "ignored";
    std::map<std::string, std::string> vars;
    if (c.home) vars["HOME"] = *c.home;
    EXPECT_EQ(default_data_dir(s, env_lookup(vars)), c.dir);
    // With no buckets configured, the data directory stands as the single identity.
    EXPECT_EQ(configured_buckets(s, env_lookup(vars)), std::vector<std::string>{c.dir});
  }
  StorageSettings s;
  s.buckets = {"s3://a@eu", " gs://b ", "az://c"};
  // Blanks and region labels are dropped, and the configured order is kept.
  EXPECT_EQ(configured_buckets(s), (std::vector<std::string>{"s3://a", "gs://b", "az://c"}));
  s.buckets.push_back("nope");
  // One bad entry empties the whole list; the three valid ones are not returned without it.
  EXPECT_TRUE(configured_buckets(s).empty());
}

TEST(BucketEntry, EnvNonempty) {
  // The lookup itself tells "set but empty" from "not set"; env_nonempty must give no value for
  // both.
  auto env = env_lookup({{"SET", "v"}, {"EMPTY", ""}});
  EXPECT_EQ(env_nonempty("SET", env), "v");
  EXPECT_EQ(env_nonempty("EMPTY", env), std::nullopt);
  EXPECT_EQ(env_nonempty("UNSET", env), std::nullopt);
}

TEST(BucketOverrideKeys, StartUpCheck) {
  const std::string kBothResolve =
      "per-bucket override keys 's3://one' and 's3://one@eu' both resolve to bucket 's3://one' (the '@region' "
      "suffix is not part of a bucket's identity); declare each bucket's override exactly once";
  struct Case {
    std::string name;
    std::vector<std::string> buckets;
    std::vector<std::string> keys;
    // The chain runs from the outer context to the cause: a key that does not parse gives two
    // messages, a key that parses but matches no bucket gives one.
    std::vector<std::string> error;  // empty: accepted
  };
  const Case cases[] = {
      {"no overrides, even with broken buckets", {"nope"}, {}, {}},
      {"a labelled key names the bucket whatever its own label", {"s3://one@us", "gs://two"}, {"s3://one@eu"}, {}},
      {"surrounding blanks are trimmed", {" az://c "}, {"\taz://c"}, {}},
      {"two keys for one bucket", {"s3://one"}, {"s3://one", "s3://one@eu"}, {kBothResolve}},
      {"disk storage has no valid bucket",
       {},
       {"s3://one"},
       {"per-bucket override key 's3://one' names bucket 's3://one', which is not in the configured bucket list. "
        "Valid buckets: (none: no --buckets are configured, so storage is the data directory, which takes no "
        "per-bucket tables)"}},
      {"names match exactly",
       {"s3://One", "gs://two"},
       {"s3://one"},
       {"per-bucket override key 's3://one' names bucket 's3://one', which is not in the configured bucket list. "
        "Valid buckets: s3://One, gs://two"}},
      {"a capital scheme is no bucket URI",
       {"s3://one"},
       {"S3://one"},
       {"per-bucket override key 'S3://one'",
        "bucket entry 'S3://one' has unknown scheme 'S3://'; use s3://, gs://, or az://"}},
      {"a broken configured entry fails first",
       {"s3://"},
       {"s3://one"},
       {"bucket entry 's3://' has an empty bucket name"}},
      {"an empty region",
       {"s3://one"},
       {"s3://one@"},
       {"per-bucket override key 's3://one@'", "bucket entry 's3://one@' has an empty region after '@'"}},
      {"a missing scheme",
       {"s3://one"},
       {"one"},
       {"per-bucket override key 'one'",
        "bucket entry 'one' is missing a scheme; use s3://name[@region], gs://name, or az://container"}},
  };
  for (const auto& c : cases) {
    StorageSettings settings;
    settings.buckets = c.buckets;
    // An empty record is enough, as the expected results depend on the keys alone.
    for (const auto& k : c.keys) settings.bucket_overrides[k] = BucketOverride{};
    auto r = check_bucket_override_keys(settings);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().chain(), c.error) << c.name;
    }
  }
}

TEST(BucketOverrideKeys, LookupChecksTheScheme) {
  const std::map<std::string, std::string> environment{
      {"OK_AWS_ACCESS_KEY_ID", "id"},       {"OK_AWS_SECRET_ACCESS_KEY", "secret"},
      {"NOSECRET_AWS_ACCESS_KEY_ID", "id"}, {"NOSECRET_AWS_SECRET_ACCESS_KEY", ""},
      {"NOID_AWS_SECRET_ACCESS_KEY", "s"},  {"AZ_AZURE_ACCESS_KEY", "k"},
  };
  // An empty variable comes back as an empty string, not as missing, which leaves that decision to
  // the code under test.
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string bucket;
    BucketOverride record;
    std::string error;  // empty: the record is returned
  };
  const std::string gs_env =
      "per-bucket override for 'gs://b' sets 'env-prefix', which applies only to s3:// and az:// buckets; a gs:// "
      "bucket's credentials are a key file \xE2\x80\x94 use 'service-account-path'";
  const Case cases[] = {
      {"s3://b", {.endpoint_url = "http://e", .force_path_style = true, .env_prefix = "OK_"}, ""},
      {"s3://b", {.env_prefix = ""}, ""},  // empty prefix: default credentials
      {"gs://b", {.endpoint_url = "http://gcs", .service_account_path = "k.json"}, ""},
      {"az://b", {.env_prefix = "AZ_", .account = "acct"}, ""},
      {"s3://b",
       {.service_account_path = "k"},
       "per-bucket override for 's3://b' sets 'service-account-path', which applies only to gs:// buckets"},
      {"s3://b",
       {.account = "a"},
       "per-bucket override for 's3://b' sets 'account', which applies only to az:// buckets"},
      {"s3://b",
       {.env_prefix = "NONE_"},
       "per-bucket override for 's3://b' sets env-prefix 'NONE_' but neither NONE_AWS_ACCESS_KEY_ID nor "
       "NONE_AWS_SECRET_ACCESS_KEY is set; scoped credentials were promised but none were delivered"},
      {"s3://b",
       {.env_prefix = "NOID_"},
       "per-bucket override for 's3://b' sets env-prefix 'NOID_' but NOID_AWS_ACCESS_KEY_ID is empty/unset"},
      {"s3://b",
       {.env_prefix = "NOSECRET_"},
       "per-bucket override for 's3://b' sets env-prefix 'NOSECRET_' but NOSECRET_AWS_SECRET_ACCESS_KEY is "
       "empty/unset"},
      {"gs://b",
       {.force_path_style = false},
       "per-bucket override for 'gs://b' sets 'force-path-style', which applies only to s3:// buckets"},
      {"gs://b", {.env_prefix = ""}, gs_env},
      {"gs://b",
       {.account = "a"},
       "per-bucket override for 'gs://b' sets 'account', which applies only to az:// buckets"},
      {"az://b",
       {.force_path_style = true},
       "per-bucket override for 'az://b' sets 'force-path-style', which applies only to s3:// buckets"},
      {"az://b",
       {.service_account_path = "k"},
       "per-bucket override for 'az://b' sets 'service-account-path', which applies only to gs:// buckets"},
      {"az://b",
       {.env_prefix = "OK_"},
       "per-bucket override for 'az://b' sets env-prefix 'OK_' but OK_AZURE_ACCESS_KEY is empty/unset; scoped "
       "credentials were promised but none were delivered"},
  };
  for (const auto& c : cases) {
    // The bucket carries a region that the override key lacks, so each row also needs the match to
    // ignore it.
    auto bucket = parse_bucket_entry(c.bucket + "@somewhere");
    ASSERT_TRUE(bucket);
    StorageSettings settings;
    settings.bucket_overrides = {{c.bucket, c.record}, {"s3://other", {.account = "x"}}};
    auto r = apply_bucket_override(settings, *bucket, env);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.bucket << ": " << r.error().to_string();
      // The outer result says the lookup worked, the inner value that a record was found.
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->endpoint_url, c.record.endpoint_url);
      EXPECT_EQ((*r)->env_prefix, c.record.env_prefix);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error});
    }
  }

  // No key names the bucket: the general settings apply.
  StorageSettings lonely;
  lonely.bucket_overrides = {{"s3://b", {}}};
  auto none = apply_bucket_override(lonely, *parse_bucket_entry("gs://lonely"), env);
  ASSERT_TRUE(none);
  // Success with an empty value is how "no override" is told apart from an error.
  EXPECT_FALSE(*none);
  // A broken key met on the way stops the lookup.
  StorageSettings broken_keys;
  broken_keys.bucket_overrides = {{"ftp://a", {}}};
  auto broken = apply_bucket_override(broken_keys, *parse_bucket_entry("s3://z"), env);
  ASSERT_FALSE(broken);
  // message() gives only the outer context, which names the key; the parse error lies below it in
  // the chain.
  EXPECT_EQ(broken.error().message(), "per-bucket override key 'ftp://a'");
}

// Object-store buckets played by memory buckets; records what the builder was given.
struct FakeStores {
  // Keyed by the bare bucket name, without scheme or region. A name that is not here makes the
  // builder fail.
  std::map<std::string, std::shared_ptr<MemoryStorage>> by_name;
  struct Built {
    std::string identity;
    bool had_override;
    std::optional<std::string> prefix;
    bool multi_bucket;
  };
  // Filled in the order of the builder's calls, so a test can see both the order and where opening
  // stopped.
  std::vector<Built> built;

  // The returned opener holds a pointer to this object, so the FakeStores must outlive it and must
  // not be moved meanwhile.
  StorageOpeners openers(std::map<std::string, std::string> env) {
    StorageOpeners o;
    o.env = env_lookup(std::move(env));
    o.object_store = [this](const BucketSpec& spec, const BucketOverride* record, const StorageSettings&,
                            const std::optional<std::string>& prefix, bool multi) -> Result<StorageHandle> {
      // Recorded before the lookup, so a build that fails still appears in the list.
      built.push_back({spec.identity(), record != nullptr, prefix, multi});
      auto it = by_name.find(spec.name);
      if (it == by_name.end()) return fail("configure S3 backend for bucket '{}'", spec.name);
      return StorageHandle(it->second);
    };
    return o;
  }
};

TEST(OpenBucketStorage, ObjectStores) {
  struct Case {
    std::string name;
    std::vector<std::string> buckets;
    std::map<std::string, BucketOverride> overrides;
    std::optional<std::string> prefix;
    std::map<std::string, std::string> env;
    std::string error;  // empty: opens
    // Identities the builder must have been asked for, in order, including the one whose build
    // failed.
    std::vector<std::string> built;
    // Expected for every builder call of the row; it follows the number of configured buckets, not
    // how many were built before a failure.
    bool multi = false;
    bool faulted = false;
  };
  const Case cases[] = {
      {"one bucket", {"s3://a@eu"}, {}, "/p/", {}, "", {"s3://a"}},
      {"two buckets in order",
       {"gs://b", "s3://a"},
       {{"s3://a@us", {.endpoint_url = "http://e"}}},
       {},
       {},
       "",
       {"gs://b", "s3://a"},
       true},
      {"the fault budget wraps every bucket",
       {"s3://a", "s3://b"},
       {},
       {},
       {{"MARLITH_FAULT_ABORT_AFTER_WRITES", "5"}},
       "",
       {"s3://a", "s3://b"},
       true,
       true},
      {"a bad prefix stops before any entry",
       {"s4://x"},
       {},
       "a//b",
       {},
       "--storage-prefix must not contain empty, '.', or '..' segments: a//b",
       {}},
      {"a bad entry stops before anything is built",
       {"s3://a", "s3://"},
       {},
       {},
       {},
       "bucket entry 's3://' has an empty bucket name",
       {}},
      {"a refused override stops the opening",
       {"s3://a", "gs://b"},
       {{"gs://b", {.env_prefix = ""}}},
       {},
       {},
       "per-bucket override for 'gs://b' sets 'env-prefix', which applies only to s3:// and az:// buckets; a gs:// "
       "bucket's credentials are a key file \xE2\x80\x94 use 'service-account-path'",
       {"s3://a"},
       true},
      {"a builder failure ends the call",
       {"s3://a", "s3://missing"},
       {},
       {},
       {},
       "configure S3 backend for bucket 'missing'",
       {"s3://a", "s3://missing"},
       true},
  };
  for (const auto& c : cases) {
    // Declared before the openers that point to it, and new for each row so that the record of
    // builds starts empty.
    FakeStores stores;
    stores.by_name = {{"a", MemoryStorage::create()}, {"b", MemoryStorage::create()}};
    StorageSettings settings;
    settings.buckets = c.buckets;
    settings.bucket_overrides = c.overrides;
    settings.storage_prefix = c.prefix;
    const StorageOpeners openers = stores.openers(c.env);
    auto r = run_to_end(open_bucket_storage(settings, openers));
    std::vector<std::string> built;
    for (const auto& b : stores.built) {
      built.push_back(b.identity);
      EXPECT_EQ(b.multi_bucket, c.multi) << c.name;
      // The builder gets the normalised prefix: "/p/" arrives as "p".
      EXPECT_EQ(b.prefix, c.prefix ? std::optional<std::string>("p") : std::nullopt) << c.name;
      EXPECT_EQ(b.had_override, b.identity == "s3://a" && !c.overrides.empty() && c.overrides.begin()->first[5] == 'a')
          << c.name;
    }
    // Compared before the error branch, because the refused rows also state how far building got.
    EXPECT_EQ(built, c.built) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    ASSERT_EQ(r->size(), c.buckets.size());
    for (std::size_t i = 0; i < r->size(); ++i) {
      // The fault wrapper is recognised by its type, bucket by bucket, so wrapping only the first
      // would be noticed.
      const bool faulted = dynamic_cast<FaultStorage*>((*r)[i].get()) != nullptr;
      // A build without the test hooks never reads the budget.
      EXPECT_EQ(faulted, c.faulted && platform::test_hooks_built()) << c.name << " bucket " << i;
    }
  }
}

TEST(OpenBucketStorage, WithoutAnObjectStoreBuilder) {
  StorageSettings settings;
  settings.buckets = {"az://c@westeurope"};
  StorageOpeners none;
  // Cleared explicitly, so the test does not depend on what a default StorageOpeners holds.
  none.object_store = nullptr;
  auto r = run_to_end(open_bucket_storage(settings, none));
  ASSERT_FALSE(r);
  // The bucket is named by its identity, so the "@westeurope" label is absent from the message.
  EXPECT_EQ(r.error().message(), "cannot open bucket 'az://c': no object-store builder was passed to open it");
  EXPECT_TRUE(r.error().is(ErrorKind::InvalidInput));
}

TEST(OpenBucketStorage, LocalDirectory) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in place, so the template must be a writable string of its own.
  std::string tmpl = (fs::temp_directory_path() / "marlith-open-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  StorageSettings settings;
  settings.data_dir = dir.string();
  settings.storage_prefix = "/x/y/";
  StorageOpeners openers;
  // "3x" is not a whole number, so no budget is taken from it and the storage stays unwrapped.
  openers.env = env_lookup({{"MARLITH_FAULT_ABORT_AFTER_WRITES", "3x"}});
  auto r = run_to_end(open_storage(settings, openers));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(dynamic_cast<FaultStorage*>(r->get()), nullptr);
  EXPECT_FALSE((*r)->supports_conditional_writes());
  ASSERT_TRUE(run_to_end((*r)->put_bytes("k", "v", {})));
  // On disk the prefix becomes directories below the data directory: "/x/y/" and key "k" end up as
  // x/y/k.
  EXPECT_TRUE(fs::exists(dir / "x" / "y" / "k"));

  // A leading plus sign is accepted, so the same settings now give wrapped storage in a build with
  // the test hooks.
  openers.env = env_lookup({{"MARLITH_FAULT_ABORT_AFTER_WRITES", "+3"}});
  auto faulted = run_to_end(open_storage(settings, openers));
  ASSERT_TRUE(faulted);
  EXPECT_EQ(dynamic_cast<FaultStorage*>(faulted->get()) != nullptr, platform::test_hooks_built());
  fs::remove_all(dir);
}

// Commands that read a disk store they did not make need its directory to be one.
TEST(RequireExistingDataDir, ADirectoryOrBuckets) {
  namespace fs = std::filesystem;
  const fs::path tmp = fs::temp_directory_path();
  // The process id in the name keeps test runs at the same time from sharing the file.
  const fs::path file = tmp / ("marlith-not-a-dir-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  struct Case {
    std::string dir;
    std::vector<std::string> buckets;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"/nonexistent/marlith-test-dir", {}, "data dir /nonexistent/marlith-test-dir does not exist"},
      {file.string(), {}, "data dir " + file.string() + " is not a directory"},
      {tmp.string(), {}, ""},
      {"/nonexistent/marlith-test-dir", {"s3://b"}, ""},
  };
  for (const auto& c : cases) {
    StorageSettings settings;
    settings.data_dir = c.dir;
    settings.buckets = c.buckets;
    // A plain file and a missing path are told apart, so the refusal says which of the two was
    // found.
    auto r = require_existing_data_dir(settings);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.dir;
    } else {
      ASSERT_FALSE(r) << c.dir;
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
  fs::remove(file);
}

}  // namespace
}  // namespace marlith::storage
