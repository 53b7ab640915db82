#include "storage/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <future>
#include <set>

#include "platform/runtime.hpp"
#include "storage/batch_reads.hpp"
#include "storage/disk.hpp"
#include "storage/error_class.hpp"
#include "storage/gcs_client.hpp"
#include "storage/gcs_fake.hpp"
#include "storage/object_store_peers.hpp"
#include "support/on_runtime.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::storage {
namespace {

namespace fs = std::filesystem;
using platform::Runtime;

// A fresh directory under the system's temporary directory, removed afterwards.
struct TempDir {
  fs::path path;
  // mkdtemp overwrites the six trailing X characters in place and creates the directory, so the
  // template must be a mutable buffer. That is why it is built as a std::string and passed through
  // data().
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "marlith-storage-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // The error_code overload reports failure instead of throwing, which a destructor must not do.
  // remove_all deletes symbolic links themselves and not their targets, so the tests that plant
  // links do not reach outside the directory.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Writes straight to the file system, so tests can plant names and contents that the store itself
// would refuse. The temporary stream is flushed and closed at the end of the statement, so the
// file is complete when this returns.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Reads around the store, to check what really lies on disk. A file that cannot be opened reads as
// an empty string, so comparing with "" would not prove that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Two workers let the coroutines of the concurrent tests overlap on separate threads; with one
// worker they would only interleave at their suspension points.
std::unique_ptr<Runtime> make_runtime() {
  return std::move(Runtime::create({.worker_threads = 2, .blocking_threads = 4}).value());
}

// Runs every task at once on the runtime and waits for all of them.
template <typename T>
std::vector<T> run_concurrently(Runtime& rt, std::vector<std::function<asio::awaitable<T>()>> tasks) {
  std::vector<std::future<T>> futures;
  for (auto& t : tasks) {
    // The completion handler runs after this loop iteration has ended, so it shares ownership of
    // the promise with nothing else once the local pointer is gone.
    auto p = std::make_shared<std::promise<T>>();
    futures.push_back(p->get_future());
    // Calling t() makes a coroutine that still refers to the captures stored in t. The tasks
    // vector is a by-value parameter that lives until this function returns, which keeps those
    // captures alive while the coroutines run.
    asio::co_spawn(rt.executor(), t(), [p](std::exception_ptr e, T v) {
      if (e) p->set_exception(e);
      else p->set_value(std::move(v));
    });
  }
  std::vector<T> out;
  // Waiting starts only after every task was spawned. The futures are read in spawn order, so
  // out[i] is the answer of tasks[i] whatever order they finished in, and get() rethrows an
  // exception that a task ended with.
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

std::string body_of(Runtime& rt, RangedResponse& r) { return rt.block_on(read_all(*r.body, 1 << 30)).value(); }

// ---------------------------------------------------------------------------
// Range header parsing

TEST(ParseByteRange, Table) {
  using B = ByteRange;
  struct Case {
    std::optional<std::string_view> range;
    std::uint64_t size;
    ByteRange want;
  };
  // A header that is malformed or unsupported is ignored and gives the whole object, while a
  // well-formed range with no byte to serve is unsatisfiable. With size 10, "-3" starts at 10 - 3
  // = 7 and gives 7 to 9, "-20" is clamped to 0 to 9 but stays a span, and "10-" starts one past
  // the last byte. A plus sign and outer spaces are accepted. Numbers too large for 64 bits count
  // as malformed, not as beyond the end. For size 0 even "0-" has no first byte.
  const Case cases[] = {
      {std::nullopt, 10, B::whole()},
      {"bytes=0-4", 10, B::span(0, 4)},
      {"bytes=0-99", 10, B::span(0, 9)},
      {"bytes=5-", 10, B::span(5, 9)},
      {"bytes=-3", 10, B::span(7, 9)},
      {"bytes=-20", 10, B::span(0, 9)},
      {"bytes=10-", 10, B::unsatisfiable()},
      {"bytes=-0", 10, B::unsatisfiable()},
      {"bytes=5-3", 10, B::whole()},
      {"bytes=0-1,3-4", 10, B::whole()},
      {"Bytes=0-4", 10, B::whole()},
      {"bytes=a-b", 10, B::whole()},
      {"bytes=-", 10, B::whole()},
      {"bytes=-+", 10, B::whole()},
      {"bytes=--", 10, B::whole()},
      {"bytes=-+3", 10, B::span(7, 9)},
      {"bytes= 2-3 ", 10, B::span(2, 3)},
      {"bytes=+1-+2", 10, B::span(1, 2)},
      {"bytes=+-2", 10, B::whole()},
      {"bytes=", 10, B::whole()},
      {"bytes", 10, B::whole()},
      {"items=0-1", 10, B::whole()},
      {"bytes=99999999999999999999-", 10, B::whole()},
      {"bytes=-99999999999999999999", 10, B::whole()},
      {"bytes=0-", 0, B::unsatisfiable()},
      {"bytes=-1", 0, B::unsatisfiable()},
      {std::nullopt, 0, B::whole()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_byte_range(c.range, c.size), c.want) << (c.range ? *c.range : "(none)") << " size " << c.size;
}

// ---------------------------------------------------------------------------
// Client failure mapping

TEST(MapStorageError, Table) {
  using K = StoreClientFailure::Kind;
  const std::string missing = "<Error><Code>NoSuchBucket</Code></Error>";
  struct Case {
    StoreClientFailure failure;
    // When true, the tolerant mapping answers nullopt, meaning plain absence, and the kind column
    // below is not looked at.
    bool tolerant_absent;
    ErrorKind kind;         // of both forms when not absent
    ErrorKind strict_kind;  // of the strict form
  };
  // The rows separate what the two forms read from the same body. A NotFound whose text names a
  // missing bucket is BucketUnavailable in both, so a lost bucket does not pass for a missing
  // object. A Generic failure with the same text is recognised only by the strict form, and a
  // Connect failure by neither, whatever its text says.
  const Case cases[] = {
      {{K::NotFound, "not found", std::nullopt}, true, ErrorKind::Other, ErrorKind::Other},
      {{K::NotFound, "not found", missing}, false, ErrorKind::BucketUnavailable, ErrorKind::BucketUnavailable},
      {{K::Generic, "generic", missing}, false, ErrorKind::Other, ErrorKind::BucketUnavailable},
      {{K::Generic, "generic", "boom"}, false, ErrorKind::Other, ErrorKind::Other},
      {{K::Connect, "connect", missing}, false, ErrorKind::Other, ErrorKind::Other},
      {{K::PreconditionFailed, "precondition", std::nullopt}, false, ErrorKind::Other, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.display);
    auto tolerant = map_storage_error("s3", c.failure, "get", "packages/a");
    // A fatal check, since the branch below depends on which of the two outcomes came back.
    ASSERT_EQ(!tolerant.has_value(), c.tolerant_absent);
    if (tolerant) {
      EXPECT_EQ(tolerant->kind(), c.kind);
      if (c.kind == ErrorKind::Other) {
        EXPECT_EQ(tolerant->message(), "s3: get packages/a");
      }
    }
    Error strict = map_storage_error_strict("s3", c.failure, "get", "packages/a");
    EXPECT_EQ(strict.kind(), c.strict_kind);
    if (c.strict_kind == ErrorKind::BucketUnavailable) {
      EXPECT_TRUE(strict.message().starts_with("s3 bucket unavailable: ")) << strict.message();
    } else {
      EXPECT_EQ(strict.message(), "s3: get packages/a");
      // The message holds only the backend, operation and key; the client's own description
      // travels as the first cause, so it stays available without changing the message.
      EXPECT_EQ(strict.causes().front(), c.failure.display);
    }
  }
}

// The store's error document reads as its code and message where the class
// does not hang on the text: a missing bucket and a refusal.
TEST(MapStorageError, StoreErrorDocumentsReadAsTheirCode) {
  using K = StoreClientFailure::Kind;
  // Builds a complete error document, with declaration and request id, so the expected texts show
  // that just the code and message are taken out of it.
  auto doc = [](std::string_view code, std::string_view message) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
        "<RequestId>r1</RequestId></Error>",
        code, message);
  };
  struct Case {
    StoreClientFailure failure;
    std::string text;
    std::uint16_t status;
  };
  // A missing bucket classifies as 503 although the store answered 404, because the fault lies
  // with the storage and not with the requested key. Refusals keep their 403 and 401. Text that
  // does not parse as an error document is appended as it stands, as the last row shows.
  const Case cases[] = {
      {{K::NotFound, "HTTP status 404 for GET k", doc("NoSuchBucket", "The specified bucket does not exist")},
       "s3 bucket unavailable: HTTP status 404 for GET k: NoSuchBucket: The specified bucket does not exist",
       503},
      {{K::PermissionDenied, "HTTP status 403 for GET k", doc("AccessDenied", "Access Denied")},
       "s3: get k: HTTP status 403 for GET k: access denied (AccessDenied: Access Denied)",
       403},
      {{K::Unauthenticated, "HTTP status 401 for GET k", doc("InvalidAccessKeyId", "no such key")},
       "s3: get k: HTTP status 401 for GET k: not authenticated (InvalidAccessKeyId: no such key)",
       401},
      {{K::PermissionDenied, "HTTP status 403 for GET k", "not xml"},
       "s3: get k: HTTP status 403 for GET k: not xml",
       403},
  };
  for (const auto& c : cases) {
    Error e = map_storage_error_strict("s3", c.failure, "get", "k");
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(classify_storage_error(e).status, c.status) << c.text;
  }
}

TEST(MapStorageError, MissingBucketMarkersAndBackendNames) {
  struct Case {
    std::string_view text;
    bool missing;
  };
  // The marker has to appear as an XML element or a JSON member, so the bare word does not count.
  // Letter case may differ, as the upper-case row shows, but a space after the colon breaks the
  // match. A missing key is not a missing bucket.
  const Case cases[] = {
      {"<Code>NoSuchBucket</Code>", true},
      {"{\"Code\":\"NoSuchBucket\"}", true},
      {"<Code>ContainerNotFound</Code>", true},
      {"\"code\":\"CONTAINERNOTFOUND\"", true},
      {"NoSuchBucket", false},
      {"\"code\": \"nosuchbucket\"", false},
      {"<Code>NoSuchKey</Code>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_missing_bucket(c.text), c.missing) << c.text;
  EXPECT_EQ(backend_kind_name("gcs"), "gcs");
  EXPECT_EQ(backend_kind_name("azure"), "azure");
  // A spelling outside the accepted names falls back to the generic label instead of being echoed,
  // and upper-case "S3" is one such spelling.
  EXPECT_EQ(backend_kind_name("S3"), "object storage");
  EXPECT_EQ(NotFound{"a/b"}.into_error().message(), "not found: a/b");
  EXPECT_EQ((BucketUnavailable{"gcs", "gone"}.into_error().message()), "gcs bucket unavailable: gone");
  Error corrupt = HomeWriteCorrupt{"k", "d"}.into_error();
  EXPECT_EQ(corrupt.message(), "home-bucket artifact k failed content verification: d");
  // Adding context must not hide the kind, because callers branch on is() after layers above have
  // wrapped the error.
  EXPECT_TRUE(corrupt.context("upload").is(ErrorKind::HomeWriteCorrupt));
}

// ---------------------------------------------------------------------------
// Key checks

TEST(SplitKey, Table) {
  struct Case {
    std::string_view key;
    std::optional<std::vector<std::string_view>> parts;  // none: refused
    std::string_view message = "";
  };
  using V = std::vector<std::string_view>;
  // Empty and "." components are dropped, so "./a//b/" yields a and b, and "." is a valid key with
  // no parts while "" is refused. Only a component that is exactly ".." is refused; "..b" and
  // "c.." are ordinary names. Names starting with ".tmp-" are reserved for the store's own
  // temporary and lock files. The NUL row passes an explicit length of 3, since a plain literal
  // would end at the NUL. Control bytes appear in the message as hex escapes, such as \x0a for a
  // newline.
  const Case cases[] = {
      {"packages/demo/demo-1.0.tar.gz", V{"packages", "demo", "demo-1.0.tar.gz"}},
      {"./a//b/", V{"a", "b"}},
      {".", V{}},
      {"packages/demo/.origin", V{"packages", "demo", ".origin"}},
      {"a/..b/c..", V{"a", "..b", "c.."}},
      {"", std::nullopt, "empty key"},
      {"a/../b", std::nullopt, "invalid key component in a/../b"},
      {"..", std::nullopt, "invalid key component in .."},
      {"/a", std::nullopt, "invalid key component in /a"},
      {"\\a", std::nullopt, "invalid key component in \\a"},
      {"a\\..\\b", std::nullopt, "invalid key component in a\\..\\b"},
      {"C:a", std::nullopt, "invalid key component in C:a"},
      {std::string_view("a\0b", 3), std::nullopt, "invalid key component in a\\x00b"},
      {"a\nb", std::nullopt, "invalid key component in a\\x0ab"},
      {"a\x7f", std::nullopt, "invalid key component in a\\x7f"},
      {"a/.tmp-1-2-3-b", std::nullopt, "invalid key component in a/.tmp-1-2-3-b"},
      {".tmp-lock", std::nullopt, "invalid key component in .tmp-lock"},
  };
  for (const auto& c : cases) {
    auto r = split_key(c.key);
    if (c.parts) {
      ASSERT_TRUE(r) << c.key << ": " << r.error().message();
      EXPECT_EQ(*r, *c.parts) << c.key;
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(FormatLastModified, Table) {
  struct Case {
    std::int64_t sec;
    std::uint32_t nsec;
    std::optional<std::string> want;
  };
  // Trailing zeros of the fraction are trimmed: 500000000 ns prints as ".5", 123000 ns as
  // ".000123", and 0 ns as no fraction at all. Seconds before 1970 work. The last two rows lie one
  // second outside the four-digit years 0000 to 9999 on either side and give nullopt.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1, 500000000, "1970-01-01T00:00:01.5Z"},
      {1700000000, 123000, "2023-11-14T22:13:20.000123Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, std::nullopt},
      {-62167219201, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_last_modified(c.sec, c.nsec), c.want) << c.sec;
}

// ---------------------------------------------------------------------------
// The contract every backend keeps, run against each of them.

struct DiskBackend {
  // A disk listing tags files by modification time and size, without reading them, whereas a read
  // tags the content. The two therefore differ, and a tag from a listing is no use as the expected
  // tag of put_if_match.
  static constexpr bool listing_tag_is_read_tag = false;
  // The read tag is computed from the content alone, so writing the same bytes again leaves it
  // unchanged.
  static constexpr bool same_content_keeps_tag = true;
  static constexpr bool has_head_etag = false;
  TempDir dir;
  StorageHandle open(Runtime& rt) {
    // The store gets a subdirectory, not the temporary directory itself. Spool files written
    // beside it stay outside the tree and cannot turn up in a listing.
    return rt.block_on(open_disk_storage(DiskOptions((dir.path / "data").string()))).value();
  }
  fs::path spool_dir() const { return dir.path; }
};

struct MemoryBackend {
  static constexpr bool listing_tag_is_read_tag = true;
  // Writing identical bytes still gives a new tag here, so a conditional write can tell that a
  // write happened in between. The temporary directory below serves only the spool files, as the
  // store keeps nothing in it.
  static constexpr bool same_content_keeps_tag = false;
  static constexpr bool has_head_etag = true;
  TempDir dir;
  StorageHandle open(Runtime&) { return MemoryStorage::create(); }
  fs::path spool_dir() const { return dir.path; }
};

// A fresh bucket on a shared S3 peer; skipped loudly when the peer is absent.
template <S3Peer Peer>
struct S3PeerBackend {
  static constexpr bool listing_tag_is_read_tag = true;
  static constexpr bool same_content_keeps_tag = true;
  static constexpr bool has_head_etag = true;
  // DefaultAnswers tests whether this member exists, not its value, so setting it to false would
  // change nothing. A backend without these optional features has to leave the member out.
  static constexpr bool is_object_store = true;
  TempDir dir;
  StorageHandle open(Runtime& rt) { return open_peer_bucket(rt, Peer); }
  fs::path spool_dir() const { return dir.path; }
};
// Differs from the S3 peers in that rewriting the same content changes the tag. The container
// handed over must be empty, because AbsentKeyAnswers lists the whole store and expects nothing.
struct AzuriteBackend {
  static constexpr bool listing_tag_is_read_tag = true;
  static constexpr bool same_content_keeps_tag = false;
  static constexpr bool has_head_etag = true;
  static constexpr bool is_object_store = true;
  TempDir dir;
  StorageHandle open(Runtime& rt) { return open_azurite_container(rt); }
  fs::path spool_dir() const { return dir.path; }
};
// A fresh bucket on the loopback GCS stand-in (always there: no peer to skip).
struct GcsFakeBackend {
  static constexpr bool listing_tag_is_read_tag = true;
  static constexpr bool same_content_keeps_tag = false;  // every write is a new generation
  static constexpr bool has_head_etag = true;
  static constexpr bool is_object_store = true;
  TempDir dir;
  // The client reaches this server by its URL and does not own it. The fixture declares the
  // backend before its store handle and drops the handle first, so the server outlives the store.
  std::unique_ptr<gcs_fake::FakeGcs> fake = std::make_unique<gcs_fake::FakeGcs>();
  StorageHandle open(Runtime&) {
    fake->add_bucket("contract");
    GcsClientConfig c;
    c.bucket = "contract";
    c.endpoint = fake->url();
    // Short waits and few retries keep a failing request from stalling the test run.
    c.retry.initial_backoff = std::chrono::milliseconds(1);
    c.retry.max_retries = 2;
    return std::make_shared<ObjectStorage>(std::make_shared<GcsClient>(std::move(c)), "gcs", "idx");
  }
  fs::path spool_dir() const { return dir.path; }
};
using MotoBackend = S3PeerBackend<S3Peer::Moto>;
using RgwBackend = S3PeerBackend<S3Peer::Rgw>;

// The test framework builds a new fixture object for every test, so each one starts with its own
// backend, temporary directory and store. Tests can reuse simple keys without disturbing each
// other.
template <typename Backend>
class StorageContract : public ::testing::Test, protected testing::OnRuntime {
 protected:
  // The runtime comes first because opening some backends runs on it. A null handle means that the
  // peer cannot be reached; skipping here keeps the test body, which uses the handle unchecked,
  // from running.
  void SetUp() override {
    rt = make_runtime();
    s = backend.open(*rt);
    if (!s) GTEST_SKIP() << "peer absent";
  }
  // The store was opened on the runtime, so it is let go before the runtime ends. This also runs
  // after a skip, when the handle is null and resetting it does nothing.
  void TearDown() override {
    s.reset();
    rt.reset();
  }
  // Returns void because the fatal ASSERT macros need it. A failure leaves only this helper: it is
  // recorded, but the calling test goes on to its next line.
  void put(std::string_view key, std::string_view content) {
    ASSERT_TRUE(run(s->put_bytes(key, Bytes(content), std::nullopt)));
  }
  // Keeps the order of the entries, so comparing the result checks the sorting of a listing as
  // well as its members.
  std::vector<std::string> keys_of(const std::vector<KeyEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.key);
    return out;
  }

  // Declared before the handle so that it is destroyed after it, even if TearDown did not reset
  // the handle.
  Backend backend;
  StorageHandle s;
};

using Backends = ::testing::Types<DiskBackend, MemoryBackend, MotoBackend, RgwBackend, AzuriteBackend, GcsFakeBackend>;
// Gives the typed tests readable suffixes in place of the framework's type index. The chain ends
// in a default: a backend added to the list without its own branch would be reported as "Memory".
class BackendNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, MotoBackend>) return "Moto";
    if constexpr (std::is_same_v<T, RgwBackend>) return "Radosgw";
    if constexpr (std::is_same_v<T, AzuriteBackend>) return "Azurite";
    if constexpr (std::is_same_v<T, GcsFakeBackend>) return "GcsFake";
    return std::is_same_v<T, DiskBackend> ? "Disk" : "Memory";
  }
};
TYPED_TEST_SUITE(StorageContract, Backends, BackendNames);

// Absence takes a different shape by method: exists says false, size, get_with_etag and
// put_if_match give an empty optional, get and get_ranged fail with NotFound, and listings are
// empty. Code that treats an error as absence would be wrong for half of these calls.
TYPED_TEST(StorageContract, AbsentKeyAnswers) {
  auto& s = this->s;
  const std::string k = "packages/none/x.whl";
  EXPECT_FALSE(this->run(s->exists(k)).value());
  EXPECT_EQ(this->run(s->size(k)).value(), std::nullopt);
  auto g = this->run(s->get(k));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(ErrorKind::NotFound));
  EXPECT_EQ(g.error().message(), "not found: " + k);
  auto gr = this->run(s->get_ranged(k, std::nullopt));
  ASSERT_FALSE(gr);
  EXPECT_TRUE(gr.error().is(ErrorKind::NotFound));
  EXPECT_EQ(this->run(s->get_with_etag(k)).value(), std::nullopt);
  EXPECT_EQ(this->run(s->put_if_match(k, "anything", "new")).value(), std::nullopt);
  EXPECT_FALSE(this->run(s->exists(k)).value()) << "put_if_match on an absent key created it";
  EXPECT_TRUE(this->run(s->list("packages/none/")).value().empty());
  EXPECT_TRUE(this->run(s->list_all("packages/none/")).value().empty());
  // An empty prefix covers the whole store, so this also shows that the backend was handed over
  // empty.
  EXPECT_TRUE(this->run(s->list_all("")).value().empty());
  std::vector<std::string> del{k};
  // Deleting what is not there succeeds, so a delete can be repeated after a partial failure.
  EXPECT_TRUE(this->run(s->delete_keys(del)));
  if constexpr (TypeParam::has_head_etag) {
    EXPECT_EQ(this->run(s->head_etag(k)).value(), std::nullopt);
  } else {
    auto h = this->run(s->head_etag(k));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "head_etag: no conditional writes on this backend");
  }
}

// Each answer of a batch is the single call's, failures and their messages included,
// across directories, absent paths, a directory and a refused key.
TYPED_TEST(StorageContract, BatchesAnswerAsSingleCalls) {
  this->put("packages/a/one", "1");
  this->put("packages/a/two", "");
  this->put("packages/b/three", "3");
  // Keys of one directory are split up and the first key is repeated, so answers must be returned
  // by position; a batch that grouped or merged keys without restoring the order would fail.
  // "packages" is a directory on disk but merely an absent key elsewhere, which is why the answers
  // are compared with single calls and not with fixed values.
  const std::vector<std::string> keys = {"packages/a/one", "packages/a/gone", "packages/none/x", "packages/b/three",
                                         "packages/a/two", "packages",        "../escape",       "packages/a/one"};
  // The fatal check leaves just this lambda, before either side is dereferenced as a value when
  // the other holds an error.
  auto same = [](const auto& batch, const auto& single) {
    ASSERT_EQ(batch.has_value(), single.has_value());
    if (single) EXPECT_EQ(*batch, *single);
    else EXPECT_EQ(batch.error().to_string(), single.error().to_string());
  };
  auto got = this->run(get_many(this->s, keys));
  auto found = this->run(exists_many(this->s, keys));
  // The loop indexes both vectors by key position, so their sizes have to be settled first.
  ASSERT_EQ(got.size(), keys.size());
  ASSERT_EQ(found.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    same(got[i], this->run(this->s->get(keys[i])));
    same(found[i], this->run(this->s->exists(keys[i])));
  }
  EXPECT_TRUE(this->run(get_many(this->s, {})).empty());
}

// The one call of each family answers, under the options a spelling stands for, what
// that spelling answers; whole listings carry a token and no time.
TYPED_TEST(StorageContract, OneCallAnswersAsItsSpellings) {
  auto& s = this->s;
  this->put("d/a", "one");
  this->put("d/e/b", "two");
  auto head = this->run(s->head("d/a", {.want = HeadWant::Size})).value();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size, 3u);
  EXPECT_EQ(this->run(s->head("d/none", {.want = HeadWant::Presence})).value(), std::nullopt);
  if constexpr (TypeParam::has_head_etag) {
    auto tagged = this->run(s->head("d/a", {.want = HeadWant::Etag})).value();
    ASSERT_TRUE(tagged && tagged->etag);
    // The tag from a head must equal the one from a read, so that it can be used as the expected
    // tag of a conditional write.
    EXPECT_EQ(*tagged->etag, this->run(s->get_with_etag("d/a")).value()->second);
  }
  EXPECT_EQ(this->run(s->read("d/a", {.form = ReadForm::Whole})).value().bytes, "one");
  auto with_tag = this->run(s->read("d/a", {.form = ReadForm::WithEtag})).value();
  EXPECT_TRUE(with_tag.found);
  EXPECT_EQ(with_tag.bytes, "one");
  EXPECT_EQ(with_tag.etag, this->run(s->get_with_etag("d/a")).value()->second);
  // In this form an absent key is a successful answer with found set to false, unlike the Whole
  // form's spelling, get, which fails with NotFound.
  EXPECT_FALSE(this->run(s->read("d/none", {.form = ReadForm::WithEtag})).value().found);
  auto ranged = this->run(s->read("d/a", {.form = ReadForm::Ranged, .range = "bytes=1-1"})).value();
  EXPECT_EQ(ranged.ranged.status, 206u);
  // Both ends of a range are inclusive, so "bytes=1-1" of "one" is the single byte "n".
  EXPECT_EQ(this->run(read_all(*ranged.ranged.body, 16)).value(), "n");

