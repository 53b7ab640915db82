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

// Above this much unread response data the transfer is paused until the reader catches up.
constexpr std::size_t kHighWater = 1 << 20;
constexpr std::size_t kLowWater = kHighWater / 4;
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

bool has_location(const std::vector<Header>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const Header& h) { return ascii::iequals(h.name, "location"); });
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

void Transfer::capture_head() {
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long v = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &v);
  switch (v) {
    case CURL_HTTP_VERSION_1_0: http_version = 10; break;
    case CURL_HTTP_VERSION_1_1: http_version = 11; break;
    case CURL_HTTP_VERSION_2_0: http_version = 20; break;
    case CURL_HTTP_VERSION_3: http_version = 30; break;
    default: http_version = 0;
  }
  curl_off_t len = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  if (len >= 0) content_length = static_cast<std::uint64_t>(len);
  headers = HeaderList(std::move(head_fields));
  head_fields.clear();
}

void Transfer::deliver_head() {
  if (head_ready) return;
  capture_head();
  head_ready = true;
  head_op.complete({});
}

// Moves buffered bytes into a waiting reader's buffer, and completes the read once it
// holds enough, or at the end.
void Transfer::satisfy_read() {
  if (!read_op) return;
  if (draining) {
    satisfy_drain();
    return;
  }
  if (std::size_t avail = buffered(); avail > 0 && read_got < read_buf.size()) {
    std::size_t n = std::min(avail, read_buf.size() - read_got);
    std::memcpy(read_buf.data() + read_got, down.data() + down_off, n);
    read_got += n;
    down_off += n;
    if (down_off == down.size()) {
      down.clear();
      down_off = 0;
    } else if (down_off >= kHighWater) {
      // A reader that never quite catches up would otherwise keep every byte of the
      // body: drop the read prefix once it passes the high-water mark.
      down.erase(0, down_off);
      down_off = 0;
    }
  }
  // A pending read with room takes every received byte, so the transfer pauses only
  // while no read waits: a large `read_min` cannot stall it.
  const bool cancelled = failure && failure->is(ErrorKind::Cancelled);
  if (read_got >= read_min || (read_got > 0 && state == State::Done && !cancelled)) {
    complete_read(read_got);
    return;
  }
  if (state != State::Done) return;
  if (failure) read_op.complete(std::unexpected(*failure));
  else complete_read(0);
}

// Completes the drain at the end of the body, once a full sink has taken what it left.
void Transfer::satisfy_drain() {
  if (state != State::Done) return;
  if (!failure && buffered() > 0) return;
  draining = false;
  sink = nullptr;
  down.clear();
  down_off = 0;
  if (failure) read_op.complete(std::unexpected(*failure));
  else read_op.complete(std::size_t{0});
}

void Transfer::start_drain(BodySink s, Pending<std::size_t> op) {
  if (read_op) {
    op.complete(fail("{}: the body is already being read", describe()));
    return;
  }
  read_op = std::move(op);
  sink = std::move(s);
  draining = true;
  sink_full = buffered() > 0;
  // Bytes received before the drain began.
  if (sink_full) refill_sink();
  else satisfy_drain();
}

// Offers what a full sink left, and lets the transfer receive again once it is taken.
void Transfer::refill_sink() {
  if (!draining || !read_op) return;
  if (std::size_t avail = buffered(); avail > 0) {
    auto took = sink(std::span<const char>(down.data() + down_off, avail));
    if (!took) {
      Error stopped = Error::of_kind(ErrorKind::Cancelled, "{}: body stopped by its reader", describe());
      if (state != State::Done) return abort(std::move(stopped));
      failure = std::move(stopped);
      satisfy_drain();
      return;
    }
    down_off += std::min(*took, avail);
    if (down_off < down.size()) return;
    down.clear();
    down_off = 0;
  }
  sink_full = false;
  if (state == State::Done) {
    satisfy_drain();
    return;
  }
  if (recv_paused) {
    recv_paused = false;
    // May call on_write at once with the data curl held back.
    curl_easy_pause(easy, send_paused ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  }
}

// on_write of a drain.
std::size_t Transfer::sink_write(char* p, std::size_t len) {
  if (sink_full) {
    // Kept behind what the sink left; past the high-water mark curl holds the rest.
    if (buffered() >= kHighWater) {
      recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    down.append(p, len);
    return len;
  }
  auto took = sink(std::span<const char>(p, len));
  if (!took) {
    sink_stopped = true;
    return 0;  // curl ends the transfer with a write error
  }
  if (*took < len) {
    sink_full = true;
    down.append(p + *took, len - *took);
  }
  return len;
}

void Transfer::complete_read(std::size_t n) {
  read_buf = {};
  read_got = 0;
  read_min = 1;
  read_op.complete(n);
}

void Transfer::start_read(std::span<char> buf, std::size_t at_least, Pending<std::size_t> op) {
  if (read_op) {
    op.complete(fail("{}: the body is already being read", describe()));
    return;
  }
  if (buf.empty()) {
    op.complete(std::size_t{0});
    return;
  }
  read_op = std::move(op);
  read_buf = buf;
  read_got = 0;
  read_min = std::clamp<std::size_t>(at_least, 1, buf.size());
  satisfy_read();
  resume_receiving();
}

void Transfer::resume_receiving() {
  if (!recv_paused || state != State::Running || buffered() > kLowWater) return;
  recv_paused = false;
  // May call on_write at once with the data curl held back.
  curl_easy_pause(easy, send_paused ? CURLPAUSE_SEND : CURLPAUSE_CONT);
}

size_t Transfer::on_write(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  t->deliver_head();
  if (t->draining) return t->sink_write(p, len);
  if (t->buffered() >= kHighWater) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t direct = 0;
  if (t->read_op && t->buffered() == 0) {
    // Straight into the waiting reader's buffer.
    direct = std::min(len, t->read_buf.size() - t->read_got);
    std::memcpy(t->read_buf.data() + t->read_got, p, direct);
    t->read_got += direct;
  }
  t->down.append(p + direct, len - direct);
  t->satisfy_read();
  return len;
}

size_t Transfer::on_header(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->head_ready) return len;  // trailers
  std::string_view line(p, len);
  if (line.starts_with("HTTP/")) {
    t->head_fields.clear();
    return len;
  }
  std::string_view content = ascii::trim_line_ows(line);
  if (content.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;
    // A redirect that curl follows shows only its head; the next answer's body proves it was not final.
    if (t->core->options.max_redirects > 0 && code >= 300 && code < 400 && has_location(t->head_fields)) return len;
    t->deliver_head();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->head_fields.empty()) {
    // obsolete line folding: the continuation joins the previous value
    auto& last = t->head_fields.back();
    last.value += " ";
    last.value += content;
    return len;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  t->head_fields.push_back(
      {std::string(content.substr(0, colon)), std::string(ascii::trim_line_ows(content.substr(colon + 1)))});
  return len;
}

}  // namespace marlith::platform::http_client_detail
