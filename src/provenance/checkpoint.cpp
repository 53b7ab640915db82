// checkpoint.cpp: the checkpoint pass: catch-up from peers, copy-out to peers,
// fork probes, and the list of buckets in step.
//
// Per peer, in list order:   list -> probe (lowest, highest common seq)
//   -> catch-up (peer's extra links into own, each checked against own's chain)
//   -> copy-out (own's extra links to the peer) -> in step.
// Invariants: links are only created, never replaced; every copy carries the
// bytes as read; a fork is reported and never repaired.
#include "provenance/checkpoint.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log.hpp"

namespace marlith::provenance {

namespace {

using boost::asio::experimental::awaitable_operators::operator&&;

// Compares the own bucket's chain with one peer after another, fills gaps on both sides, and
// reports which buckets may take the next link. step_peer does the work for one peer and returns
// an outcome; checkpoint_pass turns the outcomes into the list of indices. The two share own_set,
// which grows with each link caught up, so later peers are compared with the fuller chain. Link
// reads go through read_link, which holds the key in its own coroutine frame until the get
// completes, so that two reads can run side by side.
asio::awaitable<Result<storage::Bytes>> read_link(storage::StorageHandle storage, std::uint64_t seq) {
  auto key = chain_link_key(seq);
  co_return co_await storage->get(key);
}

// A peer's link may only join our chain when its body agrees with its key and it
// follows the link we hold just before it; otherwise one bucket's corrupt or
// forged link would spread to all and be chained onto.
asio::awaitable<Result<void>> check_caught_up_link(const ChainBucket& own, const ChainBucket& peer, std::uint64_t seq,
                                                   std::string_view bytes) {
  auto link = parse_chain_link(bytes);
  if (!link)
    co_return fail(std::move(link.error()).contextf("chain link {} from bucket {} does not parse", seq, peer.identity));
  if (link->seq != seq)
    co_return fail("chain link {} from bucket {} says seq {} in its body", seq, peer.identity, link->seq);
  // Stays empty for seq 0, which matches the prev-sha256 that next_chain_link leaves in a first
  // link.
  std::string expected;
  if (seq > 0) {
    // The predecessor is read from the own bucket, not from the peer, since the link must fit the
    // chain it joins. With own at {0} and the peer at {0, 2}, link 2 needs own link 1, the read
    // fails, and the link is refused.
    auto previous = co_await read_link(own.storage, seq - 1);
    if (!previous)
      co_return fail(
          std::move(previous.error())
              .contextf("reading chain link {} on bucket {} to check the link after it", seq - 1, own.identity));
    expected = link_digest(*previous);
  }
  if (link->prev_sha256 != expected)
    co_return fail("chain link {} from bucket {} does not follow link {} of bucket {}", seq, peer.identity, seq - 1,
                   own.identity);
  co_return Result<void>{};
}

// The outcomes differ in reach: InStep adds the peer to the result, Fork leaves out just this
// peer, and Deferred empties the result of the whole pass.
enum class PeerOutcome { InStep, Fork, Deferred };

void warn_deferred(const ChainBucket& peer, const Error& error) {
  platform::log::warn(kTransparencyTarget,
                      "transparency: this bucket's own chain catch-up did not complete; checkpoint deferred this pass",
                      {{"bucket", peer.identity}, {"error", error}});
}

asio::awaitable<PeerOutcome> step_peer(const ChainBucket& own, std::set<std::uint64_t>& own_set,
                                       const ChainBucket& peer) {
  auto listed = co_await list_chain(peer.storage);
  // Without the listing, nobody knows whether the peer holds links the own bucket lacks. An append
  // could then reuse a seq the peer already holds, so this defers the pass instead of skipping the
  // peer.
  if (!listed) {
    platform::log::warn(kTransparencyTarget,
                        "transparency: listing a peer's chain failed; its head is unknown, so the checkpoint is "
                        "deferred this pass",
                        {{"bucket", peer.identity}, {"error", listed.error()}});
    co_return PeerOutcome::Deferred;
  }
  const std::set<std::uint64_t>& peer_set = *listed;

  std::vector<std::uint64_t> common;
  std::set_intersection(own_set.begin(), own_set.end(), peer_set.begin(), peer_set.end(), std::back_inserter(common));
  if (!common.empty()) {
    // Probes just the two ends of the common range to keep reads few. With own at 0 to 9 and the
    // peer at 0 to 6, links 0 and 6 are compared. Since a link carries its predecessor's digest,
    // equal bytes at 6 also mean agreement on the digest of 5. A single common seq is probed once.
    std::vector<std::uint64_t> probes{common.front()};
    if (common.back() != common.front()) probes.push_back(common.back());
    for (std::uint64_t seq : probes) {
      auto mine_read = read_link(own.storage, seq);
      auto theirs_read = read_link(peer.storage, seq);
      // The reads start here, not where the awaitables were made, and run concurrently. A failed
      // read is an ordinary Result value, so it does not cancel the other one.
      auto [mine, theirs] = co_await (std::move(mine_read) && std::move(theirs_read));
      // A failed read on either side proves neither agreement nor fork, so the pass waits.
      if (!mine || !theirs) {
        Error cause = !mine ? mine.error() : theirs.error();
        warn_deferred(peer, std::move(cause).contextf("comparing chain link {} across buckets {} and {}", seq,
                                                      own.identity, peer.identity));
        co_return PeerOutcome::Deferred;
      }
      // Raw bytes are compared, not parsed links, because the digests cover the bytes. Returning
      // here, ahead of both copy loops, is what keeps a forked peer from receiving or giving
      // links.
      if (*mine != *theirs) {
        platform::log::warn(kTransparencyTarget,
                            "transparency: chain fork — two buckets hold different links at the same seq; nothing "
                            "copied either way. verify-chain reports it; resolving it is an out-of-band operator "
                            "decision",
                            {{"seq", seq},
                             {"branch", own.identity},
                             {"branch_head", *own_set.rbegin()},
                             {"other", peer.identity},
                             {"other_head", *peer_set.rbegin()}});
        co_return PeerOutcome::Fork;
      }
    }
  }

  // Both differences come from the sets as listed. With own at {0, 1, 2} and the peer at {0, 1,
  // 3}, catch_up is {3} and copy_out is {2}. Links added to own_set by the catch-up came from this
  // peer, so copy_out needs no update afterwards.
  std::vector<std::uint64_t> catch_up, copy_out;
  std::set_difference(peer_set.begin(), peer_set.end(), own_set.begin(), own_set.end(), std::back_inserter(catch_up));
  std::set_difference(own_set.begin(), own_set.end(), peer_set.begin(), peer_set.end(), std::back_inserter(copy_out));

  // Ascending order matters: each link is checked against the own link just before it, which may
  // have been written in the previous round. For own {0, 1} and catch_up {2, 3}, link 3 can be
  // checked only once link 2 is stored.
  for (std::uint64_t seq : catch_up) {
    auto bytes = co_await read_link(peer.storage, seq);
    if (!bytes) {
      warn_deferred(peer,
                    std::move(bytes.error()).contextf("reading chain link {} from bucket {}", seq, peer.identity));
      co_return PeerOutcome::Deferred;
    }
    if (auto checked = co_await check_caught_up_link(own, peer, seq, *bytes); !checked) {
      warn_deferred(peer, checked.error());
      co_return PeerOutcome::Deferred;
    }
    // Written only after the check has finished, since the check reads these same bytes through a
    // view and the move gives them away.
    auto fork = co_await write_chain_link(own, seq, std::move(*bytes));
    if (!fork) {
      warn_deferred(peer, fork.error());
      co_return PeerOutcome::Deferred;
    }
    // The seq was absent when the own bucket was listed, so a different link has appeared there
    // since. own_set no longer describes the bucket, hence a deferral of the pass and not just a
    // peer left out.
    if (*fork) {
      warn_deferred(peer, Error::msg("chain link {} from bucket {} contradicts the link bucket {} already holds at "
                                     "that seq",
                                     seq, peer.identity, own.identity));
      co_return PeerOutcome::Deferred;
    }
    // Recorded only once the link is in place, so that own_set does not claim a link whose write
    // failed.
    own_set.insert(seq);
  }

  for (std::uint64_t seq : copy_out) {
    auto bytes = co_await read_link(own.storage, seq);
    if (!bytes) {
      platform::log::warn(kTransparencyTarget,
                          "transparency: could not read our own chain link to copy it out; the peer stays behind and "
                          "retries next audit",
                          {{"seq", seq}, {"bucket", own.identity}, {"error", bytes.error()}});
      break;
    }
    auto fork = co_await write_chain_link(peer, seq, std::move(*bytes));
    if (!fork) {
      platform::log::warn(kTransparencyTarget,
                          "transparency: copying a chain link to a peer failed; the peer stays behind and retries "
                          "next audit",
                          {{"seq", seq}, {"bucket", peer.identity}, {"error", fork.error()}});
      break;
    }
    // Here the peer gained a different link after its listing. The own chain is unaffected, so
    // only this peer drops out.
    if (*fork) co_return PeerOutcome::Fork;
  }
  co_return PeerOutcome::InStep;
}

}  // namespace

asio::awaitable<std::vector<std::size_t>> checkpoint_pass(std::vector<ChainBucket> buckets, std::size_t own) {
  // An index outside the list gives the same empty answer as a deferral.
  if (own >= buckets.size()) co_return std::vector<std::size_t>{};
  const ChainBucket& own_bucket = buckets[own];
  auto own_listed = co_await list_chain(own_bucket.storage);
  if (!own_listed) {
    platform::log::warn(kTransparencyTarget, "transparency: listing the chain failed; checkpoint deferred this pass",
                        {{"bucket", own_bucket.identity}, {"error", own_listed.error()}});
    co_return std::vector<std::size_t>{};
  }
  std::set<std::uint64_t> own_set = std::move(*own_listed);
  std::vector<std::size_t> in_step{own};
  bool deferred = false;
  // A deferral does not stop the loop: the remaining peers are still compared and copied, and only
  // the final answer is withheld.
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i == own) continue;
    auto outcome = co_await step_peer(own_bucket, own_set, buckets[i]);
    if (outcome == PeerOutcome::Deferred) deferred = true;
    if (outcome == PeerOutcome::InStep) in_step.push_back(i);
  }
  // One deferred peer is enough to hold back the append, even when the others are in step.
  if (deferred) co_return std::vector<std::size_t>{};
  std::sort(in_step.begin(), in_step.end());
  co_return in_step;
}

}  // namespace marlith::provenance