  auto level = this->run(s->list_keys("d/", {.form = ListForm::Level})).value();
  EXPECT_EQ(level, this->run(s->list("d/")).value());
  auto all = this->run(s->list_keys("d/", {.form = ListForm::All})).value();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& e : all) {
    EXPECT_TRUE(e.etag) << e.key;
    EXPECT_EQ(e.last_modified, std::nullopt) << e.key;
  }
  EXPECT_EQ(this->keys_of(this->run(s->list_all("d/")).value()), (std::vector<std::string>{"d/a", "d/e/b"}));
  // The start key is exclusive: after "d/a" with a limit of 1 the page holds "d/e/b", so the last
  // key of one page can be passed as the start of the next.
  auto page = this->run(s->list_keys("d/", {.form = ListForm::Page, .start_after = "d/a", .limit = 1})).value();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page.front().key, "d/e/b");
}

TYPED_TEST(StorageContract, EmptyContentIsNotAbsent) {
  this->put("a/empty", "");
  EXPECT_TRUE(this->run(this->s->exists("a/empty")).value());
  EXPECT_EQ(this->run(this->s->get("a/empty")).value(), "");
  // The optional holds 0 here, which is distinct from the empty optional that size gives for an
  // absent key.
  EXPECT_EQ(this->run(this->s->size("a/empty")).value(), 0u);
}

