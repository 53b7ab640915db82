// verify_chain.hpp: `marlith verify-chain`: load every bucket's chain, check its
// structure, pick the longest valid chain, classify the others, replay it, report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "provenance/replay.hpp"
#include "storage/bucket_entries.hpp"

namespace marlith::provenance {

// Structural findings of one bucket's links (ascending seq), `bucket` left empty.
std::vector<Violation> check_chain_structure(const std::vector<LoadedLink>& links);

// Loads one bucket's chain. Errors: "loading chain from bucket {}" over the storage
// error or over "parsing chain link {}" and the reader's error.
[[nodiscard]] asio::awaitable<Result<std::vector<LoadedLink>>> load_chain(ChainBucket bucket);

// The whole check over opened buckets; the report is appended to `report`.
// True when clean. Storage failures and unparsable links are errors (no report).
[[nodiscard]] asio::awaitable<Result<bool>> verify_buckets(std::vector<ChainBucket> buckets, bool strict,
                                                           std::string& report);

// The command: opens the configured storage, checks, writes the report to standard
// output. True when clean.
[[nodiscard]] asio::awaitable<Result<bool>> verify_chain(VerifyChainArgs args);

// A report field: characters below U+0020 and U+007F as \u00xx, so a name cannot
// forge report lines.
std::string escape_report_field(std::string_view text);

}  // namespace marlith::provenance
