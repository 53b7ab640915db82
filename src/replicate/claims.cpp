// claims.cpp: claim writes on one bucket; claims only move forward
// (absent or unclaimed, mirror, private).
#include "replicate/claims.hpp"

#include "model/layout.hpp"
#include "model/origin.hpp"
#include "records/origin_store.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

namespace {

// Absent claim: private create-only, settling races; answers the state it ended in.
asio::awaitable<Result<OriginState>> create_private_claim(storage::StorageHandle storage,
                                                          const ValidatedProjectName& package) {
  const std::string key = origin_key(package);
  for (unsigned attempt = 0; attempt < kClaimAttempts; ++attempt) {
    // The body is encoded again for each put instead of once before the loop, since every stored
    // claim needs its own nonce to keep tags distinct.
    auto put = co_await storage->put_if_none_match(key, encode_origin_claim(OriginState::Private));
    if (!put) co_return fail(std::move(put.error()));
    if (*put) co_return OriginState::Private;
    auto claim = co_await read_origin_claim(*storage, package);
    if (!claim) co_return fail(std::move(claim.error()));
    if (!*claim) co_return fail("origin claim for '{}' vanished mid-claim", package.view());
    // A claim another writer settled first is reported, not overwritten. Mirror can therefore come
    // back from here, and the caller has to handle it.
    if ((*claim)->state != OriginState::Unclaimed) co_return (*claim)->state;
    // Just an unclaimed object gets this far, and the tag limits the replacement to the one read
    // above. If it changed meanwhile, the next attempt starts over with the create-only put.
    auto replaced = co_await storage->put_if_match(key, (*claim)->etag, encode_origin_claim(OriginState::Private));
    if (!replaced) co_return fail(std::move(replaced.error()));
    if (*replaced) co_return OriginState::Private;
  }
  co_return fail("could not settle the origin claim for '{}' after {} attempts", package.view(), kClaimAttempts);
}

}  // namespace

// Reads the claim afresh in each round and picks the write that fits its state. The handle and
// name are taken by value, so they live in the coroutine frame while the awaited calls borrow
// them.
asio::awaitable<Result<void>> ensure_private_claim(storage::StorageHandle storage, ValidatedProjectName package) {
  for (unsigned attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto claim = co_await read_origin_claim(*storage, package);
    if (!claim) co_return fail(std::move(claim.error()));
    if (!*claim) {
      auto made = co_await create_private_claim(storage, package);
      if (!made) co_return fail(std::move(made.error()));
      if (*made == OriginState::Private) co_return Result<void>{};
      // The claim ended as mirror because another writer came first; the next round reads it with
      // its tag and takes the Mirror case.
      continue;
    }
    switch ((*claim)->state) {
      case OriginState::Private: co_return Result<void>{};
      case OriginState::Unclaimed: {
        // The hint points into claim, which outlives this await, and lets the first write replace
        // exactly the unclaimed object just read.
        auto settled = co_await claim_origin(*storage, package, "private", &**claim);
        if (!settled) co_return fail(std::move(settled.error()));
        if (settled->state == "private") co_return Result<void>{};
        // Leaves the switch, not the loop: the claim settled as mirror, so another round is needed
        // to turn it private.
        break;
      }
      case OriginState::Mirror: {
        auto written = co_await write_private_claim(*storage, package, **claim);
        if (!written) co_return fail(std::move(written.error()));
        // The state was mirror when read, so an empty answer here means the tag no longer matched,
        // and the next round looks at what replaced it.
        if (*written) co_return Result<void>{};
        break;
      }
    }
  }
  co_return fail("could not make '{}' private on the destination after {} attempts", package.view(), kClaimAttempts);
}

asio::awaitable<Result<FileOrigin>> carry_mirror_claim(storage::StorageHandle storage, ValidatedProjectName package) {
  for (unsigned attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto claim = co_await read_origin_claim(*storage, package);
    if (!claim) co_return fail(std::move(claim.error()));
    // A settled claim is answered as it stands with nothing written; private in particular must
    // not go back to mirror.
    if (*claim && (*claim)->state == OriginState::Mirror) co_return FileOrigin::Mirror;
    if (*claim && (*claim)->state == OriginState::Private) co_return FileOrigin::Private;
    // An absent claim gives a null hint, so claim_origin begins with a create-only put; an
    // unclaimed one lends its tag for a conditional replacement.
    const OriginClaim* hint = *claim ? &**claim : nullptr;
    auto settled = co_await claim_origin(*storage, package, "mirror", hint);
    if (!settled) co_return fail(std::move(settled.error()));
    // claim_origin may have adopted another writer's claim, so the answer follows the settled
    // state and not the request: asking for mirror just after a private claim landed yields
    // Private.
    if (settled->state == "private") co_return FileOrigin::Private;
    if (settled->state == "mirror") co_return FileOrigin::Mirror;
  }
  co_return fail("could not make '{}' mirror on the destination after {} attempts", package.view(), kClaimAttempts);
}

}  // namespace marlith::replicate
