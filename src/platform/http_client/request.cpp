// request.cpp: a request checked and turned into a curl easy handle with the client's options.
#include "platform/http_client/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/ascii.hpp"
#include "platform/http_client/tls.hpp"
#include "platform/http_client/url.hpp"

namespace marlith::platform::http_client_detail {

namespace {

constexpr std::size_t kUploadChunk = 64 * 1024;
constexpr long kMinReceiveBuffer = 128 * 1024;

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool is_field_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The scheme and host of the URL a request goes to.
struct Target {
  std::string scheme;
  std::string host;
};

// A method that is a token and an http or https URL curl parses.
Result<Target> check_target(const Transfer& t) {
  if (!is_token(t.method)) return fail(ErrorKind::InvalidInput, "invalid HTTP method {:?}", t.method);
  CurlUrl parsed;
  if (auto rc = parsed.parse(t.url); rc != CURLUE_OK)
    return fail(ErrorKind::InvalidInput, "{}: invalid URL ({})", t.describe(), curl_url_strerror(rc));
  std::string scheme = parsed.get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return fail(ErrorKind::InvalidInput, "{}: only http and https URLs are fetched", t.describe());
  return Target{.scheme = std::move(scheme), .host = parsed.get(CURLUPART_HOST)};
}

// The URL, and the transfer's callbacks for what curl receives and the sockets it opens.
void set_transport(Transfer& t) {
  CURL* easy = t.easy;
  curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(
      easy, CURLOPT_BUFFERSIZE,
      std::clamp(t.core->options.receive_buffer, kMinReceiveBuffer, static_cast<long>(CURL_MAX_READ_SIZE)));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  // Pooled connections outlive this transfer: their close goes to the client.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Core::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, t.core.get());
}

// The user agent, the time limits (the request's own total overrides the client's), the
// HTTP version and redirects.
void set_limits_and_protocol(CURL* easy, const HttpClientOptions& o,
                             std::optional<std::chrono::milliseconds> request_timeout) {
  if (!o.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (auto total = request_timeout ? request_timeout : o.total_timeout)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, total->count())));
  if (o.low_speed_timeout) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_timeout->count()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (o.http2) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  if (o.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, o.max_redirects);
  }
}

// The proxy is chosen here rather than by curl so that a connect guard knows where a socket goes.
void set_proxy(Transfer& t, const Target& target) {
  CURL* easy = t.easy;
  const auto& env = t.core->proxy_env;
  if (t.core->options.proxy == ProxyMode::Environment) {
    t.proxy_url = env.for_url(target.scheme, target.host);
    if (!env.no.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, env.no.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, t.proxy_url.c_str());
  if (!t.proxy_url.empty()) {
    CurlUrl p;
    if (p.parse(t.proxy_url, CURLU_GUESS_SCHEME) == CURLUE_OK) t.proxy_host = p.get(CURLUPART_HOST);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
}

void set_basic_auth(CURL* easy, const std::optional<BasicAuth>& auth) {
  if (!auth) return;
  curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(easy, CURLOPT_USERNAME, auth->user.c_str());
  curl_easy_setopt(easy, CURLOPT_PASSWORD, auth->password.c_str());
}

// Each header checked, in the order given.
Result<void> set_headers(Transfer& t, const HeaderList& headers) {
  bool expect_given = false;
  for (const auto& h : headers) {
    if (!is_token(h.name)) return fail(ErrorKind::InvalidInput, "{}: invalid header name {:?}", t.describe(), h.name);
    if (!is_field_value(h.value))
      return fail(ErrorKind::InvalidInput, "{}: invalid value of header {}", t.describe(), h.name);
    if (ascii::iequals(h.name, "expect")) expect_given = true;
    // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // An unanswered "Expect: 100-continue" costs a second per upload.
  if (!expect_given) t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

// The body kept for the upload; answers its size, none when unknown. A file range must
// have been opened into a source before.
Result<std::optional<std::uint64_t>> take_body(Transfer& t, RequestBody&& body) {
  std::optional<std::uint64_t> upload_size;
  if (auto* b = std::get_if<std::string>(&body)) {
    t.has_body = true;
    t.bytes = std::move(*b);
    upload_size = t.bytes.size();
  } else if (auto* s = std::get_if<BodySource>(&body)) {
    if (!s->read) return fail(ErrorKind::InvalidInput, "{}: request body source without a reader", t.describe());
    t.has_body = true;
    t.source = std::move(*s);
    upload_size = t.source.length;
    t.up_buf.resize(kUploadChunk);
  } else if (std::holds_alternative<FileRange>(body)) {
    return fail(ErrorKind::InvalidInput, "{}: file body not opened", t.describe());
  }
  return upload_size;
}

// The method, and the upload callbacks when there is a body.
void set_method_and_upload(Transfer& t, std::optional<std::uint64_t> upload_size) {
  CURL* easy = t.easy;
  if (t.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (t.method != "GET" || t.has_body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
  if (!t.has_body) return;
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
  curl_easy_setopt(easy, CURLOPT_READDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                   upload_size ? static_cast<curl_off_t>(*upload_size) : static_cast<curl_off_t>(-1));
}

}  // namespace

Result<void> Transfer::setup(ClientRequest&& req) {
  method = std::move(req.method);
  url = std::move(req.url);
  shown_url = redact_url(url);
  auto target = check_target(*this);
  if (!target) return fail(std::move(target.error()));

  easy = curl_easy_init();
  if (!easy) return fail("{}: curl_easy_init failed", describe());
  set_transport(*this);
  set_limits_and_protocol(easy, core->options, req.timeout);
  set_proxy(*this, *target);
  if (!core->extra_cas.empty()) trust_extra_cas(easy, core->extra_cas);
  set_basic_auth(easy, req.basic_auth);
  if (auto headers = set_headers(*this, req.headers); !headers) return headers;
  auto upload_size = take_body(*this, std::move(req.body));
  if (!upload_size) return fail(std::move(upload_size.error()));
  set_method_and_upload(*this, *upload_size);
  return {};
}

}  // namespace marlith::platform::http_client_detail
