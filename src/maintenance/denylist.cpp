// denylist.cpp: reading the enforced-denylist stamp.
#include "maintenance/denylist.hpp"

#include "model/layout.hpp"
#include "platform/json.hpp"

namespace marlith::maintenance {

namespace json = platform::json;

// Builds the map only from a body that parses in full: one bad specifier fails the whole call, so
// callers never see a partial exclude list.
Result<ExcludeMap> parse_enforced_excludes(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  std::map<std::string, std::vector<std::string>> texts;
  if (auto r = json::read(doc->root(), texts); !r) return fail(std::move(r.error()));
  ExcludeMap map;
  for (auto& [project, entries] : texts) {
    // Indexing creates the key before the entries are read, so a project with an empty list stays
    // in the map with no specifiers.
    auto& out = map[project];
    for (const auto& text : entries) {
      if (text == "*") {
        out.emplace_back(std::nullopt);
        continue;
      }
      auto specs = platform::pep440::SpecifierSet::parse(text);
      if (!specs) return fail("enforced-denylist stamp: unparsable specifier {} for {}", text, project);
      out.emplace_back(std::move(*specs));
    }
  }
  return map;
}

boost::asio::awaitable<Result<ExcludeMap>> load_enforced_denylist(storage::Storage& storage,
                                                                 const ExcludeMap& configured) {
  // Both parameters are references used around this suspension, so the caller must keep them alive
  // until the awaitable completes.
  auto body = co_await storage.get(kEnforcedExcludesKey);
  if (!body) {
    if (body.error().is(ErrorKind::NotFound)) co_return configured;
    co_return fail(std::move(body.error()).contextf("read {}", kEnforcedExcludesKey));
  }
  auto map = parse_enforced_excludes(*body);
  if (!map) co_return fail(std::move(map.error()).contextf("parse {}", kEnforcedExcludesKey));
  co_return std::move(*map);
}

}  // namespace marlith::maintenance
