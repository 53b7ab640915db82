// downloads.cpp: the download route, step by step; the first step that answers ends it.
#include "simple/downloads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <vector>

#include "app/artifact_headers.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "model/origin.hpp"
#include "records/file_fence.hpp"
#include "records/origin_store.hpp"
#include "records/refusal_record.hpp"
#include "records/sidecar_copies.hpp"
#include "platform/crypto.hpp"
#include "platform/exception_text.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "app/responses.hpp"
#include "app/read_answers.hpp"
#include "simple/simple_api.hpp"
#include "platform/ascii.hpp"

namespace marlith {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Answers a download by walking a line of gates and then choosing how the bytes go out.
// serve_artifact checks access and the name, then passes one pair of pins through the advisory,
// proxy, fence and published steps; a gate returns nothing to go on, or the response to send.
// Companions asked for without a range leave early through serve_stored_object, and a file the
// proxy is still filling goes out through stream_artifact. Fence states, sidecar sightings and
// presigned URLs are remembered in s.memos under the read pin's generation, so a remembered answer
// belongs to one bucket selection.
constexpr std::string_view serve_target = "marlith::serve";

// Passed to artifact_cache_headers by the paths that send a body from here. Redirects don't ask,
// as they carry their own no-cache.
bool private_reads(const DownloadServices& s) { return s.gates->read_pair_configured(); }

// Joins without checking, so callers must pass a validated project and a plain name. Project "foo"
// and file "foo-1.0.tar.gz" give the prefix followed by "foo/foo-1.0.tar.gz"; no separator is
// added after the prefix.
std::string package_key(std::string_view project, std::string_view name) {
  std::string key(kPackagesPrefix);
  key.append(project).append("/").append(name);
  return key;
}

// Doesn't detect repeats: one count per download rests on each delivery path calling it once. An
// empty key, as for a HEAD or a companion, counts nothing.
void count_once(const DownloadServices& s, const std::optional<std::string>& counter_key) {
  if (!counter_key) return;
  s.counter->count_download("downloads", *counter_key);
  // Relaxed is enough because the total orders no other memory access.
  s.metrics->downloads_total.fetch_add(1, std::memory_order_relaxed);
}

// A stored body handed to the server piece by piece. A failed read fails the
// body, so the server cuts the answer short instead of ending it as if complete.
class ReaderStream final : public http::BodyStream {
 public:
  // `length`, when known, caps the buffer, which is only allocated when the
  // body is read (a body the server sends from its file needs none).
  ReaderStream(std::unique_ptr<storage::ByteReader> reader, std::optional<std::uint64_t> length)
      : reader_(std::move(reader)), buffer_bytes_(std::min<std::uint64_t>(length.value_or(kPiece), kPiece)) {}
  // The returned view points into buffer_, which the next call overwrites, so a piece must be used
  // up before asking for another.
  asio::awaitable<Result<std::string_view>> next() override {
    // Set before the read, even one that fails: from here on the reader may have moved, and
    // file_span must no longer offer the file.
    started_ = true;
    // Allocated once, on the first call. A length of 1000 gives 1000 bytes, an unknown length or
    // one of 3 MiB gives 524288, and a length of 0 still gives one byte, so the read gets a buffer
    // with room in it.
    if (buffer_.empty()) buffer_.resize(std::max<std::size_t>(buffer_bytes_, 1));
    auto n = co_await reader_->read_some(buffer_);
    if (!n) co_return fail(std::move(n.error()));
    co_return std::string_view(buffer_.data(), *n);
  }
  // Offered only before the first next(); a span given after that could repeat bytes already
  // handed out.
  std::optional<http::FileSpan> file_span() const override {
    if (started_) return std::nullopt;
    return reader_->file_span();
  }

