// quarantine.cpp: the shared quarantined set and this node's copy of it.
#include "advisories/quarantine.hpp"

#include <algorithm>
#include <limits>

#include "model/control_docs.hpp"
#include "model/layout.hpp"
#include "platform/log.hpp"
#include "records/status_store.hpp"

namespace marlith::advisories {

namespace log = platform::log;

namespace {

// Keeps the quarantined set consistent between the stored document and this node's record. Changes
// run through a read, compute and conditional write loop on the selected bucket, are then copied
// to the peers, and last are installed in memory. Polling works the other way: it compares listing
// tags, reads the body only when the tag differs, and installs it if its epoch is not older. The
// epoch orders revisions across buckets and nodes, while the ETag only detects that one bucket's
// object changed.
constexpr std::string_view kTarget = "marlith::advisories";
constexpr std::string_view kAppTarget = "marlith::app";

// Gives the stored document one order and no duplicates, whatever container the names come from.
std::vector<std::string> sorted_names(const auto& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> read_control_object(storage::StorageHandle storage,
                                                                        std::string key) {
  auto page = co_await storage->list_page(key, std::nullopt, 1);
  if (!page) co_return fail(std::move(page.error()));
  // The single listed entry can belong to another key, so only an exact match counts; otherwise
  // the object is reported absent. Callers must tell three outcomes apart: an error, absent, and a
  // tag.
  for (const auto& entry : *page)
    if (entry.key == key) co_return std::optional<std::string>(entry.etag);
  co_return std::optional<std::string>();
}

asio::awaitable<Result<std::optional<std::string>>> read_stored_quarantined(storage::StorageHandle storage) {
  std::string key(kQuarantinedKey);
  auto tag = co_await read_control_object(std::move(storage), std::move(key));
  co_return tag;
}

Result<QuarantinedDoc> parse_quarantined_set(std::string_view bytes) {
  auto doc = parse_stored_quarantined(bytes);
  if (!doc) return fail(std::move(doc.error()));
  return QuarantinedDoc{std::move(doc->quarantined), doc->marlith_epoch};
}

// Goes one above both sides: stored 5 and held 7 give 8. At the maximum it stays there, since
// wrapping to 0 would make the newest document look like the oldest.
std::uint64_t next_epoch(std::uint64_t stored, std::uint64_t held) {
  std::uint64_t base = std::max(stored, held);
  return base == std::numeric_limits<std::uint64_t>::max() ? base : base + 1;
}

// Changes membership only and leaves epoch and tag alone, since nothing has been stored yet.
// Adding a present name or removing a missing one reports no change.
void set_local_quarantine(AdvisoryStateLock& state, const std::string& name, bool blocked) {
  state.replace([&](AdvisoryState& s) {
    bool changed = blocked ? s.members.insert(name).second : s.members.erase(name) > 0;
    if (changed) s.local_change = true;
    return changed;
  });
}

// Overwrites the record without comparing epochs, so callers decide beforehand that the set is new
// enough.
void install_quarantined_set(AdvisoryStateLock& state, std::unordered_set<std::string> members, std::uint64_t epoch,
                             std::optional<std::string> etag) {
  state.replace([&](AdvisoryState& s) {
    s.members = std::move(members);
    s.epoch = epoch;
    s.etag = std::move(etag);
    s.local_change = false;
    return true;
  });
}

void adopt_stored_quarantined_set(AdvisoryStateLock& state, std::unordered_set<std::string> members,
                                  std::uint64_t epoch) {
  state.replace([&](AdvisoryState& s) {
    // An equal epoch is accepted and an older one refused: a stored 4 leaves a record at 6
    // untouched. The tag is not changed in either case.
    if (epoch < s.epoch) return false;
    s.members = std::move(members);
    s.epoch = epoch;
    s.local_change = false;
    return true;
  });
}

// A failure gives epoch 0 and no tag, so the next poll that finds the document sees a differing
// tag and accepts whatever epoch it carries.
asio::awaitable<LoadedQuarantine> load_quarantined_at_startup(storage::StorageHandle storage) {
  constexpr std::string_view kUnknown =
      "the quarantine set is UNKNOWN, not empty — quarantined artifacts are servable until the worker's next poll "
      "heals it";
  // The tag is read before the body. If a write lands in between, the older tag is kept with the
  // newer body and the next poll simply reads again; the reverse order could pair an old body with
  // the new tag and hide the change.
  auto tag = co_await read_stored_quarantined(storage);
  if (!tag) {
    log::error(kAppTarget,
               fmt::format("advisory feed: reading the quarantined set etag at startup failed; {}", kUnknown),
               {{"error", tag.error()}});
    co_return LoadedQuarantine{};
  }
  // An absent document is a normal start with an empty set, so nothing is logged.
  if (!*tag) co_return LoadedQuarantine{};
  auto body = co_await storage->get(kQuarantinedKey);
  if (!body) {
    log::error(kAppTarget, fmt::format("advisory feed: reading the quarantined set at startup failed; {}", kUnknown),
               {{"error", body.error()}});
    co_return LoadedQuarantine{};
  }
  auto doc = parse_quarantined_set(*body);
  if (!doc) {
    log::error(kAppTarget,
               fmt::format("advisory feed: the persisted quarantined set did not parse at startup; {}. Repair or "
                           "delete the key if this persists",
                           kUnknown),
               {{"error", doc.error()}, {"key", kQuarantinedKey}});
    co_return LoadedQuarantine{};
  }
  co_return LoadedQuarantine{{doc->names.begin(), doc->names.end()}, doc->epoch, std::move(**tag)};
}

asio::awaitable<void> quarantine_poll(storage::StorageHandle storage, AdvisoryStateLock& state) {
  auto tag = co_await read_stored_quarantined(storage);
  if (!tag) {
    log::debug(kTarget, "quarantine: poll failed; serving the last set", {{"error", tag.error()}});
    co_return;
  }
  auto current = state.read();
  if (!*tag) {
    // Absence is worth a warning only if a tag was recorded earlier.
    if (!current->etag) co_return;
    // Once per outage: the latch clears when the document is seen again.
    if (!state.absent_warned.exchange(true))
      log::warn(kTarget,
                "quarantine: the shared set is absent on the selected bucket; retaining the previously loaded set "
                "(reseed will heal)");
    co_return;
  }
  state.absent_warned.store(false);
  // The usual poll ends here, after one listing and without fetching the body.
  if (current->etag == **tag) co_return;
  auto body = co_await storage->get(kQuarantinedKey);
  if (!body) {
    log::debug(kTarget, "quarantine: poll failed; serving the last set", {{"error", body.error()}});
    co_return;
  }
  auto doc = parse_quarantined_set(*body);
  if (!doc) {
    log::warn(kTarget, "quarantine: the shared set did not parse; keeping the previous one",
              {{"error", doc.error()}, {"key", kQuarantinedKey}});
    co_return;
  }
  // The record is read again because a local publish may have raised its epoch while the body was
  // being fetched.
  current = state.read();
  // Equal epochs are installed too. After this node's own publish the record has no tag, and this
  // is how it learns it.
  if (doc->epoch >= current->epoch) {
    install_quarantined_set(state, {doc->names.begin(), doc->names.end()}, doc->epoch, std::move(**tag));
    co_return;
  }
  log::warn(kTarget,
            "quarantine: the stored set is older than the one in memory; keeping the newer one (reseed will heal "
            "the bucket)",
            {{"stored", doc->epoch}, {"loaded", current->epoch}});
  // Members and epoch stay; only the tag is recorded, so the same old copy is not read again.
  state.replace([&](AdvisoryState& s) {
    s.etag = std::move(**tag);
    s.local_change = false;
    return true;
  });
}

// Each attempt recomputes the result from a fresh read, so a write by another node is merged
// rather than overwritten. The function returns success without writing when the stored set
// already matches.
asio::awaitable<Result<void>> repair_quarantined_set(storage::StorageHandle selected, Peers peers,
                                                     AdvisoryStateLock& state, QuarantineUpdate update) {
  const std::string key(kQuarantinedKey);
  for (int attempt = 0; attempt < kQuarantineAttempts; ++attempt) {
    // Body and tag come from one call; the tag then makes the write below conditional on exactly
    // the body that was read.
    auto stored = co_await selected->get_with_etag(key);
    if (!stored) co_return fail(std::move(stored.error()));

    std::set<std::string> names;
    std::uint64_t stored_epoch = 0;
    std::optional<std::string> etag;
    bool readable = true;
    if (*stored) {
      etag = (*stored)->second;
      auto doc = parse_quarantined_set((*stored)->first);
      if (doc) {
        names.insert(doc->names.begin(), doc->names.end());
        stored_epoch = doc->epoch;
      } else if (std::holds_alternative<ProjectChange>(update)) {
        co_return fail(std::move(doc.error()));
      } else {
        log::error(kTarget, "quarantine: the stored set is unreadable; this sweep replaces it",
                   {{"error", doc.error()}, {"key", kQuarantinedKey}});
        readable = false;
      }
    }

    std::set<std::string> result;
    if (const auto* change = std::get_if<ProjectChange>(&update)) {
      result = names;
      if (change->blocked) result.insert(change->name);
      else result.erase(change->name);
    } else {
      const auto& repair = std::get<SweepRepair>(update);
      result = repair.computed;
      // The set changed after the sweep took its base, so those changes are replayed on the
      // computed result. With base {a,b}, stored {b,c} and computed {a,b,d}, c was added and a
      // removed, which gives {b,c,d}. set_difference needs sorted input, which std::set provides.
      if (*stored && readable && stored_epoch != repair.base_epoch) {
        std::vector<std::string> added, removed;
        std::set_difference(names.begin(), names.end(), repair.base_names.begin(), repair.base_names.end(),
                            std::back_inserter(added));
        std::set_difference(repair.base_names.begin(), repair.base_names.end(), names.begin(), names.end(),
                            std::back_inserter(removed));
        log::debug(kTarget, "quarantine: a newer set landed during the sweep; merging the repair onto it",
                   {{"stored", stored_epoch},
                    {"base", repair.base_epoch},
                    {"added", added.size()},
                    {"removed", removed.size()}});
        for (const auto& n : added) result.insert(n);
        for (const auto& n : removed) result.erase(n);
      }
    }

    // An absent document counts as an empty set at epoch 0, so an empty result does not create
    // one. An unreadable one is rewritten even if the result is empty.
    if (readable && result == names) {
      adopt_stored_quarantined_set(state, {result.begin(), result.end()}, stored_epoch);
      co_return Result<void>{};
    }

    const std::uint64_t epoch = next_epoch(stored_epoch, state.read()->epoch);
    std::string bytes = encode_quarantined_set(sorted_names(result), epoch);
    Result<std::optional<storage::ETag>> written;
    // Without a tag there was no document, so the write must fail if another node has created one
    // since.
    if (etag) written = co_await selected->put_if_match(key, *etag, bytes);
    else written = co_await selected->put_if_none_match(key, bytes);
    if (!written) co_return fail(std::move(written.error()));
    if (!*written) continue;  // lost the race: read again and recompute

    // Peers are written only after the selected bucket accepted the change. Their failures are
    // logged and do not undo it.
    for (const auto& peer : peers) {
      auto copied = co_await reseed_quarantined_onto(peer.storage, bytes, epoch);
      if (!copied)
        log::warn(kTarget, "quarantine: writing the shared set through to a peer failed; the re-seed will heal it",
                  {{"bucket", peer.identity}, {"epoch", epoch}, {"error", copied.error()}});
    }
    // No tag is recorded, so the next poll reads the document back and stores its tag.
    install_quarantined_set(state, {result.begin(), result.end()}, epoch, std::nullopt);
    co_return Result<void>{};
  }
  co_return fail("could not publish the quarantined set after {} attempts", kQuarantineAttempts);
}

asio::awaitable<Result<void>> publish_quarantine_change(storage::StorageHandle selected, Peers peers,
                                                        AdvisoryStateLock& state, std::string name, bool blocked) {
  // Runs before the first await, so this node applies the change even while the bucket is slow or
  // unreachable.
  set_local_quarantine(state, name, blocked);
  // `name` is copied, not moved, because the failure log below still uses it.
  QuarantineUpdate update = ProjectChange{name, blocked};
  auto published = co_await repair_quarantined_set(std::move(selected), std::move(peers), state, std::move(update));
  if (!published)
    log::error(kTarget,
               "quarantine: could not publish the change to the shared set; this node is armed, other nodes stay "
               "stale until the audit sweep repairs it",
               {{"package", name}, {"blocked", blocked}, {"error", published.error()}});
  co_return published;
}

// For example, a call with blocked=true that then reads a status other than quarantined publishes
// false in the next round and ends once a read agrees. A missing status counts as not quarantined.
asio::awaitable<Result<void>> change_quarantine(const QuarantineServices& node,
                                                const storage::BucketSelection& selection,
                                                const ValidatedProjectName& project, bool blocked) {
  // Two status writers each publish the membership of their own status, in either order;
  // the status read after a publish is the one that stays, so the set follows it.
  for (int round = 0; round < kQuarantineAttempts; ++round) {
    // Rebuilt each round, since the publish consumes the list and bucket health may have changed.
    auto peers = peer_buckets(*node.buckets, *node.write_fence, selection.index, node.bucket_health.get());
    auto published =
        co_await publish_quarantine_change(selection.storage, std::move(peers), *node.record, project.str(), blocked);
    if (!published) co_return published;
    auto stored = co_await read_project_status(*selection.storage, project);
    if (!stored) co_return fail(std::move(stored.error()));
    const bool now = *stored && (*stored)->doc.status == ProjectStatus::Quarantined;
    if (now == blocked) co_return Result<void>{};
    blocked = now;
  }
  co_return fail("the status of '{}' kept changing while the quarantined set followed it", project.view());
}

asio::awaitable<Result<bool>> reseed_quarantined_onto(storage::StorageHandle storage, std::string bytes,
                                                      std::uint64_t epoch) {
  const std::string key(kQuarantinedKey);
  auto stored = co_await storage->get_with_etag(key);
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) {
    auto created = co_await storage->put_if_none_match(key, std::move(bytes));
    if (!created) co_return fail(std::move(created.error()));
    co_return created->has_value();
  }
  auto doc = parse_quarantined_set((*stored)->first);
  // An equal epoch is left alone, while an unreadable copy is treated as outdated and replaced.
  if (doc && doc->epoch >= epoch) co_return false;
  // If another writer changed the peer's copy after the read, the condition fails and the result
  // is false, so a newer copy is not overwritten.
  auto replaced = co_await storage->put_if_match(key, (*stored)->second, std::move(bytes));
  if (!replaced) co_return fail(std::move(replaced.error()));
  co_return replaced->has_value();
}

}  // namespace marlith::advisories
