// http_client.hpp: the outbound HTTP client (libcurl's multi interface driven from Asio):
// pooled connections, HTTP/2 over TLS, proxies from the environment, streamed bodies.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace marlith::platform {

namespace asio = boost::asio;

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order they were sent or received. Lookup ignores ASCII case.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(std::initializer_list<Header> h) : fields_(h) {}
  explicit HeaderList(std::vector<Header> h) : fields_(std::move(h)) {}

  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // The first field of that name, if any.
  std::optional<std::string_view> find(std::string_view name) const;
  // Every field of that name, in order.
  std::vector<std::string_view> find_all(std::string_view name) const;

  const std::vector<Header>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Header> fields_;
};

// A byte range of a file sent as the request body; `length` absent: to the end of the file.
struct FileRange {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

// A body produced on demand: each call fills the buffer with up to its size and
// returns the count written, 0 at the end. `length` absent: sent chunked on HTTP/1.1.
// The producer is called only after its previous call completed, and is
// cancelled (terminal cancellation) when the request ends early.
struct BodySource {
  std::function<asio::awaitable<Result<std::size_t>>(std::span<char>)> read;
  std::optional<std::uint64_t> length;
};

using RequestBody = std::variant<std::monostate, std::string, FileRange, BodySource>;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  RequestBody body;
  std::optional<BasicAuth> basic_auth;
  // Overrides the client's total time limit for this request (connect to end of body).
  std::optional<std::chrono::milliseconds> timeout;
};

// Where a connection is about to be opened. `host` is the name the URL (or the
// proxy URL, when `through_proxy`) gives; `address` the resolved address tried.
struct ConnectTarget {
  std::string host;
  asio::ip::address address;
  std::uint16_t port = 0;
  bool through_proxy = false;
};

// Decides each address before a socket is opened to it. A refusal skips that
// address (the next resolved one is tried); when every address is refused the
// request fails with the refusal among its causes. Runs on the client's strand:
// must not block.
using ConnectGuard = std::function<Result<void>(const ConnectTarget&)>;

enum class ProxyMode : std::uint8_t {
  Environment,  // http_proxy / HTTPS_PROXY / ALL_PROXY / NO_PROXY, read when the client is built
  None,         // always connect directly
};

// An answer's status for messages: "403 Forbidden"; "299 <unknown status code>" when it
// has no standard reason phrase.
std::string status_with_reason(long status);

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Connect to end of body; absent: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fails a transfer that receives nothing for this long (a paused reader does not count).
  std::optional<std::chrono::seconds> low_speed_timeout;
  ProxyMode proxy = ProxyMode::Environment;
  // PEM certificates trusted beside the system's store.
  std::optional<std::string> extra_ca_pem;
  bool http2 = true;                  // negotiated over TLS by ALPN; cleartext stays HTTP/1.1
  long max_connections_per_host = 8;  // 0: no limit
  long max_redirects = 0;             // 0: redirects are answers, not followed
  // libcurl's receive buffer per transfer: the most one socket read takes (128 KiB to 10 MiB).
  long receive_buffer = 128 * 1024;
  ConnectGuard connect_guard;
};

// Takes response bytes as they arrive, on the client's strand (it must not block), and
// returns how many it took. Taking fewer pauses the transfer: the rest is kept and offered
// again, first, once the drain's waker is called. nullopt stops the body (the drain fails).
using BodySink = std::function<std::optional<std::size_t>(std::span<const char>)>;

namespace http_client_detail {
class Transfer;
class Core;
}  // namespace http_client_detail

// The body of a response, read as a stream. Dropping it before the end aborts
// the transfer (its connection is closed, not reused).
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::shared_ptr<http_client_detail::Transfer> t);
  ResponseBody(ResponseBody&&) noexcept = default;
  ResponseBody& operator=(ResponseBody&& other) noexcept;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;
  ~ResponseBody();

  // Copies up to buf.size() bytes; 0 at the end of the body. Transport errors,
  // time-outs (ErrorKind::TimedOut) and cancellation (ErrorKind::Cancelled; the
  // transfer is aborted) are errors. The sender is slowed while the caller is.
  [[nodiscard]] asio::awaitable<Result<std::size_t>> read(std::span<char> buf);
  // As read(), but completes only once `at_least` bytes (at most buf.size()) are in
  // `buf`, or at the end of the body or a failure with what it has: one wake-up per
  // large piece for a reader that pays for each piece. Received bytes go straight into
  // the waiting buffer.
  [[nodiscard]] asio::awaitable<Result<std::size_t>> read_at_least(std::span<char> buf, std::size_t at_least);
  // Hands the rest of the body to `sink` as it arrives, with no wake-up of the caller per
  // piece and no copy beyond the one into the sink: completes at the end of the body or a
  // failure (a stopping sink: ErrorKind::Cancelled). Not mixed with read().
  [[nodiscard]] asio::awaitable<Result<void>> drain(BodySink sink);
  // Called from any thread once a sink that took fewer bytes than offered has room again.
  // It may outlive the body (it then does nothing).
  std::function<void()> drain_waker() const;
  // Reads the rest of the body; more than `limit` bytes fails (InvalidInput).
  [[nodiscard]] asio::awaitable<Result<std::string>> collect(std::size_t limit);

 private:
  std::shared_ptr<http_client_detail::Transfer> transfer_;
};

struct ClientResponse {
  long status = 0;
  HeaderList headers;
  // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2.
  int http_version = 0;
  // The declared length of the body, when the answer gives one.
  std::optional<std::uint64_t> content_length;
  ResponseBody body;
};

// The collected form: the whole body in memory.
struct FetchedResponse {
  long status = 0;
  HeaderList headers;
  int http_version = 0;
  std::string body;
};

// One client shares one connection pool; copies share the same client. Safe
// to use from any thread; its work runs on one strand of the given executor.
class HttpClient {
 public:
  // Fails (InvalidInput) when the extra CA certificates do not parse or none is given.
  [[nodiscard]] static Result<HttpClient> create(asio::any_io_executor executor, HttpClientOptions options);

  // Sends the request and completes when the response head has arrived.
  // Failures: an invalid request (InvalidInput), a transport error or refused
  // connection (the libcurl text; the URL without credentials or query), a
  // time-out (TimedOut), cancellation (Cancelled). Any status is an answer.
  [[nodiscard]] asio::awaitable<Result<ClientResponse>> send(ClientRequest request) const;

  // send() and then the whole body, at most `body_limit` bytes: a declared or
  // received length above it fails (InvalidInput) without reading further.
  [[nodiscard]] asio::awaitable<Result<FetchedResponse>> fetch(ClientRequest request, std::size_t body_limit) const;

  // The forward proxy a request to `url` goes through (from the environment), empty
  // when it connects directly or the URL does not parse. A connect guard sees only the
  // proxy's address for such a request, so a caller judges the target host itself.
  std::string proxy_for(std::string_view url) const;

 private:
  explicit HttpClient(std::shared_ptr<http_client_detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<http_client_detail::Core> core_;
};

// "HTTP status 503 for GET http://host/path": the error a caller returns for an unwanted status.
Error status_error(std::string_view method, std::string_view url, long status);

// The URL as it may appear in messages and logs: no user name, password, query or fragment.
std::string redact_url(std::string_view url);

}  // namespace marlith::platform
