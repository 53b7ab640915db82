// package.cpp: one project's sync: the conditional listing, the file selection, the
// destination's view and the copies.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <expected>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "model/digests.hpp"
#include "model/names.hpp"
#include "model/origin.hpp"
#include "model/status.hpp"
#include "platform/log.hpp"
#include "platform/pep440.hpp"
#include "platform/time.hpp"
#include "platform/url_reference.hpp"
#include "proxy/simple_client.hpp"
#include "publish/metadata_update.hpp"
#include "config/file_filters.hpp"
#include "sync/pypicloud.hpp"
#include "sync/sync.hpp"
#include "sync/transfer.hpp"
#include "worker/file_listing.hpp"
#include "platform/run_all.hpp"

namespace marlith::sync {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "marlith::sync";
// Passed to collect as the limit for the destination's index body: 67,108,864 bytes.
constexpr std::size_t kLocalIndexLimit = 64 * 1024 * 1024;

// The result converts both to a failed Result and to a failed PackageResult, so the checks below
// can return it directly.
platform::Unexpected refuse(std::string message) { return fail(Error(std::move(message))); }

// An entry without a value excludes the project as a whole, while one with a value narrows the
// exclusion and does not count here. Those narrower entries are applied file by file in
// select_files.
bool excludes_whole_project(const worker::ExcludeMap& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [](const worker::ExcludeEntry& e) { return !e.has_value(); });
}

// A missing time and an unreadable one both come back as none, and select_files then never counts
// the file as held by the cutoff.
std::optional<std::int64_t> upload_unix(const SimpleFile& file) {
  if (!file.upload_time) return std::nullopt;
  auto t = platform::parse_rfc3339(*file.upload_time);
  if (!t) return std::nullopt;
  return t->instant.seconds;
}

// Falls back to the text as listed when there is no base or the reference does not resolve, so a
// bad URL surfaces when its file is copied rather than ending the whole selection.
std::string resolve_against(const std::optional<boost::urls::url>& base, const std::string& text) {
  if (!base) return text;
  auto resolved = platform::resolve_url_reference(*base, text);
  return resolved ? std::move(*resolved) : text;
}

// Decides whether the stored entity tag may still be sent. An entry that held back new files
// carries the earliest upload time among them, and an unchanged listing would hide those files
// once the cutoff has passed them. With that time at 1000, a cutoff of 999 keeps the entry usable,
// while 1000 or later drops it and the listing is fetched whole. If no cutoff is set any more, the
// held files may all be due, so the entry is dropped too.
std::optional<CursorEntry> usable_cursor_entry(const std::optional<CursorEntry>& entry, const SyncRun& run) {
  if (!entry) return std::nullopt;
  if (!entry->next_eligible_at) return entry;
  if (!run.filters.exclude_newer) return std::nullopt;
  auto cutoff = config::resolve_cutoff(*run.filters.exclude_newer).time_since_epoch().count();
  if (cutoff < *entry->next_eligible_at) return entry;
  return std::nullopt;
}

// The two parts are independent. No view means the endpoint answered 404 or the fetch failed; a
// view without an origin means the claim header was missing or could not be read.
struct DestinationView {
  std::optional<ProjectIndex> view;
  std::optional<OriginState> origin;
};

