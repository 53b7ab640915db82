// object_storage.cpp: keys to object paths, tokens, listings, staged large
// uploads and the mapping of client failures onto the storage contract.
#include "storage/object_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>

#include "model/layout.hpp"
#include "platform/ascii.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"
#include "platform/async_primitives.hpp"

namespace marlith::storage {
namespace {

using Kind = StoreClientFailure::Kind;

// Implements the storage contract on top of an ObjectClient: a key is checked, escaped into an
// object path under the optional prefix, sent to the client, and the client's failure is mapped to
// an error or to "absent". Losing a create-only or conditional write is an ordinary answer, not an
// error. Large files go up in parts to a staging object, which is then copied onto the key only if
// the key is free. After such a copy the stored object is checked again, because another upload
// may have landed on the same key.
bool needs_escape(unsigned char c) {
  if (c >= 0x80 || c < 0x20 || c == 0x7f) return true;
  static constexpr std::string_view special = "\"`#%*/<>?[\\]^{|}~";
  return special.find(static_cast<char>(c)) != std::string_view::npos;
}

// Answers -1 for anything but a hex digit, so callers must test the sign before using the value.
// Both letter cases are accepted, although object_path writes upper case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error not_found_error(std::string_view key) { return NotFound{std::string(key)}.into_error(); }

// A not-found from a read that must fail: NotFound, or BucketUnavailable when it names the bucket.
Error strict_not_found(std::string_view backend, const StoreClientFailure& f, std::string_view op,
                       std::string_view key) {
  // A missing bucket must not look like a missing key: a caller may take an absent key as normal,
  // while an absent bucket means the store itself is unusable.
  if (f.kind == Kind::NotFound && !is_missing_bucket(f)) return not_found_error(key);
  return map_storage_error_strict(backend, f, op, key);
}

// A store may refuse a conditional write with either kind, depending on how it words the refusal.
// Both mean that the condition did not hold and that this call wrote nothing.
bool lost_race(const StoreClientFailure& f) {
  return f.kind == Kind::AlreadyExists || f.kind == Kind::PreconditionFailed;
}

std::optional<std::string> to_rfc3339(std::optional<std::int64_t> secs) {
  if (!secs) return std::nullopt;
  auto text = format_last_modified(*secs, 0);
  return text;
}

// Aborts an unfinished multipart upload from a task of its own, so a call that
// is dropped mid-way (time limit, shutdown) leaves no open upload behind.
class UploadGuard {
 public:
  // Takes the executor up front because a destructor cannot co_await to ask for it. The shared
  // owner keeps the storage, and with it the client, alive for the clean-up task.
  UploadGuard(std::shared_ptr<ObjectStorage> owner, asio::any_io_executor ex, std::string path, std::string id)
      : owner_(std::move(owner)), ex_(std::move(ex)), path_(std::move(path)), id_(std::move(id)) {}
  // A copy would abort the same upload a second time, possibly after the original was disarmed.
  UploadGuard(const UploadGuard&) = delete;
  UploadGuard& operator=(const UploadGuard&) = delete;
  ~UploadGuard() {
    // An empty owner means disarm() ran, so the upload was completed or is being dropped by other
    // means.
    if (!owner_) return;
    auto owner = std::move(owner_);
    // The lambda itself is handed to co_spawn, which keeps it alive while the coroutine runs; its
    // captures would dangle if it were called here and only the result passed on. They are copies
    // because this guard is gone before the task ends.
    asio::co_spawn(
        ex_,
        [owner, path = path_, id = id_]() -> asio::awaitable<void> {
          // The failure that dropped the upload may be the store going away for a moment;
          // a client that fails fast would not retry it, so try a few times, ~8 s in all.
          auto delay = std::chrono::milliseconds(500);
          // Five attempts with waits of 0.5, 1, 2 and 4 seconds between them, 7.5 seconds of
          // waiting in all. After the fifth failure the upload is left open and a warning names
          // its path.
          for (int attempt = 1;; ++attempt) {
            auto r = co_await owner->client().abort_multipart(path, id);
            // Gone already counts as aborted.
            if (r || r.error().kind == StoreClientFailure::Kind::NotFound) co_return;
            if (attempt >= 5) {
              platform::log::warn("marlith::storage", "could not abort an unfinished multipart upload",
                                  {{"path", path}, {"error", r.error().display}});
              co_return;
            }
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
            delay *= 2;
          }
        },
        asio::detached);
  }
  void disarm() { owner_.reset(); }

