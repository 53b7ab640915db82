// probe.cpp: the malware probe.
#include "advisories/probe.hpp"

#include <boost/url/parse.hpp>

#include "advisories/snapshot.hpp"
#include "platform/ascii.hpp"
#include "platform/url_reference.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace marlith::advisories {

namespace asio = boost::asio;
namespace log = platform::log;
using platform::OffsetDateTime;

namespace {

// Brings malware advisories that changed since the last snapshot into the overlay of the shared
// advisory record. A run reads a growing front part of the change list until it meets the
// watermark, fetches the listed advisories one after another and sorts them into additions and
// withdrawals. Both reach the record in a single replace, and the watermark and ETag advance only
// afterwards, so a failed run is repeated from the same point. The task at the end serialises runs
// through the memo's mutex, which also guards the state kept between them.
constexpr std::string_view kTarget = "marlith::advisories";
// The range starts at 4096 bytes and doubles on each further request; 16 doublings land exactly on
// the list cap of 268435456.
constexpr std::uint64_t kFirstRange = 4096;
constexpr std::uint64_t kListCap = 268435456;
constexpr std::uint64_t kAdvisoryCap = 8388608;
constexpr std::chrono::seconds kAdvisoryDeadline{30};

// The id becomes part of a request path, so characters such as '/', '?', '#' and '%' are refused.
// An empty id passes this loop; callers test is_malware_id first.
bool probe_id_chars(std::string_view id) {
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Turns parse and transport failures into errors whose URL carries no credentials. The HTTP status
// is not judged here: 304, 404 and 5xx come back as ordinary answers. `pc` and `url` are
// references held across the await, so they must outlive it.
asio::awaitable<Result<platform::ClientResponse>> get_checked(const ProbeClient& pc, const std::string& url,
                                                              platform::HeaderList headers,
                                                              std::optional<std::chrono::milliseconds> deadline) {
  if (auto parsed = boost::urls::parse_uri(url); !parsed)
    co_return fail(
        Error(parsed.error().message()).context(fmt::format("parsing {}", platform::without_url_credentials(url))));
  auto answer = co_await send_guarded(pc.client.http, pc.client.policy, url, std::move(headers), deadline);
  if (!answer)
    co_return fail(
        std::move(answer.error()).context(fmt::format("fetching {}", platform::without_url_credentials(url))));
  co_return answer;
}

}  // namespace

std::optional<std::string> probe_base_url(std::string_view url) {
  if (url.size() < 7) return std::nullopt;
  bool http = url.starts_with("http://") && url.size() > 7;
  if (!http && !url.starts_with("https://")) return std::nullopt;
  if (url.size() < 8 || !url.ends_with("/all.zip")) return std::nullopt;
  return std::string(url.substr(0, url.size() - 8));
}

Result<ProbeClient> build_probe_client(asio::any_io_executor executor, std::string base) {
  auto client = build_advisory_client(std::move(executor), base);
  if (!client) return fail(std::move(client.error()));
  return ProbeClient{std::move(base), std::move(*client)};
}

ModifiedIds parse_modified_ids(std::string_view text, const std::optional<OffsetDateTime>& watermark, bool complete) {
  return parse_modified_ids(text, watermark, complete, modified_cutoff());
}

// Expects "time,id" rows with the newest first, because it stops at the first row that is not
// newer than the watermark. Rows that are blank, lack a comma or have an unreadable time are
// skipped without an error.
ModifiedIds parse_modified_ids(std::string_view text, const std::optional<OffsetDateTime>& watermark, bool complete,
                               platform::UtcTime cutoff) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // A partial download may end inside a row, so its last piece is dropped: "r1\nr2" keeps only r1.
  // If the text ends exactly at a newline, the dropped piece is empty and no row is lost.
  if (!complete && !pieces.empty()) pieces.pop_back();
  ModifiedIds out;
  out.complete = complete;
  for (auto piece : pieces) {
    auto line = platform::ascii::trim_space(piece);
    if (line.empty()) continue;
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    std::string time_text(platform::ascii::trim_space(line.substr(0, comma)));
    auto time = platform::parse_rfc3339(time_text);
    if (!time) continue;
    // Reaching the watermark makes even a partial text complete, since the rows below it were
    // covered before. A row with an equal time counts as covered.
    if (watermark && time->instant <= watermark->instant) {
      out.complete = true;
      break;
    }
    // Done before the id filter, so rows for other kinds of advisory can move the watermark too
    // and need not be read again.
    fold_newest_modified(out.newest, time_text, cutoff);
    auto id = platform::ascii::trim_space(line.substr(comma + 1));
    if (!is_malware_id(id) || !probe_id_chars(id)) continue;
    out.entries.emplace_back(*time, std::string(id));
  }
  return out;
}

