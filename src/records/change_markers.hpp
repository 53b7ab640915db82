// change_markers.hpp: process-unique identifiers, change-marker keys under "_dirty/", taking
// listed marker keys apart, writing markers, and the guard that pairs an abandoned
// intent with its commit marker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/names.hpp"
#include "platform/time.hpp"
#include "platform/async_primitives.hpp"
#include "storage/storage.hpp"

namespace marlith {

inline constexpr std::string_view kDirtyPrefix = "_dirty/";

// "{nanos}-{pid}-{counter}-{32 hex}": the time in nanoseconds since the Unix epoch, the
// process id, a process-wide counter (from 0) and two keyed SipHash-1-3 values. Only
// digits, a-f and '-', so it can stand inside any key. Never fails; any thread.
std::string new_unique_id();
// The longest identifier new_unique_id makes: 20 + 10 + 20 digits, 32 hex, 3 '-'.
inline constexpr std::size_t kUniqueIdMaxBytes = 85;

// "_dirty/{pkg}!{id}.intent" and "_dirty/{pkg}!{id}.commit".
std::string intent_marker_key(const ValidatedProjectName& pkg, std::string_view id);
std::string commit_marker_key(const ValidatedProjectName& pkg, std::string_view id);

enum class MarkerKind : std::uint8_t { Intent, Commit };

struct MarkerKey {
  std::string package;            // between "_dirty/" and the first '!' (may be empty)
  std::string key;                // the listed key, unchanged
  std::optional<std::string> id;  // after the first '!' without its suffix; none without '!'
  std::optional<platform::OffsetDateTime> last_modified;
  MarkerKind kind = MarkerKind::Commit;  // Intent only for a tail ending in ".intent"
  bool operator==(const MarkerKey&) const = default;
};

// One listed key and its last-modified text, when the backend gave one. None for a key
// outside "_dirty/"; a last-modified text that is not RFC 3339 gives no time. Never fails.
std::optional<MarkerKey> parse_marker_key(std::string_view key, std::optional<std::string_view> last_modified);

// Stores an empty object at the commit marker key of `id` (put_bytes). Storage error as is.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_commit_marker(storage::StorageHandle storage,
                                                                       ValidatedProjectName pkg, std::string id);
// An intent's identifier: a fresh one, then "-h{host key}" (platform::host_tag), so a
// later process of this host can tell that the intent's writer died (intent_writer_gone).
// Without a host key, a bare fresh identifier.
std::string new_intent_id();
// The longest identifier new_intent_id makes: a unique id, '-', 'h' and 16 hex digits.
inline constexpr std::size_t kIntentIdMaxBytes = kUniqueIdMaxBytes + 1 + 1 + 16;
// True when the intent `id` names its writer (pid, time and this host's key) and that
// process is gone. Ids of other hosts, or without the tag, are never known dead.
bool intent_writer_gone(std::string_view id);

// Stores an empty intent marker under a fresh intent identifier and returns the identifier.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> open_intent_marker(storage::StorageHandle storage,
                                                                             ValidatedProjectName pkg);
// An upload's intent: its identifier is a fresh intent one followed by "-upload". The worker
// lets such an intent hold back no other file of the project: an upload's only
// half-written state is its artifact without a sidecar, which the index never shows
// while the artifact is young (see the sidecar backfill).
inline constexpr std::string_view kUploadIntentTag = "-upload";
[[nodiscard]] boost::asio::awaitable<Result<std::string>> open_upload_intent_marker(storage::StorageHandle storage,
                                                                                    ValidatedProjectName pkg);
bool is_upload_intent_id(std::string_view id);
// A commit marker under a fresh identifier.
[[nodiscard]] boost::asio::awaitable<Result<void>> mark_dirty(storage::StorageHandle storage, ValidatedProjectName pkg);
// Pairs the open intent `id` with its commit marker, or marks the project dirty without
// one; on success wakes the worker once (`worker_wake`), on failure does not.
[[nodiscard]] boost::asio::awaitable<Result<void>> finish_marked_change(storage::StorageHandle storage,
                                                                        ValidatedProjectName pkg,
                                                                        std::optional<std::string> id,
                                                                        platform::Notify& worker_wake);

// Writes the commit marker of an abandoned intent; a failure is only logged (warning
// "could not pair rebuild intent after cancellation", target marlith::worker). Detached.
boost::asio::awaitable<void> commit_intent_on_cancel(ValidatedProjectName pkg, std::string id,
                                                     storage::StorageHandle storage);

// Held while a change runs under an open intent marker. Dropped while armed, it starts
// commit_intent_on_cancel on the executor it was made with, so the worker rebuilds the
// project at its next scan instead of waiting for stale-intent healing. disarm() once the
// paired commit marker is stored. Moving hands the duty over.
class IntentCommitGuard {
 public:
  IntentCommitGuard(ValidatedProjectName pkg, std::string id, storage::StorageHandle storage,
                    boost::asio::any_io_executor executor);
  IntentCommitGuard(IntentCommitGuard&& other) noexcept;
  IntentCommitGuard& operator=(IntentCommitGuard&&) = delete;
  IntentCommitGuard(const IntentCommitGuard&) = delete;
  IntentCommitGuard& operator=(const IntentCommitGuard&) = delete;
  ~IntentCommitGuard();

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  const std::string& id() const { return id_; }

 private:
  ValidatedProjectName package_;
  std::string id_;
  storage::StorageHandle storage_;
  boost::asio::any_io_executor executor_;
  bool armed_ = true;
};

// One writer's open intent marker and its duty to pair it, the rule every writer of a
// project follows: close() before any answer, a success or a refusal, writes the commit
// (waking the worker), so the worker rebuilds from what storage holds now; a writer
// dropped before it closes (its request cancelled) leaves the pairing to its guard. Only a
// writer that dies holds its project back, and only until the worker sees it is dead
// (intent_writer_gone) or the grace ends.
class MarkedChange {
 public:
  // Writes the intent marker (intent_marker_key under a fresh new_intent_id). Its error as is.
  [[nodiscard]] static boost::asio::awaitable<Result<MarkedChange>> open(storage::StorageHandle storage,
                                                                         ValidatedProjectName pkg,
                                                                         platform::Notify& worker_wake);
  MarkedChange(MarkedChange&&) noexcept = default;
  MarkedChange& operator=(MarkedChange&&) = delete;

  // Pairs the intent once; later calls do nothing. A failed write is returned and left to
  // the guard to try once more when this is dropped.
  [[nodiscard]] boost::asio::awaitable<Result<void>> close();
  // close(), logging a failure as a warning `what` (target marlith::publish).
  boost::asio::awaitable<void> close_or_log(std::string_view what);
  const std::string& id() const { return guard_.id(); }

 private:
  MarkedChange(storage::StorageHandle storage, ValidatedProjectName pkg, std::string id, platform::Notify& worker_wake,
               boost::asio::any_io_executor executor);
  storage::StorageHandle storage_;
  ValidatedProjectName package_;
  platform::Notify* worker_wake_;
  IntentCommitGuard guard_;
};

}  // namespace marlith
