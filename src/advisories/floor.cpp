// floor.cpp: the embedded malware floor's decoder and loader.
#include "advisories/floor.hpp"

#include "platform/gzip.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace marlith::advisories {

namespace json = platform::json;

namespace {

// Turns the compressed rule document into a BlockMap that can serve as the malware overlay.
// load_floor inflates the asset under a size cap, then decode_floor_file parses it and passes the
// rules through decode_rules and decode_scope. Malformed data rejects the whole document, whereas
// a rule with an unsupported text scope is merely dropped. Failures end as an absent floor with a
// warning, so startup can go on.
constexpr std::string_view kTarget = "marlith::advisories";
// The inflated asset is about half a megabyte; this leaves it room to grow.
constexpr std::uint64_t kMaxInflated = 64 * 1024 * 1024;
constexpr std::string_view kScopeMismatch = "data did not match any variant of untagged enum FloorScope";

// One rule's scope: "*" gives every version, another text nothing, a list of texts the
// listed versions; none when the rule is dropped.
Result<std::optional<VersionScope>> decode_scope(json::Value v) {
  if (v.is_string()) {
    if (v.as_string() == "*") return std::optional<VersionScope>(ScopeAll{});
    // A valid outcome, not an error: the caller drops this one rule and keeps decoding.
    return std::optional<VersionScope>();
  }
  if (v.is_array()) {
    // An empty array yields a scope that lists nothing; its rule is kept but matches no parsable
    // version.
    ScopeVersions versions;
    for (auto e : v.elements()) {
      if (!e.is_string()) return fail(json::custom_error(v, kScopeMismatch));
      versions.versions.emplace_back(e.as_string());
    }
    return std::optional<VersionScope>(std::move(versions));
  }
  return fail(json::custom_error(v, kScopeMismatch));
}

// Fills `out` as it goes, so after an error it may hold part of the rules and must be discarded.
Result<void> decode_rules(json::Value v, BlockMap& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  for (auto member : v.members()) {
    json::Value rules = member.value();
    if (!rules.is_array()) return fail(json::invalid_type(rules, "a sequence"));
    std::vector<BlockEntry> kept;
    for (auto rule : rules.elements()) {
      if (!rule.is_array()) return fail(json::invalid_type(rule, "a tuple of size 2"));
      // A wrong length is reported as a bad value, a non-array as a bad type.
      if (rule.size() != 2) return fail(json::invalid_value(rule, "a tuple of size 2"));
      json::Value id = rule.element(0);
      if (!id.is_string()) return fail(json::invalid_type(id, "a string"));
      auto scope = decode_scope(rule.element(1));
      if (!scope) return fail(std::move(scope.error()));
      if (*scope) kept.push_back(BlockEntry{std::string(id.as_string()), std::move(**scope)});
    }
    // A name given twice keeps its last value.
    if (kept.empty()) out.erase(std::string(member.key()));
    else out[std::string(member.key())] = std::move(kept);
  }
  return {};
}

}  // namespace

Result<Floor> decode_floor_file(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  Floor floor;
  // The rules callback writes straight into `floor`, which therefore has to outlive the decode
  // call.
  auto r = json::Record("FloorFile")
               .required("built_unix", floor.built_unix)
               .required("rules", [&floor](json::Value v) { return decode_rules(v, floor.rules); })
               .decode(doc->root());
  if (!r) return fail(std::move(r.error()));
  return floor;
}

std::optional<Floor> load_floor(std::string_view asset) {
  // The cap bounds memory use; an asset inflating beyond it is treated like a corrupt one.
  auto text = platform::gzip::decompress(asset, kMaxInflated);
  if (!text) {
    platform::log::warn(kTarget, "embedded malware floor: asset failed to decompress; starting without a floor");
    return std::nullopt;
  }
  auto floor = decode_floor_file(*text);
  if (!floor) {
    platform::log::warn(kTarget, "embedded malware floor: asset failed to parse; starting without a floor",
                        {{"err", floor.error().to_string()}});
    return std::nullopt;
  }
  if (floor->rules.empty()) return std::nullopt;
  return std::move(*floor);
}

std::optional<Floor> load_embedded_floor() { return load_floor(embedded_floor_asset()); }

std::uint64_t embedded_floor_built_unix() {
  static const std::uint64_t built = [] {
    auto floor = load_embedded_floor();
    return floor ? floor->built_unix : 0;
  }();
  return built;
}

std::uint64_t floor_age_days(std::uint64_t built_unix, std::uint64_t now_unix) {
  // Checked first because the unsigned subtraction would wrap. Otherwise the division rounds down:
  // 200000 seconds apart gives 2 days.
  if (built_unix >= now_unix) return 0;
  return (now_unix - built_unix) / 86400;
}

}  // namespace marlith::advisories
