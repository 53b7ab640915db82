// origin_store.cpp: the claim readers, the compare-and-set rounds and the release checks.
#include "records/origin_store.hpp"

#include <fmt/format.h>
#include <utility>

#include "model/layout.hpp"
#include "records/change_markers.hpp"

namespace marlith {

namespace asio = boost::asio;

// Reads and settles a package's origin claim, one object changed through conditional writes, so
// that a writer who lost a race gets a miss and does not overwrite the winner. read_origin_claim
// returns the state with the etag that a later put_if_match needs, while load_origin_claim returns
// the state alone. claim_origin takes a missing or unclaimed claim for a target, and
// write_private_claim turns a mirror claim private. ensure_package_releasable looks for stored
// files, change markers and replication notes that forbid a release, and itself writes nothing.
asio::awaitable<Result<std::optional<OriginClaim>>> read_origin_claim(storage::Storage& storage,
                                                                      const ValidatedProjectName& pkg) {
  const std::string key = origin_key(pkg);
  auto got = co_await storage.get_with_etag(key);
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return std::optional<OriginClaim>{};
  auto state = parse_origin_claim((*got)->first);
  if (!state) co_return fail(std::move(state.error()));
  co_return OriginClaim{std::move((*got)->second), *state};
}

asio::awaitable<Result<std::optional<OriginClaim>>> read_origin_claim_checked(std::size_t bucket_count,
                                                                              storage::Storage& storage,
                                                                              const ValidatedProjectName& pkg) {
  std::optional<OriginClaim> none;
  // With fewer than two buckets storage is not asked, and the answer is none even if a claim
  // object exists.
  if (bucket_count < 2) co_return none;
  auto got = co_await read_origin_claim(storage, pkg);
  if (!got) co_return fail(std::move(got.error()).contextf("reading the origin claim of '{}'", pkg.view()));
  co_return got;
}

asio::awaitable<Result<std::optional<OriginState>>> load_origin_claim(storage::Storage& storage,
                                                                      const ValidatedProjectName& pkg) {
  const std::string key = origin_key(pkg);
  auto body = co_await storage.get(key);
  if (!body) {
    // A missing claim arrives here as a NotFound error, while read_origin_claim gets an empty
    // optional for it; both answer none.
    if (body.error().is(ErrorKind::NotFound)) co_return std::optional<OriginState>{};
    co_return fail(std::move(body.error()));
  }
  auto state = parse_origin_claim(*body);
  if (!state) co_return fail(std::move(state.error()));
  co_return std::optional<OriginState>{*state};
}

asio::awaitable<Result<std::optional<std::string>>> origin_state_label(storage::Storage& storage,
                                                                       const ValidatedProjectName& pkg) {
  auto state = co_await load_origin_claim(storage, pkg);
  if (!state) co_return fail(std::move(state.error()));
  // A missing claim and a stored unclaimed one give the same answer, so a label appears only for a
  // claim that is taken.
  if (!*state || **state == OriginState::Unclaimed) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::string(origin_state_name(**state))};
}

