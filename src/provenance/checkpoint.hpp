// checkpoint.hpp: the pass that brings every bucket's copy of the checkpoint chain
// into step before the audit appends a link, and picks the buckets that may take it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <vector>

#include "provenance/chain.hpp"

namespace marlith::provenance {

// `buckets` in the bucket set's order; `own` the index of the audited bucket.
// Answers the indices (ascending) whose chains agree with the own bucket's, `own`
// first among them being the arbiter of the next append; empty when the checkpoint
// must wait for a later audit. Never fails: every failure is a WARN event and
// turns into deferral (empty result) or a peer left out.
[[nodiscard]] asio::awaitable<std::vector<std::size_t>> checkpoint_pass(std::vector<ChainBucket> buckets,
                                                                        std::size_t own);

}  // namespace marlith::provenance
