// artifact_write.cpp: create under a deadline, verify by size, repair once.
#include "storage/artifact_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/async_primitives.hpp"
#include "storage/stored_digest.hpp"

namespace marlith::storage {
namespace {

// Creates an artifact in storage under a deadline and then checks what the store holds, since a
// reported success is not taken as proof. A new object is judged by its size; one that was already
// there is judged by its SHA-256, and only when the caller supplies one. verify_or_repair_artifact
// may then overwrite a mismatch from the caller's copy and read it back, while
// write_artifact_verified leaves an existing object alone. Both start from create_only, so
// concurrent writers of one key do not replace each other's object at that step.
std::chrono::milliseconds deadline_of(DeadlineRule rule, std::uint64_t size) {
  return rule ? rule(size) : std::chrono::milliseconds(write_deadline(size));
}

// Takes its arguments by reference, and an asio coroutine does not start until it is awaited. The
// callers therefore keep key, body and content type in their own frames until the deadline wrapper
// returns, and must not move them away before that.
asio::awaitable<Result<bool>> create_only(Storage& storage, const std::string& key, const ArtifactBody& body,
                                          const std::optional<std::string>& content_type) {
  std::optional<std::string_view> ct;
  if (content_type) ct = *content_type;
  if (auto* m = std::get_if<InMemoryBody>(&body)) co_return co_await storage.put_if_absent(key, m->bytes, ct);
  co_return co_await storage.put_file_if_absent(key, std::get<SpoolFileBody>(body).path, ct);
}

// The caller's copy: its bytes and their SHA-256, read from the spool on the blocking pool.
asio::awaitable<Result<std::pair<Bytes, std::string>>> source_bytes(const ArtifactBody& body) {
  if (auto* m = std::get_if<InMemoryBody>(&body))
    co_return std::pair{m->bytes, platform::crypto::hex_lower(platform::crypto::sha256(m->bytes))};
  std::string path = std::get<SpoolFileBody>(body).path;
  // The job captures the path by value because it runs on another thread, apart from this
  // coroutine's frame.
  auto job = [path]() -> Result<std::pair<Bytes, std::string>> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error(std::strerror(errno), ErrorKind::Io).contextf("read spool {} for repair", path));
    Bytes out;
    std::string buf(256 * 1024, '\0');
    while (true) {
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // errno is saved first because close may overwrite it before the message is built.
        int e = errno;
        ::close(fd);
        return fail(Error(std::strerror(e), ErrorKind::Io).contextf("read spool {} for repair", path));
      }
      if (got == 0) break;
      out.append(buf.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::string digest = platform::crypto::hex_lower(platform::crypto::sha256(out));
    return std::pair{std::move(out), std::move(digest)};
  };
  co_return co_await platform::run_blocking(std::move(job));
}

}  // namespace

std::chrono::seconds write_deadline(std::uint64_t size) {
  // Integer division drops a started MiB: 1,048,575 bytes give 60 s and 10 MiB give 70 s. The
  // minimum bounds the extra seconds for extreme sizes.
  return std::chrono::seconds(60 + std::min<std::uint64_t>(size / 1048576, 4294967295ull));
}

template <typename T>
asio::awaitable<Result<T>> with_write_deadline(std::string key, std::chrono::milliseconds deadline,
                                               asio::awaitable<Result<T>> write) {
  auto r = co_await platform::with_timeout(std::move(write), deadline);
  // The deadline's own expiry, not a time-out the write itself reported.
  if (!r && r.error().is(ErrorKind::TimedOut) && r.error().causes().empty() &&
      r.error().message() == fmt::format("timed out after {} ms", deadline.count())) {
    // The cast truncates, so a 1500 ms deadline is reported as 1s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    co_return fail(ErrorKind::TimedOut, "artifact write to {} exceeded {}s; treating the connection as wedged", key,
                   secs);
  }
  co_return r;
}

// The template's body lives in this source file, so each result type used elsewhere needs an
// explicit instantiation here or the caller will not link.
template asio::awaitable<Result<bool>> with_write_deadline(std::string, std::chrono::milliseconds,
                                                           asio::awaitable<Result<bool>>);
template asio::awaitable<Result<void>> with_write_deadline(std::string, std::chrono::milliseconds,
                                                           asio::awaitable<Result<void>>);

// Keeps "wrong size" apart from "could not tell". A failed size call and a missing object both
// give Failed; just a size that was read and differs gives Corrupt, for example 640 bytes stored
// where 1000 were expected. The distinction matters because verify_or_repair_artifact deletes on
// Corrupt but not on Failed.
asio::awaitable<HeadCheck> head_stored_artifact(Storage& storage, std::string key, std::uint64_t expected_size) {
  auto s = co_await storage.size(key);
  if (!s)
    co_return HeadCheck{HeadVerdict::Failed,
                        std::move(s.error()).contextf("HEAD {} to verify the stored artifact", key)};
  if (!*s)
    co_return HeadCheck{HeadVerdict::Failed,
                        Error::msg("artifact {} vanished immediately after a create success", key)};
  if (**s == expected_size) co_return HeadCheck{HeadVerdict::Verified, std::nullopt};
  co_return HeadCheck{
      HeadVerdict::Corrupt,
      Error::msg("artifact {} stored {} bytes, expected {} (write landed corrupt)", key, **s, expected_size)};
}