TYPED_TEST(StorageContract, CreateOnlyKeepsTheFirstContent) {
  auto& s = this->s;
  EXPECT_TRUE(this->run(s->put_if_absent("a/deep/er/k", "one", std::nullopt)).value());
  EXPECT_FALSE(this->run(s->put_if_absent("a/deep/er/k", "two", std::nullopt)).value());
  // The two create-only calls report a lost race differently: put_if_absent says false, while
  // put_if_none_match gives an empty optional in place of the new tag. Neither treats it as an
  // error.
  EXPECT_EQ(this->run(s->put_if_none_match("a/deep/er/k", "three")).value(), std::nullopt);
  EXPECT_EQ(this->run(s->get("a/deep/er/k")).value(), "one");

  auto tag = this->run(s->put_if_none_match("b/k", "fresh")).value();
  ASSERT_TRUE(tag);
  // The tag returned by the write is the one a later read reports, so a caller can go on to
  // put_if_match without reading first.
  EXPECT_EQ(this->run(s->get_with_etag("b/k")).value()->second, *tag);
}

TYPED_TEST(StorageContract, CreateOnlyRaceHasOneWinner) {
  // moto checks If-None-Match and then writes, not atomically: two racing creates can
  // both succeed there (seen under load). radosgw, Azurite and the GCS stand-in hold it.
  if constexpr (std::is_same_v<TypeParam, MotoBackend>)
    GTEST_SKIP() << "moto's conditional writes are not atomic under racing writers";
  constexpr int kWriters = 8;
  // Each round uses a key of its own, which gives the race five separate chances to show up.
  for (int round = 0; round < 5; ++round) {
    std::string key = fmt::format("race/{}/k", round);
    std::vector<std::function<asio::awaitable<std::optional<ETag>>()>> tasks;
    // The key and writer number are captured by copy because both change or end with their loops,
    // while the coroutines run later, inside run_concurrently.
    for (int i = 0; i < kWriters; ++i)
      tasks.push_back([&, key, i]() -> asio::awaitable<std::optional<ETag>> {
        auto r = co_await this->s->put_if_none_match(key, fmt::format("writer {}", i));
        co_return r.value();
      });
    auto results = run_concurrently(*this->rt, std::move(tasks));
    int winners = 0;
    std::string want;
    // Results come back in task order, so the index names the writer. Comparing the stored content
    // with the winner's also catches a loser that was told it lost but overwrote the object
    // anyway.
    for (int i = 0; i < kWriters; ++i)
      if (results[i]) ++winners, want = fmt::format("writer {}", i);
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(this->run(this->s->get(key)).value(), want);
  }
}

