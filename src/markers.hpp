// markers.hpp: process-unique identifiers, change-marker keys under "_dirty/" and
// taking listed marker keys apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "names.hpp"
#include "platform/rfc3339.hpp"

namespace marlith {

inline constexpr std::string_view kDirtyPrefix = "_dirty/";

// "{nanos}-{pid}-{counter}-{32 hex}": the time in nanoseconds since the Unix epoch, the
// process id, a process-wide counter (from 0) and two keyed SipHash-1-3 values. Only
// digits, a-f and '-', so it can stand inside any key. Never fails; any thread.
std::string new_unique_id();

// "_dirty/{pkg}!{id}.intent" and "_dirty/{pkg}!{id}.commit".
std::string intent_marker_key(const ValidatedProjectName& pkg, std::string_view id);
std::string commit_marker_key(const ValidatedProjectName& pkg, std::string_view id);

enum class MarkerKind : std::uint8_t { Intent, Commit };

struct MarkerKey {
  std::string package;  // between "_dirty/" and the first '!' (may be empty)
  std::string key;      // the listed key, unchanged
  std::optional<std::string> id;  // after the first '!' without its suffix; none without '!'
  std::optional<platform::OffsetDateTime> last_modified;
  MarkerKind kind = MarkerKind::Commit;  // Intent only for a tail ending in ".intent"
  bool operator==(const MarkerKey&) const = default;
};

// One listed key and its last-modified text, when the backend gave one. None for a key
// outside "_dirty/"; a last-modified text that is not RFC 3339 gives no time. Never fails.
std::optional<MarkerKey> parse_marker_key(std::string_view key, std::optional<std::string_view> last_modified);

}  // namespace marlith
