// pypicloud.cpp: the pypicloud source: API addresses, the capped strict reads of its two
// listing documents and the records turned into file entries.
#include "sync/pypicloud.hpp"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "model/names.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace marlith::sync::pypicloud {
namespace asio = boost::asio;
namespace json = platform::json;

namespace {

constexpr std::string_view kTarget = "marlith::sync::pypicloud";
constexpr std::string_view kDiscovery = "pypicloud project discovery";
constexpr std::string_view kListing = "pypicloud package listing";
constexpr std::int64_t kEarliest = -377705116800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kLatest = 253402300799;     // 9999-12-31T23:59:59Z

// The value cap, 2^26, is 67108864, the same number as the byte cap. A JSON value takes at least
// one byte of text, so a body within the byte cap cannot hold more values than this.
json::Limits document_limits() {
  json::Limits limits;
  limits.max_bytes = kListingLimit;
  limits.max_values = std::size_t{1} << 26;
  return limits;
}

// Accepts tab and the printable range 32 to 126. A byte of 128 or more is refused whether char is
// signed (it is then negative) or unsigned (it is then above 126). An empty string passes.
bool visible_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// The return type is whatever decode returns, so one reader serves both documents. The response is
// taken by value so the coroutine owns the body while suspended; label is only a view and must
// outlive the read, which the constants passed here do.
template <typename Decode>
auto read_pypicloud_json(platform::ClientResponse response, std::string_view label, Decode decode)
    -> asio::awaitable<decltype(decode(std::string_view{}))> {
  if (response.status < 200 || response.status > 299) {
    // For a package listing, 304 and 404 are handled before this reader is called; for project
    // discovery they end up here as errors.
    co_return fail(co_await response_error(std::move(response), std::string(label)));
  }
  if (response.content_length && *response.content_length > kListingLimit)
    co_return fail("{}: response exceeds {} bytes", label, kListingLimit);
  std::string buffer;
  buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(response.content_length.value_or(0), kListingLimit)));
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    // A read of zero bytes marks the end of the body.
    auto n = co_await response.body.read(chunk);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) break;
    // Checked before appending, so the buffer never holds more than the cap; a body of exactly
    // 67108864 bytes is accepted. The earlier length check cannot replace this one, because
    // content_length may be absent.
    if (buffer.size() + *n > kListingLimit) co_return fail("{}: response exceeds {} bytes", label, kListingLimit);
    buffer.append(chunk.data(), *n);
  }
  auto decoded = decode(buffer);
  if (!decoded) {
    co_return fail(std::move(decoded.error())
                       .contextf("{}: source did not return pypicloud package JSON (check --source-kind and "
                                 "credentials)",
                                 label));
  }
  co_return decoded;
}

platform::ClientRequest source_get(const SyncRun& run, const boost::urls::url& url) {
  platform::ClientRequest request{
      .method = "GET", .url = std::string(url.buffer()), .headers = {}, .body = {}, .basic_auth = {}, .timeout = {}};
  // Credentials are attached only when the run has them; otherwise the request goes out without
  // basic auth.
  if (run.source_auth) request.basic_auth = platform::BasicAuth{run.source_auth->user, run.source_auth->pass};
  return request;
}

}  // namespace

