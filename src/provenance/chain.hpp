// chain.hpp: the checkpoint chain's storage-level operations (list, head, create-only
// write); the link document itself is model/chain_link.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/chain_link.hpp"
#include "model/layout.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::provenance {

namespace asio = boost::asio;

// Log target of every chain event.
inline constexpr std::string_view kTransparencyTarget = "marlith::transparency";

// How one bucket is reached by the chain operations.
struct ChainBucket {
  storage::StorageHandle storage;
  std::string identity;  // names the bucket in messages and log fields
};

// The seqs of all link keys in the bucket, ascending, each once. Listing failure: the error.
[[nodiscard]] asio::awaitable<Result<std::set<std::uint64_t>>> list_chain(storage::StorageHandle storage);

// The highest-seq link read under its canonical key; none when the bucket holds no
// link. A listing or read failure (a listed key gone missing included) is the error.
[[nodiscard]] asio::awaitable<Result<std::optional<ChainHead>>> read_chain_head(storage::StorageHandle storage);

// Creates the link at `seq` only if the key is free. Answers fork: false when
// these bytes are in place afterwards, true when different bytes already hold the
// seq (left unchanged, WARN logged). Errors: "writing chain link {} to bucket {}",
// "reading back chain link {} on bucket {}".
[[nodiscard]] asio::awaitable<Result<bool>> write_chain_link(ChainBucket bucket, std::uint64_t seq, std::string bytes);

}  // namespace marlith::provenance
