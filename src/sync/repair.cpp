// repair.cpp: upload-time repair of migrated files: every file is checked first (present on
// the destination, same SHA-256, a different instant); only then are the repairs sent.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <map>

#include "model/digests.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "sync/sync.hpp"
#include "sync/transfer.hpp"

namespace marlith::sync {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "marlith::sync";

// Builds base/files/package/filename/upload-time through the URL library, which escapes reserved
// characters, so a slash in a filename cannot add a path level.
Result<std::string> repair_url(const std::string& destination_base, const std::string& package,
                               const std::string& filename) {
  auto parsed = boost::urls::parse_uri(destination_base);
  if (!parsed) return fail(Error(parsed.error().message()));
  boost::urls::url url(*parsed);
  if (!url.has_authority() && !url.encoded_path().starts_with("/")) return fail("invalid destination URL");
  auto segments = url.segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back("files");
  segments.push_back(package);
  segments.push_back(filename);
  segments.push_back("upload-time");
  return std::string(url.buffer());
}

// file points into the caller's vector, which must stay unchanged until the sending loop is done.
// sha256 is the digest already compared with the destination's, and it is sent along with the new
// time.
struct Queued {
  const SelectedFile* file;
  std::string sha256;
};

}  // namespace

// The first loop builds the queue and the second sends it. A bad date, a failed download or a
// digest mismatch thus ends the package before one repair is sent. A failure while sending stops
// at once, and repairs already accepted stay in place.
asio::awaitable<Result<void>> repair_upload_times(const platform::HttpClient& client, const SyncRun& run,
                                                  const std::string& package, const std::vector<SelectedFile>& files,
                                                  const std::vector<SimpleFile>& held, SyncProgress& progress) {
  // The keys are views into held, so held must outlive the map. When a filename occurs twice,
  // emplace keeps the first entry.
  std::map<std::string_view, const SimpleFile*> by_name;
  for (const auto& f : held) by_name.emplace(f.filename, &f);

  std::vector<Queued> queue;
  for (const auto& selected : files) {
    const SimpleFile& source = selected.file;
    const std::string filename = escape_peer_text(source.filename);
    // The lookup needs the raw name; the escaped copy is for messages and may differ from what the
    // destination lists.
    auto it = by_name.find(source.filename);
    if (it == by_name.end()) {
      platform::log::info(kTarget, "timestamp repair: absent on destination; skipping", {{"filename", filename}});
      continue;
    }
    const SimpleFile& destination = *it->second;
    if (!source.upload_time) {
      platform::log::warn(kTarget, "source has no upload date; leaving destination unchanged",
                          {{"filename", filename}});
      continue;
    }
    auto source_time = platform::parse_rfc3339(*source.upload_time);
    if (!source_time)
      co_return fail(std::move(source_time.error()).contextf("invalid source upload date for {}", filename));

    std::string digest;
    // The listed digest saves a transfer; without one the file is downloaded just to be hashed.
    if (auto listed = simple_file_sha256(source)) {
      digest = std::string(*listed);
    } else {
      auto spool = co_await download_from_source(client, run, selected, progress, true);
      if (!spool) co_return fail(std::move(spool.error()));
      digest = spool->sha256();
    }  // the spool file goes with `spool`

    // A digest missing on the destination is refused like a wrong one, because nothing then shows
    // that both sides hold the same file. Letter case is ignored, as hex may be written either
    // way.
    auto held_digest = simple_file_sha256(destination);
    if (!held_digest || !platform::ascii::iequals(*held_digest, digest))
      co_return fail("SHA-256 mismatch for {}/{}; refusing timestamp repair", package, filename);

    if (destination.upload_time) {
      auto held_time = platform::parse_rfc3339(*destination.upload_time);
      // Instants are compared, not texts: 12:00:00Z and 14:00:00+02:00 are the same moment and
      // need no repair. A destination date that is missing or does not parse leads to the queue.
      if (held_time && held_time->instant == source_time->instant) {
        platform::log::info(kTarget, "upload date already matches", {{"filename", filename}});
        continue;
      }
    }
    queue.push_back(Queued{&selected, std::move(digest)});
  }

  for (const auto& q : queue) {
    const SimpleFile& source = q.file->file;
    const std::string filename = escape_peer_text(source.filename);
    if (run.dry_run) {
      // upload_time can be dereferenced in this loop because the first one queues no file without
      // it.
      auto line = fmt::format("[dry-run] would repair upload time {}/{} -> {}\n", package, filename,
                              escape_peer_text(*source.upload_time));
      if (auto printed = print_dry_run_line(line); !printed) co_return fail(std::move(printed.error()));
      continue;
    }
    auto url = repair_url(run.destination_base, package, source.filename);
    if (!url) co_return fail(std::move(url.error()));
    platform::json::Writer body;
    body.begin_object().key("sha256").string(q.sha256).key("upload-time").string(*source.upload_time).end_object();
    platform::ClientRequest request{.method = "POST",
                                    .url = std::move(*url),
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = std::move(body).take(),
                                    .basic_auth = run.admin_auth(),
                                    .timeout = {}};
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return fail(std::move(answer.error()));
    if (answer->status < 200 || answer->status > 299) {
      co_return fail(
          co_await response_error(std::move(*answer), fmt::format("timestamp repair failed for {}", filename)));
    }
    platform::log::info(kTarget, "repaired upload date",
                        {{"filename", filename}, {"upload_time", escape_peer_text(*source.upload_time)}});
  }
  co_return Result<void>{};
}

}  // namespace marlith::sync