TYPED_TEST(StorageContract, PutIfMatch) {
  auto& s = this->s;
  this->put("doc", "v1");
  // The binding takes a copy of the pair, so body and tag1 stay valid after the temporary result
  // is gone.
  auto [body, tag1] = *this->run(s->get_with_etag("doc")).value();
  EXPECT_EQ(body, "v1");

  auto tag2 = this->run(s->put_if_match("doc", tag1, "v2")).value();
  ASSERT_TRUE(tag2);
  EXPECT_NE(*tag2, tag1);
  EXPECT_EQ(this->run(s->get_with_etag("doc")).value()->second, *tag2);

  struct Case {
    std::string name;
    std::string expected;
  };
  std::string upper = tag2->substr(0);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  // Tags are compared byte for byte: a change of letter case, added quotes or an empty string must
  // lose just as an outdated tag does. In particular, an empty expected tag does not mean "any
  // version".
  const Case stale[] = {
      {"older version", tag1},
      {"upper-cased", upper},
      {"empty", ""},
      {"quoted", "\"" + *tag2 + "\""},
  };
  for (const auto& c : stale) {
    // Upper-casing leaves a tag without lower-case letters unchanged. It would then be the current
    // tag, and the write would rightly succeed.
    if (c.expected == *tag2) continue;
    EXPECT_EQ(this->run(s->put_if_match("doc", c.expected, "lost")).value(), std::nullopt) << c.name;
  }
  EXPECT_EQ(this->run(s->get("doc")).value(), "v2");

  std::vector<std::string> del{"doc"};
  ASSERT_TRUE(this->run(s->delete_keys(del)));
  // Even the last valid tag must fail once the key is gone; otherwise a conditional update would
  // bring a deleted object back.
  EXPECT_EQ(this->run(s->put_if_match("doc", *tag2, "v3")).value(), std::nullopt);
  EXPECT_FALSE(this->run(s->exists("doc")).value());
}

TYPED_TEST(StorageContract, CompareAndSwapLosesNoUpdate) {
  // moto checks If-Match and then writes, not atomically: two racing writers can both
  // win there (seen as one lost increment under load). radosgw and Azurite run this.
  if constexpr (std::is_same_v<TypeParam, MotoBackend>)
    GTEST_SKIP() << "moto's conditional writes are not atomic under racing writers";
  this->put("counter", "0");
  constexpr int kTasks = 6, kEach = 15;
  std::vector<std::function<asio::awaitable<int>()>> tasks;
  for (int t = 0; t < kTasks; ++t)
    tasks.push_back([this]() -> asio::awaitable<int> {
      int lost = 0;
      // The counter of finished increments moves only on a successful swap. A lost swap goes round
      // again with a new read, because both the number and the tag it held are out of date.
      for (int done = 0; done < kEach;) {
        auto cur = co_await this->s->get_with_etag("counter");
        int n = std::stoi(cur.value()->first);
        auto tag = co_await this->s->put_if_match("counter", (*cur)->second, std::to_string(n + 1));
        if (tag.value()) ++done;
        else ++lost;
      }
      co_return lost;
    });
  run_concurrently(*this->rt, std::move(tasks));
  // Six tasks with 15 successful increments each must give 90. A smaller number means that two
  // writers succeeded from the same version. The count of lost swaps is not checked, since losing
  // is legitimate.
  EXPECT_EQ(this->run(this->s->get("counter")).value(), std::to_string(kTasks * kEach));
}