asio::awaitable<Result<SettledClaim>> claim_origin(storage::Storage& storage, const ValidatedProjectName& pkg,
                                                   std::string_view target_name, const OriginClaim* hint) {
  // Checked before storage is touched, so a bad target name fails without writing.
  auto target = parse_claim_target(target_name);
  if (!target) co_return fail(std::move(target.error()));
  const std::string key = origin_key(pkg);
  const std::string target_label(origin_state_name(*target));

  // A hint saves the create and the read: its etag goes straight into a conditional write. Its
  // state must be Unclaimed, since a matching etag on a taken claim would overwrite the holder.
  if (hint) {
    if (hint->state != OriginState::Unclaimed)
      co_return fail("claim hint for '{}' must be an unclaimed observation, not '{}'", pkg.view(),
                     origin_state_name(hint->state));
    std::string body = encode_origin_claim(*target);
    auto written = co_await storage.put_if_match(key, hint->etag, std::move(body));
    if (!written) co_return fail(std::move(written.error()));
    if (*written) co_return SettledClaim{target_label, std::move(**written)};
    // The claim changed since the hint was read: settle it from scratch.
  }

  // A round tries to create, then reads, then replaces. If an unclaimed object with etag A exists,
  // the create misses, the read returns A and the replace under A wins. If another writer changes
  // the object to etag B after that read, the replace misses and the next round starts over.
  for (unsigned attempt = 1; attempt <= kClaimAttempts; ++attempt) {
    // Encoded anew in each round because the put consumes the string.
    std::string fresh = encode_origin_claim(*target);
    auto created = co_await storage.put_if_none_match(key, std::move(fresh));
    if (!created) co_return fail(std::move(created.error()));
    if (*created) co_return SettledClaim{target_label, std::move(**created)};

    auto seen = co_await read_origin_claim(storage, pkg);
    if (!seen) co_return fail(std::move(seen.error()));
    // Nothing here deletes claims; an object that disappears is an operator's doing and
    // must not be papered over by re-creating it.
    if (!*seen) co_return fail("origin claim for '{}' vanished mid-claim", pkg.view());
    // A claim that is already taken is an answer and not an error, even when it differs from the
    // target. The label says which state holds, and the missing etag says that this call wrote
    // nothing.
    if ((*seen)->state != OriginState::Unclaimed)
      co_return SettledClaim{std::string(origin_state_name((*seen)->state)), std::nullopt};

    std::string replacement = encode_origin_claim(*target);
    auto replaced = co_await storage.put_if_match(key, (*seen)->etag, std::move(replacement));
    if (!replaced) co_return fail(std::move(replaced.error()));
    if (*replaced) co_return SettledClaim{target_label, std::move(**replaced)};
  }
  // Reached only when the replace missed in each round; storage errors and a vanished claim have
  // returned before this.
  co_return fail("could not settle the origin claim for '{}' after {} attempts", pkg.view(), kClaimAttempts);
}

asio::awaitable<Result<std::optional<OriginClaim>>> write_private_claim(storage::Storage& storage,
                                                                        const ValidatedProjectName& pkg,
                                                                        const OriginClaim& observed) {
  // Any state but Mirror returns none without a write, so an unclaimed or already private claim
  // stays as it is.
  if (observed.state != OriginState::Mirror) co_return std::optional<OriginClaim>{};
  const std::string key = origin_key(pkg);
  std::string body = encode_origin_claim(OriginState::Private);
  auto written = co_await storage.put_if_match(key, observed.etag, std::move(body));
  if (!written) co_return fail(std::move(written.error()));
  // A lost race also gives none, the same answer as a claim that was not a mirror; a caller that
  // must know which has to read the claim again.
  if (!*written) co_return std::optional<OriginClaim>{};
  // Carries the etag of the object just written, so the caller can make a further conditional
  // write without reading first.
  co_return std::optional<OriginClaim>{OriginClaim{std::move(**written), OriginState::Private}};
}

namespace {

// The first key other than the claim in the package's directory; none when there is none.
asio::awaitable<Result<std::optional<std::string>>> first_truth_key(storage::Storage& storage,
                                                                    const ValidatedProjectName& pkg) {
  const std::string dir = project_dir(pkg);
  const std::string claim = origin_key(pkg);
  auto entries = co_await storage.list(dir);
  if (!entries) co_return fail(std::move(entries.error()));
  // The claim itself is not truth; counting it would make a claimed package look occupied by its
  // own claim.
  for (const auto& e : *entries)
    if (e.key != claim) co_return std::optional<std::string>(e.key);
  co_return std::optional<std::string>();
}

}  // namespace

asio::awaitable<Result<bool>> package_has_truth(storage::Storage& storage, const ValidatedProjectName& pkg) {
  auto key = co_await first_truth_key(storage, pkg);
  if (!key) co_return fail(std::move(key.error()));
  co_return key->has_value();
}

