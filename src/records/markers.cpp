// markers.cpp: identifiers and marker keys.
#include "records/markers.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/log.hpp"
#include "platform/siphash.hpp"

namespace marlith {

namespace {

// Makes unique identifiers, builds marker keys from them, splits listed keys apart again and
// stores the empty marker objects. A change opens an intent under an identifier;
// finish_marked_change then stores the commit under the same identifier and wakes the worker.
// IntentCommitGuard covers the time between: destroyed while armed, it spawns the commit write
// itself. The counter is shared by the whole process and keeps identifiers made in the same
// nanosecond apart.
std::atomic<std::uint64_t> g_id_counter{0};

// Appends the low `bytes` bytes of v, least significant first, on any host: 0x0102 with a width of
// 4 becomes 02 01 00 00. The width must not exceed 16, or the shift would pass the 128 bits of v.
void put_le(std::string& out, unsigned __int128 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}

unsigned __int128 unix_nanos_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0; converting the negative count to unsigned would give a huge
  // number.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

// Digits come out lowest first and are reversed at the end: 120 collects "021" and returns "120".
// Zero needs its own answer because the loop would leave the string empty.
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

// Package "foo" with id "7" and ".intent" gives "_dirty/foo!7.intent". parse_marker_key splits at
// the first '!', so it recovers the package only if the name holds none.
std::string marker_key(const ValidatedProjectName& pkg, std::string_view id, std::string_view suffix) {
  std::string out;
  out.reserve(kDirtyPrefix.size() + pkg.view().size() + 1 + id.size() + suffix.size());
  out.append(kDirtyPrefix).append(pkg.view()).append("!").append(id).append(suffix);
  return out;
}

}  // namespace

std::string new_unique_id() {
  const unsigned __int128 nanos = unix_nanos_now();
  // Relaxed order is enough: the increment is atomic, so no two callers get the same number, and
  // no other data is published through it.
  const std::uint64_t counter = g_id_counter.fetch_add(1, std::memory_order_relaxed);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::uint64_t random[2];
  // Each message is 16 + 4 + 8 + 8 = 36 bytes. The last field, i, differs between the rounds, so
  // the two hashes never cover the same input.
  for (std::uint64_t i = 0; i < 2; ++i) {
    std::string message;
    message.reserve(36);
    put_le(message, nanos, 16);
    put_le(message, pid, 4);
    put_le(message, counter, 8);
    put_le(message, i, 8);
    random[i] = platform::siphash13(platform::next_thread_sip_key(), message);
  }
  return fmt::format("{}-{}-{}-{:016x}{:016x}", u128_decimal(nanos), pid, counter, random[0], random[1]);
}

std::string intent_marker_key(const ValidatedProjectName& pkg, std::string_view id) {
  return marker_key(pkg, id, ".intent");
}

std::string commit_marker_key(const ValidatedProjectName& pkg, std::string_view id) {
  return marker_key(pkg, id, ".commit");
}

std::optional<MarkerKey> parse_marker_key(std::string_view key, std::optional<std::string_view> last_modified) {
  if (!key.starts_with(kDirtyPrefix)) return std::nullopt;
  MarkerKey out;
  out.key = std::string(key);
  if (last_modified) {
    if (auto t = platform::parse_rfc3339(*last_modified)) out.last_modified = *t;
  }
  std::string_view rest = key.substr(kDirtyPrefix.size());
  auto bang = rest.find('!');
  // Without a '!' the whole rest is the package, the id stays empty and the kind keeps its
  // default, Commit.
  if (bang == std::string_view::npos) {
    out.package = std::string(rest);
    return out;
  }
  out.package = std::string(rest.substr(0, bang));
  std::string_view tail = rest.substr(bang + 1);
  // Both suffixes are 7 characters long. "foo!12.intent" gives id "12" and Intent; a tail with
  // neither suffix is kept whole as the id and counts as Commit.
  if (tail.ends_with(".commit")) {
    tail.remove_suffix(7);
  } else if (tail.ends_with(".intent")) {
    tail.remove_suffix(7);
    out.kind = MarkerKind::Intent;
  }
  out.id = std::string(tail);
  return out;
}

boost::asio::awaitable<Result<void>> write_commit_marker(storage::StorageHandle storage, ValidatedProjectName pkg,
                                                         std::string id) {
  // The parameters are held by value in the coroutine frame, so the handle and the name last
  // through the write even when the caller is gone.
  co_return co_await storage->put_bytes(commit_marker_key(pkg, id), storage::Bytes(), std::nullopt);
}

boost::asio::awaitable<Result<std::string>> open_intent_marker(storage::StorageHandle storage,
                                                               ValidatedProjectName pkg) {
  std::string id = new_unique_id();
  auto r = co_await storage->put_bytes(intent_marker_key(pkg, id), storage::Bytes(), std::nullopt);
  if (!r) co_return fail(std::move(r.error()));
  co_return id;
}

boost::asio::awaitable<Result<std::string>> open_upload_intent_marker(storage::StorageHandle storage,
                                                                      ValidatedProjectName pkg) {
  std::string id = new_unique_id();
  // The tag goes in before the key is built, so it is part of the returned identifier and the
  // later commit key carries it too.
  id.append(kUploadIntentTag);
  auto r = co_await storage->put_bytes(intent_marker_key(pkg, id), storage::Bytes(), std::nullopt);
  if (!r) co_return fail(std::move(r.error()));
  co_return id;
}

bool is_upload_intent_id(std::string_view id) { return id.ends_with(kUploadIntentTag); }

boost::asio::awaitable<Result<void>> mark_dirty(storage::StorageHandle storage, ValidatedProjectName pkg) {
  co_return co_await write_commit_marker(std::move(storage), std::move(pkg), new_unique_id());
}

boost::asio::awaitable<Result<void>> finish_marked_change(storage::StorageHandle storage, ValidatedProjectName pkg,
                                                          std::optional<std::string> id,
                                                          platform::Notify& worker_wake) {
  // No co_await inside ?: here: GCC 12 miscompiles that form.
  Result<void> r;
  if (id) r = co_await write_commit_marker(std::move(storage), std::move(pkg), std::move(*id));
  else r = co_await mark_dirty(std::move(storage), std::move(pkg));
  if (!r) co_return r;
  // The wake comes after the marker is stored, so a worker that scans at once can find it.
  worker_wake.notify_one();
  co_return Result<void>{};
}

boost::asio::awaitable<void> commit_intent_on_cancel(ValidatedProjectName pkg, std::string id,
                                                     storage::StorageHandle storage) {
  // Runs detached, with no caller to receive an error, so the log is where a failure shows.
  auto r = co_await write_commit_marker(storage, pkg, id);
  if (!r)
    platform::log::warn("marlith::worker", "could not pair rebuild intent after cancellation",
                        {{"package", pkg.view()}, {"error", r.error()}});
}

IntentCommitGuard::IntentCommitGuard(ValidatedProjectName pkg, std::string id, storage::StorageHandle storage,
                                     boost::asio::any_io_executor executor)
    : package_(std::move(pkg)), id_(std::move(id)), storage_(std::move(storage)), executor_(std::move(executor)) {}

// The exchange disarms the source, so of the two guards only the new one can still write the
// commit.
IntentCommitGuard::IntentCommitGuard(IntentCommitGuard&& other) noexcept
    : package_(other.package_),
      id_(std::move(other.id_)),
      storage_(std::move(other.storage_)),
      executor_(std::move(other.executor_)),
      armed_(std::exchange(other.armed_, false)) {}

IntentCommitGuard::~IntentCommitGuard() {
  if (!armed_) return;
  armed_ = false;
  // Without a runtime to run on (shutting down) nothing is written; the worker's
  // stale-intent healing takes over.
  if (!executor_ || !storage_) return;
  // The spawned coroutine owns its name, id and handle and never touches this guard, which is gone
  // by the time the write ends.
  try {
    boost::asio::co_spawn(executor_, commit_intent_on_cancel(package_, std::move(id_), std::move(storage_)),
                          boost::asio::detached);
  } catch (...) {
    // Spawning only fails when memory is gone; a destructor must not throw.
  }
}

}  // namespace marlith
