// snapshot.cpp: the OSV export archive loader.
#include "advisories/snapshot.hpp"

#include <span>

#include "model/digests.hpp"
#include "model/names.hpp"
#include "platform/ascii.hpp"
#include "platform/runtime.hpp"
#include "platform/zip.hpp"

namespace marlith::advisories {

namespace asio = boost::asio;
namespace pep440 = platform::pep440;
using platform::OffsetDateTime;
using platform::UtcTime;

namespace {

// Turns an archive of OSV documents into block entries and audit records keyed by normalised PyPI
// project name. The archive walk reads one JSON member at a time, and each advisory that parses
// updates the newest modification time and appends its entries to the snapshot. Unreadable members
// are skipped, while a bad container, too many members or a spent inflate budget fails the whole
// load. The coroutine at the end runs this on the blocking pool and adds the digest.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxSummaryBytes = 512;
constexpr std::size_t kMaxSeverityBytes = 256;

bool ends_with_json(std::string_view name) { return name.size() >= 5 && name.ends_with(".json"); }

bool is_pypi(std::string_view ecosystem) { return platform::ascii::iequals(ecosystem, "pypi"); }

// The first `limit` bytes, moved back to a UTF-8 character boundary.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte dropped, and while it is a continuation byte the cut would split a
  // character. With limit 512 and a three-byte character at bytes 511 to 513, end steps from 512
  // to 511 and the whole character goes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  return std::string(text.substr(0, end));
}

std::string severity_text(const OsvAdvisory& a) {
  if (a.database_specific.severity && !a.database_specific.severity->empty() &&
      a.database_specific.severity->size() <= kMaxSeverityBytes)
    return *a.database_specific.severity;
  for (const auto& s : a.severity)
    if (!s.score.empty() && s.score.size() <= kMaxSeverityBytes) return s.score;
  return {};
}

std::vector<std::string> fixed_of(const OsvAffected& affected) {
  std::vector<std::string> out;
  for (const auto& range : affected.ranges)
    for (const auto& event : range.events)
      if (event.fixed) out.push_back(*event.fixed);
  return out;
}

// Calls `f(name, entry)` for every selected entry of the advisory.
template <typename F>
void for_each_selected(const OsvAdvisory& a, F&& f) {
  // Counts only entries that pass both tests below, so other ecosystems do not use up the limit. A
  // project listed twice counts twice and reaches f twice.
  std::size_t selected = 0;
  for (const auto& affected : a.affected) {
    if (selected == kMaxAffectedPerAdvisory) return;
    if (!is_pypi(affected.package.ecosystem)) continue;
    std::string name = normalize_project_name(affected.package.name);
    if (name.empty()) continue;
    ++selected;
    f(std::move(name), affected);
  }
}

void process_advisory(const OsvAdvisory& a, UtcTime cutoff, AdvisorySnapshot& out) {
  // Folded before the early returns, so withdrawn advisories and those with an unusable id still
  // move the newest time.
  fold_newest_modified(out.newest_modified, a.modified, cutoff);
  if (a.withdrawn) return;
  if (a.id.empty() || a.id.size() > kMaxIdBytes) return;
  const bool malware = is_malware_id(a.id);
  std::string severity = severity_text(a);
  std::string summary = cut_utf8(a.summary, kMaxSummaryBytes);
  for_each_selected(a, [&](std::string name, const OsvAffected& affected) {
    VersionScope scope = affected_versions_or_all(affected);
    // Copies the scope, because the audit record on the next line moves it away; swapping the two
    // would leave the block entry a moved-from scope.
    if (malware) out.block[name].push_back(BlockEntry{a.id, scope});
    out.audit[name].push_back(AuditRecord{a.id, summary, severity, fixed_of(affected), std::move(scope)});
  });
}

}  // namespace

bool is_malware_id(std::string_view id) { return id.size() >= 4 && id.starts_with("MAL-"); }

UtcTime modified_cutoff(UtcTime now) {
  // 9999-12-31T23:59:59.999999999Z
  constexpr UtcTime kLast{253402300799, 999999999};
  // Tested before adding, so a clock near the type's limit cannot overflow. Seconds above
  // 253402297199 give kLast.
  if (now.seconds > kLast.seconds - 3600) return kLast;
  return UtcTime{now.seconds + 3600, now.nanos};
}

UtcTime modified_cutoff() { return modified_cutoff(platform::real_clock().now_utc()); }

void fold_newest_modified(std::optional<OffsetDateTime>& newest, const std::optional<std::string>& text,
                          UtcTime cutoff) {
  if (!text) return;
  auto parsed = platform::parse_rfc3339(*text);
  if (!parsed) return;
  // A later instant is dropped, not clamped: the fold only moves forward, so one far-future date
  // would otherwise stay the newest.
  if (parsed->instant > cutoff) return;
  if (!newest || newest->instant < parsed->instant) newest = *parsed;
}