namespace {

// The refusal, with what blocks it as its cause so the operator knows what to clear.
Error not_releasable(const ValidatedProjectName& pkg, std::string blocker) {
  return Error(std::move(blocker))
      .context(
          fmt::format("package '{}' still has package truth, pending write markers, or replication work", pkg.view()));
}

std::string truth_blocker(std::string_view key) {
  if (key.ends_with(kProjectStatusSuffix))
    return fmt::format(
        "{} is stored: a project status (one relayed by sync included) is package truth; remove it "
        "before releasing the claim",
        key);
  return fmt::format("{} is stored in the package's directory", key);
}

// "_dirty/{pkg}" itself or "_dirty/{pkg}!...": a marker of this project, not of one whose
// name merely starts with it.
bool is_marker_of(std::string_view key, std::string_view prefix) {
  // With prefix "_dirty/foo", both "_dirty/foo" and "_dirty/foo!1.intent" match, while
  // "_dirty/foobar!1.intent" has 'b' at index 10 and does not. Comparing the sizes first keeps
  // that index in range.
  if (!key.starts_with(prefix)) return false;
  return key.size() == prefix.size() || key[prefix.size()] == '!';
}

// "_repl/{dest}/{pkg}/...": the text after the destination must start with "{pkg}/" and go on.
bool is_note_of(std::string_view key, std::string_view pkg) {
  if (!key.starts_with(kReplPrefix)) return false;
  std::string_view rest = key.substr(kReplPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view tail = rest.substr(slash + 1);
  // For "foo", the tail "foo/x" matches and "foobar/x" fails at index 3. The size test comes first
  // so that the index exists.
  return tail.size() > pkg.size() && tail.starts_with(pkg) && tail[pkg.size()] == '/';
}

constexpr std::size_t kNotePage = 1000;

}  // namespace

asio::awaitable<Result<std::optional<OriginClaim>>> ensure_package_releasable(storage::Storage& storage,
                                                                              const ValidatedProjectName& pkg) {
  // Read before the checks, so the returned etag is older than all of them: if the claim is
  // rewritten while they run, a later conditional write under this etag misses.
  auto claim = co_await read_origin_claim(storage, pkg);
  if (!claim) co_return fail(std::move(claim.error()));
  auto truth = co_await first_truth_key(storage, pkg);
  if (!truth) co_return fail(std::move(truth.error()));

  const std::string marker_prefix = fmt::format("{}{}", kDirtyPrefix, pkg.view());
  // Listed before the truth found above is judged, so a failed listing is reported ahead of a
  // blocker. The prefix also matches longer project names, which is_marker_of filters out below.
  auto markers = co_await storage.list_all(marker_prefix);
  if (!markers) co_return fail(std::move(markers.error()));
  if (*truth) co_return fail(not_releasable(pkg, truth_blocker(**truth)));
  for (const auto& m : *markers)
    if (is_marker_of(m.key, marker_prefix))
      co_return fail(not_releasable(
          pkg, fmt::format("change marker {} is pending: a running server's worker consumes it within a tick", m.key)));

  // Comes last because it may walk every page of notes, those of other packages included.
  auto notes = co_await has_pending_replication_notes(storage, pkg);
  if (!notes) co_return fail(std::move(notes.error()));
  if (*notes)
    co_return fail(not_releasable(
        pkg, fmt::format("replication notes under {} name it: replication has not finished", kReplPrefix)));

  // A missing or unclaimed claim gives none: the package passed the checks, but there is no claim
  // to release.
  if (*claim && (*claim)->state != OriginState::Unclaimed) co_return std::move(*claim);
  co_return std::optional<OriginClaim>{};
}

// The destination stands before the package in a note's key, so no single prefix selects one
// package's notes, and the scan covers the whole replication prefix until it finds a match.
asio::awaitable<Result<bool>> has_pending_replication_notes(storage::Storage& storage,
                                                            const ValidatedProjectName& pkg) {
  // Owns a copy of the last key seen, because the page it came from is destroyed at the end of
  // each pass while `start` views this string during the next listing.
  std::optional<std::string> after;
  for (;;) {
    std::optional<std::string_view> start;
    if (after) start = *after;
    auto page = co_await storage.list_page(kReplPrefix, start, kNotePage);
    if (!page) co_return fail(std::move(page.error()));
    // Only an empty page ends the scan, not a short one: 1500 keys without a match, in full pages,
    // take three calls that return 1000, 500 and 0.
    if (page->empty()) co_return false;
    for (const auto& entry : *page)
      if (is_note_of(entry.key, pkg.view())) co_return true;
    // Moves the scan forward; without it the same page would be listed again without end. back()
    // is valid because an empty page has already returned.
    after = page->back().key;
  }
}

}  // namespace marlith
