// advisory_lookups.cpp: version scopes and the advisory lookups.
#include "advisories/advisory_lookups.hpp"

#include <algorithm>

namespace marlith::advisories {

namespace pep440 = platform::pep440;

namespace {

// Answers whether a version falls inside an advisory's scope and builds the project lookups on
// that test. Each lookup finds the project by exact name, then keeps the entries whose scope
// passes specifier_filter_matches, which parses the version once and hands it to this visitor.
// Nothing here locks or changes the record it reads.
struct ScopeTest {
  const pep440::Version* version;
  std::string_view text;

  bool operator()(const ScopeAll&) const { return true; }
  bool operator()(const ScopeVersions& s) const {
    for (const auto& listed : s.versions) {
      auto v = pep440::Version::try_parse(listed);
      // Texts that parse compare as versions, so a listed "1.0" matches "1.0.0".
      if (v ? *v == *version : listed == text) return true;
    }
    return false;
  }
  bool operator()(const ScopeRanges& s) const {
    for (const auto& r : s.ranges) {
      if (*version < r.introduced) continue;
      // The upper bound is exclusive: with introduced 1.0 and fixed 1.4, version 1.3 is hit and
      // 1.4 is not.
      if (!r.fixed || *version < *r.fixed) return true;
    }
    return false;
  }
};

}  // namespace

bool specifier_filter_matches(const VersionScope& scope, std::string_view version) {
  if (std::holds_alternative<ScopeAll>(scope)) return true;
  auto parsed = pep440::Version::try_parse(version);
  // An unparsable version counts as affected, so an odd version text cannot slip past a block.
  if (!parsed) return true;
  return std::visit(ScopeTest{&*parsed, version}, scope);
}

// The returned views point into `map`, so they must not outlive it.
std::vector<std::string_view> matching_entry_ids(const BlockMap& map, std::string_view project,
                                                 std::optional<std::string_view> version) {
  std::vector<std::string_view> out;
  if (map.empty()) return out;
  auto it = map.find(std::string(project));
  if (it == map.end()) return out;
  for (const auto& entry : it->second)
    if (!version || specifier_filter_matches(entry.scope, *version)) out.push_back(entry.id);
  return out;
}

// The pointers reach into `snapshot`; the caller has to keep it alive while using them.
std::vector<const AuditRecord*> advisories_affecting(const AdvisorySnapshot& snapshot, std::string_view project,
                                                     std::string_view version) {
  std::vector<const AuditRecord*> out;
  if (snapshot.audit.empty()) return out;
  auto it = snapshot.audit.find(std::string(project));
  if (it == snapshot.audit.end()) return out;
  for (const auto& record : it->second)
    if (specifier_filter_matches(record.scope, version)) out.push_back(&record);
  return out;
}

// Ids are copied into strings, so the result may outlive `state`.
std::vector<std::string> malware_advisories_for(const AdvisoryState& state, std::string_view project,
                                                std::optional<std::string_view> version) {
  std::vector<std::string> out;
  if (state.snapshot)
    for (auto id : matching_entry_ids(state.snapshot->block, project, version)) out.emplace_back(id);
  if (state.overlay)
    for (auto id : matching_entry_ids(*state.overlay, project, version))
      if (std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  return out;
}

bool is_quarantined(const AdvisoryState& state, std::string_view project) {
  if (state.members.empty()) return false;
  return state.members.contains(std::string(project));
}

}  // namespace marlith::advisories