 private:
  std::shared_ptr<ObjectStorage> owner_;
  asio::any_io_executor ex_;
  std::string path_;
  std::string id_;
};

// Owns one file descriptor and closes it on destruction; -1 means that it holds none. Copying is
// off because two owners would close the same number twice, the second time perhaps hitting a file
// opened since.
struct FileCloser {
  int fd = -1;
  FileCloser() = default;
  explicit FileCloser(int f) : fd(f) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Error store_failure_error(const StoreClientFailure& f) {
  // The cause becomes the innermost text and the display text is put around it, unless the two are
  // equal, which would print the same words twice.
  Error e(f.cause ? *f.cause : f.display);
  if (f.cause && *f.cause != f.display) e = std::move(e).context(f.display);
  // The kind travels as a numeric code, so a caller can still tell failures apart after more
  // context has been wrapped around the text.
  e.set_code({ErrorCode::Domain::StoreClient, static_cast<int>(f.kind)});
  return e;
}

// Builds the form in which names are stored: empty segments vanish, "." and ".." are escaped so
// that no URL handling can resolve them, and special bytes become %XX. For example "a//b/../c#1"
// becomes "a/b/%2E%2E/c%231". The percent sign is escaped too, which is what lets
// decode_object_path restore the text.
std::string object_path(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The test is <= so that an empty text or a trailing slash still runs one last round, with an
  // empty segment that adds nothing.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    std::string_view seg = text.substr(start, end - start);
    if (!seg.empty()) {
      if (!out.empty()) out += '/';
      if (seg == ".") out += "%2E";
      else if (seg == "..") out += "%2E%2E";
      else
        for (unsigned char c : seg) {
          if (needs_escape(c)) out += fmt::format("%{:02X}", c);
          else out += static_cast<char>(c);
        }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> decode_object_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must lie inside the text: in "%2E" the index 0 + 2 is below the size 3, while
    // "%2" is refused.
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the decoded bytes, since one character can span several escapes, as in "%C3%A9". A
  // name that is not UTF-8 cannot be a key, and listings skip it.
  if (!platform::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Packs entity tag and version into one opaque token with the byte 0x1F between them; the
// separator is there even when a half is missing. A version "null", which S3 gives objects written
// without versioning, is left out so that it never becomes a condition. Tag "abc" with version "7"
// gives abc, 0x1F, 7.
ETag etag_token(const std::optional<std::string>& etag, const std::optional<std::string>& version) {
  ETag t = etag.value_or("");
  t += '\x1f';
  if (version && *version != "null") t += *version;
  return t;
}

// The inverse of etag_token. A token without the separator is taken as a bare entity tag, because
// substr with npos yields the whole text. Empty halves come back as none, so a token holding just
// the separator carries no condition.
std::pair<std::optional<std::string>, std::optional<std::string>> split_etag_token(std::string_view expected) {
  auto sep = expected.find('\x1f');
  std::string_view e = expected.substr(0, sep);
  std::string_view v = sep == std::string_view::npos ? std::string_view() : expected.substr(sep + 1);
  auto part = [](std::string_view p) { return p.empty() ? std::nullopt : std::optional<std::string>(p); };
  return {part(e), part(v)};
}

// Finds the deepest directory that covers every key beginning with key_prefix. With prefix "data"
// and key_prefix "logs/20" it gives "data/logs", and the caller filters out names that do not
// begin with "logs/20". Without a prefix and without a slash there is no directory to narrow to,
// so the answer is none.
std::optional<std::string> listing_dir_path(const std::optional<std::string>& prefix, std::string_view key_prefix) {
  auto slash = key_prefix.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(key_prefix.substr(0, slash + 1));
  if (prefix) return object_path(*prefix + "/" + dir);
  if (slash == std::string_view::npos) return std::nullopt;
  return object_path(dir);
}

std::string md5_hex(std::string_view bytes) { return platform::crypto::hex_lower(platform::crypto::md5(bytes)); }

// Tests form only. An S3 multipart tag ends in a dash and a part count, so it fails on length and
// on the dash.
bool is_md5_hex(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

// Answers 0 for equal, 1 when the two cannot be compared (one is absent or the algorithms differ)
// and 2 for a real mismatch. Callers must keep 1 and 2 apart, as 1 is no evidence of different
// bytes.
int compare_store_checksums(const std::optional<StoreChecksum>& a, const std::optional<StoreChecksum>& b) {
  if (!a || !b) return 1;
  if (a->algo != b->algo) return 1;
  if (a->value.size() != b->value.size()) return 2;
  return platform::ascii::lower(a->value) == platform::ascii::lower(b->value) ? 0 : 2;
}

// The time, process id and a process-wide counter make the name distinct: two calls in the same
// nanosecond still differ by the counter. The atomic lets threads draw numbers without a lock.
std::string staging_key(std::string_view key) {
  static std::atomic<std::uint64_t> staging_counter{0};
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::uint64_t n = staging_counter.fetch_add(1);
  // The qualification is needed, because inside this namespace the plain name finds this function
  // and hides the outer one. A clock before 1970 would give a negative count, which is clamped to
  // 0 instead of wrapping to a huge number.
  return marlith::staging_key(ns < 0 ? 0 : static_cast<std::uint64_t>(ns), static_cast<std::uint32_t>(::getpid()), n,
                              key);
}

ObjectStorage::ObjectStorage(std::shared_ptr<ObjectClient> client, std::string_view backend,
                             std::optional<std::string> prefix)
    : client_(std::move(client)), backend_(backend), prefix_(std::move(prefix)) {
  // The escaped prefix is kept beside the raw one: path_of joins raw text and escapes the whole,
  // while relative_name compares with names that are already escaped.
  if (prefix_) prefix_path_ = object_path(*prefix_);
}

std::string ObjectStorage::path_of(std::string_view key) const {
  if (prefix_) return object_path(*prefix_ + "/" + std::string(key));
  return object_path(key);
}

// Turns a listed location back into a key, or none when it lies outside the prefix or does not
// decode. The test for "/" right after the prefix matters: with prefix "data", "data/x" gives "x"
// but "database/x" is refused.
std::optional<std::string> ObjectStorage::relative_name(std::string_view location) const {
  std::string_view rel = location;
  if (prefix_path_) {
    const auto& p = *prefix_path_;
    if (location.size() <= p.size() || !location.starts_with(p) || location[p.size()] != '/') return std::nullopt;
    rel = location.substr(p.size() + 1);
  }
  return decode_object_path(rel);
}

// An absent key is a successful empty answer; it is an error only where map_storage_error yields
// one. The token is filled just for HeadWant::Etag, which also changes the operation name in error
// texts.
asio::awaitable<Result<std::optional<ObjectHead>>> ObjectStorage::head(std::string_view key_in, HeadOptions options) {
  using Out = std::optional<ObjectHead>;
  // The parameter is a view, and the caller's buffer need not outlive a suspension, so the key is
  // copied before the first co_await. The other methods that take views copy their keys for the
  // same reason.
  std::string key(key_in);
  const bool tagged = options.want == HeadWant::Etag;
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  auto h = co_await client_->head(path_of(key));
  if (!h) {
    if (auto e = map_storage_error(backend_, h.error(), tagged ? "head_etag" : "head", key))
      co_return fail(std::move(*e));
    co_return Out();
  }
  ObjectHead out{.size = h->size};
  if (tagged) out.etag = etag_token(h->etag, h->version);
  co_return Out(std::move(out));
}

asio::awaitable<Result<ReadAnswer>> ObjectStorage::read(std::string_view key_in, ReadOptions options) {
  std::string key(key_in);
  // Only the ranged form hands back a stream; the other two read the object into memory through
  // read_whole.
  if (options.form != ReadForm::Ranged)
    co_return co_await read_whole(std::move(key), options.form == ReadForm::WithEtag);
  std::optional<std::string> range;
  if (options.range) range = std::string(*options.range);
  auto ranged = co_await read_ranged(std::move(key), std::move(range));
  if (!ranged) co_return fail(std::move(ranged.error()));
  co_return ReadAnswer{.ranged = std::move(*ranged)};
}

asio::awaitable<Result<RangedResponse>> ObjectStorage::read_ranged(std::string key,
                                                                   std::optional<std::string> range_text) {
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  const std::string path = path_of(key);
  // Captures path and key by reference, which holds because it is awaited only inside this call,
  // while both are still in the frame.
  auto whole = [&]() -> asio::awaitable<Result<RangedResponse>> {
    auto g = co_await client_->get(path, std::nullopt);
    if (!g) co_return fail(strict_not_found(backend_, g.error(), "get", key));
    RangedResponse r = ranged_response_head(ByteRange::whole(), g->meta.size,
                                            g->meta.content_type.value_or("application/octet-stream"));
    r.body = std::move(g->body);
    co_return r;
  };
  // Without a range a single GET is enough. With one, a HEAD comes first, since a suffix or
  // open-ended range can only be resolved once the object's size is known.
  if (!range_text) co_return co_await whole();
  auto h = co_await client_->head(path);
  if (!h) co_return fail(strict_not_found(backend_, h.error(), "head", key));
  const ByteRange br = parse_byte_range(*range_text, h->size);
  // An unsatisfiable range is an answer, not a failure: the head describes it to the caller and
  // the body is an empty reader, so no GET is sent.
  if (br.kind == ByteRange::Kind::Unsatisfiable) {
    RangedResponse r = ranged_response_head(br, h->size, "application/octet-stream");
    r.body = empty_reader();
    co_return r;
  }
  if (br.kind == ByteRange::Kind::Whole) co_return co_await whole();
  // Both ends are inclusive, as ObjectClient::get expects: {0, 99} asks for 100 bytes.
  const std::pair span{br.first, br.last};
  auto g = co_await client_->get(path, span);
  if (!g) co_return fail(strict_not_found(backend_, g.error(), "get", key));
  RangedResponse r = ranged_response_head(br, h->size, g->meta.content_type.value_or("application/octet-stream"));
  r.body = std::move(g->body);
  co_return r;
}

asio::awaitable<Result<std::optional<std::string>>> ObjectStorage::presign(std::string_view key_in,
                                                                           std::chrono::nanoseconds expires_in) {
  std::string key(key_in);
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  // Rounds up, so the URL never expires before the time asked for: 1.5 s becomes 2 s, and 0.5 s
  // becomes 1 s where truncation would give 0.
  auto secs = std::chrono::ceil<std::chrono::seconds>(expires_in);
  auto url = co_await client_->presign_get(path_of(key), secs);
  if (!url) co_return fail(std::move(url.error()).contextf("{}: presign {}", backend_, key));
  co_return std::move(*url);
}

asio::awaitable<Result<void>> ObjectStorage::put_bytes(std::string_view key_in, Bytes bytes,
                                                       std::optional<std::string_view> content_type) {
  std::string key(key_in);
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  PutOptions o;
  if (content_type) o.content_type = std::string(*content_type);
  PutBody body = std::move(bytes);
  auto r = co_await client_->put(path_of(key), std::move(body), std::move(o));
  if (!r) co_return fail(map_storage_error_strict(backend_, r.error(), "put", key));
  co_return Result<void>();
}

// Answers true when this call created the object and false when the key was already taken. Other
// failures become errors. It expects a key that its caller has already checked.
asio::awaitable<Result<bool>> ObjectStorage::create_only_put(std::string key, PutBody body,
                                                             std::optional<std::string> content_type) {
  PutOptions o{.mode = PutMode::CreateOnly, .content_type = std::move(content_type)};
  auto r = co_await client_->put(path_of(key), std::move(body), std::move(o));
  if (r) co_return true;
  if (lost_race(r.error())) co_return false;
  co_return fail(map_storage_error_strict(backend_, r.error(), "put_if_absent", key));
}

// Like create_only_put, with an optional string for an answer: none means the key was taken, an
// empty string means created without a known MD5, and 32 hex digits are the MD5 the store
// reported.
asio::awaitable<Result<std::optional<std::string>>> ObjectStorage::create_only_put_md5(
    std::string key, PutBody body, std::optional<std::string> content_type) {
  PutOptions o{.mode = PutMode::CreateOnly, .content_type = std::move(content_type)};
  auto r = co_await client_->put(path_of(key), std::move(body), std::move(o));
  if (!r) {
    if (lost_race(r.error())) co_return std::optional<std::string>{};
    co_return fail(map_storage_error_strict(backend_, r.error(), "put_if_absent", key));
  }
  // A single S3 PUT's entity tag is the MD5 of the body the store kept.
  std::string md5;
  // Only S3 tags are read this way. After the quotes are stripped the tag must still look like an
  // MD5; otherwise the answer stays the empty string and the object still counts as created.
  if (backend_ == "s3" && r->etag) {
    std::string_view e = *r->etag;
    while (!e.empty() && (e.front() == '"' || e.front() == ' ')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == '"' || e.back() == ' ')) e.remove_suffix(1);
    std::string lowered = platform::ascii::lower(e);
    if (is_md5_hex(lowered)) md5 = std::move(lowered);
  }
  co_return std::optional<std::string>(std::move(md5));
}

asio::awaitable<Result<bool>> ObjectStorage::put_if_absent(std::string_view key_in, Bytes bytes,
                                                           std::optional<std::string_view> content_type) {
  std::string key(key_in);
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  std::optional<std::string> ct;
  if (content_type) ct = std::string(*content_type);
  PutBody body = std::move(bytes);
  co_return co_await create_only_put(std::move(key), std::move(body), std::move(ct));
}

// Chooses the upload by size. Up to kSinglePutLimit the spool is read into memory and sent in one
// PUT, the only path here that can report an MD5. Above it, the file goes up in parts if the store
// keeps multipart publishing create-only, and as one streamed PUT if not. The answer is none when
// the key was taken.
asio::awaitable<Result<std::optional<std::string>>> ObjectStorage::put_file(std::string_view key_in,
                                                                            std::string_view spool_in,
                                                                            FilePutOptions options) {
  const std::optional<std::string_view> content_type = options.content_type;
  using Out = std::optional<std::string>;
  // Maps the plain created/taken answer of the other upload paths onto this method's form: true
  // becomes an empty string (created, MD5 unknown) and false becomes none.
  auto as_out = [](Result<bool> created) -> Result<Out> {
    if (!created) return fail(std::move(created.error()));
    return *created ? Out(std::string()) : Out();
  };
  std::string key(key_in), spool(spool_in);
  std::optional<std::string> ct;
  if (content_type) ct = std::string(*content_type);
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  auto job1 = [spool]() -> Result<std::uint64_t> {
    struct stat s {};
    if (::stat(spool.c_str(), &s) != 0)
      return fail(Error(std::strerror(errno), ErrorKind::Io).contextf("stat upload spool {}", spool));
    return static_cast<std::uint64_t>(s.st_size);
  };
  // The size picks the path and is later compared with the bytes read, so the spool must not
  // change after this point.
  auto st = co_await platform::run_blocking(std::move(job1));
  if (!st) co_return fail(std::move(st.error()));
  if (*st <= kSinglePutLimit) {
    auto job2 = [spool, n = *st]() -> Result<std::string> {
      FileCloser f{::open(spool.c_str(), O_RDONLY | O_CLOEXEC)};
      if (f.fd < 0) return fail(Error(std::strerror(errno), ErrorKind::Io).contextf("read upload spool {}", spool));
      std::string out;
      out.reserve(n);
      std::string chunk(kSpoolReadChunk, '\0');
      while (true) {
        ssize_t got = ::read(f.fd, chunk.data(), chunk.size());
        // A signal can interrupt a read before any byte arrives. That is no failure, so the read
        // is repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(Error(std::strerror(errno), ErrorKind::Io).contextf("read upload spool {}", spool));
        if (got == 0) break;
        out.append(chunk.data(), static_cast<std::size_t>(got));
      }
      return out;
    };
    auto bytes = co_await platform::run_blocking(std::move(job2));
    if (!bytes) co_return fail(std::move(bytes.error()));
    PutBody whole = std::move(*bytes);
    co_return co_await create_only_put_md5(std::move(key), std::move(whole), std::move(ct));
  }
  if (!multipart_create_only()) {
    // The store would let a completion replace an existing object: one
    // streamed create-only PUT keeps the create atomic instead.
    PutBody streamed = platform::FileRange{spool, 0, *st};
    auto created = co_await create_only_put(std::move(key), std::move(streamed), std::move(ct));
    co_return as_out(std::move(created));
  }
  auto created = co_await staged_put(std::move(key), std::move(spool), *st, std::move(ct), direct_multipart());
  co_return as_out(std::move(created));
}

asio::awaitable<Result<bool>> ObjectStorage::put_growing_file_if_absent(std::string_view key_in,
                                                                        std::shared_ptr<GrowingFile> file,
                                                                        std::optional<std::string_view> content_type) {
  std::string key(key_in);
  std::optional<std::string> ct;
  if (content_type) ct = std::string(*content_type);
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  // Only S3 objects in this size band are sent while the spool is still being written. Smaller
  // ones wait for the end and then use the single PUT, and larger ones the multipart path; both
  // are chosen in put_file.
  if (backend_ == "s3" && file->length() > kSinglePutLimit && file->length() <= kSingleStreamedPutLimit) {
    PutBody body = file;
    auto created = co_await create_only_put(key, std::move(body), ct);
    // Returns on either answer, created or taken. Only a failed send goes on to the second attempt
    // below.
    if (created) co_return created;
    // The spool's own failure stands; a failed send is tried once more from the whole spool.
    auto whole = co_await file->finished();
    if (!whole) co_return fail(std::move(whole.error()));
    platform::log::warn("marlith::storage", "streamed put failed; sending it again from the spool",
                        {{"key", key}, {"error", created.error().to_string()}});
  } else {
    auto whole = co_await file->finished();
    if (!whole) co_return fail(std::move(whole.error()));
  }
  co_return co_await put_file_if_absent(key, file->path(), content_type);
}

// The MD5 a store reports for an object: its own (GCS, Azure), or an S3 entity tag that
// is one; none for a multipart tag or an encrypted object's.
std::optional<std::string> reported_md5(const ObjectMeta& meta, std::string_view backend) {
  // A digest the store reports as such is used as it is, whatever the backend. Reading the entity
  // tag as an MD5 is the fallback for S3 alone.
  if (meta.md5_hex) return platform::ascii::lower(*meta.md5_hex);
  if (backend != "s3" || !meta.etag) return std::nullopt;
  std::string_view e = platform::ascii::trim_ows(*meta.etag);
  while (!e.empty() && e.front() == '"') e.remove_prefix(1);
  while (!e.empty() && e.back() == '"') e.remove_suffix(1);
  // A tag of 32 hex digits, a dash and "3" is 34 characters long and fails the test, so a
  // multipart object reports none.
  std::string lowered = platform::ascii::lower(e);
  if (!is_md5_hex(lowered)) return std::nullopt;
  return lowered;
}

// A large spool goes up in multipart parts: staged_put reads it into parts sent
// a few at a time, completes the upload, and (unless the parts went straight to
// the key) publishes the staged object with a create-only copy.
namespace {

// One multipart upload under way: where its parts go and the id the store gave it.
struct MultipartUpload {
  std::shared_ptr<ObjectClient> client;
  std::string_view backend;
  std::string path;
  std::string id;
};

// The descriptor goes into a shared FileCloser, so it stays open while a read job still holds it
// and closes with the last holder, on error paths too.
asio::awaitable<Result<std::shared_ptr<FileCloser>>> open_spool(std::string spool) {
  auto job = [spool]() -> Result<int> {
    int fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error(std::strerror(errno), ErrorKind::Io).contextf("open upload spool {}", spool));
    return fd;
  };
  auto opened = co_await platform::run_blocking(std::move(job));
  if (!opened) co_return fail(std::move(opened.error()));
  auto file = std::make_shared<FileCloser>();
  file->fd = *opened;
  co_return file;
}

// The next chunk of the spool; empty at its end.
asio::awaitable<Result<std::string>> read_spool_chunk(std::shared_ptr<FileCloser> file) {
  // The job holds its own reference to the file, so the descriptor cannot be closed under a
  // running read. Reads continue at the descriptor's own offset, so only one may be under way at a
  // time.
  auto job = [file]() -> Result<std::string> {
    std::string buf(kSpoolReadChunk, '\0');
    while (true) {
      ssize_t got = ::read(file->fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(Error(std::strerror(errno), ErrorKind::Io).context("read upload spool"));
      // A read may return less than the buffer. The chunk is cut to what arrived, and only zero
      // bytes mean the end of the file.
      buf.resize(static_cast<std::size_t>(got));
      return buf;
    }
  };
  co_return co_await platform::run_blocking(std::move(job));
}

// Answers the upload id.
asio::awaitable<Result<std::string>> begin_upload(ObjectClient& client, std::string_view backend, std::string_view key,
                                                  const std::string& stage_path,
                                                  const std::optional<std::string>& content_type) {
  PutOptions begin_options{.content_type = content_type};
  auto begun = co_await client.begin_multipart(stage_path, std::move(begin_options));
  if (begun) co_return std::move(*begun);
  // A missing bucket gets the strict mapping, so callers can recognise it as such. Other failures
  // keep the client's text and name the path where the upload was to begin.
  if (is_missing_bucket(begun.error()))
    co_return fail(map_storage_error_strict(backend, begun.error(), "begin multipart", key));
  co_return fail(store_failure_error(begun.error()).contextf("{}: {} {}", backend, "begin multipart", stage_path));
}

// The parts of one upload under way, oldest first, and the entity tags of those
// settled, in part order.
class PartQueue {
 public:
  // Keeps a reference to the upload, so the MultipartUpload must outlive the queue; staged_put
  // declares it first for that reason.
  PartQueue(const MultipartUpload& upload, asio::any_io_executor ex) : upload_(upload), ex_(std::move(ex)) {}

  std::size_t in_flight() const { return in_flight_.size(); }
  int sent() const { return part_no_; }

  void send(std::string bytes) {
    // Part numbers start at 1, as multipart protocols require, and rise in sending order.
    ++part_no_;
    // The lambda captures nothing and takes everything as parameters, because they are copied into
    // the coroutine's frame. Captures would die with the temporary lambda while the part is still
    // being sent.
    in_flight_.push_back(platform::spawn(
        ex_,
        [](std::shared_ptr<ObjectClient> c, std::string path, std::string id, int n,
           std::string b) -> asio::awaitable<StoreResult<std::string>> {
          co_return co_await c->put_part(std::move(path), std::move(id), n, std::move(b));
        }(upload_.client, upload_.path, upload_.id, part_no_, std::move(bytes)),
        "multipart part"));
  }

  // Waits for the oldest part and keeps its entity tag.
  asio::awaitable<Result<void>> settle_oldest() {
    // The queue must not be empty. Taking the front each time puts the tags in part order even
    // when a later part finishes first, and completion relies on that order.
    auto task = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto r = co_await task.join();
    // Two layers can fail: the task itself, by abort or exception, and then the store's answer
    // inside it. Both get the same context.
    if (!r) co_return fail(std::move(r.error()).context("multipart part upload"));
    if (!*r) co_return fail(store_failure_error(r->error()).context("multipart part upload"));
    etags_.push_back(std::move(**r));
    co_return Result<void>();
  }

  void abort_all() {
    for (auto& t : in_flight_) t.abort();
  }

  std::vector<std::string>& etags() { return etags_; }

 private:
  using PartTask = platform::JoinHandle<StoreResult<std::string>>;
  const MultipartUpload& upload_;
  asio::any_io_executor ex_;
  std::deque<PartTask> in_flight_;
  std::vector<std::string> etags_;
  int part_no_ = 0;
};

struct SpoolParts {
  std::uint64_t bytes = 0;  // read from the spool
  std::string tail;         // the last part, short and not yet sent
  std::string md5;          // of every byte read, as 32 lower-case hex digits
};

// Reads the spool to its end, sending each full part with at most
// kMaxPartsInFlight of them under way.
asio::awaitable<Result<SpoolParts>> send_spool_parts(std::shared_ptr<FileCloser> file, PartQueue& parts) {
  SpoolParts out;
  // The part being filled is the result's tail itself, so whatever is left when the spool ends is
  // handed back without another step.
  std::string& part = out.tail;
  part.reserve(kMultipartPartSize);
  platform::crypto::Md5 md5;
  while (true) {
    auto chunk = co_await read_spool_chunk(file);
    if (!chunk) co_return fail(std::move(chunk.error()));
    if (chunk->empty()) break;
    out.bytes += chunk->size();
    md5.update(*chunk);
    // Makes room before the chunk is added, so a send below never takes the count past
    // kMaxPartsInFlight. Memory is thus bounded by the parts under way and the one being filled,
    // whatever the size of the spool.
    while (parts.in_flight() >= kMaxPartsInFlight) {
      auto r = co_await parts.settle_oldest();
      if (!r) co_return fail(std::move(r.error()));
    }
    part += *chunk;
    // Parts are cut at chunk ends, so one may exceed kMultipartPartSize by less than a chunk but
    // never falls short of it. Only the last part may be short.
    if (part.size() >= kMultipartPartSize) {
      parts.send(std::move(part));
      // A moved-from string has unspecified content, so it is replaced before it is filled again.
      part = std::string();
      part.reserve(kMultipartPartSize);
    }
  }
  out.md5 = platform::crypto::hex_lower(md5.finish());
  co_return out;
}

Error finish_error(const MultipartUpload& upload, Error cause) {
  return std::move(cause).contextf("{}: finish multipart {}", upload.backend, upload.path);
}

// Sends the tail (the only part of an empty spool) and waits for every part.
asio::awaitable<Result<void>> finish_parts(const MultipartUpload& upload, PartQueue& parts, std::string tail) {
  // A spool that ends exactly on a part boundary has an empty tail and needs no further part. An
  // empty spool has sent nothing, so one empty part goes out to let the upload be completed.
  if (!tail.empty() || parts.sent() == 0) parts.send(std::move(tail));
  while (parts.in_flight() > 0) {
    auto r = co_await parts.settle_oldest();
    if (!r) {
      // One part lost means that the upload cannot be completed, so the remaining sends are
      // stopped. The caller's guard then aborts the upload at the store.
      parts.abort_all();
      co_return fail(finish_error(upload, std::move(r.error())));
    }
  }
  co_return Result<void>();
}

// false: `create_only` and the key was taken meanwhile (the upload stays open).
asio::awaitable<Result<bool>> complete_upload(const MultipartUpload& upload, std::vector<std::string> etags,
                                              bool create_only) {
  auto done = co_await upload.client->complete_multipart(upload.path, upload.id, std::move(etags), create_only);
  if (done) co_return true;
  // A lost race is an answer only for a create-only completion. For a staging object nobody else
  // should hold the name, so the same refusal is reported as an error.
  if (create_only && lost_race(done.error())) co_return false;
  co_return fail(finish_error(upload, store_failure_error(done.error())));
}

// Drops the parts of an upload that will not be completed, at once.
asio::awaitable<void> drop_upload(const MultipartUpload& upload) {
  auto aborted = co_await upload.client->abort_multipart(upload.path, upload.id);
  // An upload the store no longer knows is as good as aborted. Other failures are only logged,
  // since the caller's answer is already settled.
  if (!aborted && aborted.error().kind != Kind::NotFound)
    platform::log::warn("marlith::storage", "could not abort an unfinished multipart upload",
                        {{"path", upload.path}, {"error", aborted.error().display}});
}

// Copies the staged object onto its key unless the key exists (false), then removes it.
// `etag`: the new object's entity tag, when the store named it.
asio::awaitable<Result<bool>> publish_staged(const MultipartUpload& staged, std::string_view key,
                                             const std::string& dest_path, std::uint64_t size,
                                             std::optional<std::string> content_type,
                                             std::optional<std::string>& etag) {
  // The store makes the create-only decision at this copy: the staged bytes reach the key only if
  // it is absent at that moment.
  auto copied = co_await staged.client->copy_if_absent(staged.path, dest_path, size, std::move(content_type));
  Result<bool> outcome = true;
  if (!copied) {
    if (lost_race(copied.error())) outcome = false;
    else outcome = fail(map_storage_error_strict(staged.backend, copied.error(), "publish", key));
  } else {
    etag = std::move(copied->etag);
  }
  (void)co_await staged.client->remove(staged.path);
  // The staged object is removed after the copy and whatever its outcome was. Its presence tells
  // settle_publish in other uploads that this one may still publish, so removing it earlier would
  // let them judge too soon. A failed removal does not change the answer.
  co_return outcome;
}

// An entity tag without its quotes and surrounding white space.
std::string bare_etag(std::string_view e) {
  // Stores may quote the same tag differently in a copy answer and in a HEAD answer, so tags are
  // compared without their quotes.
  e = platform::ascii::trim_ows(e);
  while (!e.empty() && e.front() == '"') e.remove_prefix(1);
  while (!e.empty() && e.back() == '"') e.remove_suffix(1);
  return std::string(e);
}

}  // namespace

namespace {

// Whether `staged` ("_staging/{ns}-{pid}-{n}-{name}") stages a file called `name`.
bool stages_name(std::string_view staged, std::string_view name) {
  if (!staged.starts_with(kStagingPrefix)) return false;
  staged.remove_prefix(kStagingPrefix.size());
  // Strips exactly three dash-ended fields, so dashes in the name itself survive: after the
  // prefix, "17-42-0-a-b.bin" leaves "a-b.bin".
  for (int field = 0; field < 3; ++field) {
    const auto dash = staged.find('-');
    if (dash == std::string_view::npos) return false;
    staged.remove_prefix(dash + 1);
  }
  return staged == name;
}

}  // namespace

// Decides who won when several uploads of one file published at about the same time. It waits
// until no other staged object carries the same name, then looks at what the key holds. True means
// that this upload's object, or equal bytes, is there or that nothing shows otherwise; false means
// that another upload's object replaced it.
asio::awaitable<bool> ObjectStorage::settle_publish(std::string key, std::string stage_key, std::string md5,
                                                    std::optional<std::string> etag) {
  const auto slash = key.rfind('/');
  // Staging names carry only the last segment, so "a/b/c.bin" is matched as "c.bin". An upload to
  // another directory with the same file name matches too, which costs waiting but does not affect
  // the verdict.
  const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  const auto until = std::chrono::steady_clock::now() + kPublishSettleLimit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // A failed listing ends the wait, not the upload: the copy has already been made, and the
    // check below can still judge it.
    auto staged = co_await list_all(kStagingPrefix);
    if (!staged) {
      platform::log::warn("marlith::storage", "could not list other uploads staging the same file",
                          {{"key", key}, {"error", staged.error().to_string()}});
      break;
    }
    // This upload's own staging key is skipped, because its removal may have failed and it would
    // then be waiting for itself.
    const bool racing = std::any_of(staged->begin(), staged->end(),
                                    [&](const KeyEntry& e) { return e.key != stage_key && stages_name(e.key, name); });
    if (!racing) break;
    // Tested after the listing, so there is at least one look at the staging area. The limit keeps
    // a staged object left by a dead process from blocking uploads of that name forever.
    if (std::chrono::steady_clock::now() >= until) {
      platform::log::warn("marlith::storage",
                          "another upload of the same file is still staged; judging the stored "
                          "bytes without waiting longer",
                          {{"key", key}});
      break;
    }
    timer.expires_after(kPublishSettlePoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto h = co_await client_->head(path_of(key));
  // Nothing to judge by: the store's own create-only answer stands.
  if (!h) co_return true;
  // The tag the copy made is this upload's object, whatever the store makes tags of.
  if (etag && h->etag && !bare_etag(*etag).empty()) {
    if (bare_etag(*etag) == bare_etag(*h->etag)) co_return true;
    platform::log::warn("marlith::storage",
                        "another upload's object landed on the key after this one's copy; this upload lost the race",
                        {{"key", key}, {"stored_etag", *h->etag}, {"etag", *etag}});
    co_return false;
  }
  const auto stored = reported_md5(*h, backend_);
  // Equal MD5s count as success even if another upload wrote the object, because the key then
  // holds the same bytes. Without a reported MD5 there is no evidence against this upload.
  if (!stored || *stored == md5) co_return true;
  platform::log::warn("marlith::storage",
                      "another upload's bytes landed on the key after this one's copy; this upload lost the race",
                      {{"key", key}, {"stored_md5", *stored}, {"md5", md5}});
  co_return false;
}

// Runs a multipart upload from opening the spool to the final verdict. With direct set, the parts
// go to the key itself and the completion is create-only; otherwise they go to a staging key that
// is published by a copy. False means that the key was taken, and any early return after the
// upload has begun leaves the abort to the guard.
asio::awaitable<Result<bool>> ObjectStorage::staged_put(std::string key, std::string spool, std::uint64_t size,
                                                        std::optional<std::string> content_type, bool direct) {
  const std::string dest_path = path_of(key);
  const std::string stage_key = staging_key(key);
  const std::string stage_path = direct ? dest_path : path_of(stage_key);
  auto file = co_await open_spool(spool);
  if (!file) co_return fail(std::move(file.error()));
  auto upload_id = co_await begin_upload(*client_, backend_, key, stage_path, content_type);
  if (!upload_id) co_return fail(std::move(upload_id.error()));
  const MultipartUpload upload{.client = client_, .backend = backend_, .path = stage_path, .id = *upload_id};
  auto ex = co_await asio::this_coro::executor;
  // Set up as soon as the id is known, so later errors and a dropped coroutine both end in an
  // abort. shared_from_this requires that the storage is owned by a shared_ptr, as the builders
  // create it.
  UploadGuard guard(shared_from_this(), ex, upload.path, upload.id);

  PartQueue parts(upload, ex);
  auto read = co_await send_spool_parts(*file, parts);
  if (!read) co_return fail(std::move(read.error()));
  // The count must match the size the copy will claim.
  if (read->bytes != size) {
    parts.abort_all();
    co_return fail(Error::msg("upload spool {} holds {} bytes, expected {}", spool, read->bytes, size)
                       .contextf("{}: multipart {}", backend_, stage_path));
  }
  if (auto sent = co_await finish_parts(upload, parts, std::move(read->tail)); !sent)
    co_return fail(std::move(sent.error()));

  auto completed = co_await complete_upload(upload, parts.etags(), direct);
  if (!completed) co_return fail(std::move(completed.error()));
  // Completion was answered, so the background abort must not run: on success the id is used up,
  // and on a lost race drop_upload aborts it right here. A completion error returns before this
  // line and leaves the guard armed.
  guard.disarm();
  if (!*completed) {
    // The key was taken meanwhile; the parts go, and nothing was written.
    co_await drop_upload(upload);
    co_return false;
  }
  // In direct mode the create-only completion already decided the race on the key, so there is
  // nothing to copy or settle.
  if (direct) co_return true;
  std::optional<std::string> etag;
  auto published = co_await publish_staged(upload, key, dest_path, size, std::move(content_type), etag);
  if (!published || !*published) co_return published;
  co_return co_await settle_publish(std::move(key), stage_key, std::move(read->md5), std::move(etag));
}

// `tagged`: an absent key answers not found instead of failing, and the token comes too.
asio::awaitable<Result<ReadAnswer>> ObjectStorage::read_whole(std::string key, bool tagged) {
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  auto g = co_await client_->get(path_of(key), std::nullopt);
  if (!g) {
    if (!tagged) co_return fail(strict_not_found(backend_, g.error(), "get", key));
    if (auto e = map_storage_error(backend_, g.error(), "get", key)) co_return fail(std::move(*e));
    co_return ReadAnswer{.found = false};
  }
  // No size limit applies: the whole object is held in memory, so large ones should be read
  // through the ranged form.
  auto bytes = co_await read_all(*g->body, std::numeric_limits<std::size_t>::max());
  if (!bytes) co_return fail(std::move(bytes.error()).contextf("{}: read {}", backend_, key));
  ReadAnswer out{.bytes = std::move(*bytes)};
  if (tagged) out.etag = etag_token(g->meta.etag, g->meta.version);
  co_return out;
}

// Creates the key and answers the new token, which put_if_match accepts for the next change. None
// means that the key already existed and was left alone.
asio::awaitable<Result<std::optional<ETag>>> ObjectStorage::put_if_none_match(std::string_view key_in, Bytes bytes) {
  std::string key(key_in);
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  PutOptions create_only{.mode = PutMode::CreateOnly};
  PutBody body = std::move(bytes);
  auto r = co_await client_->put(path_of(key), std::move(body), std::move(create_only));
  if (r) co_return std::optional<ETag>(etag_token(r->etag, r->version));
  if (lost_race(r.error())) co_return std::optional<ETag>();
  co_return fail(map_storage_error_strict(backend_, r.error(), "put_if_none_match", key));
}

asio::awaitable<Result<std::optional<ETag>>> ObjectStorage::put_if_match(std::string_view key_in,
                                                                         std::string_view expected_in, Bytes bytes) {
  std::string key(key_in), expected(expected_in);
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  auto [etag, version] = split_etag_token(expected);
  // No condition at all would make this a blind overwrite: nothing can match it.
  if (!etag && !version) co_return std::optional<ETag>();
  // Both halves of the token go along when present, and the client decides which one its store can
  // check.
  PutOptions o{.mode = PutMode::Update, .if_etag = etag, .if_version = version};
  PutBody body = std::move(bytes);
  auto r = co_await client_->put(path_of(key), std::move(body), std::move(o));
  if (r) co_return std::optional<ETag>(etag_token(r->etag, r->version));
  if (lost_race(r.error())) co_return std::optional<ETag>();
  if (auto e = map_storage_error(backend_, r.error(), "put_if_match", key)) co_return fail(std::move(*e));
  // Reached when the failure maps to no error, as for a key that is gone. Nothing is there to
  // match, so the answer is the same as for a changed object.
  co_return std::optional<ETag>();
}

// Lists recursively, page by page, and keeps names that begin with key_prefix, in the store's
// order. With key_prefix "logs/20" the store is asked for "logs/" and a name such as "logs/19/a"
// is dropped here. The label names the calling operation in errors.
asio::awaitable<Result<std::vector<ListEntry>>> ObjectStorage::collect_listing(std::string key_prefix,
                                                                               std::string_view label,
                                                                               std::optional<std::string> start_after,
                                                                               std::size_t limit) {
  std::vector<ListEntry> out;
  if (limit == 0) co_return out;
  std::optional<std::string> dir = listing_dir_path(prefix_, key_prefix);
  // The store lists names that begin with the text: a directory lists below its "/".
  if (dir && !dir->empty()) *dir += '/';
  std::optional<std::string> after;
  // The store compares stored names, so the starting key is escaped and prefixed in the same way
  // as they are.
  if (start_after) after = path_of(*start_after);
  std::optional<std::string> token;
  while (true) {
    auto page = co_await client_->list(dir, std::nullopt, after, token);
    if (!page) co_return fail(map_storage_error_strict(backend_, page.error(), label, key_prefix));
    for (auto& o : page->objects) {
      auto rel = relative_name(o.location);
      // Skipped names do not count towards the limit, so a page is filled from further store pages
      // when many are dropped.
      if (!rel || !rel->starts_with(key_prefix)) continue;
      out.push_back(ListEntry{std::move(*rel), std::nullopt, etag_token(o.etag, o.version), o.size});
      if (out.size() >= limit) co_return out;
    }
    if (!page->next) break;
    token = std::move(page->next);
  }
  co_return out;
}

// Lists one directory without descending. The "/" delimiter makes the store fold deeper names
// together, and only the objects directly below the prefix are returned, sorted by key.
asio::awaitable<Result<std::vector<ListEntry>>> ObjectStorage::list_level(std::string key_prefix) {
  if (auto k = split_key(key_prefix); !k) co_return fail(std::move(k.error()));
  std::string dir = path_of(key_prefix);
  if (!dir.empty()) dir += '/';
  std::vector<ListEntry> out;
  std::optional<std::string> token;
  while (true) {
    auto page = co_await client_->list(dir, std::string("/"), std::nullopt, token);
    if (!page) co_return fail(map_storage_error_strict(backend_, page.error(), "list", key_prefix));
    for (auto& o : page->objects) {
      auto rel = relative_name(o.location);
      if (!rel) continue;
      std::optional<ETag> tag;
      // An entry with neither tag nor version gets no token at all. A token with just the
      // separator would look usable but could never match in put_if_match.
      if (o.etag || o.version) tag = etag_token(o.etag, o.version);
      out.push_back(ListEntry{std::move(*rel), to_rfc3339(o.last_modified), std::move(tag), o.size});
    }
    if (!page->next) break;
    token = std::move(page->next);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  co_return out;
}

asio::awaitable<Result<std::vector<ListEntry>>> ObjectStorage::list_keys(std::string_view prefix_in,
                                                                         ListOptions options) {
  std::string key_prefix(prefix_in);
  if (options.form == ListForm::Level) co_return co_await list_level(std::move(key_prefix));
  std::optional<std::string> after;
  if (options.start_after) after = std::string(*options.start_after);
  // The empty prefix means the whole storage and is allowed here, so it skips the key check.
  if (!key_prefix.empty())
    if (auto k = split_key(key_prefix); !k) co_return fail(std::move(k.error()));
  // A page stays in the store's order and is not sorted, because start_after is a position in that
  // order.
  if (options.form == ListForm::Page) co_return co_await collect_listing(key_prefix, "list_page", after, options.limit);
  auto r = co_await collect_listing(key_prefix, "list_all", std::nullopt, std::numeric_limits<std::size_t>::max());
  if (!r) co_return fail(std::move(r.error()));
  // The store sorts escaped names, which can differ from key order: "a#" is stored as "a%23" and
  // sorts after "a$", although "#" comes before "$".
  std::sort(r->begin(), r->end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  co_return std::move(*r);
}

// Deleting a key that is already absent succeeds, so a repeated call is harmless. A missing bucket
// is still an error, even though it also arrives as a not-found.
asio::awaitable<Result<void>> ObjectStorage::delete_keys(std::span<const std::string> keys_in) {
  // Keys up to the first one refused are deleted; the refusal is the answer.
  std::vector<std::string> keys;
  std::optional<Error> refused;
  for (const auto& k : keys_in) {
    if (auto s = split_key(k); !s) {
      refused = std::move(s.error());
      break;
    }
    keys.push_back(k);
  }
  // A single key uses the plain delete, which lets the error name that key. A batch reports only
  // "batch".
  if (keys.size() == 1) {
    auto r = co_await client_->remove(path_of(keys.front()));
    if (!r) {
      if (r.error().kind != Kind::NotFound || is_missing_bucket(r.error()))
        co_return fail(map_storage_error_strict(backend_, r.error(), "delete", keys.front()));
    }
  } else if (!keys.empty()) {
    std::vector<std::string> paths;
    for (const auto& k : keys) paths.push_back(path_of(k));
    auto r = co_await client_->remove_many(std::move(paths));
    if (!r) co_return fail(map_storage_error_strict(backend_, r.error(), "delete", "batch"));
    for (auto& one : *r) {
      if (one || (one.error().kind == Kind::NotFound && !is_missing_bucket(one.error()))) continue;
      auto e = map_storage_error(backend_, one.error(), "delete", "batch");
      // The first real failure ends the check, though the other keys of the batch may already be
      // gone. The strict mapping is the fallback when the lenient one yields no error, so a
      // failure is not lost.
      co_return fail(e ? std::move(*e) : map_storage_error_strict(backend_, one.error(), "delete", "batch"));
    }
  }
  // Reported last, after the accepted keys are gone. If their deletion failed, that error was
  // returned instead.
  if (refused) co_return fail(std::move(*refused));
  co_return Result<void>();
}

asio::awaitable<Result<std::optional<std::string>>> ObjectStorage::credential_identity() {
  auto id = co_await client_->credential_key_id();
  if (!id) co_return fail("resolve S3 credential identity: {}", id.error().to_string());
  co_return std::move(*id);
}

// Compares the stored object with the MD5 of the upload. A checksum comes back only when the
// store's own value agrees. None means nothing was confirmed: the key is absent, no MD5 is
// reported, the object is too large to re-read, or a re-read cleared it. Bytes that really differ
// are an error.
asio::awaitable<Result<std::optional<StoreChecksum>>> ObjectStorage::confirm_stored_md5(std::string_view key_in,
                                                                                        std::string_view md5_in) {
  using Out = std::optional<StoreChecksum>;
  std::string key(key_in), md5(md5_in);
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  auto h = co_await client_->head(path_of(key));
  if (!h) {
    if (auto e = map_storage_error(backend_, h.error(), "head", key)) co_return fail(std::move(*e));
    co_return Out();
  }
  // A store that reports its own MD5 (GCS x-goog-hash, Azure Content-MD5) is believed as it stands.
  const std::optional<std::string> reported = reported_md5(*h, backend_);
  if (!reported) co_return Out();
  if (platform::ascii::lower(*reported) == platform::ascii::lower(md5)) co_return Out(StoreChecksum{"md5", md5});
  // A differing report is only a suspicion, and reading the object settles it. Above the limit
  // that would cost too much memory and traffic, so the question stays open.
  if (h->size > kMd5RereadLimit) co_return Out();
  auto bytes = co_await get(key);
  if (!bytes)
    co_return fail(std::move(bytes.error()).contextf("re-read {} to confirm a suspected corrupt home write", key));
  const std::string actual = md5_hex(*bytes);
  // The bytes are right although the reported value is not, so that value was no MD5 of the
  // content, as can happen with an encrypted object's tag. None is answered instead of a checksum
  // the store did not confirm.
  if (actual == platform::ascii::lower(md5)) co_return Out();
  co_return fail(
      HomeWriteCorrupt{key, fmt::format("stored MD5 {} != verified upload MD5 {}", actual, md5)}.into_error());
}

// Tests on real objects whether the store honours conditional writes. It creates a key, tries to
// create it again, tries to replace it with a wrong tag, and reads it back. If all were handled
// properly, it then tries to publish multipart uploads onto the existing key, first by copy and
// then by direct completion.
asio::awaitable<Result<WriteProbe>> probe_conditional_writes(ObjectStorage& storage) {
  const std::string key = staging_key("probe");
  std::vector<std::string> cleanup{key};
  // Each exit goes through this helper so that the probe key is deleted. The deletion's result is
  // ignored, as the probe's own answer matters more.
  auto ends = [&](Result<WriteProbe> r) -> asio::awaitable<Result<WriteProbe>> {
    (void)co_await storage.delete_keys(cleanup);
    co_return r;
  };
  WriteProbe out;
  auto first = co_await storage.put_if_none_match(key, "probe one");
  if (!first) co_return co_await ends(fail(std::move(first.error())));
  if (!*first) co_return co_await ends(fail("probe key {} existed before it was created", key));
  auto second = co_await storage.put_if_none_match(key, "probe two");
  if (!second) co_return co_await ends(fail(std::move(second.error())));
  // A well-formed tag that the object does not have, followed by the separator etag_token uses, so
  // it splits into an entity tag and no version.
  auto wrong = co_await storage.put_if_match(key, "\"0123456789abcdef0123456789abcdef\"\x1f", "probe three");
  if (!wrong) co_return co_await ends(fail(std::move(wrong.error())));
  auto now = co_await storage.get(key);
  if (!now) co_return co_await ends(fail(std::move(now.error())));
  // The refusals alone are not enough: the read proves that neither refused write changed the
  // bytes. Any failed condition skips the multipart tests, leaving their results at the defaults.
  out.conditions = !*second && !*wrong && *now == "probe one";
  if (out.conditions) {
    // The large-file path: a completed staging upload copied onto the existing key must be refused.
    ObjectClient& c = storage.client();
    // A staging key of its own, so that the copy has a source separate from the existing probe
    // key.
    const std::string stage = storage.path_of(staging_key("probe-large"));
    PutOptions none;
    auto id = co_await c.begin_multipart(stage, std::move(none));
    if (!id) co_return co_await ends(fail(store_failure_error(id.error()).context("begin multipart")));
    auto part = co_await c.put_part(stage, *id, 1, "large probe");
    if (!part) {
      (void)co_await c.abort_multipart(stage, *id);
      co_return co_await ends(fail(store_failure_error(part.error()).context("multipart part upload")));
    }
    std::vector<std::string> etags{*part};
    auto done = co_await c.complete_multipart(stage, *id, std::move(etags), false);
    if (!done) {
      (void)co_await c.abort_multipart(stage, *id);
      co_return co_await ends(fail(store_failure_error(done.error()).context("finish multipart")));
    }
    // The size 11 is the length of "large probe", the single part sent above. The target exists,
    // so a store that keeps the rule must refuse; a copy that succeeds has overwritten it.
    auto copied = co_await c.copy_if_absent(stage, storage.path_of(key), 11, std::nullopt);
    (void)co_await c.remove(stage);
    if (copied) out.multipart_create_only = false;
    else if (copied.error().kind == StoreClientFailure::Kind::AlreadyExists ||
             copied.error().kind == StoreClientFailure::Kind::PreconditionFailed)
      out.multipart_create_only = true;
    else co_return co_await ends(fail(store_failure_error(copied.error()).context("publish")));
    // The same completion for an upload begun at the existing key itself.
    PutOptions plain;
    auto direct_id = co_await c.begin_multipart(storage.path_of(key), std::move(plain));
    // Failing to begin or to send this part is not an error of the probe: direct_create_only keeps
    // its default.
    if (direct_id) {
      auto direct_part = co_await c.put_part(storage.path_of(key), *direct_id, 1, "direct probe");
      if (direct_part) {
        std::vector<std::string> direct_etags{*direct_part};
        auto finished = co_await c.complete_multipart(storage.path_of(key), *direct_id, std::move(direct_etags), true);
        // True only for a refusal that names the existing key. Another failure proves nothing
        // about the condition and counts as not supported.
        out.direct_create_only = !finished && (finished.error().kind == StoreClientFailure::Kind::AlreadyExists ||
                                               finished.error().kind == StoreClientFailure::Kind::PreconditionFailed);
        // A completion that went through has used up the upload id, so the abort below is skipped.
        // The overwritten probe key is removed by the usual clean-up.
        if (finished) co_return co_await ends(out);
      }
      (void)co_await c.abort_multipart(storage.path_of(key), *direct_id);
    }
  }
  co_return co_await ends(out);
}

}  // namespace marlith::storage