asio::awaitable<Result<void>> verify_stored_artifact(Storage& storage, std::string key, std::uint64_t expected_size) {
  auto h = co_await head_stored_artifact(storage, std::move(key), expected_size);
  if (h.verdict == HeadVerdict::Verified) co_return Result<void>();
  // The error can be dereferenced because head_stored_artifact fills it for both verdicts other
  // than Verified.
  co_return fail(std::move(*h.error));
}

asio::awaitable<Result<bool>> write_artifact_verified(Storage& storage, std::string key, ArtifactBody body,
                                                      std::uint64_t size, std::optional<std::string> content_type,
                                                      DeadlineRule rule) {
  auto write = create_only(storage, key, body, content_type);
  auto created = co_await with_write_deadline(key, deadline_of(rule, size), std::move(write));
  if (!created) co_return fail(std::move(created.error()));
  if (!*created) co_return false;
  auto v = co_await verify_stored_artifact(storage, key, size);
  if (!v) co_return fail(std::move(v.error()));
  co_return true;
}

asio::awaitable<Result<bool>> verify_or_repair_artifact(Storage& storage, std::string key, ArtifactBody body,
                                                        std::uint64_t size, std::optional<std::string> content_type,
                                                        std::optional<std::string> expected_sha256, DeadlineRule rule) {
  auto write = create_only(storage, key, body, content_type);
  auto created = co_await with_write_deadline(key, deadline_of(rule, size), std::move(write));
  if (!created) co_return fail(std::move(created.error()));
  if (*created) {
    auto h = co_await head_stored_artifact(storage, key, size);
    if (h.verdict == HeadVerdict::Verified) co_return true;
    // Without a SHA-256, a later call would find the corrupt object, return false and never look
    // at it, so it is deleted to let a retry create it anew. With a SHA-256 it stays, because the
    // next call would detect the mismatch and repair it. The result of the delete is ignored: the
    // caller gets the size error either way.
    if (h.verdict == HeadVerdict::Corrupt && !expected_sha256) {
      std::array<std::string, 1> keys{key};
      (void)co_await storage.delete_keys(keys);
    }
    co_return fail(std::move(*h.error));
  }
  if (!expected_sha256) co_return false;

  auto stored = co_await stored_object_sha256(storage, key);
  if (!stored) co_return fail(std::move(stored.error()).contextf("read back already-present artifact {}", key));
  if (*stored == *expected_sha256) co_return false;

  platform::log::warn("marlith::storage", "repairing artifact whose stored bytes do not match its sidecar",
                      {{"key", key}, {"expected_sha", *expected_sha256}});
  // The source is loaded and hashed only after a mismatch is found, so the usual case of a
  // matching object never reads the spool.
  auto source = co_await source_bytes(body);
  if (!source) co_return fail(std::move(source.error()));
  // Never overwrite with bytes that are themselves not the expected ones.
  if (source->second != *expected_sha256)
    co_return fail("refusing to repair artifact {}: the source's SHA-256 {} is not the expected {}", key,
                   source->second, *expected_sha256);
  std::optional<std::string_view> ct;
  if (content_type) ct = *content_type;
  // Unlike the first write this one is not create-only, since the key is known to be taken. It
  // gets a full deadline of its own.
  auto put = storage.put_bytes(key, std::move(source->first), ct);
  auto written = co_await with_write_deadline(key, deadline_of(rule, size), std::move(put));
  if (!written) co_return fail(std::move(written.error()));
  // The repair is checked by content, not by size, because a wrong object may have the right
  // length. There is no second attempt: a remaining mismatch is an error.
  auto again = co_await stored_object_sha256(storage, key);
  if (!again) co_return fail(std::move(again.error()).contextf("re-verify repaired artifact {}", key));
  if (*again == *expected_sha256) co_return true;
  co_return fail("artifact {} still wrong after repair: stored {}, expected {}", key, *again, *expected_sha256);
}

asio::awaitable<Result<bool>> write_bytes_verified(Storage& storage, std::string key, Bytes bytes,
                                                   std::optional<std::string> content_type) {
  // Size and digest are taken before the bytes are moved into the body. Passing the digest on
  // means that an existing object is always compared, and repaired if it differs.
  const std::uint64_t size = bytes.size();
  std::string digest = platform::crypto::hex_lower(platform::crypto::sha256(bytes));
  ArtifactBody body = InMemoryBody{std::move(bytes)};
  co_return co_await verify_or_repair_artifact(storage, std::move(key), std::move(body), size, std::move(content_type),
                                               std::move(digest));
}

}  // namespace marlith::storage
