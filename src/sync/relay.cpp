// relay.cpp: the advisory feed relay: the source server's snapshot (or a configured feed)
// is checked to parse and pushed to the destination when its entity tag differs there.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "advisories/snapshot.hpp"
#include "advisories/source.hpp"
#include "platform/ascii.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/url_reference.hpp"
#include "sync/sync.hpp"

namespace marlith::sync {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "marlith::sync";
// 256 MiB (256 * 1024 * 1024 bytes). read_feed_body applies it to the source's feed and to the
// destination's own copy alike; a feed of exactly this size passes, one byte more fails.
constexpr std::uint64_t kSourceFeedCap = 268435456;

std::string feed_url(const std::string& base) {
  std::string_view b = base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b) + "/advisories/feed";
}

// Collects the body in memory under the cap. The announced length is tested first, so an oversized
// feed is refused before its body is read; since that length may be absent or wrong, the running
// total is tested again before each append.
asio::awaitable<Result<std::string>> read_feed_body(platform::ClientResponse& answer) {
  if (answer.content_length && *answer.content_length > kSourceFeedCap)
    co_return fail("advisory feed exceeds {} bytes (Content-Length)", kSourceFeedCap);
  std::string bytes;
  // Reached only with a length within the cap, so a peer's header cannot make this reserve more
  // than 256 MiB up front.
  if (answer.content_length) bytes.reserve(static_cast<std::size_t>(*answer.content_length));
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    auto n = co_await answer.body.read(chunk);
    if (!n) co_return fail(std::move(n.error()).context("reading advisory feed body"));
    // A read of zero bytes marks the end of the body. A failed read, by contrast, drops what was
    // collected, so a broken transfer is not handed on as a complete feed.
    if (*n == 0) break;
    if (bytes.size() + *n > kSourceFeedCap) co_return fail("advisory feed exceeds {} bytes", kSourceFeedCap);
    bytes.append(chunk.data(), *n);
  }
  co_return bytes;
}

// The parse on the blocking pool; an exception there is a failed task, not a bad feed.
struct Parsed {
  std::optional<Result<advisories::AdvisorySnapshot>> result;  // none: the task failed
  std::string task_error;
};

// Turns the outcome into a value: a parse result, good or bad, goes into result, while an
// exception leaves result empty and puts its text into task_error. Callers must therefore test the
// outer optional before the Result inside it.
asio::awaitable<Parsed> parse_on_pool(std::shared_ptr<const std::string> bytes) {
  Parsed out;
  try {
    // The job holds its own reference to the bytes, so they stay alive until the parse on the pool
    // has ended, whatever becomes of the awaiting coroutine.
    auto job = [bytes]() { return advisories::parse_advisory_zip(*bytes); };
    out.result = co_await platform::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    out.task_error = e.what();
  }
  co_return out;
}

bool holds_advisories(const advisories::AdvisorySnapshot& snapshot) {
  return !snapshot.block.empty() || advisories::audit_record_count(snapshot) > 0;
}

// The destination's snapshot, when it can be read and parsed; none otherwise.
asio::awaitable<std::optional<advisories::AdvisorySnapshot>> destination_snapshot(const platform::HttpClient& client,
                                                                                  const SyncRun& run) {
  platform::ClientRequest request{.method = "GET",
                                  .url = feed_url(run.destination_base),
                                  .headers = {},
                                  .body = {},
                                  .basic_auth = run.admin_auth(),
                                  .timeout = {}};
  auto answer = co_await client.send(std::move(request));
  // This and the failures below end as no snapshot, and destination_takes then lets the push go
  // ahead: a held feed that cannot be read does not protect itself from being replaced.
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto bytes = co_await read_feed_body(*answer);
  if (!bytes) co_return std::nullopt;
  auto parsed = co_await parse_on_pool(std::make_shared<const std::string>(std::move(*bytes)));
  if (!parsed.result || !*parsed.result) co_return std::nullopt;
  co_return std::move(**parsed.result);
}

// A missing time counts as older than a present one, and two equal or two missing times are not
// later. With a at 12:00 and b at 11:00 the result is true; with both at 12:00 it is false, so
// destination_takes allows the push.
bool later(const std::optional<platform::OffsetDateTime>& a, const std::optional<platform::OffsetDateTime>& b) {
  if (!a) return false;
  if (!b) return true;
  return a->instant > b->instant;
}