asio::awaitable<Result<DestinationView>> fetch_destination_view(const platform::HttpClient& client, const SyncRun& run,
                                                                const std::string& package) {
  platform::ClientRequest request{.method = "GET",
                                  .url = run.destination_url("/sync/local-index/" + package),
                                  .headers = {{"Accept", "application/vnd.pypi.simple.v1+json"}},
                                  .body = {},
                                  .basic_auth = run.admin_auth(),
                                  .timeout = {}};
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  // A 404 is not an error: the empty view makes plan_copies offer all selected files and leaves
  // reconcile nothing to compare.
  if (answer->status == 404) co_return DestinationView{};
  if (answer->status >= 400) {
    co_return fail(platform::status_error("GET", run.destination_url("/sync/local-index/" + package), answer->status));
  }
  DestinationView out;
  if (auto header = answer->headers.find("x-marlith-origin")) {
    // Only tabs and printable ASCII are accepted. A header with other bytes, or with a state that
    // does not parse, leaves the origin unset instead of failing the fetch, and the later
    // comparisons with Private and Mirror then both come out false.
    bool visible =
        std::all_of(header->begin(), header->end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
    if (visible) {
      if (auto state = parse_origin_state(*header)) out.origin = *state;
    }
  }
  auto body = co_await answer->body.collect(kLocalIndexLimit);
  if (!body) co_return fail(std::move(body.error()));
  auto index = parse_raw_index(*body);
  if (!index) co_return fail(std::move(index.error()));
  out.view = std::move(*index);
  co_return out;
}

// A file the destination holds but the source no longer lists is to be yanked with this reason; it
// is not deleted.
Yanked upstream_yank_state(const std::map<std::string, Yanked, std::less<>>& by_name, std::string_view name) {
  auto it = by_name.find(name);
  if (it == by_name.end()) return Yanked::reason("removed upstream");
  return it->second;
}

// One admin request to the destination; a non-2xx answer becomes response_error's text.
asio::awaitable<Result<void>> destination_call(const platform::HttpClient& client, const SyncRun& run,
                                               std::string method, std::string route, std::string body,
                                               platform::HeaderList headers, std::string context) {
  platform::ClientRequest request{.method = std::move(method),
                                  .url = run.destination_url(route),
                                  .headers = std::move(headers),
                                  .body = {},
                                  .basic_auth = run.admin_auth(),
                                  .timeout = {}};
  // The body goes along only with a POST; for the DELETE routes the argument is ignored.
  if (request.method == "POST") request.body = std::move(body);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()).context(context));
  if (answer->status >= 200 && answer->status < 300) co_return Result<void>{};
  // The answer is moved in whole because its body has not been read yet and holds the
  // destination's explanation.
  co_return fail(co_await response_error(std::move(*answer), std::move(context)));
}

// Brings the destination's yanks and project status in line with the source. Returns
// the hold flag; counted failures go to `errors`.
asio::awaitable<bool> reconcile(const platform::HttpClient& client, const SyncRun& run, const std::string& package,
                                const std::optional<ProjectIndex>& view, const FileSelection& selection,
                                const ProjectIndex& listing, std::uint64_t& errors) {
  // While hold is set, sync_package returns no cursor entry, so this listing's entity tag is not
  // recorded as dealt with.
  bool hold = listing.status_unreadable;
  // Named locals: g++ 12 cannot copy literals into a coroutine's parameters.
  const std::string post = "POST", del = "DELETE", empty;
  const platform::HeaderList no_headers;
  const platform::HeaderList json_headers{{"Content-Type", "application/json"}};
  const std::optional<ProjectStatusDoc>& source_status = listing.status;
  // Without a view there is nothing to compare, so neither yanks nor status are sent. That passes
  // when the source is active or states no status; otherwise it counts as an error, which makes
  // the package fail.
  if (!view) {
    if (source_status && source_status->status != ProjectStatus::Active) {
      platform::log::error(kTarget,
                           "destination has no /sync/local-index endpoint; cannot relay project status — refusing to "
                           "advance the cursor over an un-enforced freeze",
                           {{"package", package}});
      ++errors;
    }
    co_return hold;
  }
  const bool source_quarantined = source_status && source_status->status == ProjectStatus::Quarantined;
  const bool destination_quarantined = view->status && view->status->status == ProjectStatus::Quarantined;
  // The yank loop below is skipped while either side is quarantined, yet the status relay further
  // down may lift the destination's quarantine in this same run. Holding the cursor leaves the
  // skipped yanks to a later run; with the tag stored, an unchanged answer would end that run
  // before it got here.
  if (!source_quarantined && destination_quarantined) hold = true;
  // A quarantined source may list no files at all, and then all the destination's files would come
  // out as removed upstream and be yanked.
  if (!source_quarantined && !destination_quarantined) {
    // The view was fetched before the copies, so files added by this run are not compared here.
    for (const auto& file : view->files) {
      const Yanked wanted = upstream_yank_state(selection.yanked_by_filename, file.filename);
      if (wanted == file.yanked) continue;
      const std::string route = fmt::format("/files/{}/{}/yank", package, file.filename);
      const std::string context = fmt::format("yank update failed for {}", escape_peer_text(file.filename));
      Result<void> done;
      // DELETE lifts a yank and POST sets one, with the reason as its plain body; a yank without a
      // reason sends an empty body.
      if (!wanted.is_yanked()) done = co_await destination_call(client, run, del, route, empty, no_headers, context);
      else {
        const std::string* reason = wanted.reason_text();
        const std::string body = reason ? *reason : empty;
        done = co_await destination_call(client, run, post, route, body, no_headers, context);
      }
      if (!done) {
        platform::log::error(kTarget, "reconcile failed", {{"package", package}, {"error", done.error()}});
        ++errors;
        // One failed update ends the remaining yanks for this run, but the status relay is still
        // tried. The counted error makes the package fail, so no cursor entry is returned and a
        // later run compares the files again.
        break;
      }
    }
  }
  // This has to return before the relay: with no readable status, the code below could take the
  // source for active and send a DELETE. Hold is already set here.
  if (listing.status_unreadable) {
    platform::log::warn(kTarget,
                        "sync: upstream sent a project-status we can't parse; holding the destination's status "
                        "unchanged (a status relay would clear a freeze we can't confirm is lifted)",
                        {{"package", package}});
    co_return hold;
  }
  std::optional<ProjectStatusDoc> wanted;
  // An active source and one that states no status are treated alike: wanted stays unset, which
  // below means removing the destination's status rather than posting one.
  if (source_status && source_status->status != ProjectStatus::Active) wanted = source_status;
  const ProjectStatusDoc want_pair = wanted.value_or(ProjectStatusDoc{});
  const ProjectStatusDoc have_pair = view->status.value_or(ProjectStatusDoc{});
  // Both sides fall back to the same default document, so a missing status on both compares equal
  // and sends nothing. A change in any compared field, not just the state, causes a relay.
  if (want_pair == have_pair) co_return hold;
  const std::string route = fmt::format("/project/{}/status", package);
  const std::string context = fmt::format("status update failed for {}", package);
  Result<void> done;
  if (wanted) {
    const std::string body = encode_project_status_doc(*wanted);
    done = co_await destination_call(client, run, post, route, body, json_headers, context);
  } else {
    done = co_await destination_call(client, run, del, route, empty, no_headers, context);
  }
  if (!done) {
    platform::log::error(kTarget, "status relay failed", {{"package", package}, {"error", done.error()}});
    ++errors;
  }
  co_return hold;
}