TYPED_TEST(StorageContract, RangedReads) {
  auto& s = this->s;
  this->put("f/ten", "0123456789");
  struct Case {
    std::optional<std::string_view> range;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::string ct = "application/octet-stream";
  const Case cases[] = {
      {std::nullopt, 200, H{{"Content-Length", "10"}, {"Content-Type", ct}, {"Accept-Ranges", "bytes"}}, "0123456789"},
      {"bytes=2-5", 206,
       H{{"Content-Length", "4"}, {"Content-Range", "bytes 2-5/10"}, {"Content-Type", ct}, {"Accept-Ranges", "bytes"}},
       "2345"},
      {"bytes=7-", 206,
       H{{"Content-Length", "3"}, {"Content-Range", "bytes 7-9/10"}, {"Content-Type", ct}, {"Accept-Ranges", "bytes"}},
       "789"},
      {"bytes=-2", 206,
       H{{"Content-Length", "2"}, {"Content-Range", "bytes 8-9/10"}, {"Content-Type", ct}, {"Accept-Ranges", "bytes"}},
       "89"},
      {"bytes=10-", 416, H{{"Content-Length", "0"}, {"Content-Range", "bytes */10"}}, ""},
      {"bytes=0-1,4-5", 200, H{{"Content-Length", "10"}, {"Content-Type", ct}, {"Accept-Ranges", "bytes"}},
       "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? *c.range : "(none)");
    auto r = this->run(s->get_ranged("f/ten", c.range)).value();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(body_of(*this->rt, r), c.body);
  }
  this->put("f/empty", "");
  auto whole = this->run(s->get_ranged("f/empty", std::nullopt)).value();
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.header("content-length"), "0");
  EXPECT_EQ(body_of(*this->rt, whole), "");
  EXPECT_EQ(this->run(s->get_ranged("f/empty", "bytes=0-")).value().status, 416u);
}

TYPED_TEST(StorageContract, RangedReadStreamsInPieces) {
  std::string big(300'000, '\0');
  // The pattern repeats every 251 bytes, a prime that does not divide the 4096-byte buffer. A
  // piece that was repeated, dropped or swapped therefore puts the following bytes out of step and
  // shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  this->put("f/big", big);
  auto r = this->run(this->s->get_ranged("f/big", "bytes=1000-250000")).value();
  ASSERT_EQ(r.status, 206u);
  // A small caller buffer: every read fills at most that much.
  std::string got;
  // Reads may return fewer bytes than the buffer holds, so a short read is not the end; only a
  // count of 0 ends the body.
  while (true) {
    char buf[4096];
    std::size_t n = this->rt->block_on(r.body->read_some(buf)).value();
    ASSERT_LE(n, sizeof buf);
    if (n == 0) break;
    got.append(buf, n);
  }
  // The range is inclusive at both ends: 250000 - 1000 + 1 = 249001 bytes.
  EXPECT_EQ(got, big.substr(1000, 249001));
}

TYPED_TEST(StorageContract, Listings) {
  auto& s = this->s;
  // The keys are written out of order, so sorted listings are the store's doing. Each object's
  // content is its own key, which lets the size check below be derived from the key's length.
  for (auto k : {"packages/demo/b.whl", "packages/demo/a.tar.gz", "packages/demo/x/c.txt", "packages/deps/d.whl",
                 "packages/de.txt", "packages/other/o.whl", "top"})
    this->put(k, k);

  auto direct = this->run(s->list("packages/demo/")).value();
  // list stays on one level: "packages/demo/x/c.txt" lies deeper and is left out, while list_all
  // below includes it.
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct[0].key, "packages/demo/a.tar.gz");
  EXPECT_EQ(direct[1].key, "packages/demo/b.whl");
  EXPECT_EQ(direct[1].size, std::string_view("packages/demo/b.whl").size());
  EXPECT_TRUE(direct[0].etag);
  ASSERT_TRUE(direct[0].last_modified);
  EXPECT_TRUE(direct[0].last_modified->ends_with("Z"));
  EXPECT_TRUE(this->run(s->list("packages/missing/")).value().empty());

  struct Case {
    std::string_view prefix;
    std::vector<std::string> keys;
  };
  // For list_all the prefix is plain text and need not end at a directory, so "packages/de" takes
  // in de.txt, demo/ and deps/. Keys are ordered by their bytes over the full path, which puts
  // "de.txt" before "demo/" because "." sorts before "m".
  const Case cases[] = {
      {"packages/de",
       {"packages/de.txt", "packages/demo/a.tar.gz", "packages/demo/b.whl", "packages/demo/x/c.txt",
        "packages/deps/d.whl"}},
      {"packages/demo/", {"packages/demo/a.tar.gz", "packages/demo/b.whl", "packages/demo/x/c.txt"}},
      {"packages/zzz", {}},
      {"",
       {"packages/de.txt", "packages/demo/a.tar.gz", "packages/demo/b.whl", "packages/demo/x/c.txt",
        "packages/deps/d.whl", "packages/other/o.whl", "top"}},
  };
  for (const auto& c : cases) EXPECT_EQ(this->keys_of(this->run(s->list_all(c.prefix)).value()), c.keys) << c.prefix;

  struct PageCase {
    std::optional<std::string_view> start_after;
    std::size_t limit;
    std::vector<std::string> keys;
  };
  // The start key need not exist: "packages/demo/b" is not stored, and the page begins at the next
  // greater key, "packages/demo/b.whl". A limit of 0 gives an empty page and does not mean
  // unlimited.
  const PageCase pages[] = {
      {std::nullopt, 2, {"packages/de.txt", "packages/demo/a.tar.gz"}},
      {"packages/demo/a.tar.gz", 2, {"packages/demo/b.whl", "packages/demo/x/c.txt"}},
      {"packages/demo/b", 10, {"packages/demo/b.whl", "packages/demo/x/c.txt", "packages/deps/d.whl"}},
      {std::nullopt, 0, {}},
  };
  for (const auto& p : pages)
    EXPECT_EQ(this->keys_of(this->run(s->list_page("packages/de", p.start_after, p.limit)).value()), p.keys)
        << (p.start_after ? *p.start_after : "(none)") << " limit " << p.limit;
}

TYPED_TEST(StorageContract, DeletesInOrderAndStopsAtABadKey) {
  auto& s = this->s;
  for (auto k : {"d/a", "d/b", "d/c"}) this->put(k, "x");
  // The absent key in the middle must not stop the batch before "d/b".
  std::vector<std::string> first{"d/a", "d/missing", "d/b"};
  EXPECT_TRUE(this->run(s->delete_keys(first)));
  EXPECT_EQ(this->keys_of(this->run(s->list_all("d/")).value()), std::vector<std::string>{"d/c"});

  this->put("d/a", "x");
  // A batch delete is not atomic. Keys ahead of the refused one are already gone and those after
  // it are untouched, so the caller has to expect a partial effect on failure.
  std::vector<std::string> second{"d/a", "../x", "d/c"};
  auto r = this->run(s->delete_keys(second));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid key component in ../x");
  EXPECT_FALSE(this->run(s->exists("d/a")).value());
  EXPECT_TRUE(this->run(s->exists("d/c")).value());
}

// Object stores take some of these bytes into XML bodies (batch deletes) and
// give them back in XML listings.
TYPED_TEST(StorageContract, KeysWithMarkupBytes) {
  auto& s = this->s;
  // "a&b" and "a&amp;b" are both stored on purpose: escaping too little or unescaping twice would
  // make them the same key.
  const std::vector<std::string> keys = {"q/a&b.whl", "q/a&amp;b.whl", "q/it's.whl", "q/say \"hi\".whl", "q/x<y>z.whl"};
  for (const auto& k : keys) this->put(k, k);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(this->keys_of(this->run(s->list_all("q/")).value()), sorted);
  for (const auto& k : keys) EXPECT_EQ(this->run(s->get(k)).value(), k);
  ASSERT_TRUE(this->run(s->delete_keys(keys)));
  EXPECT_TRUE(this->run(s->list_all("q/")).value().empty());
}

TYPED_TEST(StorageContract, EntityTags) {
  auto& s = this->s;
  this->put("t/k", "first");
  auto read_tag = [&] { return this->run(s->get_with_etag("t/k")).value()->second; };
  auto list_tag = [&] { return this->run(s->list_all("t/")).value().at(0).etag; };
  // With no write in between, both tags must hold still from call to call; otherwise conditional
  // writes and change detection would see changes that did not happen.
  ETag r1 = read_tag(), l1 = list_tag();
  EXPECT_EQ(read_tag(), r1);
  EXPECT_EQ(list_tag(), l1);
  EXPECT_EQ(this->run(s->list("t/")).value().at(0).etag, l1);
  if constexpr (TypeParam::listing_tag_is_read_tag) {
    EXPECT_EQ(l1, r1);
    EXPECT_EQ(this->run(s->head_etag("t/k")).value(), r1);
  } else {
    EXPECT_NE(l1, r1);
  }

  // The new content also differs in length, 14 bytes against 5. The disk listing tag includes the
  // size, so it changes even if both writes fell on the same clock tick.
  this->put("t/k", "second, longer");
  EXPECT_NE(read_tag(), r1);
  EXPECT_NE(list_tag(), l1);

  // Rewriting identical bytes is the point where backends part: tags made from the content stay,
  // and tags made per write change.
  ETag r2 = read_tag();
  this->put("t/k", "second, longer");
  if constexpr (TypeParam::same_content_keeps_tag) EXPECT_EQ(read_tag(), r2);
  else EXPECT_NE(read_tag(), r2);
}

TYPED_TEST(StorageContract, PublishesASpoolFile) {
  auto& s = this->s;
  fs::path spool = this->backend.spool_dir() / "spool-1";
  write_file(spool, "spooled bytes");
  EXPECT_TRUE(this->run(s->put_file_if_absent("packages/p/p-1.whl", spool.string(), std::nullopt)).value());
  fs::path second = this->backend.spool_dir() / "spool-2";
  write_file(second, "other bytes");
  // A lost create must leave both the stored object and the caller's spool alone. The spool also
  // survives a successful publish, so removing it remains the caller's job.
  EXPECT_FALSE(this->run(s->put_file_if_absent("packages/p/p-1.whl", second.string(), std::nullopt)).value());
  EXPECT_EQ(read_file(second), "other bytes");
  EXPECT_EQ(read_file(spool), "spooled bytes");
  EXPECT_EQ(this->run(s->get("packages/p/p-1.whl")).value(), "spooled bytes");
}

TYPED_TEST(StorageContract, RefusesKeysOutsideTheTree) {
  auto& s = this->s;
  // Every entry point is tried with the same keys, because a check made only on writes would still
  // let a read reach outside the tree.
  for (std::string_view key : {"../escape", "/etc/passwd", "a/../../b", "a\\b", "C:x", "a\x01", "x/.tmp-1-2-3-y"}) {
    SCOPED_TRACE(key);
    auto put = this->run(s->put_bytes(key, "x", std::nullopt));
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().message().starts_with("invalid key component in ")) << put.error().message();
    EXPECT_FALSE(this->run(s->get(key)));
    EXPECT_FALSE(this->run(s->exists(key)));
    EXPECT_FALSE(this->run(s->put_if_none_match(key, "x")));
  }
  auto empty = this->run(s->get(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty key");
  // list refuses the empty prefix as an empty key, but for list_all it is the ordinary way to name
  // the whole store.
  EXPECT_EQ(this->run(s->list("")).error().message(), "empty key");
  EXPECT_TRUE(this->run(s->list_all("")).value().empty());
}

TYPED_TEST(StorageContract, DefaultAnswers) {
  // The condition asks whether the backend type declares the member at all. For Disk and Memory
  // the skip is not compiled in and the checks below run.
  if constexpr (requires { TypeParam::is_object_store; }) GTEST_SKIP() << "object stores answer these";
  auto& s = this->s;
  // A backend without an optional feature answers with an empty optional or a not-copied outcome,
  // not with an error, so callers can ask any backend without knowing its type.
  EXPECT_EQ(this->run(s->presign("k", std::chrono::seconds(60))).value(), std::nullopt);
  EXPECT_EQ(s->copy_target(), std::nullopt);
  EXPECT_EQ(this->run(s->credential_identity()).value(), std::nullopt);
  EXPECT_EQ(this->run(s->copy_from(CopyTarget{"b", std::nullopt, std::nullopt, CopyProvider::S3}, "a", "b", 0)).value(),
            CopyOutcome::not_copied());
  EXPECT_EQ(this->run(s->confirm_stored_md5("k", "d41d8cd98f00b204e9800998ecf8427e")).value(), std::nullopt);
  EXPECT_FALSE(s->supports_md5_check());
}

// ---------------------------------------------------------------------------
// Disk specifics

class DiskStorageTest : public ::testing::Test, protected testing::OnRuntime {
 protected:
  void SetUp() override {
    rt = make_runtime();
    root = dir.path / "data";
    s = open();
  }
  // Kept apart from SetUp so that a test can open the same directory a second time, as a restarted
  // program would.
  StorageHandle open() { return rt->block_on(open_disk_storage(DiskOptions(root.string()))).value(); }
  // Finds temporary files that a write left behind. The root may not exist yet, since opening does
  // not create it, and the lock file is left out because it is meant to stay.
  std::vector<std::string> tmp_files() {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename().string().starts_with(".tmp-") && e.path().filename() != ".tmp-lock")
        out.push_back(e.path().string());
    return out;
  }

  TempDir dir;
  fs::path root;
  StorageHandle s;
};

TEST_F(DiskStorageTest, KeysMapToFilesUnderTheRoot) {
  EXPECT_FALSE(fs::exists(root)) << "opening must not create the root";
  // The key is normalised before it becomes a path, so this spelling and "a/b" name the same file.
  ASSERT_TRUE(run(s->put_bytes("./a//b/", "x", std::nullopt)));
  EXPECT_EQ(read_file(root / "a" / "b"), "x");
  EXPECT_EQ(run(s->get("a/b")).value(), "x");
  // False here does not mean that the conditional calls fail: put_if_none_match below refuses an
  // existing key as usual.
  EXPECT_FALSE(s->supports_conditional_writes());
  EXPECT_EQ(run(s->get_with_etag("a/b")).value()->second, content_etag("x"));
  EXPECT_EQ(content_etag(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(run(s->put_if_absent("a/b", "lost", std::nullopt)).value());
  EXPECT_EQ(run(s->put_if_none_match("a/b", "lost")).value(), std::nullopt);
  // The refused creates above must clean up after themselves just as the successful write does.
  EXPECT_TRUE(tmp_files().empty());
}

TEST_F(DiskStorageTest, DirectoriesExistButHaveNoContent) {
  ASSERT_TRUE(run(s->put_bytes("packages/demo/a", "x", std::nullopt)));
  // On disk a directory counts as existing even though it has no content. The readers then
  // disagree: get_ranged reports NotFound, but get fails with a read error that is not NotFound.
  EXPECT_TRUE(run(s->exists("packages")).value());
  auto ranged = run(s->get_ranged("packages", std::nullopt));
  ASSERT_FALSE(ranged);
  EXPECT_TRUE(ranged.error().is(ErrorKind::NotFound));
  auto get = run(s->get("packages"));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "read packages");
  EXPECT_FALSE(get.error().is(ErrorKind::NotFound));
  // A rename onto a directory fails and leaves no temporary file behind.
  EXPECT_FALSE(run(s->put_bytes("packages/demo", "y", std::nullopt)));
  EXPECT_TRUE(tmp_files().empty());
  std::vector<std::string> del{"packages/demo"};
  auto d = run(s->delete_keys(del));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "delete packages/demo");
}

TEST_F(DiskStorageTest, ListingTagAndTime) {
  ASSERT_TRUE(run(s->put_bytes("m/five", "12345", std::nullopt)));
  // Sets the time to 1.5 seconds after the epoch. The listing tag is that time in nanoseconds, a
  // dash and the size, so five bytes give "1500000000-5".
  struct timespec times[2] = {{1, 500000000}, {1, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "m" / "five").c_str(), times, 0), 0);
  auto l = run(s->list("m/")).value();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].etag, "1500000000-5");
  EXPECT_EQ(l[0].last_modified, "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(run(s->list_all("m/")).value().at(0).etag, "1500000000-5");
  // A prefix without its final "/" lists the same directory, names glued on.
  EXPECT_EQ(run(s->list("m")).value().at(0).key, "mfive");
}

