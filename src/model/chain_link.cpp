// chain_link.cpp: link bytes, the link reader and the seq of a link key.
#include "model/chain_link.hpp"

#include <charconv>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace marlith {

namespace json = platform::json;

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

ChainLink next_chain_link(const std::optional<ChainHead>& head, platform::UtcTime created, ChainPackages packages) {
  ChainLink link;
  if (head) {
    link.seq = head->seq + 1;
    link.prev_sha256 = link_digest(head->bytes);
  }
  link.created = format_link_created(created);
  link.packages = std::move(packages);
  return link;
}

std::optional<std::uint64_t> parse_chain_key_seq(std::string_view key) {
  constexpr std::string_view suffix = ".json";
  if (!key.starts_with(kChainPrefix) || !key.ends_with(suffix)) return std::nullopt;
  if (key.size() <= kChainPrefix.size() + suffix.size()) return std::nullopt;
  std::string_view digits = key.substr(kChainPrefix.size(), key.size() - kChainPrefix.size() - suffix.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace marlith