// One project's new files, shared by its copy workers; failures in completion order.
struct CopyLoop {
  // The pointers lead into the FileSelection that sync_package holds, which must neither grow nor
  // go away while the workers run.
  std::vector<const SelectedFile*> files;
  std::mutex mutex;
  std::size_t next = 0;         // under mutex
  std::vector<Error> failures;  // under mutex
};

// Takes files from the shared list until it is used up; a failed file is recorded and the worker
// goes on to the next. The returned 0 carries no information.
asio::awaitable<int> copy_worker(const platform::HttpClient& client, const SyncRun& run, const std::string& upload_url,
                                 const std::string& package, SyncProgress& progress, CopyLoop& loop) {
  for (;;) {
    const SelectedFile* file = nullptr;
    {
      // The lock covers only the pick, never the copy, because a std::mutex must not stay held
      // across co_await. Check and increment happen under the same lock, so no two workers get the
      // same file and next never passes the end.
      std::lock_guard lock(loop.mutex);
      if (loop.next == loop.files.size()) co_return 0;
      file = loop.files[loop.next++];
    }
    auto copied = co_await copy_file_to_destination(upload_url, package, client, run, *file, progress);
    if (copied) {
      progress.files_copied.fetch_add(1);
    } else {
      progress.errors.fetch_add(1);
      std::lock_guard lock(loop.mutex);
      loop.failures.push_back(std::move(copied.error()));
    }
  }
}

}  // namespace

