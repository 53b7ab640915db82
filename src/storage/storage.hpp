// storage.hpp: the one storage interface every subsystem reads and writes through,
// its records, entity-tag tokens, ranged reads and the typed storage errors.
#pragma once

#include "model/store_checksum.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_server/file_span.hpp"

namespace marlith::storage {

namespace asio = boost::asio;

// Stored content: opaque bytes, never decoded or re-encoded.
using Bytes = std::string;

// Names one stored version of one key. Opaque to callers: keep it, hand it back
// as `expected_etag`, or compare two tokens of the same backend for equality.
using ETag = std::string;

// One entry of `list`.
struct ListEntry {
  std::string key;                           // full key, prefix included
  std::optional<std::string> last_modified;  // RFC 3339 UTC ending in "Z"; absent outside years 0000-9999
  std::optional<ETag> etag;                  // absent when the store reported no tag at all
  std::uint64_t size = 0;
  bool operator==(const ListEntry&) const = default;
};

// One entry of `list_all` and `list_page`.
struct KeyEntry {
  std::string key;
  ETag etag;  // always present; its parts may be empty
  std::uint64_t size = 0;
  bool operator==(const KeyEntry&) const = default;
};

// The storage service's own checksum of stored bytes ({"algo": "md5", "value": hex}).
using marlith::StoreChecksum;

enum class CopyProvider : std::uint8_t { S3 = 0, Gcs = 1, Azure = 2 };

// Where a bucket can be copied from server-side.
struct CopyTarget {
  std::string bucket;                   // S3/GCS bucket, Azure container
  std::optional<std::string> endpoint;  // as configured; absent for the provider's public endpoint
  std::optional<std::string> account;   // Azure storage account only
  CopyProvider provider = CopyProvider::S3;
  bool operator==(const CopyTarget&) const = default;
};

// Answer of `copy_from` when it does not fail.
struct CopyOutcome {
  enum class Kind : std::uint8_t { NotCopied, Copied };
  Kind kind = Kind::NotCopied;
  std::optional<StoreChecksum> checksum;  // only with Copied, when the store reported a usable MD5

  static CopyOutcome not_copied() { return {}; }
  static CopyOutcome copied(std::optional<StoreChecksum> c) { return {Kind::Copied, std::move(c)}; }
  bool operator==(const CopyOutcome&) const = default;
};

// ---------------------------------------------------------------------------
// Ranged reads

// What a Range header asks of an object of a known size.
struct ByteRange {
  enum class Kind : std::uint8_t { Whole, Span, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;  // Span only: inclusive offsets, first <= last < size
  std::uint64_t last = 0;

  static ByteRange whole() { return {}; }
  static ByteRange span(std::uint64_t f, std::uint64_t l) { return {Kind::Span, f, l}; }
  static ByteRange unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }
  bool operator==(const ByteRange&) const = default;
};

// Reads a single "bytes=" range against `size`. Several ranges, malformed
// values and other units answer Whole, never an error.
ByteRange parse_byte_range(std::optional<std::string_view> range, std::uint64_t size);

// A body read piece by piece, so a large object is never held whole.
// One reader is used by one task at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills up to buf.size() bytes and answers how many; 0 only at the end of the
  // body (or for an empty buf). A failure ends the body: do not read again.
  [[nodiscard]] virtual asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) = 0;

  // A body that is the rest of a run of a local file says where it lies, so
  // a server can send it without reading it; absent otherwise.
  using FileSpan = platform::http::FileSpan;
  virtual std::optional<FileSpan> file_span() const { return std::nullopt; }
};

// A body served from memory (shared, so it can be a snapshot of stored content).
std::unique_ptr<ByteReader> memory_reader(std::shared_ptr<const Bytes> content, std::size_t offset, std::size_t length);
std::unique_ptr<ByteReader> empty_reader();

// Reads the rest of a body; more than `limit` bytes fails.
[[nodiscard]] asio::awaitable<Result<Bytes>> read_all(ByteReader& reader, std::size_t limit);