std::vector<std::pair<std::string, BlockEntry>> probe_malware_entries(const OsvAdvisory& document) {
  if (document.withdrawn || document.id.size() < 4 || document.id.size() > 128 || !is_malware_id(document.id))
    return {};
  return normalize_affected_names(document);
}

// Replaces what the overlay holds for the given advisories. The map is copied, edited and swapped
// in as a new object, so a reader holding the old one sees no partial change.
void apply_probe_overlay(AdvisoryStateLock& state, const std::optional<std::string>& expected_sha,
                         const std::vector<std::pair<std::string, BlockEntry>>& additions,
                         const std::set<std::string>& withdrawn) {
  state.replace([&](AdvisoryState& s) {
    // The fetches take time, and a new snapshot may have been installed meanwhile. These results
    // were computed against the old one, so they are discarded; the next run sees the changed hash
    // and restarts from the new snapshot's watermark.
    if (s.feed_sha256 != expected_sha) return false;
    BlockMap next = s.overlay ? *s.overlay : BlockMap{};
    // Ids being added are dropped first as well. If an advisory named a and b and now names only
    // b, its entry under a disappears and b does not get a duplicate.
    std::set<std::string> drop = withdrawn;
    for (const auto& [name, entry] : additions) drop.insert(entry.id);
    if (!drop.empty()) {
      for (auto it = next.begin(); it != next.end();) {
        std::erase_if(it->second, [&](const BlockEntry& e) { return drop.contains(e.id); });
        // A name without entries is erased rather than kept with an empty list; erase returns the
        // next iterator, which keeps the loop valid.
        it = it->second.empty() ? next.erase(it) : std::next(it);
      }
    }
    for (const auto& [name, entry] : additions) next[name].push_back(entry);
    s.overlay = std::make_shared<const BlockMap>(std::move(next));
    return true;
  });
}