FileSelection select_files(const ProjectIndex& listing, std::string_view listing_url, const SyncRun& run,
                           const config::PackageSpec& spec, SyncProgress& progress) {
  FileSelection out;
  std::uint64_t held = 0;
  std::optional<boost::urls::url> page;
  if (auto parsed = boost::urls::parse_uri(listing_url)) page = boost::urls::url(*parsed);
  // Yank states are taken from all listed files before any filter runs. Were they taken from the
  // selected ones, reconcile would find a filtered file missing and yank it as removed upstream.
  for (const auto& file : listing.files)
    out.yanked_by_filename.insert_or_assign(file.filename, normalize_yanked(file.yanked));
  // Otherwise a file listed without a SHA-256 is dropped without a message. A Pypicloud source and
  // a timestamp repair let such files through.
  const bool digest_optional = run.source_kind == SourceKind::Pypicloud || run.repair_upload_times;
  for (const auto& listed : listing.files) {
    if (!digest_optional && !simple_file_sha256(listed)) continue;
    SimpleFile file = listed;
    file.yanked = normalize_yanked(file.yanked);
    auto version_text = version_from_filename(file.filename);
    std::optional<platform::pep440::Version> version;
    if (version_text) {
      if (auto v = platform::pep440::Version::parse(*version_text)) version = std::move(*v);
    }
    // A file counts as a legacy skip only if the file filters would have let it through, so the
    // total shows what allowing legacy versions could add rather than everything with an odd name.
    if (!run.allow_legacy_versions && !version) {
      if (config::passes_file_filters(file, run.filters, false, false)) {
        progress.legacy_skipped.fetch_add(1);
        if (run.list_legacy_skips) {
          platform::log::warn(kTarget,
                              "sync: skipping non-PEP-440 (legacy) version; pass --allow-legacy-versions to mirror it",
                              {{"package", spec.name}, {"filename", escape_peer_text(file.filename)}});
        }
      }
      continue;
    }
    if (spec.specifiers && !spec.specifiers->empty()) {
      // With a specifier set, a file without a readable version is left out even when legacy
      // versions are allowed, since there is nothing to compare.
      if (!version || !spec.specifiers->contains(*version, true)) continue;
    }
    if (worker::is_excluded(run.exclude_specs, spec.name, file.filename)) continue;
    if (config::passes_file_filters(file, run.filters, false, false)) {
      // Done only for files that are kept, since the copy needs a complete URL where a listing may
      // give relative ones.
      file.url = resolve_against(page, file.url);
      if (file.provenance) file.provenance = resolve_against(page, *file.provenance);
      out.files.push_back(SelectedFile{std::move(file), version_text});
      continue;
    }
    // Reached only by files the filters refused. One counts as held if its upload time is known,
    // is not before the cutoff, and it passes once the first flag is set, so a file also refused
    // for another reason is not held. With a cutoff of 1000, a file from 1000 is held, while one
    // from 999 or without a time is not.
    if (run.filters.exclude_newer) {
      auto when = upload_unix(file);
      auto cutoff = config::resolve_cutoff(*run.filters.exclude_newer).time_since_epoch().count();
      if (when && *when >= cutoff && config::passes_file_filters(file, run.filters, true, false)) {
        progress.newer_held.fetch_add(1);
        ++held;
        out.cooldown_held = true;
        // Keeps the minimum: held files from 1500 and then 1200 leave 1200. It becomes the cursor
        // entry's next_eligible_at, the point from which usable_cursor_entry stops trusting the
        // stored tag.
        out.earliest_held_upload = out.earliest_held_upload ? std::min(*out.earliest_held_upload, *when) : *when;
      }
    }
  }
  // An empty selection only warns. The package still goes on, so the destination's yanks and
  // status can be brought in line even when nothing is to be copied.
  if (out.files.empty() && held > 0) {
    platform::log::warn(
        kTarget,
        fmt::format("No matching files for package '{}': {} file(s) are newer than the "
                    "--exclude-newer cutoff ({})",
                    spec.name, held, run.exclude_newer_text.value_or(std::string(config::kDefaultExcludeNewer))));
  } else if (out.files.empty()) {
    platform::log::warn(kTarget, fmt::format("No matching files for package '{}'", spec.name));
  }
  return out;
}

