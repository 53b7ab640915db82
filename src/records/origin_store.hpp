// origin_store.hpp: reading and settling a project's origin claim in storage, and the
// read-only checks made before a claim is given up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "model/names.hpp"
#include "model/origin.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith {

// Life of the claim object "packages/{pkg}/.origin" (nothing here deletes it):
//
//   absent --create-only put--> mirror | private          first writer wins
//   unclaimed --put_if_match--> mirror | private          one winner per entity tag
//   mirror --put_if_match (write_private_claim)--> private
//
// claim_origin, one call:
//
//   [hint given] --put_if_match(hint tag)--> written: SETTLED (target, new tag)
//        |                                   lost:    ATTEMPT 1
//   [no hint] ---------------------------------------> ATTEMPT 1
//
//   ATTEMPT k (k = 1..8):
//     create-only put --created--> SETTLED (target, new tag)
//          | exists
//     re-read --gone--> fail "vanished mid-claim"
//          | mirror/private: SETTLED (stored state, no tag), nothing written
//          | unclaimed
//     put_if_match(read tag) --written--> SETTLED (target, new tag)
//          | lost: ATTEMPT k+1; after ATTEMPT 8: fail "could not settle ..."
//
// Invariants:
//  1. A claim that says mirror or private is never overwritten by claim_origin: the
//     caller adopts it and learns whether it owns the project by comparing names.
//  2. Every write is conditional on the object this call last saw (absent, or its tag),
//     so of concurrent callers exactly one write lands per observed version.
//  3. A tag is returned only for the object this call wrote.
//  4. Every write carries a fresh nonce, so no two stored bodies (hence tags) are equal.
//  5. Any storage or parse error ends the call unchanged; only lost races are retried.

inline constexpr unsigned kClaimAttempts = 8;

// A claim as read: the stored object's token and its state.
struct OriginClaim {
  storage::ETag etag;
  OriginState state = OriginState::Unclaimed;
  bool operator==(const OriginClaim&) const = default;
};

// What claim_origin settled on: the state's name and, when this call wrote the claim,
// its new token.
struct SettledClaim {
  std::string state;
  std::optional<storage::ETag> etag;
  bool operator==(const SettledClaim&) const = default;
};

// Every call borrows its arguments until the returned awaitable completes. Storage and
// parse errors reach the caller unchanged.

// The claim with its token; none when no claim object exists.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<OriginClaim>>> read_origin_claim(
    storage::Storage& storage, const ValidatedProjectName& pkg);

// read_origin_claim with two or more configured buckets; with fewer, none and nothing
// read (a claim is only compared between buckets). Errors gain "reading the origin
// claim of '{}'".
[[nodiscard]] boost::asio::awaitable<Result<std::optional<OriginClaim>>> read_origin_claim_checked(
    std::size_t bucket_count, storage::Storage& storage, const ValidatedProjectName& pkg);

// The claim's state only (a plain get); none when no claim object exists.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<OriginState>>> load_origin_claim(
    storage::Storage& storage, const ValidatedProjectName& pkg);

// "mirror" or "private"; none for an absent or unclaimed claim.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> origin_state_label(
    storage::Storage& storage, const ValidatedProjectName& pkg);

// Settles the claim towards `target` ("mirror" or "private"). `hint` is the caller's own
// earlier read of a stored unclaimed claim (null: none), so the first write replaces exactly
// that object. Refusals: parse_claim_target's (no storage call), "claim hint for '{}' must
// be an unclaimed observation, not '{}'", "origin claim for '{}' vanished mid-claim",
// "could not settle the origin claim for '{}' after 8 attempts".
[[nodiscard]] boost::asio::awaitable<Result<SettledClaim>> claim_origin(storage::Storage& storage,
                                                                        const ValidatedProjectName& pkg,
                                                                        std::string_view target,
                                                                        const OriginClaim* hint);

// Turns an observed mirror claim private, conditional on its token. None: the observed
// claim was not mirror (nothing written) or the race was lost.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<OriginClaim>>> write_private_claim(
    storage::Storage& storage, const ValidatedProjectName& pkg, const OriginClaim& observed);

// True when the project's directory holds any object besides its claim.
[[nodiscard]] boost::asio::awaitable<Result<bool>> package_has_truth(storage::Storage& storage,
                                                                     const ValidatedProjectName& pkg);

// The check before a claim is given up; writes nothing and is not atomic with a later
// release. Refuses with "package '{}' still has package truth, pending write markers, or
// replication work"; otherwise answers the claim to release (none when absent or unclaimed).
[[nodiscard]] boost::asio::awaitable<Result<std::optional<OriginClaim>>> ensure_package_releasable(
    storage::Storage& storage, const ValidatedProjectName& pkg);

// True when some replication note "_repl/{dest}/{pkg}/{file}!{id}" names the project.
[[nodiscard]] boost::asio::awaitable<Result<bool>> has_pending_replication_notes(storage::Storage& storage,
                                                                                 const ValidatedProjectName& pkg);

}  // namespace marlith