 private:
  // Large pieces: each one is a hop through the store client and the server, so a
  // bigger piece moves a large file with far fewer of them.
  static constexpr std::size_t kPiece = 512 * 1024;
  std::unique_ptr<storage::ByteReader> reader_;
  std::size_t buffer_bytes_;
  bool started_ = false;
  std::vector<char> buffer_;
};

// Runs the count once the announced length has gone out in full.
class CountingStream final : public http::BodyStream {
 public:
  // An empty on_complete is allowed and means nothing is counted. The length must be the one
  // announced to the client, since the sum is compared with it.
  CountingStream(std::unique_ptr<http::BodyStream> inner, std::uint64_t length, std::function<void()> on_complete)
      : inner_(std::move(inner)), length_(length), on_complete_(std::move(on_complete)) {}
  // Adds up pieces as they are handed to the server. With a length of 1000 and pieces of 600 and
  // 400, the sum is 600 after the first and 1000 after the second, which runs the count. A failed
  // piece returns before the sum, so a body that breaks off early is not counted.
  asio::awaitable<Result<std::string_view>> next() override {
    auto piece = co_await inner_->next();
    if (!piece) co_return piece;
    sent_ += piece->size();
    // The exchange empties on_complete before running it. The sum stays at or above the length on
    // later calls, such as the one that finds the end, and these would otherwise count again.
    if (on_complete_ && sent_ >= length_) std::exchange(on_complete_, {})();
    co_return piece;
  }
  bool offers_spans() const override { return inner_->offers_spans(); }
  // Shares sent_ and on_complete_ with next(), so a body read partly as spans and partly as pieces
  // still counts once.
  asio::awaitable<Result<http::FileSpan>> next_span() override {
    auto span = co_await inner_->next_span();
    if (!span) co_return span;
    sent_ += span->length;
    if (on_complete_ && sent_ >= length_) std::exchange(on_complete_, {})();
    co_return span;
  }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  std::uint64_t length_;
  std::uint64_t sent_ = 0;
  std::function<void()> on_complete_;
};

// The whole text must be a number that fits 64 bits. "1000" gives 1000, while "", "12a", " 12",
// "-1" and "18446744073709551616" give none, which leaves the length unknown rather than wrong.
std::optional<std::uint64_t> parse_length(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// Turns the store's answer into a response with the store's status kept, so a 206 for a range
// stays a 206.
http::Response from_ranged(storage::RangedResponse ranged) {
  http::Response response(ranged.status);
  std::optional<std::uint64_t> length;
  for (auto& [name, value] : ranged.headers) {
    if (platform::ascii::iequals(name, "content-length")) {
      // Taken out of the headers because the length travels with StreamedBody; copying it as well
      // could announce it twice. An unreadable value leaves the length unknown.
      length = parse_length(value);
      continue;
    }
    response.headers.add(name, value);
  }
  response.body = http::StreamedBody{std::make_unique<ReaderStream>(std::move(ranged.body), length), length};
  return response;
}

// The version is written as null when the file name gave none. Project "foo" with the single
// advisory "A-1" gives {"advisories":["A-1"],"error":"blocked by malware
// advisory","package":"foo","version":null}.
std::string blocked_body_malware(std::string_view project, const std::optional<std::string>& version,
                                 const std::vector<std::string>& advisories) {
  platform::json::Writer w;
  w.begin_object().key("advisories").begin_array();
  for (const auto& id : advisories) w.string(id);
  w.end_array().key("error").string("blocked by malware advisory").key("package").string(project).key("version");
  if (version) w.string(*version);
  else w.null();
  w.end_object();
  return std::move(w).take();
}

std::string blocked_body_quarantine(std::string_view project) {
  platform::json::Writer w;
  w.begin_object().key("error").string("project quarantined upstream").key("package").string(project).end_object();
  return std::move(w).take();
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out.append(",");
    out.append(id);
  }
  return out;
}

// The single-bucket fence: the memo, else the file's markers in any spelling. A mirror
// copy set aside is served only when its sidecar shows a private upload, as its page says.
asio::awaitable<Result<FileState>> memo_fence(const DownloadServices& s, const Pin& read,
                                              const ValidatedProjectName& project, const std::string& artifact_key) {
  if (auto remembered = s.memos->file_state_get(artifact_key, read.generation)) co_return *remembered;
  const std::string_view file_name = std::string_view(artifact_key).substr(project_dir(project).size());
  auto markers = co_await probe_file_fence(*read.storage, project, file_name);
  if (!markers) co_return fail(std::move(markers.error()));
  FileState state = markers->fenced() ? FileState::Fenced : FileState::Servable;
  if (state == FileState::Servable && markers->mirror_quarantined) {
    auto origin = co_await sidecar_origin_for_markers(*read.storage, artifact_key, s.stores);
    if (!origin) co_return fail(std::move(origin.error()));
    if (*origin != "private") state = FileState::Fenced;
  }
  s.memos->file_state_put(artifact_key, state, read.generation);
  co_return state;
}

// A file no sidecar that reads names was never published (an upload still under way,
// one refused that could not be taken back, or one whose sidecar is damaged on every
// bucket): it is not served, as the pages leave it out. A sidecar read is remembered
// for as long as a page may be served from the cache.
asio::awaitable<std::optional<http::Response>> published_gate(const DownloadServices& s, const PinPair& pins,
                                                              const std::string& artifact_key) {
  const std::string sidecar = meta_json_key(artifact_key);
  if (s.memos->file_state_get(sidecar, pins.read.generation, s.published_note_ttl) == FileState::Servable)
    co_return std::nullopt;
  Result<std::optional<Sidecar>> held = co_await read_publishing_sidecar(*pins.read.storage, s.stores, sidecar);
  // The sidecar may have reached the write pin only.
  if (held && !*held && !pins.same_bucket())
    held = co_await read_publishing_sidecar(*pins.write.storage, s.stores, sidecar);
  if (!held) co_return read_error_response(held.error());
  if (!*held) co_return not_found_response("artifact is not published", {.key = artifact_key});
  Result<bool> refused = co_await backfill_of_refused(*pins.write.storage, artifact_key, **held);
  if (!refused) co_return read_error_response(refused.error());
  if (*refused) co_return not_found_response("artifact is a refused upload's", {.key = artifact_key});
  s.memos->file_state_put(sidecar, FileState::Servable, pins.read.generation);
  co_return std::nullopt;
}

// Any failure on the read pin, not just a missing file, leads to a try on the write pin when the
// buckets differ. If both fail, the client gets the write pin's error.
asio::awaitable<http::Response> stream_from_storage(const DownloadServices& s, const PinPair& pins,
                                                    const std::string& request_key,
                                                    std::optional<std::string_view> range,
                                                    const std::optional<std::string>& counter_key) {
  auto got = co_await pins.read.storage->get_ranged(request_key, range);
  // A read pin that does not hold the file yet: the write pin may.
  if (!got && !pins.same_bucket()) got = co_await pins.write.storage->get_ranged(request_key, range);
  if (!got) co_return read_error_response(got.error());
  http::Response response = from_ranged(std::move(*got));
  // A 206 or any other status is not counted. The count comes before the body is sent, unlike in
  // stream_artifact, which waits for the full length.
  if (response.status == 200) count_once(s, counter_key);
  artifact_cache_headers(private_reads(s), response);
  co_return response;
}

// Runs detached from the request, so project and filename are owned copies, and fill is a
// parameter to keep its closure alive while its coroutine runs. The proxy is a bare pointer and
// must outlive the fill.
asio::awaitable<void> watch_detached_fill(ProxyStep* proxy, std::size_t bucket, std::string project,
                                          std::string filename, std::function<asio::awaitable<bool>()> fill) {
  bool stored = false;
  try {
    auto waiting = fill();
    stored = co_await std::move(waiting);
  } catch (...) {
    // A failed or cancelled fill stored nothing to replicate; a failure is still a fault to show.
    auto failure = platform::describe_exception(std::current_exception());
    // The coroutine is spawned with asio::detached, which discards an exception, so a failure not
    // logged here would pass unseen.
    if (failure.cancelled)
      platform::log::debug(serve_target, "detached proxy fill cancelled", {{"pkg", project}, {"file", filename}});
    else
      platform::log::warn(serve_target, "detached proxy fill failed; nothing to replicate",
                          {{"pkg", project}, {"file", filename}, {"error", failure.what}});
    co_return;
  }
  // Replication starts only after the fill has ended and reported the file stored; earlier there
  // would be no complete file to copy.
  if (stored) proxy->spawn_fill_replication(bucket, project, filename);
}

}  // namespace

