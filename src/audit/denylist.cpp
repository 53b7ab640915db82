// denylist.cpp: reading the enforced-denylist stamp.
#include "audit/denylist.hpp"

#include "model/layout.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pep440.hpp"
#include "platform/unicode.hpp"

namespace marlith::audit {

namespace json = platform::json;
namespace log = platform::log;

namespace {
constexpr std::string_view kTarget = "marlith::worker";
}

// All or nothing: {"app":["*"],"lib":"x"} gives none rather than a map with only "app", so a
// damaged stamp is not mistaken for a shorter list. An empty object is valid and gives an empty
// map.
std::optional<StampMap> decode_enforced_denylist_stamp(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  StampMap out;
  for (auto member : doc->root().members()) {
    auto value = member.value();
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (auto element : value.elements()) {
      if (!element.is_string()) return std::nullopt;
      // Copied into owned strings, because the parsed document ends with this function.
      texts.emplace_back(element.as_string());
    }
    out.insert_or_assign(std::string(member.key()), std::move(texts));
  }
  return out;
}

boost::asio::awaitable<Result<EnforcedStamp>> read_enforced_denylist_stamp(storage::Storage& storage) {
  auto body = co_await storage.get(kEnforcedExcludesKey);
  if (!body) {
    if (body.error().is(ErrorKind::NotFound)) co_return EnforcedStamp{};
    co_return fail(std::move(body.error()).context("reading the enforced-denylist stamp"));
  }
  auto map = decode_enforced_denylist_stamp(*body);
  // Undecodable content is a state rather than an error, which leaves each caller to choose its
  // fallback; only a failed get is an error.
  if (!map) co_return EnforcedStamp{.state = EnforcedStamp::State::Corrupt, .map = {}};
  co_return EnforcedStamp{.state = EnforcedStamp::State::Present, .map = std::move(*map)};
}

Result<ExcludeMap> parse_enforced_denylist_stamp(const StampMap& stamp) {
  ExcludeMap out;
  for (const auto& [project, texts] : stamp) {
    std::vector<ExcludeEntry> entries;
    entries.reserve(texts.size());
    for (const auto& text : texts) {
      // Matches the bare star alone; a star with blanks around it goes to the specifier parser.
      // The empty optional added here stands for the whole project.
      if (text == "*") {
        entries.emplace_back(std::nullopt);
        continue;
      }
      auto set = platform::pep440::SpecifierSet::parse(text);
      // Quoted, so blanks around a stray star still show in the message.
      if (!set)
        return fail(std::move(set.error())
                        .contextf("enforced-denylist stamp: unparsable specifier {} for {}",
                                  platform::debug_quoted(text), project));
      entries.emplace_back(std::move(*set));
    }
    out.insert_or_assign(project, std::move(entries));
  }
  return out;
}

boost::asio::awaitable<Result<ExcludeMap>> load_enforced_denylist(storage::Storage& storage,
                                                                  const ExcludeMap& configured) {
  auto stamp = co_await read_enforced_denylist_stamp(storage);
  if (!stamp) co_return fail(std::move(stamp.error()));
  // Only a missing or undecodable stamp falls back to the configured list. A present but empty
  // stamp yields an empty map, and one with an unparsable specifier returns an error.
  switch (stamp->state) {
    case EnforcedStamp::State::Absent: co_return configured;
    case EnforcedStamp::State::Corrupt:
      log::warn(kTarget, "denylist: enforced-denylist stamp is unreadable; applying the configured list",
                {{"key", kEnforcedExcludesKey}});
      co_return configured;
    case EnforcedStamp::State::Present: break;
  }
  co_return parse_enforced_denylist_stamp(stamp->map);
}

ExcludeMap exclude_map_from_specs(std::span<const config::PackageSpec> specs) {
  ExcludeMap out;
  // Repeated names gather under one key: app<2, lib, app>=5 give "app" two entries in that order
  // and "lib" a single one without a specifier.
  for (const auto& spec : specs) out[spec.name].push_back(spec.specifiers);
  return out;
}

}  // namespace marlith::audit