// The configured feed (a URL or a local file) read once; none when it cannot be (logged).
asio::awaitable<std::optional<std::string>> read_configured_feed(const std::string& setting) {
  auto executor = co_await asio::this_coro::executor;
  Result<std::string> obtained = fail("advisory feed source answered 304 to an unconditional fetch");
  auto source = advisories::advisory_source_from_setting(executor, setting);
  if (!source) {
    obtained = fail(std::move(source.error()));
  } else {
    auto fetched = co_await advisories::fetch_advisory_source(*source, std::nullopt);
    if (!fetched) obtained = fail(std::move(fetched.error()));
    else if (auto* got = std::get_if<advisories::Downloaded>(&*fetched)) obtained = std::move(got->body);
  }
  if (!obtained) {
    platform::log::warn(
        kTarget, "advisory feed: could not read the configured feed; skipping advisory push (package sync continues)",
        {{"error", obtained.error()}, {"feed", platform::without_url_credentials(setting)}});
    co_return std::nullopt;
  }
  co_return std::move(*obtained);
}

// The source index's own feed; none when it has none to relay (logged).
asio::awaitable<std::optional<std::string>> fetch_source_feed(const platform::HttpClient& client, const SyncRun& run) {
  // No credential: the source's feed route is public or it is not relayed.
  platform::ClientRequest request{
      .method = "GET", .url = feed_url(run.source_base), .headers = {}, .body = {}, .basic_auth = {}, .timeout = {}};
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    platform::log::warn(
        kTarget, "advisory feed: source has no advisory feed reachable; skipping the relay (package sync continues)",
        {{"error", answer.error()}});
    co_return std::nullopt;
  }
  if (answer->status == 401 || answer->status == 403 || answer->status == 404) {
    platform::log::warn(kTarget,
                        "advisory feed: source has no advisory feed to relay; skipping (package sync continues)",
                        {{"status", answer->status}});
    co_return std::nullopt;
  }
  auto body = co_await read_feed_body(*answer);
  if (!body) {
    platform::log::warn(kTarget,
                        "advisory feed: reading the source feed failed; skipping the relay (package sync continues)",
                        {{"error", body.error()}});
    co_return std::nullopt;
  }
  co_return std::move(*body);
}

// The feed's bytes: the configured feed, else the source's; none when there is
// nothing to relay.
asio::awaitable<std::optional<std::string>> obtain_feed(const platform::HttpClient& client, const SyncRun& run) {
  // A setting that is given decides alone: a blank one ends the relay here, and one that cannot be
  // read does not fall back to the source's feed.
  if (run.advisory_feed) {
    const std::string setting(platform::ascii::trim_ows_crlf(*run.advisory_feed));
    if (setting.empty()) co_return std::nullopt;
    co_return co_await read_configured_feed(setting);
  }
  if (!run.source_given) {
    platform::log::debug(kTarget, "advisory feed: no --from source set; skipping the advisory relay");
    co_return std::nullopt;
  }
  co_return co_await fetch_source_feed(client, run);
}

// The parsed snapshot, when it parsed and holds an advisory; null otherwise (logged).
const advisories::AdvisorySnapshot* relayable_snapshot(const Parsed& parsed) {
  // The pointer returned below points into parsed, so the caller must keep that object alive while
  // it uses the snapshot. The outer optional is tested first because it must not be dereferenced
  // when the task failed.
  if (!parsed.result) {
    platform::log::warn(kTarget, "advisory feed: parse task failed; skipping advisory push (package sync continues)",
                        {{"error", parsed.task_error}});
    return nullptr;
  }
  if (!*parsed.result) {
    platform::log::warn(kTarget,
                        "advisory feed: obtained feed did not parse; skipping advisory push (package sync continues)",
                        {{"error", parsed.result->error()}});
    return nullptr;
  }
  const advisories::AdvisorySnapshot& snapshot = **parsed.result;
  // An archive without advisories would disarm the destination's malware gate.
  if (!holds_advisories(snapshot)) {
    platform::log::warn(
        kTarget, "advisory feed: obtained feed holds no advisory; skipping advisory push (package sync continues)");
    return nullptr;
  }
  return &snapshot;
}