// The answer of `get_ranged`: a download as HTTP status, headers and body.
struct RangedResponse {
  unsigned status = 200;  // 200 whole, 206 one range, 416 unsatisfiable
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<ByteReader> body;  // never null; empty for 416

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Builds the status and headers for `range` over an object of `size` bytes;
// the caller supplies the body (bytes first..last for 206, all for 200).
RangedResponse ranged_response_head(const ByteRange& range, std::uint64_t size, std::string_view content_type);

// ---------------------------------------------------------------------------
// Typed errors. They travel as the kind of a platform Error, so a caller finds
// them anywhere in a chain with `error.is(ErrorKind::NotFound)` and so on.

struct NotFound {
  std::string key;
  Error into_error() const;  // "not found: {key}"
};

struct BucketUnavailable {
  std::string_view backend;  // "s3", "gcs", "azure" or "object storage"
  std::string detail;
  Error into_error() const;  // "{backend} bucket unavailable: {detail}"
};

struct HomeWriteCorrupt {
  std::string key;
  std::string detail;
  Error into_error() const;  // "home-bucket artifact {key} failed content verification: {detail}"
};

// One failure as an object-store client reports it. Connect and Timeout are
// failures of the client's HTTP layer; Other is any further HTTP-layer kind
// (request, interrupted, decode, unknown). The mapped error carries the kind as
// its ErrorCode (domain StoreClient), so health sorts it without reading text.
struct StoreClientFailure {
  enum class Kind : std::uint8_t {
    NotFound,
    AlreadyExists,
    PreconditionFailed,
    Generic,
    Connect,
    Timeout,
    Other,
    InvalidPath,
    JoinFailure,  // a background task of the client failed
    NotSupported,
    NotModified,
    NotImplemented,
    PermissionDenied,
    Unauthenticated,
    UnknownConfigurationKey,
  };
  Kind kind = Kind::Generic;
  std::string display;               // the failure's own display text
  std::optional<std::string> cause;  // underlying cause kept by generic and not-found failures
};

// "s3", "gcs" and "azure" as they are; anything else is "object storage".
std::string_view backend_kind_name(std::string_view backend);
// Lower-cased text holds one of the stores' "no such bucket/container" codes.
bool names_missing_bucket(std::string_view text);
// A generic or not-found failure whose underlying cause names a missing bucket.
bool is_missing_bucket(const StoreClientFailure& failure);

// Tolerant mapping: absent (the operation answers its absent value) for a plain
// not-found; BucketUnavailable for a not-found naming a missing bucket; else the
// error "{backend}: {op} {key}" over the client failure.
std::optional<Error> map_storage_error(std::string_view backend, const StoreClientFailure& failure, std::string_view op,
                                       std::string_view key);
// Strict mapping: always an error; a not-found stays an error.
Error map_storage_error_strict(std::string_view backend, const StoreClientFailure& failure, std::string_view op,
                               std::string_view key);

// ---------------------------------------------------------------------------
// Keys

// Checks a key (or listing prefix) and answers its path components, "" and "."
// dropped. Refused with "empty key": the empty text. Refused with
// "invalid key component in {key}": "..", a leading "/", a drive prefix ("C:"),
// a backslash, NUL or any control character, and components beginning with
// ".tmp-" (the name of in-flight temporary files).
[[nodiscard]] Result<std::vector<std::string_view>> split_key(std::string_view key);

// RFC 3339 UTC text with fractional seconds trimmed ("1970-01-01T00:00:01.5Z");
// absent when the year falls outside 0000-9999.
std::optional<std::string> format_last_modified(std::int64_t seconds, std::uint32_t nanoseconds);

// The longest names a backend stores: one '/'-separated component of a key, and a
// whole key as callers write it. A write past either fails for good.
struct KeyLimits {
  std::size_t component_bytes = SIZE_MAX;
  std::size_t key_bytes = SIZE_MAX;
  bool operator==(const KeyLimits&) const = default;
};

// Object-store keys (S3, GCS, Azure blob names) are at most this many bytes, storage
// prefix included.
inline constexpr std::size_t kObjectKeyMaxBytes = 1024;

// ---------------------------------------------------------------------------
// The options of the calls that several spellings share.

// What `head` is asked: whether the key is there (exists), its size (size) or its
// token (head_etag).
enum class HeadWant : std::uint8_t { Presence, Size, Etag };
struct HeadOptions {
  HeadWant want = HeadWant::Presence;
};
// One stored object's metadata.
struct ObjectHead {
  std::uint64_t size = 0;
  std::optional<ETag> etag;  // with HeadWant::Etag only
  bool operator==(const ObjectHead&) const = default;
};

// How `read` answers: the whole content (get), the content with its token
// (get_with_etag) or a streamed HTTP answer for a Range header (get_ranged).
enum class ReadForm : std::uint8_t { Whole, WithEtag, Ranged };
struct ReadOptions {
  ReadForm form = ReadForm::Whole;
  std::optional<std::string_view> range;  // Ranged only: the Range header value
};
struct ReadAnswer {
  bool found = true;      // false only with WithEtag; the other forms answer NotFound
  Bytes bytes;            // Whole and WithEtag
  ETag etag;              // WithEtag
  RangedResponse ranged;  // Ranged: its body is never null
};

// Which keys `list_keys` answers: the objects directly below the prefix (list),
// every key at any depth (list_all), or one page of those (list_page).
enum class ListForm : std::uint8_t { Level, All, Page };
struct ListOptions {
  ListForm form = ListForm::Level;
  std::optional<std::string_view> start_after;  // Page only: keys sorting strictly after it
  std::size_t limit = 0;                        // Page only: at most this many
};

// A create-only put of a local file's content.
struct FilePutOptions {
  std::optional<std::string_view> content_type;
};

// ---------------------------------------------------------------------------
// The interface. Every operation may run at the same time as any other on the
// same object, from any task or thread. Keys, prefixes and spans are borrowed
// until the returned awaitable completes: await the call in the same
// expression. Every async operation may fail with an Error whose message names
// the operation and the key over the backend's own failure.
//
// Lost races are answers, never errors: false from the create-only puts, no tag
// from the conditional puts. The caller re-reads and decides again.
class Storage {
 public:
  virtual ~Storage() = default;

