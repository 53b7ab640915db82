// source.cpp: the advisory feed's source and fetch.
#include "advisories/source.hpp"

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/options.hpp"
#include "platform/url_reference.hpp"
#include "platform/runtime.hpp"
#include "platform/extra_ca_certs.hpp"

namespace marlith::advisories {

namespace asio = boost::asio;

namespace {

// Takes an advisory feed setting to the archive's bytes. An http or https URL gets a client whose
// connections are held to an outbound policy; other settings stay a path with no client, and the
// fetch picks its route by that presence. A path is read on the blocking pool, while a URL is
// requested with the caller's validator and may answer that nothing changed. Both routes check the
// byte cap again while reading, because a size known beforehand can be wrong, and failures come
// back as errors with context.
Error os_error(int err) { return Error(std::strerror(err), ErrorKind::Io).set_code({ErrorCode::Domain::Os, err}); }

}  // namespace

bool is_visible_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// An empty setting is kept, not replaced by the default: start-up reads it as the feed being off.
std::string default_advisory_feed(const std::optional<std::string>& setting) {
  return setting ? *setting : std::string(kDefaultAdvisoryFeed);
}

Result<AdvisoryClient> build_advisory_client(asio::any_io_executor executor, std::string_view url) {
  auto policy = build_outbound_guard(url);
  if (!policy) return fail(std::move(policy.error()));
  platform::HttpClientOptions options;
  options.user_agent = std::string(kAdvisoryUserAgent);
  options.connect_timeout = std::chrono::seconds(10);
  options.low_speed_timeout = std::chrono::seconds(60);
  options.max_redirects = 0;
  // The same policy guards the client's connections and is returned beside it for send_guarded, so
  // it may be moved only after this line.
  options.connect_guard = outbound_connect_guard(*policy);
  // The upstream-ca-cert bundle, when serve or sync installed one.
  options = platform::add_root_certificates(std::move(options), platform::upstream_trust_roots().get());
  auto http = platform::HttpClient::create(std::move(executor), std::move(options));
  if (!http) return fail(std::move(http.error()).context("building advisory feed HTTP client"));
  return AdvisoryClient{std::move(*http), std::move(*policy)};
}

// Does no file access for a path, so a missing file shows up only at the fetch.
Result<AdvisorySource> advisory_source_from_setting(asio::any_io_executor executor, std::string_view setting) {
  AdvisorySource source{std::string(setting), std::nullopt};
  if (setting.starts_with("http://") || setting.starts_with("https://")) {
    auto client = build_advisory_client(std::move(executor), setting);
    if (!client) return fail(std::move(client.error()));
    source.client = std::move(*client);
  }
  return source;
}

Result<std::string> read_local_feed(const std::string& location, std::uint64_t cap) {
  int fd = ::open(location.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno).context(fmt::format("stat advisory feed {}", location)));
  // Closes the descriptor on every return below, the error ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno).context(fmt::format("stat advisory feed {}", location)));
  if (static_cast<std::uint64_t>(st.st_size) > cap) return fail("advisory feed {} exceeds {} bytes", location, cap);
  // The size is only a hint: a file that grows while it is read is still cut at the cap.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail(os_error(errno).context(fmt::format("reading advisory feed {}", location)));
    }
    if (n == 0) break;
    // Tested before the append, so out stays within the cap: with a cap of 100 and 90 bytes held,
    // a read of 10 passes and one of 11 fails.
    if (out.size() + static_cast<std::size_t>(n) > cap) return fail("advisory feed {} exceeds {} bytes", location, cap);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The coroutine refers to answer and to label's text without owning them, so both must outlive the
// await.
asio::awaitable<Result<std::string>> read_capped_body(platform::ClientResponse& answer, std::string_view label,
                                                      std::uint64_t cap) {
  std::string out;
  // The declared length is only the sender's word, so the reservation is bounded by the cap.
  if (answer.content_length) out.reserve(static_cast<std::size_t>(std::min(*answer.content_length, cap)));
  std::string chunk(1 << 16, '\0');
  for (;;) {
    auto n = co_await answer.body.read(std::span<char>(chunk.data(), chunk.size()));
    if (!n) co_return fail(std::move(n.error()).context(fmt::format("reading {}", label)));
    if (*n == 0) break;
    if (out.size() + *n > cap) {
      // Drops the rest of the body instead of reading it to its end.
      answer.body = platform::ResponseBody();
      co_return fail("{} exceeds {} bytes", label, cap);
    }
    out.append(chunk.data(), *n);
  }
  co_return out;
}

asio::awaitable<Result<FeedFetch>> fetch_advisory_source(const AdvisorySource& source,
                                                         std::optional<std::string> validator,
                                                         std::optional<std::chrono::milliseconds> deadline) {
  const std::string& location = source.location;
  // A path has no ETag and no 304: validator and deadline go unused, and success is always
  // Downloaded without a tag.
  if (!source.client) {
    auto job = [location]() { return read_local_feed(location); };
    Result<std::string> bytes = fail("background task failed");
    try {
      bytes = co_await platform::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      co_return fail(Error(e.what(), ErrorKind::Io).context("background task failed"));
    }
    if (!bytes) co_return fail(std::move(bytes.error()));
    co_return FeedFetch(Downloaded{std::move(*bytes), std::nullopt});
  }

  if (auto parsed = boost::urls::parse_uri(location); !parsed)
    co_return fail(
        Error(parsed.error().message())
            .context(fmt::format("parsing advisory feed URL {}", platform::without_url_credentials(location))));
  platform::HeaderList headers;
  if (validator) headers.add("If-None-Match", *validator);
  auto answer =
      co_await send_guarded(source.client->http, source.client->policy, location, std::move(headers), deadline);
  if (!answer)
    co_return fail(
        std::move(answer.error()).context(fmt::format("fetching {}", platform::without_url_credentials(location))));
  if (answer->status == 304) co_return FeedFetch(NotModified{});
  if (answer->status >= 400 && answer->status <= 599)
    co_return fail(platform::status_error("GET", location, answer->status)
                       .context(fmt::format("fetching {}", platform::without_url_credentials(location))));
  // Refuses early on the declared length; a reply that declares none is caught by
  // read_capped_body.
  if (answer->content_length && *answer->content_length > kFeedByteCap)
    co_return fail("advisory feed exceeds {} bytes (Content-Length)", kFeedByteCap);
  std::optional<std::string> etag;
  // An ETag with other bytes is dropped while the body is still kept, which leaves the caller no
  // validator for a later fetch.
  if (auto tag = answer->headers.find("ETag"); tag && is_visible_header_text(*tag)) etag = std::string(*tag);
  auto body = co_await read_capped_body(*answer, location, kFeedByteCap);
  if (!body) co_return fail(std::move(body.error()));
  co_return FeedFetch(Downloaded{std::move(*body), std::move(etag)});
}

}  // namespace marlith::advisories