// True when the destination takes this feed: it holds none yet, or another one that
// is not newer. The destination's HEAD answers with the held feed's tag.
asio::awaitable<bool> destination_takes(const platform::HttpClient& client, const SyncRun& run,
                                        const std::string& destination, const std::string& tag,
                                        const advisories::AdvisorySnapshot& snapshot) {
  platform::ClientRequest head{
      .method = "HEAD", .url = destination, .headers = {}, .body = {}, .basic_auth = run.admin_auth(), .timeout = {}};
  auto probed = co_await client.send(std::move(head));
  if (!probed) {
    platform::log::warn(kTarget,
                        "advisory feed: destination HEAD failed; skipping advisory push (package sync continues)",
                        {{"error", probed.error()}});
    co_return false;
  }
  // Three outcomes: a 2xx means a held feed to compare with, a 404 means there is none and the
  // push proceeds, and another status ends the relay without a PUT.
  const long head_status = probed->status;
  if (head_status >= 200 && head_status <= 299) {
    auto held = probed->headers.find("ETag");
    const bool visible =
        held && std::all_of(held->begin(), held->end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
    // An exact comparison with the quoted digest. A weak tag such as W/"ab12" differs from "ab12"
    // and so leads on to the snapshot comparison. Equal tags save both the destination's GET and
    // the PUT.
    if (visible && *held == tag) {
      platform::log::info(kTarget, "advisory feed unchanged; skipping push");
      co_return false;
    }
    // A stale source must not replace a newer snapshot.
    auto current = co_await destination_snapshot(client, run);
    // A snapshot that could not be read, or one without a time, does not block the push; neither
    // does one of the same age with other contents.
    if (current && later(current->newest_modified, snapshot.newest_modified)) {
      platform::log::warn(
          kTarget,
          "advisory feed: the destination's snapshot is newer than the obtained feed; skipping advisory "
          "push (package sync continues)");
      co_return false;
    }
  } else if (head_status != 404) {
    platform::log::warn(kTarget,
                        "destination does not accept advisory feeds; skipping advisory push (package sync continues)",
                        {{"status", head_status}});
    co_return false;
  }
  co_return true;
}

// Takes the body by value so that it can be moved into the request. A failed request and a
// refusing status are both logged as warnings and not returned, so the caller cannot tell them
// from success.
asio::awaitable<void> push_feed(const platform::HttpClient& client, const SyncRun& run, const std::string& destination,
                                std::string body) {
  platform::ClientRequest put{.method = "PUT",
                              .url = destination,
                              .headers = {{"Content-Type", "application/zip"}},
                              .body = std::move(body),
                              .basic_auth = run.admin_auth(),
                              .timeout = {}};
  auto stored = co_await client.send(std::move(put));
  if (!stored) {
    platform::log::warn(kTarget,
                        "advisory feed: destination PUT failed; skipping advisory push (package sync continues)",
                        {{"error", stored.error()}});
    co_return;
  }
  if (stored->status >= 200 && stored->status <= 299) {
    platform::log::info(kTarget, "advisory snapshot pushed to destination");
  } else {
    platform::log::warn(kTarget,
                        "destination does not accept advisory feeds; skipping advisory push (package sync continues)",
                        {{"status", stored->status}});
  }
}

}  // namespace

// Steps can end the relay early, and nothing is reported to the caller. The cheap exits stand
// first: a repair run, a pypicloud source without a configured feed and a dry run leave before a
// request is sent. After them the order is obtain, parse, tag, ask the destination, push.
asio::awaitable<void> relay_advisory_feed(const platform::HttpClient& client, const SyncRun& run) {
  if (run.repair_upload_times) co_return;
  // A configured feed does not depend on the source, so a pypicloud run that has one still relays
  // it.
  if (run.source_kind == SourceKind::Pypicloud && !run.advisory_feed) {
    platform::log::debug(kTarget, "advisory feed: pypicloud has no marlith advisory endpoint; skipping relay");
    co_return;
  }
  if (run.dry_run) {
    platform::log::info(kTarget,
                        "[dry-run] would push the advisory snapshot to the destination (no source fetch, no write)");
    co_return;
  }

  std::optional<std::string> bytes = co_await obtain_feed(client, run);
  if (!bytes) co_return;
  // One buffer serves the parse job, the hash and the PUT body, so a feed of up to 256 MiB is not
  // copied on its way through.
  auto shared = std::make_shared<std::string>(std::move(*bytes));
  auto parsed = co_await parse_on_pool(shared);
  const advisories::AdvisorySnapshot* snapshot = relayable_snapshot(parsed);
  if (!snapshot) co_return;
  // Lowercase hex of the SHA-256 over the raw bytes, inside the double quotes an HTTP entity tag
  // has. The unchanged test relies on the destination forming its tag in the same way; otherwise
  // the tags would not match and the time comparison would decide.
  const std::string tag = fmt::format("\"{}\"", platform::crypto::hex_lower(platform::crypto::sha256(*shared)));

  const std::string destination = feed_url(run.destination_base);
  if (!co_await destination_takes(client, run, destination, tag, *snapshot)) co_return;
  // Moving the buffer out has to stay last, since the hash and the parse above need it whole.
  co_await push_feed(client, run, destination, std::move(*shared));
}

}  // namespace marlith::sync