VersionScope affected_versions_or_all(const OsvAffected& affected) {
  for (const auto& range : affected.ranges)
    if (range.events.size() == 1 && range.events[0].introduced == std::optional<std::string>("0") &&
        !range.events[0].fixed)
      return ScopeAll{};
  if (affected.ranges.empty() && affected.versions.empty()) return ScopeAll{};
  std::vector<VersionRange> ranges;
  for (const auto& range : affected.ranges) {
    std::optional<pep440::Version> open;
    for (const auto& event : range.events) {
      if (event.introduced) {
        // A second introduced event with no fixed one in between keeps the earlier range as
        // unbounded instead of losing it.
        if (open) ranges.push_back(VersionRange{*open, std::nullopt});
        open = pep440::Version::try_parse(*event.introduced);
      } else if (event.fixed) {
        if (!open) continue;
        ranges.push_back(VersionRange{*open, pep440::Version::try_parse(*event.fixed)});
        open.reset();
      }
    }
    if (open) ranges.push_back(VersionRange{*open, std::nullopt});
  }
  if (!ranges.empty()) return ScopeRanges{std::move(ranges)};
  if (!affected.versions.empty()) return ScopeVersions{affected.versions};
  return ScopeAll{};
}

std::vector<std::pair<std::string, BlockEntry>> normalize_affected_names(const OsvAdvisory& advisory) {
  std::vector<std::pair<std::string, BlockEntry>> out;
  // Unlike process_advisory, this tests neither withdrawn nor the id, so the caller has to decide
  // whether the advisory counts.
  for_each_selected(advisory, [&](std::string name, const OsvAffected& affected) {
    out.emplace_back(std::move(name), BlockEntry{advisory.id, affected_versions_or_all(affected)});
  });
  return out;
}

std::size_t audit_record_count(const AdvisorySnapshot& snapshot) {
  std::size_t n = 0;
  for (const auto& [name, records] : snapshot.audit) n += records.size();
  return n;
}

Result<AdvisorySnapshot> parse_advisory_zip(std::string_view bytes, std::uint64_t inflate_budget) {
  auto source = platform::zip::memory_source(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  auto archive = platform::zip::Archive::open(std::move(source));
  if (!archive) return fail(std::move(archive.error()).context("advisory feed is not a zip"));
  const std::uint64_t count = archive->entry_count();
  if (count > kMaxArchiveMembers)
    return fail("advisory feed has {} members, over the {} ceiling", count, kMaxArchiveMembers);

  const UtcTime cutoff = modified_cutoff();
  AdvisorySnapshot out;
  std::uint64_t inflated = 0;
  auto cursor = archive->entries();
  for (;;) {
    auto next = cursor.next();
    // A damaged directory ends the walk; what was read so far stands.
    if (!next || !*next) break;
    const platform::zip::Entry& entry = **next;
    if (!ends_with_json(entry.name)) continue;
    if (entry.encrypted()) continue;
    auto content = archive->read(entry, kMaxMemberBytes);
    // Charge what the read may have inflated: an over-size member declared as such is
    // refused before any data is read, one that lies about its size costs the cap.
    std::uint64_t charged = 0;
    // A member that was read costs its real size. One that declares 100 bytes but runs past the
    // cap costs 8388608, and one that declares 100 bytes and fails to read costs 100.
    if (content && *content) charged = (*content)->size();
    else if (entry.uncompressed_size <= kMaxMemberBytes) charged = content ? kMaxMemberBytes : entry.uncompressed_size;
    inflated += charged;
    // Stands before the skip below so that members that gave no content still count. Reaching the
    // budget exactly is allowed.
    if (inflated > inflate_budget) return fail("advisory feed inflates to more than {} bytes", inflate_budget);
    if (!content || !*content) continue;
    auto advisory = parse_osv_advisory(**content);
    if (!advisory) continue;
    process_advisory(*advisory, cutoff, out);
  }
  return out;
}

asio::awaitable<Result<std::shared_ptr<const AdvisorySnapshot>>> parse_feed_blocking(
    std::shared_ptr<const std::string> bytes) {
  auto job = [bytes]() -> Result<std::shared_ptr<const AdvisorySnapshot>> {
    auto parsed = parse_advisory_zip(*bytes);
    if (!parsed) return fail(std::move(parsed.error()));
    // Set before the snapshot becomes const and shared. The digest covers the archive bytes, not
    // the parsed records.
    parsed->feed_sha256 = sha256_hex(*bytes);
    return std::make_shared<const AdvisorySnapshot>(std::move(*parsed));
  };
  try {
    auto result = co_await platform::run_blocking(std::move(job));
    co_return result;
  } catch (const std::exception& e) {
    co_return fail(Error(e.what()).context("advisory parse task panicked"));
  }
}

}  // namespace marlith::advisories
