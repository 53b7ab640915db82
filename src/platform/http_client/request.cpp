// request.cpp: a request checked and turned into a curl easy handle with the client's options.
#include "platform/http_client/transfer.hpp"

#include <algorithm>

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

}  // namespace

Result<void> Transfer::setup(ClientRequest&& req) {
  method = std::move(req.method);
  url = std::move(req.url);
  shown_url = redact_url(url);
  if (!is_token(method)) return fail(ErrorKind::InvalidInput, "invalid HTTP method {:?}", method);
  CurlUrl parsed;
  if (auto rc = parsed.parse(url); rc != CURLUE_OK)
    return fail(ErrorKind::InvalidInput, "{}: invalid URL ({})", describe(), curl_url_strerror(rc));
  std::string scheme = parsed.get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return fail(ErrorKind::InvalidInput, "{}: only http and https URLs are fetched", describe());
  std::string host = parsed.get(CURLUPART_HOST);

  easy = curl_easy_init();
  if (!easy) return fail("{}: curl_easy_init failed", describe());
  const auto& o = core->options;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                   std::clamp(o.receive_buffer, kMinReceiveBuffer, static_cast<long>(CURL_MAX_READ_SIZE)));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  // Pooled connections outlive this transfer: their close goes to the client.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Core::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, core.get());
  if (!o.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (auto total = req.timeout ? req.timeout : o.total_timeout)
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
  // The proxy is chosen here rather than by curl so that a connect guard knows where a socket goes.
  if (o.proxy == ProxyMode::Environment) {
    proxy_url = core->proxy_env.for_url(scheme, host);
    if (!core->proxy_env.no.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, core->proxy_env.no.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
  if (!proxy_url.empty()) {
    CurlUrl p;
    if (p.parse(proxy_url, CURLU_GUESS_SCHEME) == CURLUE_OK) proxy_host = p.get(CURLUPART_HOST);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  if (!core->extra_cas.empty()) trust_extra_cas(easy, core->extra_cas);
  if (req.basic_auth) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, req.basic_auth->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, req.basic_auth->password.c_str());
  }

  bool expect_given = false;
  for (const auto& h : req.headers) {
    if (!is_token(h.name)) return fail(ErrorKind::InvalidInput, "{}: invalid header name {:?}", describe(), h.name);
    if (!is_field_value(h.value))
      return fail(ErrorKind::InvalidInput, "{}: invalid value of header {}", describe(), h.name);
    if (ascii::iequals(h.name, "expect")) expect_given = true;
    // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // An unanswered "Expect: 100-continue" costs a second per upload.
  if (!expect_given) header_list = curl_slist_append(header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

  std::optional<std::uint64_t> upload_size;
  if (auto* b = std::get_if<std::string>(&req.body)) {
    has_body = true;
    bytes = std::move(*b);
    upload_size = bytes.size();
  } else if (auto* s = std::get_if<BodySource>(&req.body)) {
    if (!s->read) return fail(ErrorKind::InvalidInput, "{}: request body source without a reader", describe());
    has_body = true;
    source = std::move(*s);
    upload_size = source.length;
    up_buf.resize(kUploadChunk);
  } else if (std::holds_alternative<FileRange>(req.body)) {
    return fail(ErrorKind::InvalidInput, "{}: file body not opened", describe());
  }

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || has_body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                     upload_size ? static_cast<curl_off_t>(*upload_size) : static_cast<curl_off_t>(-1));
  }
  return {};
}

}  // namespace marlith::platform::http_client_detail
