// lease.cpp: the lease step, its release and the renewing fence around leader work.
#include "worker/lease.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <fmt/format.h>

#include "model/control_docs.hpp"
#include "model/layout.hpp"
#include "platform/debug_assert.hpp"
#include "platform/log.hpp"
#include "platform/process_identity.hpp"
#include "storage/observed_storage.hpp"
#include "platform/async_primitives.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::worker {

namespace asio = boost::asio;
namespace log = platform::log;

namespace {

constexpr std::string_view kLeaseTarget = "marlith::lease";
constexpr std::string_view kWorkerTarget = "marlith::worker";

// Handles made in the same nanosecond still get distinct holders.
std::int64_t unique_handle_nanos() {
  static std::atomic<std::int64_t> last{0};
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto prev = last.load();
  for (;;) {
    auto next = std::max(now, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

std::int64_t unix_now(const LeaseHandle& handle) { return handle.clock->now_utc().seconds; }

// True when `holder` ("{pid}-{ns}-h{host key}") names a process of this host that has
// ended: a node restarted after a crash takes its own lease back at once. Holders of
// other hosts, live processes and holders without the host field are never taken early.
bool holder_gone(std::string_view holder) {
  const auto first = holder.find('-');
  const auto second = first == std::string_view::npos ? first : holder.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const auto host = platform::parse_host_tag(holder.substr(second + 1));
  if (!host) return false;
  platform::WriterIdentity writer{.pid = 0, .unix_ns = 0, .host = std::string(*host)};
  const std::string_view pid = holder.substr(0, first);
  const std::string_view ns = holder.substr(first + 1, second - first - 1);
  auto p = std::from_chars(pid.data(), pid.data() + pid.size(), writer.pid);
  auto n = std::from_chars(ns.data(), ns.data() + ns.size(), writer.unix_ns);
  if (p.ec != std::errc() || p.ptr != pid.data() + pid.size() || n.ec != std::errc() || n.ptr != ns.data() + ns.size())
    return false;
  return platform::writer_gone(writer);
}

void warn_check_failed(const Error& error) {
  log::event(storage::failure_level(error, log::Level::Warn), kLeaseTarget, "lease check failed; assuming follower",
             {{"error", error}});
}

// A call cut short by its step's cancellation (the time limit, or the leader work it
// renewed for ending) says nothing of the bucket; not every storage client marks the
// error it then returns as a cancellation. Read inline: awaiting another coroutine once
// cancelled would throw.
bool cut_short(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// The step without its time limit.
asio::awaitable<bool> lease_step(const LeaseHandle& handle) {
  // An empty holder would take an undecodable document (no holder) for its own.
  MARLITH_DEBUG_ASSERT(!handle.holder.empty(), "a lease handle names its holder");
  MARLITH_DEBUG_ASSERT(handle.ttl >= 1, "a lease lives at least a second");
  const std::int64_t now = unix_now(handle);
  // Taken now and read when a call fails: a failure of a step cut short is not reported.
  auto cs = co_await asio::this_coro::cancellation_state;
  auto report = [&cs](const Error& e) {
    if (!cut_short(cs) && !e.is(ErrorKind::Cancelled)) warn_check_failed(e);
  };
  auto read = co_await handle.storage->get_with_etag(kLeaseKey);
  if (!read) {
    report(read.error());
    co_return false;
  }
  if (!*read) {
    auto created = co_await handle.storage->put_if_none_match(kLeaseKey, encode_handle_lease(handle, 1, now));
    if (!created) {
      report(created.error());
      co_return false;
    }
    if (!*created) co_return false;  // another node created it first
    log::info(kLeaseTarget, "lease acquired", {{"holder", handle.holder}});
    co_return true;
  }
  const auto& [body, etag] = **read;
  // A document that does not decode counts as long expired.
  auto decoded = parse_lease(body);
  Lease stored = decoded.value_or(Lease{});
  const auto ttl = static_cast<std::int64_t>(handle.ttl);
  const bool own = stored.holder == handle.holder;
  const bool free = now > stored.expires_at || stored.expires_at > now + 3 * ttl;
  const bool orphaned = !own && !free && holder_gone(stored.holder);
  if (!own && !free && !orphaned) co_return false;
  const std::uint64_t term = own ? stored.term : stored.term + 1;
  // The only way down would be a stored term at the top of the range wrapping.
  MARLITH_DEBUG_ASSERT(term >= stored.term || stored.term == std::numeric_limits<std::uint64_t>::max(),
                       "terms never go down");
  auto written = co_await handle.storage->put_if_match(kLeaseKey, etag, encode_handle_lease(handle, term, now));
  if (!written) {
    report(written.error());
    co_return false;
  }
  if (!*written) {
    if (own) log::debug(kLeaseTarget, "lost lease renewal race");
    co_return false;
  }
  if (own) co_return true;
  // A lease given back (expires-at 0, see release_lease) was free for the taking.
  if (decoded && stored.expires_at == 0) log::info(kLeaseTarget, "lease acquired", {{"holder", handle.holder}});
  else if (orphaned)
    log::info(kLeaseTarget, "lease taken back from an ended process of this host",
              {{"holder", handle.holder}, {"previous", stored.holder}, {"term", term}});
  else
    log::info(kLeaseTarget, "lease stolen (expired or bogus expiry)",
              {{"holder", handle.holder}, {"previous", stored.holder}, {"term", term}});
  co_return true;
}

}  // namespace

LeaseHandle new_lease_handle(storage::StorageHandle storage, std::chrono::seconds ttl, std::uint64_t generation,
                             const platform::Clock& clock) {
  LeaseHandle h;
  h.holder = fmt::format("{}-{}", static_cast<std::int64_t>(::getpid()), unique_handle_nanos());
  // Names this host, so a later process here can tell the holder has ended.
  if (const std::string tag = platform::host_tag(); !tag.empty()) h.holder.append("-").append(tag);
  h.storage = std::move(storage);
  h.ttl = ttl.count() <= 0 ? 1 : static_cast<std::uint64_t>(ttl.count());
  h.generation = generation;
  h.clock = &clock;
  return h;
}

std::string encode_handle_lease(const LeaseHandle& handle, std::uint64_t term, std::int64_t now_unix) {
  return encode_lease(Lease{.holder = handle.holder,
                            .term = term,
                            .generation = handle.generation,
                            .expires_at = now_unix + static_cast<std::int64_t>(handle.ttl)});
}

// At least twice the bucket's patience up to the TTL: a step cut short of what the
// bucket's other calls are allowed took a slow store for a dead one.
std::chrono::milliseconds lease_step_limit(const LeaseHandle& handle) {
  const auto third = std::max<std::chrono::milliseconds>(std::chrono::seconds(1), lease_renew_interval(handle));
  // A read and a write, each as patient as the bucket's own calls, but never past the lease itself.
  const auto ttl = std::chrono::milliseconds(std::max<std::uint64_t>(handle.ttl, 1) * 1000);
  const auto patient = handle.storage ? 2 * storage::patience_of(*handle.storage) : std::chrono::milliseconds::zero();
  return std::max(third, std::min(patient, ttl));
}

std::chrono::milliseconds renewal_lead(const LeaseHandle& handle) {
  const auto ttl = std::chrono::milliseconds(std::max<std::uint64_t>(handle.ttl, 1) * 1000);
  return std::min(lease_step_limit(handle), ttl / 2);
}

asio::awaitable<bool> acquire_lease(const WorkerServices& services, const LeaseHandle& handle,
                                    std::size_t bucket_index) {
  // A fenced node renews nothing: its lease runs out within one TTL and a node of the
  // new bucket list takes it over. Leader work under it stops at once.
  if (services.replication.write_fence->load(std::memory_order_acquire)) {
    handle.held_until->store(0, std::memory_order_release);
    co_return false;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t held_until = handle.held_until->load(std::memory_order_acquire);
  const auto still_held = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(held_until));
  std::chrono::steady_clock::duration limit = lease_step_limit(handle);
  // Cut off where the lease runs out, unless too little of it is left for a step: cut to
  // that, the check would time out however quickly the bucket answered (one that comes
  // late, a drain's after a long pass). Uncut, the step may end past the lease's end; the
  // leader fence closes there all the same until the step renews it.
  if (held_until != 0 && still_held > started && still_held - started >= renewal_lead(handle))
    limit = std::min(limit, still_held - started);
  auto step = lease_step(handle);
  auto outcome = co_await platform::with_timeout(std::move(step), limit);
  // Dropped by the caller (its leader work ended): the step decided nothing, and the lease
  // runs as the last finished step left it. Recorded as lost, it would fence an audit
  // still running under it.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cut_short(cs)) co_return false;
  const bool timed_out = !outcome && outcome.error().is(ErrorKind::TimedOut);
  // Undecided: the lease last written here runs until `held_until` whatever this step did.
  const bool keep = timed_out && held_until != 0 && std::chrono::steady_clock::now() < still_held;
  const bool held = outcome && *outcome;
  if (!keep)
    handle.held_until->store(held ? (started + std::chrono::seconds(handle.ttl)).time_since_epoch().count() : 0,
                             std::memory_order_release);
  if (outcome) co_return *outcome;
  if (!timed_out) co_return false;  // the caller gave up on the step
  const auto& buckets = services.replication.buckets->buckets();
  std::string identity = bucket_index < buckets.size() ? buckets[bucket_index].identity : std::string{};
  log::warn(kWorkerTarget, "bucket lease check timed out",
            {{"bucket", identity},
             {"timeout_ms",
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())}});
  co_return keep;
}

asio::awaitable<void> release_lease(LeaseHandle handle, LeaseRelease why) {
  auto read = co_await handle.storage->get_with_etag(kLeaseKey);
  if (!read || !*read) co_return;
  const auto& [body, etag] = **read;
  auto stored = parse_lease(body);
  if (!stored || stored->holder != handle.holder) co_return;
  // There is no conditional delete: an expired version written under the tag
  // we read frees the lease without ever removing a successor's.
  Lease released = *stored;
  released.expires_at = 0;
  MARLITH_DEBUG_ASSERT(released.holder == handle.holder && released.term == stored->term,
                       "a release rewrites only the version it read as its own, term kept");
  auto written = co_await handle.storage->put_if_match(kLeaseKey, etag, encode_lease(released));
  const bool moved = why == LeaseRelease::SelectionMoved;
  if (!written && storage::is_fence_refusal(written.error())) {
    log::info(kLeaseTarget, "lease left to expire; writes are fenced", {{"holder", handle.holder}});
    co_return;
  }
  if (!written) {
    log::warn(kLeaseTarget,
              moved ? "failed to release lease after the write selection moved" : "failed to release lease on shutdown",
              {{"error", written.error()}});
    co_return;
  }
  if (!*written) co_return;  // a successor took it over meanwhile
  log::info(kLeaseTarget, moved ? "lease released after the write selection moved" : "lease released on shutdown",
            {{"holder", handle.holder}});
}

std::chrono::milliseconds lease_renew_interval(const LeaseHandle& handle) {
  return std::chrono::milliseconds(std::max<std::uint64_t>(handle.ttl, 1) * 1000 / 3);
}

asio::awaitable<void> hold_lease(const WorkerServices& services, const LeaseHandle& handle, std::size_t bucket_index) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Every renewal interval, but never more than half of what the lease has left by this
    // node's clock: after a renewal that timed out, the next ones come sooner and sooner,
    // each cut off where the lease runs out.
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(handle.held_until->load(std::memory_order_acquire)));
    auto wait = std::chrono::steady_clock::duration(lease_renew_interval(handle));
    if (until.time_since_epoch().count() != 0) wait = std::min(wait, until > now ? (until - now) / 2 : wait.zero());
    // A renewal begins while the lease still runs for the step's limit (half the TTL at
    // most): on a slow store, whose read and write take longer than the interval, a renewal
    // begun later runs out with the lease before the store has answered it.
    const std::chrono::steady_clock::duration step = renewal_lead(handle);
    if (until.time_since_epoch().count() != 0)
      wait = std::min(wait, until > now + step ? until - now - step : wait.zero());
    timer.expires_after(wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the work ended first
    bool held = co_await acquire_lease(services, handle, bucket_index);
    // A step cut short because the work ended is no loss of the lease.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    if (!held) {
      log::warn(kLeaseTarget, "lease lost; leader work stopped", {{"holder", handle.holder}});
      co_return;
    }
  }
}

Result<void> check_leader_fence(const LeaderDeadline& until) {
  if (!until) return {};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now >= until->load(std::memory_order_acquire))
    return fail("leader lease lapsed; views are left to the current leader");
  return {};
}

asio::awaitable<bool> while_leading(const WorkerServices& services, const LeaseHandle& handle, std::size_t bucket_index,
                                    asio::awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  auto keeper = hold_lease(services, handle, bucket_index);
  auto outcome = co_await (std::move(work) || std::move(keeper));
  co_return outcome.index() == 0;
}

}  // namespace marlith::worker
