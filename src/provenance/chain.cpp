// chain.cpp: link bytes, link keys and the create-only chain operations.
#include "provenance/chain.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace marlith::provenance {

namespace json = platform::json;

// Turns links into bytes and back, and stores them under keys built from their seq. The bytes are
// the identity of a link: its successor records their SHA-256, so key order, spacing and escapes
// written here must stay stable, or digests taken over the same link would differ. Reading goes
// from list_chain, which turns listed keys into seqs, to read_chain_head, whose raw bytes
// next_chain_link hashes into the next link. That link is then serialized and handed to
// write_chain_link, which creates and never overwrites.
Result<std::string> serialize_chain_link(const ChainLink& link) {
  // The writer's escapes are the link's escapes: \" \\ \b \t \n \f \r, other
  // controls as \u00xx, everything else (the slash, UTF-8) as it is.
  json::Writer w;
  w.begin_object();
  w.key("seq").integer(link.seq);
  w.key("prev-sha256").string(link.prev_sha256);
  w.key("created").string(link.created);
  w.key("packages").begin_object();
  for (const auto& [project, files] : link.packages) {
    w.key(project).begin_object();
    for (const auto& [file, digest] : files) w.key(file).string(digest);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

std::string format_link_created(platform::UtcTime t) {
  auto text = platform::format_rfc3339(t, platform::Fraction::Trimmed);
  // Outside the years 0000-9999 no RFC 3339 text exists; the clock never gets there.
  return text ? *text : std::string("1970-01-01T00:00:00Z");
}

std::optional<std::uint64_t> parse_chain_key_seq(std::string_view key) {
  constexpr std::string_view suffix = ".json";
  if (!key.starts_with(kChainPrefix) || !key.ends_with(suffix)) return std::nullopt;
  // At least one character must stand between prefix and suffix; this keeps front() below from
  // being called on an empty view.
  if (key.size() <= kChainPrefix.size() + suffix.size()) return std::nullopt;
  std::string_view digits = key.substr(kChainPrefix.size(), key.size() - kChainPrefix.size() - suffix.size());
  // from_chars takes no plus sign, so one is dropped here. "+12" gives 12, while "++12" fails the
  // digit check and a lone "+" is left empty.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value past 64 bits, such as 18446744073709551616, comes back as an error code and makes the
  // key no link key instead of wrapping round.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Result<ChainLink> parse_chain_link(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return fail(std::move(doc.error()));
  ChainLink link;
  auto r = json::Record("ChainLink")
               .required("seq", link.seq)
               .required("prev-sha256", link.prev_sha256)
               .required("created", link.created)
               .required("packages", link.packages)
               .decode(doc->root());
  if (!r) return fail(std::move(r.error()));
  return link;
}

std::string link_digest(std::string_view bytes) { return platform::crypto::hex_lower(platform::crypto::sha256(bytes)); }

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

ChainLink next_chain_link(const std::optional<ChainHead>& head, platform::UtcTime created, ChainPackages packages) {
  ChainLink link;
  if (head) {
    link.seq = head->seq + 1;
    // Hashes the head as it was stored, not a fresh serialization: parse_chain_link ignores extra
    // keys, so a rewritten link could hash differently. Without a head, seq 0 and the empty digest
    // stay as ChainLink sets them.
    link.prev_sha256 = link_digest(head->bytes);
  }
  link.created = format_link_created(created);
  link.packages = std::move(packages);
  return link;
}

}  // namespace marlith::provenance
