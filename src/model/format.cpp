// format.cpp: stamp codecs and topology checks.
#include "model/format.hpp"

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace marlith {

namespace json = platform::json;

namespace {

// ["a", "b"] with '"', '\\' and control characters escaped.
std::string show_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so an empty list shows as [] and a single
    // item carries no comma.
    if (i > 0) out += ", ";
    out += platform::debug_quoted(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string topology_fingerprint(std::span<const std::string> identities) {
  platform::crypto::Sha256 h;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    // The separator keeps the boundaries between identities in the hash: without it "ab","c" and
    // "a","bc" would feed the same bytes. The explicit length 1 is needed because a view made from
    // "\0" alone would end at the zero byte and be empty.
    if (i > 0) h.update(std::string_view("\0", 1));
    h.update(identities[i]);
  }
  return platform::crypto::hex_lower(h.finish());
}

std::string encode_topology_stamp(std::span<const std::string> identities, std::string_view fingerprint,
                                  std::uint64_t generation) {
  json::Writer w;
  w.begin_object().key("buckets").begin_array();
  // Identities are written in the order given, because check_topology_stamp later compares them
  // position by position.
  for (const auto& id : identities) w.string(id);
  w.end_array().key("hash").string(fingerprint).key("generation").integer(generation).end_object();
  return std::move(w).take();
}

Result<TopologyStamp> parse_topology_stamp(std::string_view body, std::string_view bucket) {
  // JSON errors and record errors both leave through this lambda, so each refusal names the bucket
  // whose stamp was being read.
  auto context = [&](Error e) { return fail(std::move(e).contextf("parse topology stamp on bucket '{}'", bucket)); };
  auto doc = json::parse(body);
  if (!doc) return context(std::move(doc.error()));
  TopologyStamp s;
  auto r = json::Record("TopologyStamp")
               .required("buckets", s.buckets)
               .required("hash", s.hash)
               .required("generation", s.generation)
               .decode(doc->root());
  if (!r) return context(std::move(r.error()));
  return s;
}

Result<void> check_topology_stamp(std::string_view bucket, const TopologyStamp& stamp, std::string_view fingerprint,
                                  std::span<const std::string> identities) {
  // The sizes are compared first because this form of std::equal reads as many identities as the
  // stamp has buckets and would run past a shorter list. Order counts: "a","b" does not match
  // "b","a".
  const bool same_buckets = stamp.buckets.size() == identities.size() &&
                            std::equal(stamp.buckets.begin(), stamp.buckets.end(), identities.begin());
  // Both tests are needed, since reading a stamp does not tie its hash to its list. When only the
  // hash differs, the refusal shows two equal lists.
  if (stamp.hash == fingerprint && same_buckets) return {};
  return fail(
      "bucket '{}' was stamped for a different bucket topology ({}) than this node is configured with ({}); "
      "refusing to start. If you intend to change the bucket set, re-stamp it deliberately.",
      bucket, show_list(stamp.buckets), show_list(identities));
}

Result<void> check_topology_generation(std::string_view bucket, const TopologyStamp& stamp,
                                       std::string_view fingerprint, std::span<const std::string> identities,
                                       std::uint64_t expected_generation) {
  // The topology is settled first, so a generation is compared only between stamps of the same
  // buckets.
  if (auto r = check_topology_stamp(bucket, stamp, fingerprint, identities); !r) return r;
  // Any difference is refused, whether the stamp is behind or ahead of the expected generation.
  if (stamp.generation != expected_generation)
    return fail("bucket '{}' has topology generation {}, expected {}", bucket, stamp.generation, expected_generation);
  return {};
}

Result<FormatStamp> parse_format_stamp(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  FormatStamp s;
  // The number is only read here, not judged: deciding whether a format is supported is left to
  // the caller.
  auto r = json::Record("FormatStamp").required("format", s.format).optional("writer", s.writer).decode(doc->root());
  if (!r) return fail(std::move(r.error()));
  return s;
}

}  // namespace marlith