TEST_F(DiskStorageTest, SymbolicLinksAreNeitherFollowedNorListed) {
  TempDir outside;
  write_file(outside.path / "secret", "outside");
  ASSERT_TRUE(run(s->put_bytes("p/real", "inside", std::nullopt)));
  // One link stands for a directory and one for a file, because a link in the middle of a path and
  // a link as its last component are separate cases to refuse.
  fs::create_symlink(outside.path, root / "p" / "dirlink");
  fs::create_symlink(outside.path / "secret", root / "p" / "filelink");

  std::vector<std::string> listed;
  auto all = run(s->list_all("")).value();
  for (auto& e : all) listed.push_back(e.key);
  EXPECT_EQ(listed, std::vector<std::string>{"p/real"});
  EXPECT_EQ(run(s->list("p/")).value().size(), 1u);
  // Listing through a linked directory is an error and not an empty result, unlike listing a
  // directory that does not exist.
  EXPECT_FALSE(run(s->list("p/dirlink/")));

  EXPECT_FALSE(run(s->get("p/filelink")));
  EXPECT_FALSE(run(s->get("p/dirlink/secret")));
  EXPECT_FALSE(run(s->exists("p/dirlink/secret")));
  // Batched reads are checked apart from single ones, so a quicker path through a shared directory
  // cannot skip the link check. The ordinary file in the same batch must still be read.
  const std::vector<std::string> linked = {"p/real", "p/filelink", "p/dirlink/secret"};
  auto got = run(get_many(s, linked));
  auto found = run(exists_many(s, linked));
  EXPECT_EQ(got[0].value(), "inside");
  EXPECT_FALSE(got[1]);
  EXPECT_FALSE(got[2]);
  EXPECT_FALSE(found[1]);
  EXPECT_FALSE(found[2]);
  EXPECT_FALSE(run(s->get_ranged("p/filelink", std::nullopt)));
  EXPECT_FALSE(run(s->put_bytes("p/dirlink/planted", "x", std::nullopt)));
  EXPECT_FALSE(run(s->put_if_absent("p/dirlink/planted", "x", std::nullopt)));
  EXPECT_FALSE(fs::exists(outside.path / "planted"));
  // Replacing the link's name replaces the link, never the file it points to.
  ASSERT_TRUE(run(s->put_bytes("p/filelink", "replaced", std::nullopt)));
  EXPECT_EQ(read_file(outside.path / "secret"), "outside");
  EXPECT_EQ(run(s->get("p/filelink")).value(), "replaced");
}

TEST_F(DiskStorageTest, UnlistableNamesStayOutOfListings) {
  ASSERT_TRUE(run(s->put_bytes("n/ok", "x", std::nullopt)));
  // These files are planted directly on disk: one looks like an unfinished write, one has a name
  // that is refused as a key component, and one holds a byte that is not valid UTF-8. Listing them
  // would hand callers keys they should not or could not use.
  write_file(root / "n" / ".tmp-123-4-5-ok", "partial");
  write_file(root / "n" / "back\\slash", "x");
  write_file(root / "n" / std::string("bad\xff"), "x");
  std::vector<std::string> keys;
  auto all = run(s->list_all("n/")).value();
  for (auto& e : all) keys.push_back(e.key);
  EXPECT_EQ(keys, std::vector<std::string>{"n/ok"});
  auto direct = run(s->list("n/")).value();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].key, "n/ok");
}

TEST_F(DiskStorageTest, OpeningSweepsStaleTemporaryFiles) {
  ASSERT_TRUE(run(s->put_bytes("sw/k", "x", std::nullopt)));
  auto tag = run(s->get_with_etag("sw/k")).value()->second;
  ASSERT_TRUE(run(s->put_if_match("sw/k", tag, "y")));  // leaves the lock file
  ASSERT_TRUE(fs::exists(root / ".tmp-lock"));
  struct File {
    fs::path path;
    bool old;
    bool swept;
  };
  // A file is swept only if it is old and its name has the full form with three numbers. The fresh
  // one may belong to a write still in progress, and ".tmp-not-a-temp-name" has no numbers in
  // those places. In ".tmp--5-7-2-k" the first number is -5, so a negative time stamp is accepted
  // too.
  const File files[] = {
      {root / "sw" / ".tmp-100-7-1-k", true, true},       {root / "sw" / "deep" / ".tmp--5-7-2-k", true, true},
      {root / "sw" / ".tmp-100-7-3-fresh", false, false}, {root / "sw" / ".tmp-not-a-temp-name", true, false},
      {root / "sw" / "plain-old", true, false},
  };
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  for (const auto& f : files) {
    write_file(f.path, "x");
    if (f.old) {
      ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), old, 0), 0);
    }
  }
  // The lock file is made old as well, so its survival shows that it is spared for its name and
  // not for its age.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / ".tmp-lock").c_str(), old, 0), 0);
  s = open();
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), !f.swept) << f.path;
  EXPECT_TRUE(fs::exists(root / ".tmp-lock"));
  EXPECT_EQ(run(s->get("sw/k")).value(), "y");
  // A root that was not created yet is nothing to sweep and not an error, even with an age limit
  // of zero.
  EXPECT_EQ(run(sweep_stale_temp_files((dir.path / "absent").string(), std::chrono::seconds(0))).value(), 0u);
}

TEST_F(DiskStorageTest, TemporaryNames) {
  auto a = temp_sibling_name("demo-1.0.tar.gz").value();
  auto b = temp_sibling_name("demo-1.0.tar.gz").value();
  // ".tmp-{ns}-{pid}-{counter}-{name}": the counter tells two names apart.
  auto fields = [](std::string_view t) {
    std::vector<std::string> out;
    // Drops the five characters of ".tmp-". The loop then splits at exactly three dashes, so the
    // dash within "demo-1.0.tar.gz" stays part of the name.
    t.remove_prefix(5);
    for (int i = 0; i < 3; ++i) {
      auto dash = t.find('-');
      out.emplace_back(t.substr(0, dash));
      t.remove_prefix(dash + 1);
    }
    out.emplace_back(t);
    return out;
  };
  auto fa = fields(a), fb = fields(b);
  EXPECT_TRUE(a.starts_with(".tmp-"));
  EXPECT_EQ(fa[1], std::to_string(::getpid()));
  EXPECT_EQ(std::stoull(fb[2]), std::stoull(fa[2]) + 1);
  EXPECT_EQ(fa[3], "demo-1.0.tar.gz");
  for (std::string_view bad : {"", ".", "..", "\xff"}) {
    auto r = temp_sibling_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad path");
  }
}

TEST_F(DiskStorageTest, SpoolOnAnotherFileSystemIsCopied) {
  struct stat shm {
  }, here{};
  ASSERT_EQ(::stat(dir.path.c_str(), &here), 0);
  // Equal device numbers mean that both paths are on one file system, where this test would prove
  // nothing. Hard links cannot cross file systems, so only with two of them must the store copy
  // the bytes.
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev) GTEST_SKIP() << "no second file system";
  // Serves only to supply a unique name for the spool under /dev/shm.
  TempDir unused;
  fs::path spool = fs::path("/dev/shm") / fs::path(unused.path).filename();
  write_file(spool, "across devices");
  auto won = run(s->put_file_if_absent("x/spooled", spool.string(), std::nullopt));
  EXPECT_EQ(read_file(spool), "across devices");
  // Outside the temporary directory nothing cleans up for us, so the spool is removed before the
  // first fatal check that could end the test.
  fs::remove(spool);
  ASSERT_TRUE(won.value());
  EXPECT_EQ(run(s->get("x/spooled")).value(), "across devices");
  EXPECT_TRUE(tmp_files().empty());
}

