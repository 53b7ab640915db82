// chain.cpp: the chain operations over one bucket: list, head, create-only write.
#include "provenance/chain.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace marlith::provenance {

asio::awaitable<Result<std::set<std::uint64_t>>> list_chain(storage::StorageHandle storage) {
  auto listed = co_await storage->list_all(kChainPrefix);
  if (!listed) co_return fail(std::move(listed.error()));
  // Two keys can spell one seq, for example with and without leading zeros; the set merges them
  // and keeps the seqs ascending for the callers that need the highest or compare sets.
  std::set<std::uint64_t> seqs;
  for (const auto& entry : *listed)
    if (auto seq = parse_chain_key_seq(entry.key)) seqs.insert(*seq);
  co_return seqs;
}

asio::awaitable<Result<std::optional<ChainHead>>> read_chain_head(storage::StorageHandle storage) {
  auto seqs = co_await list_chain(storage);
  if (!seqs) co_return fail(std::move(seqs.error()));
  if (seqs->empty()) co_return std::optional<ChainHead>();
  std::uint64_t seq = *seqs->rbegin();
  auto bytes = co_await storage->get(chain_link_key(seq));
  if (!bytes) co_return fail(std::move(bytes.error()));
  co_return std::optional<ChainHead>(ChainHead{seq, std::move(*bytes)});
}

asio::awaitable<Result<bool>> write_chain_link(ChainBucket bucket, std::uint64_t seq, std::string bytes) {
  const std::string key = chain_link_key(seq);
  auto written = co_await bucket.storage->put_if_none_match(key, bytes);
  if (!written)
    co_return fail(std::move(written.error()).contextf("writing chain link {} to bucket {}", seq, bucket.identity));
  // The answer tells of a fork, not of a write, so a successful create returns false.
  if (*written) co_return false;
  // The key was taken. Reading it back separates a harmless repeat, where an earlier attempt or
  // another writer stored the same bytes, from a real fork.
  auto stored = co_await bucket.storage->get(key);
  if (!stored)
    co_return fail(std::move(stored.error()).contextf("reading back chain link {} on bucket {}", seq, bucket.identity));
  if (*stored == bytes) co_return false;
  platform::log::warn(kTransparencyTarget,
                      "transparency: chain fork — this bucket already holds different bytes at that seq; left as it "
                      "stands. verify-chain reports it; resolving it is an out-of-band operator decision",
                      {{"seq", seq}, {"bucket", bucket.identity}});
  co_return true;
}

}  // namespace marlith::provenance