Result<boost::urls::url> pypicloud_url(std::string_view root, std::span<const std::string> segments) {
  // A root without a scheme fails here, since parse_uri takes no relative references.
  auto parsed = boost::urls::parse_uri(root);
  if (!parsed) return fail(Error(parsed.error().message()).contextf("invalid pypicloud URL '{}'", root));
  // The parse result only views root, so it is copied into an owning url before being edited.
  boost::urls::url url(*parsed);
  url.remove_fragment();
  url.remove_query();
  // Without an authority only an absolute path is hierarchical ("mailto:a@b" is not).
  if (!url.has_authority() && !url.encoded_path().starts_with("/"))
    return fail("pypicloud URL cannot be a base: '{}'", root);
  // Works on the encoded path, so escapes already in the root are not encoded twice. With root
  // path "/pypi/" and segments "demo" and "a b.whl" the result is
  // "/pypi/api/package/demo/a%20b.whl".
  std::string path(url.encoded_path());
  // A bare "/" becomes empty so that the appended part does not produce "//api".
  if (path == "/") path.clear();
  else if (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/api/package";
  for (const auto& segment : segments) {
    path.push_back('/');
    // pchars excludes '/', '?', '#' and '%', so "a/b" becomes "a%2Fb" and a literal '%' becomes
    // "%25".
    path += boost::urls::encode(segment, boost::urls::pchars);
  }
  url.set_encoded_path(path);
  return url;
}

Result<boost::urls::url> pypicloud_listing_url(std::string_view root, std::span<const std::string> segments) {
  auto url = pypicloud_url(root, segments);
  if (!url) return url;
  // Copied because the url is rewritten below and a view into it would not survive that.
  std::string path(url->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path.push_back('/');
  url->set_encoded_path(path);
  return url;
}

Result<std::vector<std::string>> decode_package_names(std::string_view body) {
  return parse_package_names(body, document_limits());
}

Result<std::vector<PackageRecord>> decode_package_records(std::string_view body) {
  return parse_package_records(body, document_limits());
}

// Two checks in order: the range test first, then the formatter, which can still refuse a year
// before 0. So 0 gives "1970-01-01T00:00:00Z", 253402300800 fails the first check, and
// -377705116800 passes it but fails the second.
Result<std::string> upload_time_text(std::int64_t last_modified) {
  if (last_modified < kEarliest || last_modified > kLatest) {
    return fail(Error(fmt::format("{} is outside the years -9999 to 9999", last_modified))
                    .context("invalid pypicloud last_modified"));
  }
  auto text = platform::format_rfc3339(platform::UtcTime{last_modified, 0}, platform::Fraction::None);
  if (!text) {
    return fail(
        Error(fmt::format("{} falls before the year 0", last_modified)).context("formatting pypicloud last_modified"));
  }
  return std::move(*text);
}

asio::awaitable<Result<std::vector<std::string>>> list_pypicloud_projects(const platform::HttpClient& client,
                                                                          const SyncRun& run) {
  // With no segments the address ends in "/api/package/", the project list.
  auto url = pypicloud_listing_url(run.source_base, {});
  if (!url) co_return fail(std::move(url.error()));
  auto answer = co_await client.send(source_get(run, *url));
  if (!answer) co_return fail(std::move(answer.error()));
  auto names = co_await read_pypicloud_json(std::move(*answer), kDiscovery, decode_package_names);
  if (!names) co_return fail(std::move(names.error()));
  std::vector<std::string> valid;
  for (const auto& name : *names) {
    if (auto checked = validated_project_name(name)) {
      // Stores the validated form, not the raw name. Repeats are not removed, so two raw names
      // with the same validated form appear twice.
      valid.push_back(checked->str());
    } else {
      platform::log::warn(kTarget, "pypicloud returned an invalid project name; skipping",
                          {{"project", escape_peer_text(name)}});
    }
  }
  co_return valid;
}

// project and etag are held by value across suspensions, while client and run are references that
// must outlive the coroutine. project must already be in the form validated_project_name yields,
// or even its own records are refused below.
asio::awaitable<Result<PypicloudListing>> list_pypicloud_package(const platform::HttpClient& client, const SyncRun& run,
                                                                 std::string project, std::optional<std::string> etag) {
  const std::vector<std::string> one{project};
  auto url = pypicloud_listing_url(run.source_base, one);
  if (!url) co_return fail(std::move(url.error()));
  auto request = source_get(run, *url);
  if (etag) request.headers.add("If-None-Match", *etag);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  // Both statuses must be tested before the body reader, which turns every status outside 200 to
  // 299 into an error.
  if (answer->status == 304) co_return PypicloudListing{NotModified{}};
  if (answer->status == 404) co_return PypicloudListing{NotFound{}};
  Listing listing;
  // Read before the answer is moved into the reader. A tag with other characters is dropped and
  // the listing goes on without one.
  if (auto tag = answer->headers.find("ETag"); tag && visible_text(*tag)) listing.etag = std::string(*tag);
  auto records = co_await read_pypicloud_json(std::move(*answer), kListing, decode_package_records);
  if (!records) co_return fail(std::move(records.error()));

  std::uint64_t tagged = 0, unmarked = 0;
  for (auto& record : *records) {
    auto name = validated_project_name(record.name);
    if (!name) co_return fail("pypicloud returned invalid package name '{}'", escape_peer_text(record.name));
    if (name->str() != project) {
      co_return fail("pypicloud returned package '{}' while listing '{}'; refusing to cross package ownership",
                     name->str(), project);
    }
    // Null when the record has no metadata; the hash and requires_python then stay unset and the
    // file is still listed.
    const MetadataRecord* meta = record.metadata ? &*record.metadata : nullptr;
    // An uploader made only of whitespace counts as unmarked.
    if (meta && meta->uploader && !platform::ascii::trim_ows_crlf(*meta->uploader).empty()) ++tagged;
    else ++unmarked;
    SimpleFile file;
    file.filename = record.filename;
    if (meta && meta->hash_sha256 && !platform::ascii::trim_ows_crlf(*meta->hash_sha256).empty())
      file.hashes["sha256"] = *meta->hash_sha256;
    if (meta && meta->requires_python) file.requires_python = *meta->requires_python;
    // A missing time leaves upload_time unset, but one that cannot be written fails the whole
    // listing.
    if (record.last_modified) {
      auto when = upload_time_text(*record.last_modified);
      if (!when) co_return fail(std::move(when.error()));
      file.upload_time = std::move(*when);
    }
    const std::vector<std::string> segments{project, record.filename};
    // The address is built from source_base, the project and the filename, without the trailing
    // slash that listings carry.
    auto file_url = pypicloud_url(run.source_base, segments);
    if (!file_url) co_return fail(std::move(file_url.error()));
    file.url = std::string(file_url->buffer());
    listing.files.push_back(std::move(file));
  }
  // One warning per package with both counts, rather than one per file; the unmarked files are
  // already in the listing.
  if (unmarked > 0) {
    platform::log::warn(kTarget,
                        "pypicloud package has artifacts without uploader metadata; migrating them because the private "
                        "package list is authoritative",
                        {{"package", project}, {"uploader_tagged", tagged}, {"unmarked", unmarked}});
  }
  // An empty record list still yields a Listing with no files, which callers can tell apart from
  // NotFound.
  co_return PypicloudListing{std::move(listing)};
}

}  // namespace marlith::sync::pypicloud