// Names at the file system's limit: every name up to it is stored (its temporary
// sibling cut to fit), a longer one is refused for good, and reading one finds nothing.
TEST_F(DiskStorageTest, NamesAtTheFileSystemLimit) {
  // The sizes below are chosen around a limit of 255 bytes, so the test stops here if the file
  // system has another one.
  ASSERT_EQ(s->key_limits(), (KeyLimits{.component_bytes = 255})) << "the test directory keeps 255-byte names";
  struct Case {
    std::size_t bytes;
    bool stored;
  };
  for (const Case& c : {Case{200, true}, Case{255, true}, Case{256, false}, Case{300, false}}) {
    SCOPED_TRACE(c.bytes);
    const std::string name(c.bytes, 'n');
    const std::string key = "long/" + name;
    // Uses the long name as a directory, because the limit holds for every component and not only
    // for the last.
    const std::string deep = name + "/x";
    auto put = run(s->put_if_absent(key, "x", std::nullopt));
    auto replace = run(s->put_bytes(key, "y", std::nullopt));
    auto tagged = run(s->put_if_none_match(deep, "x"));
    write_file(dir.path / "spool", "z");
    // The appended digit makes this name one byte longer than the case says. At 255 it is already
    // 256 bytes, which is why success is expected only below 255.
    auto linked = run(s->put_file_if_absent(key + "2", (dir.path / "spool").string(), std::nullopt));
    if (c.stored) {
      EXPECT_TRUE(put.value());
      EXPECT_TRUE(replace);
      EXPECT_TRUE(tagged.value());
      EXPECT_EQ(run(s->get(key)).value(), "y");
      EXPECT_EQ(run(s->get(deep)).value(), "x");
      const auto tag = run(s->get_with_etag(key)).value()->second;
      EXPECT_TRUE(run(s->put_if_match(key, tag, "w")).value());
      if (c.bytes < 255) {
        EXPECT_TRUE(linked.value());
      }
    } else {
      for (const Error* e : {&put.error(), &replace.error(), &tagged.error(), &linked.error()})
        EXPECT_TRUE(is_name_too_long(*e)) << e->to_string();
      // Reads, deletes and conditional updates treat an overlong name as an absent key, since no
      // such file can exist. Only the calls that would create it report the length as an error.
      EXPECT_FALSE(run(s->exists(key)).value());
      EXPECT_EQ(run(s->size(deep)).value(), std::nullopt);
      EXPECT_TRUE(run(s->get(key)).error().is(ErrorKind::NotFound));
      EXPECT_TRUE(run(s->get_ranged(deep, std::nullopt)).error().is(ErrorKind::NotFound));
      EXPECT_EQ(run(s->get_with_etag(key)).value(), std::nullopt);
      EXPECT_EQ(run(s->put_if_match(key, "t", "w")).value(), std::nullopt);
      EXPECT_TRUE(run(s->list(name + "/")).value().empty());
      const std::string keys[] = {key, deep};
      EXPECT_TRUE(run(s->delete_keys(keys)));
      // Calls the batch interface directly to check the backend's own implementation; the
      // reference cast throws if the disk store stops providing it.
      auto batch = run(dynamic_cast<BatchReads&>(*s).get_batch({key, deep}));
      for (auto& r : batch) EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
    }
  }
  EXPECT_TRUE(tmp_files().empty());
}

TEST_F(DiskStorageTest, LongTemporaryNamesAreCut) {
  for (std::size_t n : {1u, 200u, 255u, 1000u}) {
    const std::string target(n, 't');
    auto name = temp_sibling_name(target).value();
    EXPECT_LE(name.size(), kDefaultNameMax) << n;
    // The name keeps up to 150 bytes of the target at its end: a 1-byte target is kept whole, and
    // a 1000-byte one still ends in 150 of its letters. This keeps leftovers recognisable after
    // the cut.
    EXPECT_TRUE(name.ends_with(std::string(std::min<std::size_t>(n, 150), 't'))) << name;
    EXPECT_LE(temp_sibling_name(target, 100).value().size(), 100u);
  }
  // A cut never splits a character: only whole two-byte characters stay.
  std::string accents;
  // Makes 150 characters of two bytes each, 300 bytes in all, so the name has to be cut.
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  auto cut = temp_sibling_name(accents).value();
  // Counts the bytes from the first accent to the end of the name. A name that stopped in the
  // middle of a character would leave an odd count.
  const std::size_t tail = cut.size() - cut.find('\xc3');
  EXPECT_EQ(tail % 2, 0u) << cut;
  EXPECT_TRUE(cut.ends_with("\xc3\xa9"));
}

// A published spool takes the mode every other stored file gets, not the spool's 0600.
TEST_F(DiskStorageTest, PublishedSpoolsFollowTheUmask) {
  // The mask can only be read by setting it, so it is set to a placeholder and put back at once.
  // It belongs to the whole process.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const fs::path spool = dir.path / "private.spool";
  int fd = ::open(spool.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "bytes", 5), 5);
  ::close(fd);
  ASSERT_TRUE(run(s->put_file_if_absent("p/demo-1.0.tar.gz", spool.string(), std::nullopt)).value());
  ASSERT_TRUE(run(s->put_bytes("p/demo-1.0.tar.gz.meta.json", "{}", std::nullopt)));
  struct stat artifact {
  }, sidecar{};
  ASSERT_EQ(::stat((root / "p" / "demo-1.0.tar.gz").c_str(), &artifact), 0);
  ASSERT_EQ(::stat((root / "p" / "demo-1.0.tar.gz.meta.json").c_str(), &sidecar), 0);
  // The expected mode follows the mask of whoever runs the tests: 022 gives 0644, and 077 gives
  // 0600. The second check compares with a file written through put_bytes, so both ways of storing
  // agree.
  EXPECT_EQ(artifact.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(artifact.st_mode & 0777, sidecar.st_mode & 0777);
}

// Shared by the child processes and the parent that checks them; the parent reads one recorded
// digit per race key.
constexpr int kRaceKeys = 20, kRaceIncrements = 20;

// One racing process: create-only writes of every race key, then increments
// of the shared counter by compare-and-swap. Answers its exit status.
asio::awaitable<int> racing_child(std::string root, int p) {
  // A named local: g++ 12 may destroy a temporary inside co_await twice.
  DiskOptions options(root);
  auto opened = co_await open_disk_storage(std::move(options));
  // Each step that can fail has an exit status of its own, from 11 to 15, so the status the parent
  // prints tells where a child stopped.
  if (!opened) co_return 11;
  StorageHandle s = *opened;
  // Collects one character per key in key order, "1" for a create that this process won. It is
  // stored under "wins/" because the parent shares no memory with its children and has to read the
  // outcome from the store.
  std::string wins;
  for (int k = 0; k < kRaceKeys; ++k) {
    std::string key = fmt::format("race/{}", k);
    auto r = co_await s->put_if_none_match(key, fmt::format("proc {}", p));
    if (!r) co_return 12;
    wins += *r ? '1' : '0';
  }
  std::string wins_key = fmt::format("wins/{}", p);
  auto put = co_await s->put_bytes(wins_key, wins, std::nullopt);
  if (!put) co_return 13;
  int done = 0;
  // Losing a swap is expected under contention and simply repeats the read; only a real error or a
  // missing counter ends the process.
  while (done < kRaceIncrements) {
    auto cur = co_await s->get_with_etag("counter");
    if (!cur || !*cur) co_return 14;
    int n = std::stoi((*cur)->first);
    auto tag = co_await s->put_if_match("counter", (*cur)->second, std::to_string(n + 1));
    if (!tag) co_return 15;
    if (*tag) ++done;
  }
  co_return 0;
}

// Several processes race on one directory: each create has exactly one winner
// and no compare-and-swap increment is lost.
TEST(DiskStorageProcesses, RacingWritersAgree) {
  TempDir dir;
  const std::string root = (dir.path / "data").string();
  constexpr int kProcs = 5, kKeys = kRaceKeys, kIncrements = kRaceIncrements;
  {
    // The inner scope ends this runtime before the forks. A fork copies only the calling thread,
    // so a child that inherited a running runtime would have its state, and possibly held locks,
    // without its worker threads.
    auto rt = make_runtime();
    auto s = rt->block_on(open_disk_storage(DiskOptions(root))).value();
    ASSERT_TRUE(rt->block_on(s->put_bytes("counter", "0", std::nullopt)));
  }
  // Serves as a starting gate: no byte is ever written. The children block in read until the last
  // write end is closed, so they begin racing together. Each child must close its own copy of the
  // write end, or its read would not return.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // returns when the parent closes its end
      // The runtime is created after the fork, so its threads belong to this child.
      auto rt = Runtime::create({.worker_threads = 1, .blocking_threads = 2});
      if (!rt) ::_exit(10);
      // The child leaves through _exit, which skips destructors and exit handlers. Otherwise it
      // would delete the shared temporary directory while the others still use it and could flush
      // the parent's buffered output again.
      int code = (*rt)->block_on(racing_child(root, p));
      (*rt)->shutdown();
      ::_exit(code);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  bool all_ok = true;
  for (pid_t pid : kids) {
    int status = 0;
    // Death by a signal counts as a failure too, which is why WIFEXITED is tested before the
    // status. The check does not stop the loop, so every child is waited for before the test can
    // end.
    bool ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << "process " << pid << " status " << status;
    all_ok = all_ok && ok;
  }
  ASSERT_TRUE(all_ok);

  auto rt = make_runtime();
  auto s = rt->block_on(open_disk_storage(DiskOptions(root))).value();
  std::vector<std::string> wins;
  for (int p = 0; p < kProcs; ++p) wins.push_back(rt->block_on(s->get(fmt::format("wins/{}", p))).value());
  for (int k = 0; k < kKeys; ++k) {
    int winners = 0, winner = -1;
    for (int p = 0; p < kProcs; ++p)
      if (wins[p].at(k) == '1') ++winners, winner = p;
    // Exactly one process may have recorded a win for the key, and the content must be that
    // process's own, so the answers and the files have to agree.
    EXPECT_EQ(winners, 1) << "key " << k;
    EXPECT_EQ(rt->block_on(s->get(fmt::format("race/{}", k))).value(), fmt::format("proc {}", winner));
  }
  // Five processes with 20 increments each must leave 100.
  EXPECT_EQ(rt->block_on(s->get("counter")).value(), std::to_string(kProcs * kIncrements));
}