asio::awaitable<ProxyOutcome> NoProxy::serve_via_proxy(const Pin&, std::string_view, std::string_view, bool) {
  co_return ProxyOutcome{};
}

// An empty answer makes serve_stored_object go on to its own 404.
asio::awaitable<std::optional<http::Response>> NoProxy::serve_companion_via_proxy(storage::Storage&, std::string_view,
                                                                                  std::string_view, std::string_view) {
  co_return std::nullopt;
}

// Refuses control bytes, DEL and both slashes, which keeps a name to one segment of a storage key.
// The loop uses unsigned char because a signed one would make bytes from 0x80 up negative and so
// refuse them as below 0x20; UTF-8 letters pass. An empty name passes here too, and
// parse_requested applies further tests.
bool plain_file_name(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

// The match is on the exact start: "uv/0.5" passes, while "pip/24.0", "UV/0.5" and a missing
// header don't. It matters only in Auto delivery, where other clients get the file streamed.
bool is_redirect_safe_client(const http::Headers& headers) {
  auto agent = visible_header(headers, "user-agent");
  return agent && agent->starts_with("uv/");
}

// The no-cache is needed because a presigned URL is valid for a limited time; a client reusing a
// stored redirect could follow a dead one.
http::Response redirect_to_url(std::string_view url) {
  return response_or_not_found(assemble_response(302, {{"location", url}, {"cache-control", "no-cache"}}));
}

http::Response blocked_response(std::string body) { return json_no_store_response(403, std::move(body)); }

// Raises the same blocked_downloads_total as the malware branch of advisory_gate, so a caller must
// not count the refusal again.
http::Response quarantined_download_response(Metrics& metrics, std::string_view project) {
  metrics.blocked_downloads_total.fetch_add(1, std::memory_order_relaxed);
  platform::log::warn(serve_target, "blocked download: project quarantined upstream", {{"pkg", std::string(project)}});
  return blocked_response(blocked_body_quarantine(project));
}

asio::awaitable<http::Response> serve_stored_object(const DownloadServices& s, const PinPair& pins,
                                                    const ValidatedProjectName& pkg, std::string_view requested_name,
                                                    const http::Headers& headers, std::string_view content_type) {
  const std::string_view project = pkg.view();
  std::string artifact_key = package_key(project, classify_project_file(requested_name).file);
  std::string companion_key = package_key(project, requested_name);

  // A companion is the file's: on one bucket too, its markers are asked before it is served.
  Result<FileState> state = FileState::Fenced;
  if (s.bucket_count >= 2) state = co_await probe_file_state(s.bucket_count, pins, pkg, artifact_key, s.stores);
  else state = co_await memo_fence(s, pins.read, pkg, artifact_key);
  if (!state) co_return read_error_response(state.error());
  if (*state == FileState::Fenced) {
    auto absent = co_await probe_file_absence(s.bucket_count, *pins.write.storage, pkg, artifact_key, companion_key);
    if (!absent) co_return read_error_response(absent.error());
    if (*absent) {
      auto proxied =
          co_await s.proxy->serve_companion_via_proxy(*pins.write.storage, project, requested_name, content_type);
      if (proxied) co_return std::move(*proxied);
    }
    co_return not_found_response("artifact is fenced");
  }

  // Named locals only around co_await: g++ 12 may destroy a temporary made inside a
  // co_await expression twice.
  const std::string_view cache_control = kPublicArtifactCache;
  http::Response answer(404);
  if (s.cache) {
    const SelectionRef read{pins.read.storage, pins.read.generation, pins.read.index};
    answer = co_await index_cache_fetch(*s.cache, companion_key, read, content_type, cache_control, headers);
  } else {
    answer = co_await cached_index_lookup(*pins.read.storage, companion_key, content_type, cache_control, headers);
  }
  // The companion may have reached the write pin only.
  if (answer.status == 404 && !pins.same_bucket())
    answer = co_await cached_index_lookup(*pins.write.storage, companion_key, content_type, cache_control, headers);
  if (answer.status == 404) {
    auto proxied =
        co_await s.proxy->serve_companion_via_proxy(*pins.write.storage, project, requested_name, content_type);
    if (proxied) co_return std::move(*proxied);
    co_return answer;
  }
  if (auto unpublished = co_await published_gate(s, pins, artifact_key)) co_return std::move(*unpublished);
  artifact_cache_headers(private_reads(s), answer);
  co_return answer;
}

// Sends a file while the proxy is still storing it. The status is a plain 200 with the full
// length, which fits because serve_artifact asks for an open fill only on a GET without a range.
asio::awaitable<http::Response> stream_artifact(const DownloadServices& s, const Pin& write, std::string_view project,
                                                std::string_view requested_name, std::optional<std::string> counter_key,
                                                OpenFillStream fill) {
  if (fill.detached_fill) {
    auto executor = co_await asio::this_coro::executor;
    // The views are copied into strings because the watcher may still run after the request and
    // its buffers are gone.
    auto watcher = watch_detached_fill(s.proxy, write.index, std::string(project), std::string(requested_name),
                                       std::move(fill.detached_fill));
    asio::co_spawn(executor, std::move(watcher), asio::detached);
  }
  std::function<void()> on_complete;
  if (counter_key) {
    // This pointer goes into the body, which is read after this coroutine has returned, so the
    // services must outlive the response body and not just this call.
    const DownloadServices* services = &s;
    on_complete = [services, key = std::optional<std::string>(std::move(*counter_key))] { count_once(*services, key); };
  }
  // Checked after the watcher was spawned, so a fill that can't be streamed is still followed to
  // its end and replicated.
  if (!fill.body) co_return unservable_response(Error("open fill stream without a body"));
  http::Response response(200);
  response.headers.add("content-type", "application/octet-stream");
  response.headers.add("accept-ranges", "bytes");
  response.body = http::StreamedBody{
      std::make_unique<CountingStream>(std::move(fill.body), fill.length, std::move(on_complete)), fill.length};
  artifact_cache_headers(private_reads(s), response);
  co_return response;
}

namespace {

// The requested name: an artifact, or its ".metadata" or ".provenance" companion.
struct RequestedFile {
  ValidatedProjectName project;
  // Both views point into the filename given to parse_requested, so a RequestedFile must not
  // outlive that text. Only the project is owned.
  std::string_view requested;
  std::string_view artifact_name;
  bool is_metadata = false;
  bool is_provenance = false;
};

// None when the name is no artifact of a valid project (answered 404).
std::optional<RequestedFile> parse_requested(std::string_view package, std::string_view filename) {
  std::string_view requested = filename;
  const ProjectFile f = classify_project_file(requested);
  bool is_metadata = f.kind == FileKind::Metadata;
  bool is_provenance = f.kind == FileKind::Provenance;
  std::string_view artifact_name = is_metadata || is_provenance ? f.file : requested;
  auto project_name = validated_project_name(package);
  // The limit applies to the artifact's name without the companion suffix: a 256-byte artifact
  // name is accepted and its ".metadata" companion too, while 257 bytes is refused. The plain name
  // check covers the full requested name, since that goes into the storage key.
  if (!project_name || artifact_name.size() > 256 || !is_artifact_filename(artifact_name) ||
      !plain_file_name(requested))
    return std::nullopt;
  return RequestedFile{.project = std::move(*project_name),
                       .requested = requested,
                       .artifact_name = artifact_name,
                       .is_metadata = is_metadata,
                       .is_provenance = is_provenance};
}

// A quarantined project or a malware advisory blocks the download, unless the project
// is claimed private here; an unreadable claim blocks too. The block answer, if any.
asio::awaitable<std::optional<http::Response>> advisory_gate(const DownloadServices& s, const PinPair& pins,
                                                             const RequestedFile& file) {
  const std::string& project = file.project.str();
  auto version = version_from_filename(file.artifact_name);
  std::optional<std::string_view> version_view;
  if (version) version_view = *version;
  AdvisoryVerdict verdict = s.advisories->check(project, version_view, s.malware_block);
  // With malware blocking off, advisories must neither block nor appear in the answer; quarantine
  // still counts.
  if (!s.malware_block) verdict.advisories.clear();
  // Most requests should end here: the origin claim is read from storage only when there is
  // something to block.
  if (!verdict.quarantined && verdict.advisories.empty()) co_return std::nullopt;
  bool pass = false;
  auto claim = co_await load_origin_claim(*pins.write.storage, file.project);
  if (!claim) {
    platform::log::warn(serve_target, "advisory gate: origin read failed; blocking fail-closed",
                        {{"error", claim.error().to_string()}, {"pkg", project}});
  } else {
    pass = *claim == OriginState::Private;
  }
  if (pass) co_return std::nullopt;
  // When both apply, the malware answer wins, as it names the version and the advisories. Each
  // branch counts the refusal once.
  if (!verdict.advisories.empty()) {
    s.metrics->blocked_downloads_total.fetch_add(1, std::memory_order_relaxed);
    platform::log::warn(serve_target, "blocked download: malware advisory",
                        {{"pkg", project},
                         {"version", version ? *version : std::string("-")},
                         {"advisories", join_ids(verdict.advisories)}});
    co_return blocked_response(blocked_body_malware(project, version, verdict.advisories));
  }
  co_return quarantined_download_response(*s.metrics, project);
}

// Fences, on the artifact key: the answer when they refuse or cannot be read.
asio::awaitable<std::optional<http::Response>> fence_gate(const DownloadServices& s, const PinPair& pins,
                                                          const RequestedFile& file, const std::string& artifact_key) {
  Result<FileState> state = FileState::Fenced;
  if (s.bucket_count >= 2)
    state = co_await probe_file_state(s.bucket_count, pins, file.project, artifact_key, s.stores);
  else state = co_await memo_fence(s, pins.read, file.project, artifact_key);
  if (!state) co_return read_error_response(state.error());
  if (*state == FileState::Fenced) co_return not_found_response("artifact is fenced", {.key = artifact_key});
  co_return std::nullopt;
}

// Redirect: a remembered URL costs no storage call at all. Otherwise the read pin
// signs when it holds the file, else the write pin; without a URL the file streams.
asio::awaitable<http::Response> redirect_or_stream(const DownloadServices& s, const PinPair& pins,
                                                   const std::string& request_key,
                                                   std::optional<std::string_view> range,
                                                   const std::optional<std::string>& counter_key) {
  // The shortcut skips no gate, because serve_artifact has already run the advisory, fence and
  // published steps for this request. The count is taken at the redirect, as the transfer itself
  // doesn't pass through this node.
  if (auto url = s.memos->presign_get(request_key, pins.read.generation)) {
    count_once(s, counter_key);
    co_return redirect_to_url(*url);
  }
  // A bare pointer, kept valid by the pins, which the caller holds until this coroutine ends.
  storage::Storage* signer = pins.read.storage.get();
  if (!pins.same_bucket()) {
    auto held = co_await pins.read.storage->exists(request_key);
    // A failed check doesn't end the request; the write pin signs instead, as it does when the
    // read pin lacks the file.
    if (!held) {
      platform::log::warn(serve_target, "read-pin existence check failed; presigning the write pin",
                          {{"error", held.error().to_string()}, {"key", request_key}});
      signer = pins.write.storage.get();
    } else if (!*held) {
      signer = pins.write.storage.get();
    }
  }
  auto presigned = co_await signer->presign(request_key, kPresignValidity);
  if (!presigned) {
    platform::log::warn(serve_target, "presign failed; falling back to streaming",
                        {{"error", presigned.error().to_string()}, {"key", request_key}});
    co_return co_await stream_from_storage(s, pins, request_key, range, counter_key);
  }
  // A successful call may still bring no URL, which is not a fault and so is not logged, unlike
  // the failure above. Neither case stores a memo, so the next request tries to sign again.
  if (!*presigned) co_return co_await stream_from_storage(s, pins, request_key, range, counter_key);
  auto url = std::make_shared<const std::string>(std::move(**presigned));
  // Kept under the read pin's generation even if the write pin signed, matching the lookup at the
  // top.
  s.memos->presign_put(request_key, url, pins.read.generation);
  count_once(s, counter_key);
  co_return redirect_to_url(*url);
}

}  // namespace

// The order matters: the advisory gate precedes the companion branch, so a blocked project's
// metadata is blocked too, and the fence is read after the proxy step, which may have just stored
// the file. The text arguments are views and must stay valid until the coroutine ends.
asio::awaitable<http::Response> serve_artifact(const DownloadServices& s, std::string_view method,
                                               std::string_view package, std::string_view filename,
                                               const http::Headers& headers) {
  // Read gate.
  if (!s.gates->may_read(headers)) co_return unauthorized_response();

  std::optional<RequestedFile> file = parse_requested(package, filename);
  if (!file) co_return not_found_response("not an artifact", {.name = package});
  const std::string& project = file->project.str();
  const std::string_view requested = file->requested;

  // Selections, taken once; every later step uses these two.
  PinPair pins = s.take_pins();
  // Set for a GET of the artifact itself, for example "foo/foo-1.0.tar.gz". For a HEAD or a
  // companion it stays empty, which also turns off streaming during a fill.
  std::optional<std::string> counter_key;
  if (method == "GET" && is_artifact_filename(requested)) counter_key = project + "/" + std::string(requested);

  if (auto blocked = co_await advisory_gate(s, pins, *file)) co_return std::move(*blocked);

  // Companions without a range come from the stored documents.
  bool has_range_header = headers.contains("range");
  // A companion asked for with a range goes on to the storage path instead, where get_ranged can
  // cut it; the delivery decision then always streams it.
  if ((file->is_metadata || file->is_provenance) && !has_range_header) {
    const std::string_view content_type = file->is_metadata ? "text/plain; charset=utf-8" : "application/json";
    http::Response answer = co_await serve_stored_object(s, pins, file->project, requested, headers, content_type);
    co_return answer;
  }

  // Keys.
  std::string request_key = package_key(project, requested);
  // Differs from request_key only for a companion: bytes are read by the requested name, while
  // fences and the sidecar are checked by the artifact's.
  std::string artifact_key = package_key(project, file->artifact_name);
  bool stream_while_filling = counter_key.has_value() && !has_range_header;
  std::optional<std::string_view> range = visible_header(headers, "range");

  // Proxy step.
  ProxyOutcome outcome = co_await s.proxy->serve_via_proxy(pins.write, project, requested, stream_while_filling);
  // An Answer outcome that carries no response falls through to the gates instead of dereferencing
  // an empty optional.
  if (outcome.kind == ProxyOutcome::Kind::Answer && outcome.answer) co_return std::move(*outcome.answer);
  if (outcome.kind == ProxyOutcome::Kind::Proceed && outcome.stored_by_fill)
    s.proxy->spawn_fill_replication(pins.write.index, project, requested);

  // A refusal drops an open fill unsent.
  if (auto fenced = co_await fence_gate(s, pins, *file, artifact_key)) co_return std::move(*fenced);

  // An open fill is followed whatever the delivery mode.
  if (outcome.kind == ProxyOutcome::Kind::StreamFill && outcome.fill) {
    // Taken before the published check, since a file still being stored may have no sidecar yet.
    OpenFillStream fill = std::move(*outcome.fill);
    http::Response answer =
        co_await stream_artifact(s, pins.write, project, requested, std::move(counter_key), std::move(fill));
    co_return answer;
  }

  if (auto unpublished = co_await published_gate(s, pins, artifact_key)) co_return std::move(*unpublished);

  // Delivery decision.
  bool stream = s.delivery == ArtifactDelivery::Stream ||
                (s.delivery == ArtifactDelivery::Auto && !is_redirect_safe_client(headers)) || file->is_metadata ||
                file->is_provenance;
  // In Auto mode "uv/0.5" is redirected and "pip/24.0" is streamed. The range matters only when
  // streaming; a redirected client sends its own to the signed URL.
  if (stream) co_return co_await stream_from_storage(s, pins, request_key, range, counter_key);
  co_return co_await redirect_or_stream(s, pins, request_key, range, counter_key);
}

// The closure owns the services, which is what keeps the bare pointers used further down valid;
// the server must keep the handler alive while a response of its is still being sent.
http::Handler download_handler(std::shared_ptr<const DownloadServices> services) {
  return [services = std::move(services)](http::Request& request) -> asio::awaitable<http::Response> {
    // Copied into this coroutine's frame because serve_artifact and RequestedFile hold only views.
    // A missing parameter becomes an empty string and is left to parse_requested to judge.
    std::string package(request.param("package").value_or(""));
    std::string filename(request.param("filename").value_or(""));
    std::string method(request.method());
    co_return co_await serve_artifact(*services, method, package, filename, request.headers());
  };
}

}  // namespace marlith
