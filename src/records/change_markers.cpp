// change_markers.cpp: identifiers and marker keys.
#include "records/change_markers.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/exception_text.hpp"
#include "platform/log.hpp"
#include "platform/process_identity.hpp"
#include "platform/siphash.hpp"

namespace marlith {

namespace {

// Process-wide, so two ids made here in the same nanosecond still differ. It restarts at 0 with
// the process, which is why ids also carry the time, the pid and random digits.
std::atomic<std::uint64_t> g_id_counter{0};

// Appends the low bytes of v, least significant first: 0x0102 in 2 bytes becomes 02 01. The caller
// may ask for at most 16, as a shift by 128 bits is undefined.
void put_le(std::string& out, unsigned __int128 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}

unsigned __int128 unix_nanos_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into an enormous unsigned
  // number; it becomes 0 instead.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

std::string u128_decimal(unsigned __int128 v) {
  // The loop below produces no digit for zero. Other values come out last digit first, 120 as
  // "021", and are reversed on return.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

// Builds prefix, package, "!", id, suffix. parse_marker_key splits at the first "!", so a package
// name must not contain one.
std::string marker_key(const ValidatedProjectName& pkg, std::string_view id, std::string_view suffix) {
  std::string out;
  out.reserve(kDirtyPrefix.size() + pkg.view().size() + 1 + id.size() + suffix.size());
  out.append(kDirtyPrefix).append(pkg.view()).append("!").append(id).append(suffix);
  return out;
}

}  // namespace

// Four fields joined by dashes: at pid 4321 and counter 7, "{nanos}-4321-7-" and 32 hex digits.
// intent_writer_gone reads the first two back by position, so their order and the dash separator
// must stay.
std::string new_unique_id() {
  const unsigned __int128 nanos = unix_nanos_now();
  // Relaxed order is enough: only the uniqueness of the number matters, and no other memory is
  // published through it.
  const std::uint64_t counter = g_id_counter.fetch_add(1, std::memory_order_relaxed);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::uint64_t random[2];
  for (std::uint64_t i = 0; i < 2; ++i) {
    std::string message;
    // 16 + 4 + 8 + 8 bytes. The loop index goes in last, so the two halves hash different
    // messages.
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

// Reverses marker_key: after the prefix, "foo!7.intent" gives package foo, id 7 and kind Intent. A
// key without the prefix is no marker and yields nothing.
std::optional<MarkerKey> parse_marker_key(std::string_view key, std::optional<std::string_view> last_modified) {
  if (!key.starts_with(kDirtyPrefix)) return std::nullopt;
  MarkerKey out;
  out.key = std::string(key);
  if (last_modified) {
    // A time that doesn't parse is ignored and the field keeps its default; the marker itself
    // still counts.
    if (auto t = platform::parse_rfc3339(*last_modified)) out.last_modified = *t;
  }
  std::string_view rest = key.substr(kDirtyPrefix.size());
  auto bang = rest.find('!');
  // A key with no "!" is accepted too: everything after the prefix is the package, and the id
  // stays empty.
  if (bang == std::string_view::npos) {
    out.package = std::string(rest);
    return out;
  }
  out.package = std::string(rest.substr(0, bang));
  std::string_view tail = rest.substr(bang + 1);
  if (tail.ends_with(".commit")) {
    // Both suffixes are 7 characters long. A tail with neither is kept whole as the id, with the
    // default kind.
    tail.remove_suffix(7);
  } else if (tail.ends_with(".intent")) {
    tail.remove_suffix(7);
    out.kind = MarkerKind::Intent;
  }
  out.id = std::string(tail);
  return out;
}

// The object is empty because its key says everything. Written with an intent's id, it forms that
// intent's pair, so the id must be passed exactly as it was opened.
boost::asio::awaitable<Result<void>> write_commit_marker(storage::StorageHandle storage, ValidatedProjectName pkg,
                                                         std::string id) {
  co_return co_await storage->put_bytes(commit_marker_key(pkg, id), storage::Bytes(), std::nullopt);
}

std::string new_intent_id() {
  std::string id = new_unique_id();
  const std::string tag = platform::host_tag();
  // The host tag is the fifth field. Without one the id has four, and intent_writer_gone answers
  // false for it.
  if (!tag.empty()) id.append("-").append(tag);
  return id;
}

// True only when the id names a writer that the platform check finds gone. False also covers every
// id that can't be read in full, so a malformed or foreign id never counts as proof that its
// writer died.
bool intent_writer_gone(std::string_view id) {
  // "{nanos}-{pid}-{counter}-{hex}-h{key}", then "-upload" on an upload's intent.
  if (id.ends_with(kUploadIntentTag)) id.remove_suffix(kUploadIntentTag.size());
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  while (count < fields.size()) {
    const auto dash = id.find('-');
    fields[count++] = id.substr(0, dash);
    if (dash == std::string_view::npos) break;
    id.remove_prefix(dash + 1);
    // Reached with the fifth field filled and another dash behind it. An id of exactly five fields
    // leaves by the break above, with count at 5.
    if (count == fields.size()) return false;  // more fields than an intent id has
  }
  if (count != fields.size()) return false;
  const auto host = platform::parse_host_tag(fields[4]);
  if (!host) return false;
  platform::WriterIdentity writer{.pid = 0, .unix_ns = 0, .host = std::string(*host)};
  unsigned __int128 nanos = 0;
  for (char c : fields[0]) {
    if (c < '0' || c > '9') return false;
    nanos = nanos * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the product can't overflow 128 bits however long the field is,
    // and the cast below always fits.
    if (nanos > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return false;
  }
  writer.unix_ns = static_cast<std::int64_t>(nanos);
  const auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), writer.pid);
  // An empty time passes the digit loop as 0 and is caught here. The end test refuses a pid with
  // trailing characters, such as "12x", which from_chars alone would accept as 12.
  if (fields[0].empty() || ec != std::errc() || end != fields[1].data() + fields[1].size()) return false;
  return platform::writer_gone(writer);
}

boost::asio::awaitable<Result<std::string>> open_intent_marker(storage::StorageHandle storage,
                                                               ValidatedProjectName pkg) {
  std::string id = new_intent_id();
  auto r = co_await storage->put_bytes(intent_marker_key(pkg, id), storage::Bytes(), std::nullopt);
  if (!r) co_return fail(std::move(r.error()));
  co_return id;
}

boost::asio::awaitable<Result<std::string>> open_upload_intent_marker(storage::StorageHandle storage,
                                                                      ValidatedProjectName pkg) {
  std::string id = new_intent_id();
  // The tag becomes part of the id, ahead of ".intent", and is in the returned id too, so the
  // commit marker written from it carries the same tag and still pairs.
  id.append(kUploadIntentTag);
  auto r = co_await storage->put_bytes(intent_marker_key(pkg, id), storage::Bytes(), std::nullopt);
  if (!r) co_return fail(std::move(r.error()));
  co_return id;
}

bool is_upload_intent_id(std::string_view id) { return id.ends_with(kUploadIntentTag); }

// A fresh id means this commit marker pairs with no intent: it marks the package changed in a
// single write.
boost::asio::awaitable<Result<void>> mark_dirty(storage::StorageHandle storage, ValidatedProjectName pkg) {
  co_return co_await write_commit_marker(std::move(storage), std::move(pkg), new_unique_id());
}

// With an id it closes that intent; without one it writes a standalone marker.
boost::asio::awaitable<Result<void>> finish_marked_change(storage::StorageHandle storage, ValidatedProjectName pkg,
                                                          std::optional<std::string> id,
                                                          platform::Notify& worker_wake) {
  // No co_await inside ?: here: GCC 12 miscompiles that form.
  Result<void> r;
  if (id) r = co_await write_commit_marker(std::move(storage), std::move(pkg), std::move(*id));
  else r = co_await mark_dirty(std::move(storage), std::move(pkg));
  // The worker is woken only once the marker is stored; woken earlier, it could look and find
  // nothing.
  if (!r) co_return r;
  worker_wake.notify_one();
  co_return Result<void>{};
}

boost::asio::awaitable<void> commit_intent_on_cancel(ValidatedProjectName pkg, std::string id,
                                                     storage::StorageHandle storage) {
  // Passes copies, so pkg is still valid for the warning. This runs detached, with no caller to
  // take an error, so a failure can only be logged.
  auto r = co_await write_commit_marker(storage, pkg, id);
  if (!r)
    platform::log::warn("marlith::worker", "could not pair rebuild intent after cancellation",
                        {{"package", pkg.view()}, {"error", r.error()}});
}

IntentCommitGuard::IntentCommitGuard(ValidatedProjectName pkg, std::string id, storage::StorageHandle storage,
                                     boost::asio::any_io_executor executor)
    : package_(std::move(pkg)), id_(std::move(id)), storage_(std::move(storage)), executor_(std::move(executor)) {}

// Disarms the source, so exactly one of the two guards pairs the intent.
IntentCommitGuard::IntentCommitGuard(IntentCommitGuard&& other) noexcept
    : package_(other.package_),
      id_(std::move(other.id_)),
      storage_(std::move(other.storage_)),
      executor_(std::move(other.executor_)),
      armed_(std::exchange(other.armed_, false)) {}

// Reached armed when the change ended without a successful close, for example when its coroutine
// was dropped. A destructor can't await, so the write is started as a detached coroutine that owns
// its arguments and outlives the guard.
IntentCommitGuard::~IntentCommitGuard() {
  if (!armed_) return;
  armed_ = false;
  // Without a runtime to run on (shutting down) nothing is written; the worker's
  // stale-intent healing takes over.
  if (!executor_ || !storage_) return;
  try {
    // package_ is copied while the others are moved, because the handler below still names it.
    boost::asio::co_spawn(executor_, commit_intent_on_cancel(package_, std::move(id_), std::move(storage_)),
                          boost::asio::detached);
  } catch (...) {
    // Spawning only fails when memory is gone; a destructor must not throw. The
    // worker's stale-intent healing pairs the intent later.
    auto failure = platform::describe_exception(std::current_exception());
    platform::log::warn("marlith::worker", "could not start pairing the rebuild intent after cancellation",
                        {{"package", package_.view()}, {"error", failure.what}});
  }
}

// storage_ and package_ copy the parameters that guard_ then moves from. Members are initialised
// in declaration order, so guard_ must stay declared after both.
MarkedChange::MarkedChange(storage::StorageHandle storage, ValidatedProjectName pkg, std::string id,
                           platform::Notify& worker_wake, boost::asio::any_io_executor executor)
    : storage_(storage),
      package_(pkg),
      worker_wake_(&worker_wake),
      guard_(std::move(pkg), std::move(id), std::move(storage), std::move(executor)) {}

boost::asio::awaitable<Result<MarkedChange>> MarkedChange::open(storage::StorageHandle storage,
                                                                ValidatedProjectName pkg,
                                                                platform::Notify& worker_wake) {
  auto id = co_await open_intent_marker(storage, pkg);
  // No intent was stored as far as the caller knows, so no guard is created and the change must
  // not go ahead.
  if (!id) co_return fail(std::move(id.error()));
  auto executor = co_await boost::asio::this_coro::executor;
  co_return MarkedChange(std::move(storage), std::move(pkg), std::move(*id), worker_wake, std::move(executor));
}

boost::asio::awaitable<Result<void>> MarkedChange::close() {
  // A second close after a successful one writes nothing and succeeds.
  if (!guard_.armed()) co_return Result<void>{};
  auto done = co_await finish_marked_change(storage_, package_, guard_.id(), *worker_wake_);
  // The guard stays armed on failure, so its destructor tries the same commit key once more.
  // Disarming before the write would also lose the pairing if this coroutine were dropped while
  // waiting.
  if (!done) co_return done;
  guard_.disarm();
  co_return Result<void>{};
}

// For callers whose answer must not depend on the marker. A failed close leaves the guard armed,
// so the warning isn't the last attempt.
boost::asio::awaitable<void> MarkedChange::close_or_log(std::string_view what) {
  auto done = co_await close();
  if (!done) platform::log::warn("marlith::publish", what, {{"package", package_.view()}, {"error", done.error()}});
}

}  // namespace marlith