namespace {

// A step's outcome: its value, or how this package's sync ends.
template <class T>
using Step = std::expected<T, PackageResult>;

// The error side of a Step does not mean failure: it holds the final PackageResult, which may be a
// refusal or a success without a cursor entry. Callers return it unchanged.
std::unexpected<PackageResult> end_package(PackageResult outcome) { return std::unexpected(std::move(outcome)); }

// A reserved private name is never mirrored; a project the denylist excludes whole is
// skipped.
Step<void> refuse_unwanted(const SyncRun& run, const std::string& package) {
  // Runs before any request, so a reserved name is never even asked for at the source. A migration
  // with --as-private is exempt from the patterns, but not from the denylist check after them.
  if (!run.as_private) {
    for (const auto& pattern : run.private_patterns) {
      if (private_pattern_matches(pattern, package))
        return end_package(refuse(fmt::format("'{}' is a reserved private name; refusing to mirror", package)));
    }
  }
  if (excludes_whole_project(run.exclude_specs, package)) {
    platform::log::info(kTarget, fmt::format("{}: excluded by mirror package denylist", package));
    return end_package(std::optional<CursorEntry>{});
  }
  return {};
}

// The source's listing of the package, its entity tag and (simple API) serial and URL.
struct SourceListing {
  ProjectIndex index;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> serial;
  // Stays empty for a Pypicloud source; select_files then finds no base to parse and keeps the
  // file URLs as they were listed.
  std::string url;
};

// The listing, asked for with the cursor's entity tag: unchanged since the last sync
// ends the package.
asio::awaitable<Step<SourceListing>> fetch_source_listing(const platform::HttpClient& client, const SyncRun& run,
                                                          const std::string& package,
                                                          const std::optional<std::string>& etag) {
  SourceListing out;
  if (run.source_kind == SourceKind::Pypicloud) {
    auto fetched = co_await pypicloud::list_pypicloud_package(client, run, package, etag);
    if (!fetched) co_return end_package(fail(std::move(fetched.error())));
    // Unchanged ends the package as a success without a new cursor entry; nothing further is asked
    // of the destination.
    if (std::holds_alternative<pypicloud::NotModified>(*fetched)) {
      platform::log::info(kTarget, fmt::format("{}: upstream unchanged since last sync (304)", package));
      co_return end_package(std::optional<CursorEntry>{});
    }
    if (std::holds_alternative<pypicloud::NotFound>(*fetched))
      co_return end_package(refuse(fmt::format("Package not found on source: {}", package)));
    auto& listing = std::get<pypicloud::Listing>(*fetched);
    // Only the files are taken over, so a Pypicloud source brings no project status and the index
    // keeps its defaults there.
    out.index.files = std::move(listing.files);
    out.etag = std::move(listing.etag);
  } else {
    std::optional<proxy::SourceCredentials> credentials;
    if (run.source_auth) credentials = proxy::SourceCredentials{run.source_auth->user, run.source_auth->pass};
    auto fetched =
        co_await proxy::fetch_project_json(client, run.source_base, package, std::nullopt, etag, credentials);
    if (!fetched) co_return end_package(fail(std::move(fetched.error())));
    if (std::holds_alternative<proxy::NotModified>(*fetched)) {
      platform::log::info(kTarget, fmt::format("{}: upstream unchanged since last sync (304)", package));
      co_return end_package(std::optional<CursorEntry>{});
    }
    if (std::holds_alternative<proxy::Absent>(*fetched))
      co_return end_package(refuse(fmt::format("Package not found on source: {}", package)));
    auto& page = std::get<proxy::Fetched>(*fetched);
    out.index = std::move(page.index);
    out.etag = std::move(page.etag);
    out.serial = page.serial;
    // The closing slash matters when relative links are resolved: against root/foo/ the link a.whl
    // becomes root/foo/a.whl, without the slash it would become root/a.whl.
    out.url = proxy::simple_root_url(run.source_base) + "/" + package + "/";
  }
  co_return out;
}

// What the destination allows: --as-private never migrates onto a mirror package, a
// mirror run never touches a private one (the destination refuses its uploads, and its
// yank and status routes cannot tell this run from the owner's admin), and a timestamp
// repair (which ends the package here) needs a private one.
asio::awaitable<Step<void>> check_destination(const platform::HttpClient& client, const SyncRun& run,
                                              const std::string& package, const DestinationView& destination,
                                              const FileSelection& selection, SyncProgress& progress) {
  // An unset origin equals neither state, so a destination whose claim is unknown passes both
  // ownership checks; only the repair insists on a known one.
  if (!run.as_private && destination.origin == OriginState::Private) {
    co_return end_package(refuse(fmt::format(
        "the destination holds '{}' as a private package; a mirror sync changes none of its files, yanks or "
        "status. Leave it out of the mirror, or settle the ownership conflict on the destination first — remove "
        "its files and run `marlith origin release {}` there. A deleted file leaves its .tombstone behind, which "
        "holds the claim too: remove everything under packages/{}/ on the destination's storage but .origin.",
        package, package, package)));
  }
  if (run.as_private && destination.origin == OriginState::Mirror) {
    co_return end_package(refuse(fmt::format(
        "the destination holds '{}' as a mirror package; --as-private will not migrate onto it. Settle the ownership "
        "conflict on the destination first — remove its mirrored files and run `marlith origin release {}` there — "
        "or migrate under a different name.",
        package, package)));
  }
  if (run.repair_upload_times) {
    if (!destination.view)
      co_return end_package(refuse("timestamp repair requires the destination's /sync/local-index endpoint"));
    // Being unset is not enough here: the claim must have been read and be private.
    if (destination.origin != OriginState::Private)
      co_return end_package(
          refuse(fmt::format("timestamp repair requires a private destination package: {}", package)));
    auto repaired =
        co_await repair_upload_times(client, run, package, selection.files, destination.view->files, progress);
    if (!repaired) co_return end_package(fail(std::move(repaired.error())));
    // A finished repair ends the package as a success without a cursor entry, so neither copies
    // nor reconcile follow it.
    co_return end_package(std::optional<CursorEntry>{});
  }
  co_return Step<void>{};
}

// The selected files the destination does not hold yet (all of them when its view, or
// under --as-private its claim, cannot be read), counted into the progress.
std::vector<const SelectedFile*> plan_copies(const SyncRun& run, const std::string& package,
                                             const DestinationView& destination, const FileSelection& selection,
                                             SyncProgress& progress) {
  std::vector<const SelectedFile*> fresh;
  std::uint64_t present = 0;
  if (run.as_private && destination.view && !destination.origin) {
    platform::log::warn(kTarget, fmt::format("{}: destination reported no origin claim we could read — re-offering "
                                             "every file so the server adjudicates private-vs-mirror ownership",
                                             package));
  }
  // Without a readable claim a migration cannot rely on the view, since files already there might
  // belong to a mirror; offering them all leaves the decision to the destination.
  if (!destination.view || (run.as_private && !destination.origin)) {
    for (const auto& f : selection.files) fresh.push_back(&f);
  } else {
    std::set<std::string, std::less<>> held;
    for (const auto& f : destination.view->files) held.insert(f.filename);
    for (const auto& f : selection.files) {
      // The comparison is by filename alone, so a file of the same name counts as present whatever
      // its digest or size. With a and b held and a and c selected, one is present and c is
      // copied.
      if (held.contains(f.file.filename)) ++present;
      else fresh.push_back(&f);
    }
  }

  // Counted even when nothing is left to copy: the progress estimate divides the planned bytes by
  // this count, and leaving such packages out would make it too high.
  progress.packages_planned.fetch_add(1);
  std::uint64_t planned = 0;
  // A file without a listed size adds nothing, so the planned total can be lower than what is
  // really copied.
  for (const auto* f : fresh) planned += f->file.size.value_or(0);
  progress.bytes_planned.fetch_add(planned);
  progress.files_present.fetch_add(present);
  if (present > 0)
    platform::log::info(kTarget,
                        fmt::format("Syncing {} ({} new, {} already mirrored)", package, fresh.size(), present));
  else platform::log::info(kTarget, fmt::format("Syncing {} ({} matching files selected)", package, fresh.size()));
  return fresh;
}

Result<void> print_dry_run(const std::vector<const SelectedFile*>& fresh) {
  for (const auto* f : fresh) {
    // Name and URL come from the source's listing, so both are escaped before they are printed.
    auto line = fmt::format("[dry-run] would copy {} ({})\n", escape_peer_text(f->file.filename),
                            escape_peer_text(f->file.url));
    if (auto printed = print_dry_run_line(line); !printed) return printed;
  }
  return {};
}

// The files copied, largest first, by up to `concurrency` workers; the count of files
// that failed (each logged).
asio::awaitable<std::uint64_t> copy_files(const platform::HttpClient& client, const SyncRun& run,
                                          const std::string& upload_url, const std::string& package,
                                          SyncProgress& progress, std::vector<const SelectedFile*> fresh) {
  // Starting with the largest avoids a big file being picked last and keeping one worker busy
  // alone. Files without a size count as zero and go last; the stable sort keeps the listing's
  // order among equals.
  std::stable_sort(fresh.begin(), fresh.end(), [](const SelectedFile* a, const SelectedFile* b) {
    return a->file.size.value_or(0) > b->file.size.value_or(0);
  });
  CopyLoop copies{.files = fresh};
  // No more workers than files: with a concurrency of 8 and 3 files there are 3, and with no files
  // none.
  const std::size_t workers = static_cast<std::size_t>(std::min<std::uint64_t>(run.concurrency, fresh.size()));
  std::vector<asio::awaitable<int>> tasks;
  for (std::size_t i = 0; i < workers; ++i)
    tasks.push_back(copy_worker(client, run, upload_url, package, progress, copies));
  // The workers hold references to copies and to this call's arguments, so they must all have
  // finished before it goes on. After that the failures can be read without the lock.
  co_await platform::run_all(std::move(tasks));
  std::uint64_t error_count = 0;
  std::vector<Error>& failures = copies.failures;
  for (const auto& e : failures) {
    platform::log::error(kTarget, "file failed", {{"package", package}, {"error", e}});
    ++error_count;
  }
  co_return error_count;
}

}  // namespace

