// startup.cpp: the advisory and quarantine step of serve start-up.
#include "advisories/startup.hpp"

#include "advisories/feed_loop.hpp"
#include "advisories/floor.hpp"
#include "advisories/quarantine.hpp"
#include "advisories/snapshot.hpp"
#include "advisories/source.hpp"
#include "model/layout.hpp"
#include "platform/ascii.hpp"
#include "platform/url_reference.hpp"
#include "platform/log.hpp"

namespace marlith::advisories {

namespace asio = boost::asio;
namespace log = platform::log;

namespace {

// Decides which advisory state a node starts with. With neither setting given, it leaves the feed
// to background polling and arms blocking from the embedded floor if there is one; with the feed
// off and blocking not asked for, it starts with no snapshot. Otherwise it waits for the live
// feed, falls back to the stored snapshot, and fails when both give nothing. Each start that
// succeeds also loads the stored quarantined set. The two loading helpers log their own failures
// and return none, so the caller only tests for a value.
constexpr std::string_view kApp = "marlith::app";
constexpr std::string_view kTarget = "marlith::advisories";

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_now() {
  auto s = platform::real_clock().now_utc().seconds;
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

void put_quarantine(AdvisoryState& state, LoadedQuarantine q) {
  state.members = std::move(q.members);
  state.epoch = q.epoch;
  state.etag = std::move(q.etag);
  state.local_change = false;
}

// The embedded floor as the probe overlay, announced; a floor that does not load has
// already said why.
void arm_from_floor(AdvisoryState& state) {
  auto floor = load_embedded_floor();
  if (!floor) return;
  log::info(kApp, "malware blocking armed from the embedded floor snapshot; the first live feed supersedes it",
            {{"projects", floor->rules.size()}, {"floor_age_days", floor_age_days(floor->built_unix, unix_now())}});
  state.overlay = std::make_shared<const BlockMap>(std::move(floor->rules));
}

struct Installed {
  std::shared_ptr<const AdvisorySnapshot> snapshot;
  std::shared_ptr<const std::string> bytes;
  std::optional<std::string> tag;
};

// What kept a snapshot from the feed or from storage, for the refusal.
struct Missed {
  std::string_view source = "was unreachable";
  bool stored_unreadable = false;
};

// The live feed: source, fetch (bounded), parse, persist. None to fall back to storage,
// with `missed` saying why.
asio::awaitable<std::optional<Installed>> live_feed(const std::string& feed, storage::StorageHandle bucket,
                                                    std::chrono::milliseconds limit, Missed& missed) {
  auto executor = co_await asio::this_coro::executor;
  auto source = advisory_source_from_setting(executor, feed);
  if (!source) {
    log::warn(kTarget, "advisory feed: could not build source; trying stored snapshot", {{"error", source.error()}});
    missed.source = "could not be used";
    co_return std::nullopt;
  }
  auto fetched = co_await fetch_advisory_source(*source, std::nullopt, limit);
  if (fetched && std::holds_alternative<NotModified>(*fetched))
    fetched = fail("advisory feed source answered 304 to an unconditional fetch");
  if (!fetched) {
    log::warn(kTarget, "advisory feed: source unreachable at startup; trying stored snapshot",
              {{"error", fetched.error()}});
    co_return std::nullopt;
  }
  auto bytes = std::make_shared<const std::string>(std::move(std::get<Downloaded>(*fetched).body));
  auto parsed = co_await parse_feed_blocking(bytes);
  if (!parsed) {
    log::warn(kTarget, "advisory feed: source did not parse; trying stored snapshot", {{"error", parsed.error()}});
    missed.source = "did not parse";
    co_return std::nullopt;
  }
  Installed out{*parsed, bytes, std::nullopt};
  std::string copy = *bytes;
  auto persisted = co_await bucket->put_bytes(kAdvisoryFeedKey, std::move(copy), "application/zip");
  if (!persisted) {
    // No tag: the first feed pass then sees a stored object that is not this one and stores it again.
    log::warn(kTarget, "advisory feed: persisting snapshot failed; loading in-memory", {{"error", persisted.error()}});
    co_return out;
  }
  auto tag = co_await read_stored_snapshot(bucket);
  if (tag && *tag) out.tag = std::move(**tag);
  co_return out;
}

asio::awaitable<std::optional<Installed>> stored_snapshot(storage::StorageHandle bucket, Missed& missed) {
  auto unreadable = [&](const Error& error) {
    log::warn(kTarget, "advisory feed: reading stored snapshot failed", {{"error", error}});
    missed.stored_unreadable = true;
  };
  auto tag = co_await read_stored_snapshot(bucket);
  if (!tag) {
    unreadable(tag.error());
    co_return std::nullopt;
  }
  if (!*tag) co_return std::nullopt;
  auto got = co_await bucket->get(kAdvisoryFeedKey);
  if (!got) {
    unreadable(got.error());
    co_return std::nullopt;
  }
  auto bytes = std::make_shared<const std::string>(std::move(*got));
  auto parsed = co_await parse_feed_blocking(bytes);
  if (!parsed) {
    unreadable(parsed.error());
    co_return std::nullopt;
  }
  co_return Installed{*parsed, bytes, std::move(**tag)};
}

}  // namespace

std::string no_snapshot_message(std::string_view source, bool stored_unreadable, std::optional<bool> malware_block) {
  if (source == "was unreachable" && !stored_unreadable && malware_block != std::optional<bool>(true))
    return std::string(kNoSnapshotMessage);
  return fmt::format(
      "advisory feed is configured but no snapshot could be obtained: the source {} and {}. Point --advisory-feed at "
      "a reachable URL or local zip, deliver one with `marlith sync --advisory-feed`, or set --advisory-feed \"\" {}.",
      source,
      stored_unreadable ? "the stored _advisories/ snapshot could not be read (see the warning above)"
                        : "no stored _advisories/ snapshot exists",
      malware_block == std::optional<bool>(true) ? "to start on the embedded floor until a snapshot is delivered"
                                                 : "to disable malware blocking");
}

asio::awaitable<Result<StartupAdvisories>> load_advisories_at_startup(StartupSettings settings,
                                                                      storage::StorageHandle write_bucket,
                                                                      std::chrono::milliseconds fetch_limit) {
  StartupAdvisories out;
  const bool blocking = settings.malware_block.value_or(true);
  std::string feed(platform::ascii::trim_space(default_advisory_feed(settings.advisory_feed)));
  if (!feed.empty()) out.feed = feed;
  const bool explicit_setting = settings.advisory_feed.has_value() || settings.malware_block.has_value();
  const bool off_without_demand = !out.feed && settings.malware_block != std::optional<bool>(true);
  // Off without demand, the gate is the one a feed would have; it has nothing to
  // block until a snapshot is relayed to this node (PUT /advisories/feed).
  out.malware_block = blocking;
  out.await_relay = off_without_demand;

  if (out.feed && !explicit_setting) {
    log::info(kApp, "advisory feed: polling for the malware block set and org audit (loading in background)",
              {{"feed", platform::without_url_credentials(*out.feed)}});
    arm_from_floor(out.state);
  }
  // Disabled (off without demand): no snapshot, no floor; the quarantined set below still applies.

  if (off_without_demand) {
    // A snapshot relayed before a restart is not read back in this mode; say so,
    // since the gate that blocked before the restart is now open.
    auto stored = co_await read_stored_snapshot(write_bucket);
    if (stored && *stored)
      log::warn(kApp,
                "malware blocking is off: a stored _advisories/ snapshot is left unused because --advisory-feed is "
                "\"\"; set --malware-block true to block with it");
  }
  if ((out.feed && !explicit_setting) || off_without_demand) {
    auto q = co_await load_quarantined_at_startup(write_bucket);
    if (!q.members.empty())
      log::info(kApp, "PEP 792 quarantine armed from the stored set",
                {{"projects", q.members.size()}, {"epoch", q.epoch}});
    put_quarantine(out.state, std::move(q));
    co_return out;
  }

  // Blocking load.
  std::optional<Installed> installed;
  Missed missed;
  if (out.feed) {
    log::info(kApp, "advisory feed: polling for the malware block set and org audit",
              {{"feed", platform::without_url_credentials(*out.feed)}});
    installed = co_await live_feed(*out.feed, write_bucket, fetch_limit, missed);
  }
  bool from_feed = installed.has_value();
  if (!installed) installed = co_await stored_snapshot(write_bucket, missed);
  if (!installed && out.feed)
    co_return fail(Error(no_snapshot_message(missed.source, missed.stored_unreadable, settings.malware_block)));
  if (!installed) {
    // Blocking asked for with no feed and nothing stored yet: the floor blocks until a
    // snapshot is relayed (PUT /advisories/feed, `sync --advisory-feed`); the worker's
    // reload installs it, and later starts read it back. One command line serves the
    // first start and every one after it.
    arm_from_floor(out.state);
    auto quarantine = co_await load_quarantined_at_startup(write_bucket);
    put_quarantine(out.state, std::move(quarantine));
    co_return out;
  }
  log::info(kApp, "advisory snapshot loaded",
            {{"source", from_feed ? "feed" : "stored _advisories/ snapshot"},
             {"block_names", installed->snapshot->block.size()},
             {"audit_records", audit_record_count(*installed->snapshot)}});
  auto quarantine = co_await load_quarantined_at_startup(write_bucket);
  put_quarantine(out.state, std::move(quarantine));
  out.state.snapshot = installed->snapshot;
  out.state.snapshot_bytes = installed->bytes;
  out.state.feed_sha256 = installed->snapshot->feed_sha256;
  out.state.stored_tag = installed->tag;
  out.refresh_unix = unix_now();
  co_return out;
}

}  // namespace marlith::advisories