// Returns false, not an error, when there is no snapshot, no watermark or no usable base URL; no
// request is made in those cases.
asio::awaitable<Result<bool>> malware_probe(std::string feed_url, AdvisoryStateLock& state, ProbeState& probe) {
  auto record = state.read();
  if (!record->snapshot) co_return false;
  // A different snapshot invalidates the remembered position. The ETag goes too, because a 304
  // would hide rows that must be compared with the new watermark.
  if (probe.baseline != record->feed_sha256) {
    probe.baseline = record->feed_sha256;
    probe.watermark = record->snapshot->newest_modified;
    probe.etag.reset();
  }
  if (!probe.watermark) co_return false;
  auto base = probe_base_url(feed_url);
  if (!base) co_return false;
  auto executor = co_await asio::this_coro::executor;
  auto pc = build_probe_client(executor, *base);
  if (!pc) co_return fail(std::move(pc.error()));

  const std::string list_url = fmt::format("{}/modified_id.csv", pc->base);
  std::uint64_t range = kFirstRange;
  bool first = true;
  ModifiedIds ids;
  std::optional<std::string> candidate_etag;
  for (;;) {
    platform::HeaderList headers;
    headers.add("Range", fmt::format("bytes=0-{}", range - 1));
    // Only the first request is conditional. Once the list is known to have changed, a longer
    // range needs its body, not a 304.
    if (first && probe.etag) headers.add("If-None-Match", *probe.etag);
    first = false;
    auto answer = co_await get_checked(*pc, list_url, std::move(headers), std::nullopt);
    if (!answer) co_return fail(std::move(answer.error()));
    if (answer->status == 304) co_return true;
    if (answer->status >= 400 && answer->status <= 599)
      co_return fail(platform::status_error("GET", list_url, answer->status)
                         .context(fmt::format("fetching {}", platform::without_url_credentials(list_url))));
    candidate_etag.reset();
    if (auto tag = answer->headers.find("ETag"); tag && is_visible_header_text(*tag))
      candidate_etag = std::string(*tag);
    // A 200 to a range request is the whole list, whatever its length.
    const bool whole = answer->status == 200;
    auto body = co_await read_capped_body(*answer, list_url, kListCap);
    if (!body) co_return fail(std::move(body.error()));
    // A body shorter than the range means the list ended. With a range of 4096, a 206 of 4000
    // bytes is complete, while one of exactly 4096 may have more behind it.
    const bool complete = whole || body->size() < range;
    ids = parse_modified_ids(platform::decode_utf8_lossy(*body), probe.watermark, complete);
    // Each retry starts again at byte 0 and replaces `ids`, so rows are not collected twice.
    if (!ids.complete && range < kListCap) {
      range = std::min(range * 2, kListCap);
      continue;
    }
    break;
  }

  std::vector<std::pair<std::string, BlockEntry>> additions;
  std::set<std::string> withdrawn;
  std::vector<std::string> applied_ids, withdrawn_ids;
  // Any error in this loop ends the run before the overlay is touched, and the next run lists the
  // same advisories again.
  for (const auto& [time, listed_id] : ids.entries) {
    const std::string url = fmt::format("{}/{}.json", pc->base, listed_id);
    platform::HeaderList no_headers;
    auto answer = co_await get_checked(*pc, url, std::move(no_headers), std::chrono::milliseconds(kAdvisoryDeadline));
    if (!answer) co_return fail(std::move(answer.error()));
    // An advisory listed but not (or no longer) published is skipped: stopping here would
    // hold the watermark, and every later advisory, until the next snapshot.
    if (answer->status == 404) continue;
    if (answer->status >= 400 && answer->status <= 599)
      co_return fail(platform::status_error("GET", url, answer->status)
                         .context(fmt::format("fetching {}", platform::without_url_credentials(url))));
    auto body = co_await read_capped_body(*answer, url, kAdvisoryCap);
    if (!body) co_return fail(std::move(body.error()));
    auto doc = parse_osv_advisory(*body);
    if (!doc) co_return fail(std::move(doc.error()).context(fmt::format("parsing advisory {}", listed_id)));
    // The fallback to the listed id matters for withdrawals; a document with an empty id yields no
    // block entries below.
    const std::string id = doc->id.empty() ? listed_id : doc->id;
    if (doc->withdrawn) {
      withdrawn.insert(id);
      withdrawn_ids.push_back(id);
      continue;
    }
    auto entries = probe_malware_entries(*doc);
    if (entries.empty()) continue;
    for (auto& e : entries) additions.push_back(std::move(e));
    applied_ids.push_back(id);
  }

  if (!additions.empty() || !withdrawn.empty()) apply_probe_overlay(state, record->feed_sha256, additions, withdrawn);
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  };
  if (!applied_ids.empty())
    log::info(kTarget, "malware advisory applied ahead of the daily baseline", {{"advisories", join(applied_ids)}});
  if (!withdrawn_ids.empty())
    log::info(kTarget, "malware advisory withdrawn; removed from the probe overlay",
              {{"advisories", join(withdrawn_ids)}});
  // Without newer rows the old watermark stays.
  if (ids.newest) probe.watermark = ids.newest;
  // A missing or unusable ETag clears the stored one, which makes the next request unconditional.
  probe.etag = std::move(candidate_etag);
  co_return true;
}

// The shared pointers are taken by value so that the record and memo live as long as the
// coroutine.
asio::awaitable<void> malware_probe_task(std::string feed_url, std::shared_ptr<AdvisoryStateLock> record,
                                         std::shared_ptr<Metrics> metrics, std::shared_ptr<ProbeMemo> memo) {
  // `held` must stay in scope to the end: it keeps a second run from using the same watermark and
  // ETag while this one is suspended.
  auto held = co_await memo->mutex.lock();
  if (!held) co_return;
  ProbeState& probe = memo->state;
  auto run = co_await malware_probe(std::move(feed_url), *record, probe);
  if (!run) {
    // Warns once per outage; later failures stay silent until a run succeeds and clears the flag.
    if (!probe.source_down)
      log::warn(kTarget, "malware probe: advisory source unreachable; serving the daily baseline",
                {{"error", run.error()}});
    probe.source_down = true;
    co_return;
  }
  if (probe.source_down) log::info(kTarget, "malware probe: advisory source reachable again");
  probe.source_down = false;
  if (*run && metrics) {
    auto s = platform::real_clock().now_utc().seconds;
    // The metric is unsigned, so a clock before 1970 is stored as 0 instead of wrapping.
    metrics->malware_probe_unix.store(s > 0 ? static_cast<std::uint64_t>(s) : 0);
  }
}

}  // namespace marlith::advisories