  // The object's size, and with HeadWant::Etag its token. Absent key: none. A
  // backend without conditional writes fails HeadWant::Etag with "head_etag: no
  // conditional writes on this backend".
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<ObjectHead>>> head(std::string_view key,
                                                                                HeadOptions options) = 0;
  // Absent key: false.
  [[nodiscard]] asio::awaitable<Result<bool>> exists(std::string_view key);
  // Size in bytes. Absent key: none.
  [[nodiscard]] asio::awaitable<Result<std::optional<std::uint64_t>>> size(std::string_view key);
  // The object in the form `options` asks (see ReadForm). Absent key: NotFound,
  // or with WithEtag an answer that is not `found`.
  [[nodiscard]] virtual asio::awaitable<Result<ReadAnswer>> read(std::string_view key, ReadOptions options) = 0;
  // The object as an HTTP answer for `range` (a Range header value): 200, 206 or
  // 416 with Content-Range "bytes */size"; the body streams from the store.
  // Absent key: NotFound.
  [[nodiscard]] asio::awaitable<Result<RangedResponse>> get_ranged(std::string_view key,
                                                                   std::optional<std::string_view> range);
  // A URL that lets its holder GET the object until it expires; none when this
  // backend cannot make one. The key's existence is not looked at.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<std::string>>> presign(
      std::string_view key, std::chrono::nanoseconds expires_in) = 0;
  // Replaces any existing content.
  [[nodiscard]] virtual asio::awaitable<Result<void>> put_bytes(std::string_view key, Bytes bytes,
                                                                std::optional<std::string_view> content_type) = 0;
  // Create-only. True: this call created the key. False: it existed already
  // (content unchanged; a lost race, not an error).
  [[nodiscard]] virtual asio::awaitable<Result<bool>> put_if_absent(std::string_view key, Bytes bytes,
                                                                    std::optional<std::string_view> content_type) = 0;
  // Create-only, publishing the content of the local file `spool_path`; the spool
  // file is left in place for its owner to remove. Created: the store's MD5 of what
  // it stored (32 lower-case hex digits) where its answer names one, else an empty
  // text. Not created (it existed already; a lost race, not an error): none.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<std::string>>> put_file(std::string_view key,
                                                                                     std::string_view spool_path,
                                                                                     FilePutOptions options) = 0;
  // put_file answering only whether this call created the key.
  [[nodiscard]] asio::awaitable<Result<bool>> put_file_if_absent(std::string_view key, std::string_view spool_path,
                                                                 std::optional<std::string_view> content_type);
  // put_file by its older name.
  [[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> put_file_if_absent_md5(
      std::string_view key, std::string_view spool_path, std::optional<std::string_view> content_type);
  // The whole content. Absent key: NotFound (so absent differs from empty).
  [[nodiscard]] asio::awaitable<Result<Bytes>> get(std::string_view key);
  // The keys `options` asks (see ListForm), ascending by key. Absent: empty. Level
  // entries carry what the store reported; All and Page entries always a token (its
  // parts may be empty) and no modification time.
  [[nodiscard]] virtual asio::awaitable<Result<std::vector<ListEntry>>> list_keys(std::string_view prefix,
                                                                                  ListOptions options) = 0;
  // Every object directly below `prefix` (pass one ending in "/"), ascending by
  // key. Absent: empty.
  [[nodiscard]] asio::awaitable<Result<std::vector<ListEntry>>> list(std::string_view prefix);
  // Every key beginning with `prefix`, at any depth, ascending by key. Absent: empty.
  [[nodiscard]] asio::awaitable<Result<std::vector<KeyEntry>>> list_all(std::string_view prefix);
  // At most `limit` keys beginning with `prefix` that sort strictly after
  // `start_after`.
  [[nodiscard]] asio::awaitable<Result<std::vector<KeyEntry>>> list_page(std::string_view prefix,
                                                                         std::optional<std::string_view> start_after,
                                                                         std::size_t limit);
  // Deletes in order; an absent key counts as deleted. On a failure the keys
  // before it stay deleted and later ones are not touched.
  [[nodiscard]] virtual asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) = 0;
  // True when the backend can take part in a multi-bucket topology.
  virtual bool supports_conditional_writes() const = 0;
  // True when create-only and compare-and-swap puts are atomic against every
  // writer of the store, other processes included, so nodes sharing it can
  // hold a leader lease in it. Default: supports_conditional_writes().
  virtual bool supports_shared_lease() const { return supports_conditional_writes(); }
  // True when confirm_stored_md5 can be relied on.
  virtual bool supports_md5_check() const = 0;
  // The names this backend can store. Default: no limit.
  virtual KeyLimits key_limits() const { return {}; }
  // The whole content with its token. Absent key: none.
  [[nodiscard]] asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> get_with_etag(std::string_view key);
  // The token without the content. Absent key: none.
  [[nodiscard]] asio::awaitable<Result<std::optional<ETag>>> head_etag(std::string_view key);
  // Create-only. The new token when this call created the key; none when it
  // existed (a lost race, not an error).
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<ETag>>> put_if_none_match(std::string_view key,
                                                                                       Bytes bytes) = 0;
  // Replaces only while the stored token equals `expected_etag` (byte for byte).
  // The new token on success; none when the token differed or the key is gone.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<ETag>>> put_if_match(std::string_view key,
                                                                                  std::string_view expected_etag,
                                                                                  Bytes bytes) = 0;
  // This bucket as a server-side copy source. Default: none.
  virtual std::optional<CopyTarget> copy_target() const;
  // Who the backend's credentials belong to, where the store can tell. Default: none.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<std::string>>> credential_identity();
  // Server-side copy of `source_key` on `source` to `dest_key` here, overwriting.
  // `size` is the source's size (0 when unknown). Default: NotCopied, no I/O.
  [[nodiscard]] virtual asio::awaitable<Result<CopyOutcome>> copy_from(const CopyTarget& source,
                                                                       std::string_view source_key,
                                                                       std::string_view dest_key, std::uint64_t size);
  // Checks the stored object against the uploaded content's MD5 (32 hex digits)
  // and answers the checksum to record; HomeWriteCorrupt when the stored bytes
  // are proven wrong. Default: none.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<StoreChecksum>>> confirm_stored_md5(std::string_view key,
                                                                                                 std::string_view md5);
};

using StorageHandle = std::shared_ptr<Storage>;

// A page of `all` (ascending): at most `limit` entries sorting strictly after
// `start_after`. For backends that list a page by listing everything.
std::vector<ListEntry> page_of(std::vector<ListEntry> all, std::optional<std::string_view> start_after,
                               std::size_t limit);

}  // namespace marlith::storage