namespace {

// sync_package; `counted` set when its failure's errors are already in `progress.errors`.
asio::awaitable<PackageResult> sync_one_package(const platform::HttpClient& client, const SyncRun& run,
                                                const std::string& upload_url, const config::PackageSpec& spec,
                                                std::optional<CursorEntry> cursor, SyncProgress& progress,
                                                bool& counted) {
  const std::string& package = spec.name;
  if (Step<void> ok = refuse_unwanted(run, package); !ok) co_return std::move(ok.error());

  const std::string config = filter_fingerprint(run, spec);
  std::optional<std::string> etag;
  if (!run.dry_run && !run.repair_upload_times && cursor && cursor->config == config) {
    if (auto usable = usable_cursor_entry(cursor, run)) etag = usable->etag;
  }
  Step<SourceListing> listing = co_await fetch_source_listing(client, run, package, etag);
  if (!listing) co_return std::move(listing.error());

  FileSelection selection = select_files(listing->index, listing->url, run, spec, progress);
  std::uint64_t error_count = 0;

  DestinationView destination;
  auto view = co_await fetch_destination_view(client, run, package);
  if (!view) {
    platform::log::error(kTarget, "local-index fetch failed", {{"package", package}, {"error", view.error()}});
    ++error_count;
  } else {
    destination = std::move(*view);
  }
  if (Step<void> ok = co_await check_destination(client, run, package, destination, selection, progress); !ok)
    co_return std::move(ok.error());

  std::vector<const SelectedFile*> fresh = plan_copies(run, package, destination, selection, progress);
  if (run.dry_run) {
    if (auto printed = print_dry_run(fresh); !printed) co_return fail(std::move(printed.error()));
    co_return std::optional<CursorEntry>{};
  }
  // The copy workers count their own failures in `progress.errors`.
  const std::uint64_t copy_errors = co_await copy_files(client, run, upload_url, package, progress, std::move(fresh));
  error_count += copy_errors;

  bool hold = false;
  if (!run.as_private)
    hold = co_await reconcile(client, run, package, destination.view, selection, listing->index, error_count);

  if (error_count > 0) {
    progress.errors.fetch_add(error_count - copy_errors);
    counted = true;
    co_return refuse(fmt::format("{} error(s) syncing '{}'", error_count, package));
  }
  if (hold || !listing->etag) co_return std::optional<CursorEntry>{};
  CursorEntry entry{.etag = *listing->etag, .config = config, .serial = listing->serial, .next_eligible_at = {}};
  if (selection.cooldown_held) entry.next_eligible_at = selection.earliest_held_upload;
  co_return std::optional<CursorEntry>(std::move(entry));
}

}  // namespace

asio::awaitable<PackageResult> sync_package(const platform::HttpClient& client, const SyncRun& run,
                                            const std::string& upload_url, const config::PackageSpec& spec,
                                            std::optional<CursorEntry> cursor, SyncProgress& progress) {
  bool counted = false;
  PackageResult result = co_await sync_one_package(client, run, upload_url, spec, std::move(cursor), progress, counted);
  // A package that fails before any file is tried is one error of the run's summary,
  // which would otherwise read "0 errors" above the failed-package count.
  if (!result && !counted) progress.errors.fetch_add(1);
  co_return result;
}

}  // namespace marlith::sync
