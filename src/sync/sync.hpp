// sync.hpp: `marlith sync`, a client of two servers: it reads a PEP 691 source index and
// writes the selected files into a running marlith through its upload and admin routes,
// remembering per project what it last saw so that a rerun costs one conditional request.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "worker/view_state.hpp"
#include "config/mirror.hpp"
#include "config/options.hpp"
#include "model/upstream_page.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/async_primitives.hpp"
#include "platform/cli_parser.hpp"
#include "platform/ssrf.hpp"

namespace marlith::sync {

// What the command line hands over: the parsed options, the mirror options with their
// explicit switches, and the parse's value sources, which decide where the [sync] table
// gives way to a flag.
struct SyncInputs {
  SyncArgs args;
  std::optional<std::filesystem::path> config_path;
  config::MirrorOptions mirror;
  cli::Matches matches;
};

struct SourceAuth {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string user;
  std::string pass;
};

// The port a URL reaches: its own, else its scheme's (any case) known default.
std::optional<std::uint16_t> source_origin_port(const boost::urls::url_view& url);

// Waits between retries; tests substitute one that returns at once.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

struct SyncRun {
  config::MirrorFilters filters;
  std::vector<config::PackageSpec> work_list;
  std::string source_base;
  std::string destination_base;
  std::vector<std::string> private_patterns;
  std::string spool_dir;
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_pass;
  std::optional<SourceAuth> source_auth;
  std::optional<std::string> advisory_feed;
  std::optional<std::filesystem::path> upstream_ca_cert;
  std::optional<std::string> exclude_newer_text;
  std::optional<std::string> exclude_older_text;
  std::shared_ptr<const platform::SsrfPolicy> ssrf_policy;
  worker::ExcludeMap exclude_specs;
  std::uint64_t concurrency = kDefaultSyncConcurrency;
  std::uint64_t package_concurrency = kDefaultSyncConcurrency;
  std::shared_ptr<platform::AsyncSemaphore> file_permits;
  SourceKind source_kind = SourceKind::Simple;
  bool as_private = false;
  bool repair_upload_times = false;
  bool source_given = false;
  bool dry_run = false;
  bool full = false;
  bool no_progress = false;
  bool allow_legacy_versions = false;
  bool list_legacy_skips = false;
  Sleeper sleep;

