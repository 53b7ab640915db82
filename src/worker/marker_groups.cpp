// marker_groups.cpp: pairing and grouping of change markers.
#include "worker/marker_groups.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "worker/services.hpp"
#include "model/names.hpp"
#include "platform/log.hpp"
#include "records/change_markers.hpp"

namespace marlith::worker {

namespace {

// now - then, in nanoseconds, saturating.
std::chrono::nanoseconds age_of(platform::UtcTime now, platform::UtcTime then) {
  // The arithmetic is 128-bit because the seconds difference times a billion can exceed 64 bits,
  // which hold only about 292 years of nanoseconds. The nanosecond part may be negative and
  // borrows from the seconds: 10 s + 100 ns minus 9 s + 900 ns gives 1,000,000,000 - 800 =
  // 999,999,200.
  const __int128 ns = (static_cast<__int128>(now.seconds) - then.seconds) * 1'000'000'000 +
                      (static_cast<__int128>(now.nanos) - then.nanos);
  constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
  // Clamping has to come before the narrowing cast, or an extreme gap could wrap and turn a very
  // old marker into a young one.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::clamp(ns, lo, hi)));
}

// A time ahead of `now` gives a negative age and so counts as young, and an age exactly equal to
// `grace` does not.
bool young(const std::optional<platform::UtcTime>& t, platform::UtcTime now, std::chrono::nanoseconds grace) {
  return !t || age_of(now, *t) < grace;
}

// Absent and unparsable text both become nullopt, which young() takes as young, so a bad timestamp
// errs towards a write still being in flight.
std::optional<platform::UtcTime> listed_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = platform::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

}  // namespace

std::vector<MarkerGroup> group_markers_by_package(std::span<const storage::ListEntry> listing, platform::UtcTime now,
                                                  std::chrono::nanoseconds grace, const WriterGone& gone) {
  std::unordered_map<std::string, std::vector<MarkerKey>> by_project;
  for (const auto& entry : listing) {
    std::optional<std::string_view> lm;
    if (entry.last_modified) lm = *entry.last_modified;
    auto m = parse_marker_key(entry.key, lm);
    if (!m) continue;
    by_project[m->package].push_back(std::move(*m));
  }
  std::vector<MarkerGroup> groups;
  groups.reserve(by_project.size());
  for (auto& [project, markers] : by_project) {
    // Commits are gathered before any intent is judged, so pairing does not depend on which of the
    // two the listing shows first.
    std::unordered_set<std::string_view> commits;
    for (const auto& m : markers) {
      if (m.kind == MarkerKind::Commit && m.id) commits.insert(*m.id);
    }
    bool held = false;
    std::uint64_t stale = 0;
    // Young unpaired upload intents: left for their commit or for healing, never consumed here.
    std::unordered_set<std::string_view> waiting;
    for (const auto& m : markers) {
      if (m.kind != MarkerKind::Intent) continue;
      if (m.id && commits.contains(*m.id)) continue;
      std::optional<platform::UtcTime> t;
      if (m.last_modified) t = m.last_modified->instant;
      if (young(t, now, grace)) {
        if (m.id && is_upload_intent_id(*m.id)) {
          waiting.insert(m.key);
          continue;
        }
        // An intent without an id cannot be asked about, so while young it holds the project.
        // Leaving the loop early is fine because a held project yields no group and its partial
        // `stale` count is dropped.
        if (!m.id || !gone(*m.id)) {
          held = true;
          break;
        }
      }
      ++stale;
    }
    // A group is made only if at least one key is left for it, and set_aside_nameless_groups
    // relies on that when it logs the first key. With three markers of which two wait, the group
    // has one key; with two of two waiting there is none.
    if (held || waiting.size() == markers.size()) continue;
    MarkerGroup g{.package = project, .marker_keys = {}, .stale_intents = stale, .uploads_in_flight = !waiting.empty()};
    g.marker_keys.reserve(markers.size() - waiting.size());
    // `waiting` holds views into the keys, so only keys outside it are moved from, and each lookup
    // comes before its move.
    for (auto& m : markers)
      if (!waiting.contains(m.key)) g.marker_keys.push_back(std::move(m.key));
    groups.push_back(std::move(g));
  }
  // The hash map iterates in no fixed order, so the sort is what makes the result repeatable.
  std::sort(groups.begin(), groups.end(),
            [](const MarkerGroup& a, const MarkerGroup& b) { return a.package < b.package; });
  return groups;
}

boost::asio::awaitable<std::vector<MarkerGroup>> set_aside_nameless_groups(storage::Storage& storage,
                                                                           std::vector<MarkerGroup> groups,
                                                                           std::string_view log_target,
                                                                           std::string_view bucket) {
  std::vector<MarkerGroup> kept;
  kept.reserve(groups.size());
  for (auto& g : groups) {
    auto name = validated_project_name(g.package);
    // Validation alone is not enough: the validated form must also equal the stored name byte for
    // byte.
    if (name && name->view() == g.package) {
      kept.push_back(std::move(g));
      continue;
    }
    // The group is left out of the answer whether or not the deletion works, and a failure does
    // not stop the loop.
    auto dropped = co_await storage.delete_keys(g.marker_keys);
    if (dropped) {
      platform::log::warn(log_target, "change markers name no valid project; set aside",
                          {{"package", g.package},
                           {"markers", g.marker_keys.size()},
                           {"first", g.marker_keys.front()},
                           {"bucket", bucket}});
    } else {
      platform::log::warn(
          log_target, "change markers name no valid project and could not be set aside; retained",
          {{"package", g.package}, {"first", g.marker_keys.front()}, {"bucket", bucket}, {"error", dropped.error()}});
    }
  }
  co_return kept;
}

// Applies the pairing and grace rules of group_markers_by_package to a single project. `gone` is
// taken by value so that the coroutine keeps its own copy across suspension.
boost::asio::awaitable<Result<bool>> has_live_intent_at(storage::Storage& storage, std::string_view project,
                                                        platform::UtcTime now, std::chrono::nanoseconds grace,
                                                        bool uploads_only, WriterGone gone) {
  // The closing "!" keeps project "foo" from matching the markers of "foo-bar".
  const std::string prefix = std::string(kDirtyPrefix) + std::string(project) + "!";
  auto listing = co_await storage.list(kDirtyPrefix);
  if (!listing) co_return fail(std::move(listing.error()));
  constexpr std::string_view kCommit = ".commit";
  constexpr std::string_view kIntent = ".intent";
  auto between = [&](std::string_view key, std::string_view suffix) -> std::optional<std::string_view> {
    // The length test keeps the subtraction below from wrapping. For project "foo",
    // "_dirty/foo!a1.intent" has 20 characters, less 11 of prefix and 7 of suffix, which leaves
    // the id "a1".
    if (!key.starts_with(prefix) || !key.ends_with(suffix) || key.size() < prefix.size() + suffix.size()) {
      return std::nullopt;
    }
    return key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
  };
  // These views point into the keys of `listing`, which must stay unchanged until the second loop
  // ends.
  std::unordered_set<std::string_view> commits;
  for (const auto& e : *listing) {
    if (auto id = between(e.key, kCommit)) commits.insert(*id);
  }
  for (const auto& e : *listing) {
    auto id = between(e.key, kIntent);
    if (!id || commits.contains(*id)) continue;
    if (uploads_only && !is_upload_intent_id(*id)) continue;
    if (!young(listed_time(e.last_modified), now, grace)) continue;
    // As in the grouping: an upload's intent keeps its grace, another dead writer's does not.
    if (is_upload_intent_id(*id) || !gone(*id)) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<Result<bool>> has_live_intent(const WorkerServices& services, storage::Storage& storage,
                                                     std::string_view project) {
  // The clock is read before the listing, so a marker written in between may look newer than
  // `now`; its negative age still counts as live.
  const auto now = platform::UtcTime::from_system(std::chrono::system_clock::now());
  co_return co_await has_live_intent_at(storage, project, now, services.intent_grace);
}

boost::asio::awaitable<Result<bool>> has_upload_in_flight(const WorkerServices& services, storage::Storage& storage,
                                                          std::string_view project) {
  const auto now = platform::UtcTime::from_system(std::chrono::system_clock::now());
  // With `uploads_only` set, `gone` is never consulted, so a dead uploader's intent counts until
  // its grace runs out.
  co_return co_await has_live_intent_at(storage, project, now, services.intent_grace, true);
}

}  // namespace marlith::worker
