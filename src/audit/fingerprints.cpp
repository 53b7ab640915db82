// fingerprints.cpp: the fingerprint documents.
#include "audit/fingerprints.hpp"
#include "model/layout.hpp"

#include "platform/json.hpp"
#include "worker/index_views.hpp"

namespace marlith::audit {

namespace json = platform::json;

// Reads, writes and prunes the maps from project name to fingerprint, each stored as one JSON
// object per shard character. Reading never fails and falls back to an empty map, while dropping
// names is a read, erase and put that reports storage errors other than a missing document.
std::string fingerprint_key(char shard) { return audit_fingerprint_key(shard); }

std::optional<FingerprintMap> decode_fingerprints(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  FingerprintMap out;
  for (auto member : doc->root().members()) {
    // One value that is no string rejects the whole document, not just that entry.
    if (!member.value().is_string()) return std::nullopt;
    out.insert_or_assign(std::string(member.key()), std::string(member.value().as_string()));
  }
  return out;
}

std::string encode_fingerprints(const FingerprintMap& map) {
  json::Writer w;
  w.begin_object();
  // The map iterates in sorted order, so equal maps give equal bytes, which write_fingerprints
  // needs to find a document unchanged.
  for (const auto& [name, fp] : map) w.key(name).string(fp);
  w.end_object();
  return std::move(w).take();
}

boost::asio::awaitable<StoredFingerprints> read_fingerprints(storage::Storage& storage, char shard, bool forced) {
  if (forced) co_return StoredFingerprints{};
  auto body = co_await storage.get(fingerprint_key(shard));
  if (!body) co_return StoredFingerprints{};
  auto map = decode_fingerprints(*body);
  // bytes is set even when the body does not decode, which tells a damaged document from an absent
  // one.
  co_return StoredFingerprints{.map = map ? std::move(*map) : FingerprintMap{}, .bytes = std::move(*body)};
}

boost::asio::awaitable<Result<void>> write_fingerprints(worker::ViewState& views, storage::Storage& storage, char shard,
                                                        const FingerprintMap& map) {
  co_return co_await worker::put_if_changed(views, storage, fingerprint_key(shard), encode_fingerprints(map),
                                            "application/json");
}

boost::asio::awaitable<Result<void>> drop_fingerprints(storage::Storage& storage, char shard,
                                                       std::span<const std::string> names) {
  const std::string key = fingerprint_key(shard);
  auto body = co_await storage.get(key);
  if (!body) {
    if (body.error().is(ErrorKind::NotFound)) co_return Result<void>{};
    // Taking another read error for absence would leave old fingerprints in place while reporting
    // success.
    co_return fail(std::move(body.error()));
  }
  auto map = decode_fingerprints(*body);
  if (!map) co_return Result<void>{};
  std::size_t removed = 0;
  for (const auto& name : names) removed += map->erase(name);
  // With names a and b and only a stored, removed is 1 and the document is written back without a.
  if (removed == 0) co_return Result<void>{};
  co_return co_await storage.put_bytes(key, encode_fingerprints(*map), "application/json");
}

}  // namespace marlith::audit