  // The destination base without trailing '/' followed by `route`.
  std::string destination_url(std::string_view route) const;
  std::optional<platform::BasicAuth> admin_auth() const;
  // The destination as messages show it: as written, less any user name and password.
  std::string destination_shown() const;
};

struct SyncProgress {
  std::atomic<std::uint64_t> packages_total{0};
  std::atomic<std::uint64_t> packages_done{0};
  std::atomic<std::uint64_t> packages_planned{0};
  std::atomic<std::uint64_t> files_copied{0};
  std::atomic<std::uint64_t> bytes_copied{0};
  std::atomic<std::uint64_t> bytes_planned{0};
  std::atomic<std::uint64_t> files_present{0};
  std::atomic<std::uint64_t> legacy_skipped{0};
  std::atomic<std::uint64_t> newer_held{0};  // files held back by --exclude-newer alone
  std::atomic<std::uint64_t> errors{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct CursorEntry {
  std::string etag;
  std::string config;
  std::optional<std::uint64_t> serial;
  std::optional<std::int64_t> next_eligible_at;
  bool operator==(const CursorEntry&) const = default;
};
using CursorMemo = std::map<std::string, CursorEntry, std::less<>>;

// The memo document: a JSON object of entries; anything malformed gives none.
std::optional<CursorMemo> parse_cursor_memo(std::string_view body);
std::string encode_cursor_memo(const CursorMemo& memo);

// SHA-256 (hex) of the settings that shape one project's file selection.
std::string filter_fingerprint(const SyncRun& run, const config::PackageSpec& spec);

// A peer's text made safe for a log line or the final error: control characters escaped.
std::string escape_peer_text(std::string_view text);

// One line of a dry run's report, on standard output. A write that fails is an error, so
// a preview that never reached its reader does not end as a finished run.
[[nodiscard]] Result<void> print_dry_run_line(std::string_view line);

// At most the first 4 KiB of the body as UTF-8 (invalid sequences replaced); never fails.
[[nodiscard]] boost::asio::awaitable<std::string> read_body_text_capped(platform::ClientResponse response);
// "{context} [{status} {reason}]: {body}".
[[nodiscard]] boost::asio::awaitable<Error> response_error(platform::ClientResponse response, std::string context);

// "*" matches any run of characters; everything else itself; the whole name.
bool private_pattern_matches(std::string_view pattern, std::string_view name);

// Builds the run record from the inputs (the checks in order, each refusal an error).
[[nodiscard]] Result<SyncRun> build_sync_run(const SyncInputs& inputs);

// The live line (summary false) or the summary line, at `now`.
std::string format_transfer_progress(const SyncProgress& progress, bool summary,
                                     std::chrono::steady_clock::time_point now);
std::string format_byte_count(double bytes);
std::string format_duration(std::uint64_t seconds);
std::string group_digits(std::uint64_t n);

// The meter task: until `stopped` is set (and `stop` cancelled).
[[nodiscard]] boost::asio::awaitable<void> run_sync_progress(std::shared_ptr<SyncProgress> progress,
                                                             std::shared_ptr<boost::asio::steady_timer> stop,
                                                             std::shared_ptr<std::atomic<bool>> stopped);

// The whole command.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_sync(SyncInputs inputs);

// Merges the discovered names that a private pattern matches into the work list (each
// migrated whole), sorted by name. An empty result: "private patterns matched no
// projects on the pypicloud source".
[[nodiscard]] Result<void> expand_work_list(SyncRun& run, const std::vector<std::string>& discovered);

// Ferries the advisory snapshot to the destination when it differs there. Best effort:
// every outcome is one log event and none reaches the run.
[[nodiscard]] boost::asio::awaitable<void> relay_advisory_feed(const platform::HttpClient& client, const SyncRun& run);

// ---- one project ----

struct SelectedFile {
  SimpleFile file;
  std::optional<std::string> version;
};

struct FileSelection {
  std::vector<SelectedFile> files;
  std::map<std::string, Yanked, std::less<>> yanked_by_filename;
  bool cooldown_held = false;
  std::optional<std::int64_t> earliest_held_upload;
};

FileSelection select_files(const ProjectIndex& listing, std::string_view listing_url, const SyncRun& run,
                           const config::PackageSpec& spec, SyncProgress& progress);

// none: keep the memo's entry.
using PackageResult = Result<std::optional<CursorEntry>>;

[[nodiscard]] boost::asio::awaitable<PackageResult> sync_package(const platform::HttpClient& client, const SyncRun& run,
                                                                 const std::string& upload_url,
                                                                 const config::PackageSpec& spec,
                                                                 std::optional<CursorEntry> cursor,
                                                                 SyncProgress& progress);

// Sets each listed file's upload time on the destination to the source's, once both
// digests agree; copies nothing. Ends at the first mismatch or refused repair.
[[nodiscard]] boost::asio::awaitable<Result<void>> repair_upload_times(const platform::HttpClient& client,
                                                                       const SyncRun& run, const std::string& package,
                                                                       const std::vector<SelectedFile>& files,
                                                                       const std::vector<SimpleFile>& held,
                                                                       SyncProgress& progress);

// ---- one file ----

// GET through the outbound guard, redirects followed by hand (at most 10), the source
// credential only toward the source's own origin.
[[nodiscard]] boost::asio::awaitable<Result<platform::ClientResponse>> guarded_source_get(
    const platform::HttpClient& client, const SyncRun& run, std::string url);

}  // namespace marlith::sync
