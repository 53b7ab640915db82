// transfer.cpp: a transfer from its request to the end of its response.
#include "platform/http_client/transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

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

Transfer::~Transfer() {
  if (easy) {
    if (in_multi) curl_multi_remove_handle(core->multi, easy);
    curl_easy_cleanup(easy);
  }
  if (header_list) curl_slist_free_all(header_list);
}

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

// On the strand, with head_op armed.
void Transfer::begin() {
  if (state != State::Idle) return;
  state = State::Running;
  core->active.emplace(this, shared_from_this());
  in_multi = true;
  if (CURLMcode m = curl_multi_add_handle(core->multi, easy); m != CURLM_OK) {
    in_multi = false;
    finish(Error::msg("{}: {}", describe(), curl_multi_strerror(m)));
  }
}

void Transfer::abort(Error e) {
  if (state == State::Done) return;
  finish(std::move(e));
}

void Transfer::complete(CURLcode rc) {
  if (rc == CURLE_OK) {
    finish(std::nullopt);
    return;
  }
  if (up_error && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_READ_ERROR)) {
    finish(up_error->context(fmt::format("{}: sending the request body", describe())));
    return;
  }
  if (sink_stopped && rc == CURLE_WRITE_ERROR) {
    finish(Error::of_kind(ErrorKind::Cancelled, "{}: body stopped by its reader", describe()));
    return;
  }
  if (refusal && rc == CURLE_COULDNT_CONNECT) {
    finish(refusal->context(fmt::format("{}: could not connect", describe())));
    return;
  }
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Other;
  Error e = Error::of_kind(kind, "{}: {}", describe(), text);
  // Marked so bucket health can tell a dead peer from other failures without reading text;
  // a connection closed with no answer at all ("Empty reply from server") is a broken one.
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_SEND_ERROR ||
      rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING)
    e.set_code({ErrorCode::Domain::Connect, 0});
  finish(std::move(e));
}

void Transfer::finish(std::optional<Error> err) {
  if (state == State::Done) return;
  auto self = shared_from_this();
  bool was_running = state == State::Running;
  state = State::Done;
  if (easy) {
    if (in_multi) curl_multi_remove_handle(core->multi, easy);
    in_multi = false;
    if (!err && !head_ready) capture_head();
    curl_easy_cleanup(easy);
    easy = nullptr;
  }
  if (up_filling) up_cancel.emit(asio::cancellation_type::terminal);
  failure = std::move(err);
  if (head_op) {
    if (failure) head_op.complete(std::unexpected(*failure));
    else {
      head_ready = true;
      head_op.complete({});
    }
  }
  satisfy_read();
  if (was_running) core->active.erase(this);
}

}  // namespace marlith::platform::http_client_detail