// ---------------------------------------------------------------------------
// The in-memory backend's faults, driven by hand on one io_context.

class MemoryFaults : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> a) {
    return testing::run_to_end(io, std::move(a));
  }
  // Starts a call without finishing it; the result lands in `out`.
  template <typename T>
  void start(asio::awaitable<T> a, std::optional<T>& out, asio::cancellation_slot slot = {}) {
    // The handler keeps a reference to out, so the optional has to outlive the call. The default
    // slot is empty and means that the call cannot be cancelled.
    asio::co_spawn(io, std::move(a), asio::bind_cancellation_slot(slot, [&out](std::exception_ptr e, T v) {
                     if (e) std::rethrow_exception(e);
                     out.emplace(std::move(v));
                   }));
  }
  // Runs what is ready without waiting, so calls held by a gate or a timer stay suspended. An
  // io_context that ran out of work counts as stopped, and without restart the next poll would do
  // nothing.
  void settle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<MemoryStorage> m = MemoryStorage::create();
};

TEST_F(MemoryFaults, FailTheNthMatchingCall) {
  m->set("a/1", "one");
  // Only calls that match both the operation and the key prefix are counted. The get of
  // "b/unrelated" and the exists call do not advance the count, so the second get of "a/1" is the
  // one to fail, and the third works again.
  FaultId id = m->fail_nth({.ops = {StorageOp::Get}, .key = "a/"}, 2, Error("disk on fire"));
  EXPECT_TRUE(run(m->get("a/1")));
  EXPECT_TRUE(run(m->get("b/unrelated")).error().is(ErrorKind::NotFound));
  EXPECT_TRUE(run(m->exists("a/1")).value());
  auto second = run(m->get("a/1"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "disk on fire");
  EXPECT_TRUE(run(m->get("a/1")));
  // Three calls matched, but the fault fired once: hits counts firings.
  EXPECT_EQ(m->hits(id), 1u);
}

TEST_F(MemoryFaults, BucketGoneFromTheNthCall) {
  m->set("k", "v");
  // This fault counts calls of every kind, so the get and the exists use up the first two. From
  // the third on it keeps failing until it is removed.
  FaultId id = m->bucket_gone_from(3);
  EXPECT_TRUE(run(m->get("k")));
  EXPECT_TRUE(run(m->exists("k")));
  for (int i = 0; i < 3; ++i) {
    auto r = run(m->put_bytes("k", "w", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::BucketUnavailable));
    EXPECT_EQ(r.error().message(), "object storage bucket unavailable: bucket memory is gone");
  }
  EXPECT_EQ(m->peek("k"), "v");
  m->remove_fault(id);
  EXPECT_TRUE(run(m->put_bytes("k", "w", std::nullopt)));
}

TEST_F(MemoryFaults, ForcedLostRaces) {
  m->set("doc", "v1");
  auto tag = *m->etag_of("doc");
  // The race is lost once and nothing is changed by it, so the same tag succeeds on the next
  // attempt. With exact set, the key must match as a whole and not as a prefix.
  m->lose_race({.key = "doc", .exact = true}, 1);
  EXPECT_EQ(run(m->put_if_match("doc", tag, "v2")).value(), std::nullopt);
  EXPECT_EQ(m->peek("doc"), "v1");
  EXPECT_TRUE(run(m->put_if_match("doc", tag, "v2")).value());

  m->lose_race({.ops = {StorageOp::PutIfAbsent}}, 1);
  EXPECT_FALSE(run(m->put_if_absent("new", "x", std::nullopt)).value());
  // The call reports that another writer was first although no object exists, so code under test
  // cannot rely on finding a rival's content afterwards.
  EXPECT_EQ(m->peek("new"), std::nullopt);
}

TEST_F(MemoryFaults, RivalWriterBetweenReadAndWrite) {
  m->set("claim", "mine?");
  // The rival acts once: the first tag is stale by the time of the write, and the second round of
  // read and write goes through.
  m->rival_write("claim", "theirs");
  auto read = run(m->get_with_etag("claim")).value();
  EXPECT_EQ(run(m->put_if_match("claim", read->second, "mine")).value(), std::nullopt);
  auto again = run(m->get_with_etag("claim")).value();
  EXPECT_EQ(again->first, "theirs");
  EXPECT_TRUE(run(m->put_if_match("claim", again->second, "mine")).value());
  EXPECT_EQ(m->peek("claim"), "mine");
}

TEST_F(MemoryFaults, FailAfterTheEffectLanded) {
  // Imitates a request that was carried out but whose answer got lost. The caller sees an error
  // although the object is stored, so a retry of a create-only write has to expect its own earlier
  // content.
  m->inject({.match = {.ops = {StorageOp::PutIfNoneMatch}}, .action = fault::FailAfter{Error("timed out")}});
  auto r = run(m->put_if_none_match("k", "landed"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out");
  EXPECT_EQ(m->peek("k"), "landed");
}

TEST_F(MemoryFaults, PausePointHoldsACallUntilOpened) {
  auto gate = std::make_shared<Gate>();
  // The pause holds one matching call, before it has any effect, and lets later ones through.
  m->pause_at({.ops = {StorageOp::PutBytes}}, gate);
  std::optional<Result<void>> paused, free;
  start(m->put_bytes("held", "x", std::nullopt), paused);
  settle();
  EXPECT_EQ(gate->waiting(), 1u);
  EXPECT_FALSE(paused);
  start(m->put_bytes("other", "y", std::nullopt), free);  // the second call is not held
  settle();
  EXPECT_TRUE(free && *free);
  EXPECT_EQ(m->peek("held"), std::nullopt);
  gate->open();
  settle();
  ASSERT_TRUE(paused);
  EXPECT_TRUE(*paused);
  EXPECT_EQ(m->peek("held"), "x");
}

TEST_F(MemoryFaults, CancelledWhilePausedHasNoEffect) {
  auto gate = std::make_shared<Gate>();
  // An empty match applies to any call.
  m->pause_at({}, gate);
  asio::cancellation_signal cancel;
  std::optional<Result<void>> r;
  start(m->put_bytes("k", "x", std::nullopt), r, cancel.slot());
  settle();
  ASSERT_EQ(gate->waiting(), 1u);
  // Cancellation reaches the coroutine through the slot bound in start. It must come back as a
  // Cancelled error inside the result and not as an exception, and the gate must forget the
  // waiter.
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(ErrorKind::Cancelled));
  EXPECT_EQ(gate->waiting(), 0u);
  EXPECT_EQ(m->peek("k"), std::nullopt);
}

TEST_F(MemoryFaults, DelayLetsLaterCallsOvertake) {
  m->delay({.ops = {StorageOp::PutBytes}, .key = "slow"}, std::chrono::milliseconds(30));
  std::optional<Result<void>> slow, quick;
  start(m->put_bytes("slow", "1", std::nullopt), slow);
  start(m->put_bytes("quick", "2", std::nullopt), quick);
  // Polling does not wait for the 30 ms timer, so only the undelayed call can finish here,
  // although it was started second.
  settle();
  EXPECT_TRUE(quick);
  EXPECT_FALSE(slow);
  io.restart();
  // Unlike settle, run blocks until no work is left and so waits out the delay.
  io.run();
  EXPECT_TRUE(slow && *slow);
}

TEST_F(MemoryFaults, CallLog) {
  m->set("k", "v");
  (void)run(m->get("k"));
  (void)run(m->put_if_match("k", "x", "y"));
  std::vector<std::string> keys{"k", "z"};
  (void)run(m->delete_keys(keys));
  auto calls = m->calls();
  // Setting up data with set is not logged. The conditional write is logged although its tag was
  // wrong, and deleting two keys is a single entry.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, StorageOp::Get);
  EXPECT_EQ(calls[1].op, StorageOp::PutIfMatch);
  EXPECT_EQ(calls[2].op, StorageOp::DeleteKeys);
  // The delete does not count among the writes, so a test that wants to see deletes has to name
  // DeleteKeys itself, as the next check does.
  EXPECT_EQ(m->call_count(OpSet::writes()), 1u);
  EXPECT_EQ(m->call_count(OpSet::reads() | OpSet{StorageOp::DeleteKeys}), 2u);
  m->clear_calls();
  EXPECT_TRUE(m->calls().empty());
}

}  // namespace
}  // namespace marlith::storage
