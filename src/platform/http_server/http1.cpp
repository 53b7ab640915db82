// http1.cpp: HTTP/1.x on one connection: Beast's parser, our own response writer, keep-alive.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/cached_read.hpp"
#include "platform/http_server/connection.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace marlith::platform::http {

namespace {

namespace beast = boost::beast;
using boost::system::error_code;

// Body bytes after the response that are read and dropped to keep a
// connection alive; a longer rest closes it instead.
constexpr std::uint64_t drain_limit = 64 * 1024;
// After a response to a request whose body was left unread, the rest is read
// and dropped for this long before closing, so the client's unread bytes do
// not turn the close into a reset that destroys the response in flight.
constexpr auto linger_time = std::chrono::milliseconds(2000);
constexpr std::uint64_t linger_bytes = 1024 * 1024;
constexpr std::size_t body_read_chunk = 64 * 1024;
// The most one sendfile call is asked to move, so one job on the blocking
// pool stays short even when the client drains as fast as the kernel fills.
constexpr std::uint64_t sendfile_step = 4 * 1024 * 1024;
// The most one sendfile on the event loop is asked to move; the socket's
// buffer usually takes less. A round slower than `slow_round` in which the
// disk was read sends the rest of the file through the pool.
constexpr std::uint64_t loop_step = 2 * 1024 * 1024;
constexpr auto slow_round = std::chrono::milliseconds(4);

// A descriptor closed with its last owner.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the sendfile rounds of one body keep between its spans: whether the
// rounds still run on the event loop, and the socket's duplicate for the pool.
struct FileSend {
  bool in_loop = true;
  std::shared_ptr<OwnedFd> out;
};

// Fills the Request from Beast's callbacks; body bytes go to `dest`.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : request_(r) {}
  std::span<char> dest;
  std::size_t used = 0;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.reset(std::string_view(method.data(), method.size()), std::string_view(target.data(), target.size()),
                   version >= 11 ? Version::Http11 : Version::Http10);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code&) override {
    request_.headers().add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t take(beast::string_view body) {
    std::size_t n = std::min(body.size(), dest.size() - used);
    std::memcpy(dest.data() + used, body.data(), n);
    used += n;
    return n;
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  Request& request_;
};

// The codings of a Transfer-Encoding value, empty list elements skipped (RFC 9110 5.6.1).
std::vector<std::string_view> transfer_codings(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && ascii::is_ows(item.front())) item.remove_prefix(1);
    while (!item.empty() && ascii::is_ows(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// uri-host [ ":" port ] as RFC 3986 spells an authority without user info: letters,
// digits, "-._~", sub-delims, percent escapes, and ':' '[' ']' for ports and IP literals.
bool valid_host_value(std::string_view host) {
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=%:[]").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A head whose body length or host is in doubt (RFC 9112 6.1, 3.2): 400 when the last
// transfer coding is not chunked, when an HTTP/1.0 request carries one at all, or when
// an HTTP/1.1 request names no host or a request names several; 501 for a coding under
// chunked that this server cannot undo. Each such answer closes the connection: what
// follows the head cannot be told apart from a next request.
std::optional<unsigned> head_refusal(const Request& request, bool chunked) {
  std::size_t hosts = 0;
  std::size_t encodings = 0;
  std::string_view host, encoding;
  for (const Headers::Field f : request.headers()) {
    if (ascii::iequals(f.name, "host")) {
      ++hosts;
      host = f.value;
    } else if (ascii::iequals(f.name, "transfer-encoding")) {
      ++encodings;
      encoding = f.value;
    }
  }
  if (encodings > 0) {
    if (encodings > 1 || !chunked || request.version() != Version::Http11) return 400;
    const std::vector<std::string_view> codings = transfer_codings(encoding);
    if (codings.empty() || !ascii::iequals(codings.back(), "chunked")) return 400;
    if (codings.size() > 1) return 501;
  }
  if (hosts > 1 || (hosts == 0 && request.version() == Version::Http11)) return 400;
  if (hosts == 1 && !valid_host_value(host)) return 400;
  return std::nullopt;
}

// An absolute-form target names the authority itself, and the Host field is then
// ignored for it (RFC 9112 3.2.2): the field takes the target's authority. 400 for a
// scheme other than http or https, or an authority that is no host.
std::optional<unsigned> take_target_authority(Request& request) {
  const std::string_view t = request.target();
  if (t.starts_with('/')) return std::nullopt;
  const std::size_t sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = t.substr(0, sep);
  if (!ascii::iequals(scheme, "http") && !ascii::iequals(scheme, "https")) return 400;
  const std::string_view rest = t.substr(sep + 3);
  const std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  if (authority.empty() || !valid_host_value(authority)) return 400;
  request.headers().set("host", authority);
  return std::nullopt;
}

// The version of a whole request line (its CR LF excluded): a later HTTP/1 minor
// version is taken as 1.1, the highest this server speaks (RFC 9110 2.5), by
// rewriting it in place; 505 for a later major version. Other forms are left to
// the parser.
std::optional<unsigned> settle_version(std::span<char> line) {
  if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
  if (line.size() < 9) return std::nullopt;
  const std::span<char> v = line.last(8);
  if (std::string_view(v.data(), 5) != "HTTP/" || v[6] != '.' || line[line.size() - 9] != ' ') return std::nullopt;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return std::nullopt;
  if (v[5] >= '2') return 505;
  if (v[5] == '1' && v[7] > '1') v[7] = '1';
  return std::nullopt;
}

void append_number(std::string& out, std::uint64_t v, int base = 10) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

class Http1 final : public Driver, public BodySource, public RouteDeadline {
 public:
  explicit Http1(Connection& c) : c_(c) {}

  asio::awaitable<void> run();

  void drain() override {
    if (idle_) c_.close();
  }
  void kill() override { c_.cancel.emit(asio::cancellation_type::terminal); }
  void expired(Watchdog::Kind kind) override {
    if (kind == Watchdog::Kind::Read && reading_body_) {
      // The handler hears of it from its body read; the answer becomes 408.
      body_stalled_ = true;
      error_code ec;
      c_.socket.cancel(ec);
      return;
    }
    if (kind != Watchdog::Kind::Route) {
      c_.close();
      return;
    }
    // The request runs on the connection's own task: cancelling that task
    // cancels the handler, and the router answers with the limit's status.
    route_passed_ = true;
    c_.cancel.emit(asio::cancellation_type::terminal);
  }

  void arm(std::chrono::milliseconds limit) override {
    route_passed_ = false;
    c_.watchdog.arm(Watchdog::Kind::Route, limit);
  }
  bool disarm() override {
    c_.watchdog.disarm(Watchdog::Kind::Route);
    return std::exchange(route_passed_, false);
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override;
  bool readable() const override;
  asio::awaitable<Result<void>> wait_readable() override;

 private:
  // Waits until the socket has bytes (or its end) under the body idle limit, holding
  // no buffer meanwhile.
  asio::awaitable<Result<void>> wait_for_body();
  // Why a body read or wait failed: a stalled body, a cancelled route or a lost connection.
  asio::awaitable<Error> body_read_failure(const boost::system::error_code& ec);
  enum class Head { Ok, Closed, Bad, TooLarge, TargetTooLong, VersionUnsupported };
  asio::awaitable<Head> read_head();
  asio::awaitable<bool> write_response(Response& r, bool head, bool& keep);
  bool format_head(Response& r, bool head, std::optional<std::uint64_t> length, bool& keep);
  asio::awaitable<bool> send_pieces(asio::const_buffer header, BodyStream& stream, std::optional<std::uint64_t> length,
                                    bool chunked, bool& keep);
  asio::awaitable<bool> send_file(asio::const_buffer header, const FileSpan& span, FileSend& state);
  asio::awaitable<bool> send_spans(asio::const_buffer header, BodyStream& stream, std::uint64_t length);
  template <typename Buffers>
  asio::awaitable<bool> write(const Buffers& buffers);
  asio::awaitable<bool> discard_rest(std::uint64_t max_bytes);
  asio::awaitable<void> linger();
  asio::awaitable<void> answer_and_close(unsigned status);

  Connection& c_;
  Request request_;
  std::optional<RequestParser> parser_;
  std::string out_;
  bool idle_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool broken_ = false;        // the body's framing is lost: no further request can be read
  bool reading_body_ = false;  // a body read waits on the socket under the idle limit
  bool body_stalled_ = false;  // the body sent nothing for the idle limit
  bool bad_chunks_ = false;    // the body's chunked framing did not parse
  bool body_fast_ = false;     // a body read filled its buffer
  bool route_passed_ = false;
};

template <typename Buffers>
asio::awaitable<bool> Http1::write(const Buffers& buffers) {
  // Nothing to send (the end of a body whose last piece already went out):
  // an empty write would still cost a round through the scheduler.
  const std::size_t total = asio::buffer_size(buffers);
  if (total == 0) co_return true;
  // Most answers fit the socket's buffer. The socket is non-blocking, so a
  // direct write never waits, and when it takes everything the answer is
  // done without a round through the scheduler.
  error_code ec;
  std::size_t done = c_.socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    done = 0;
  } else if (ec) {
    co_return false;
  }
  if (done == total) co_return true;
  // What the socket did not take yet (the callers pass at most four buffers).
  std::array<asio::const_buffer, 4> rest{};
  std::size_t count = 0;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::const_buffer b = *it;
    const std::size_t skip = std::min(done, b.size());
    b += skip;
    done -= skip;
    if (b.size() > 0) rest.at(count++) = b;
  }
  c_.watchdog.arm(Watchdog::Kind::Write, c_.options.write_timeout);
  auto [wec, n] = co_await asio::async_write(c_.socket, rest, asio::as_tuple(asio::use_awaitable));
  c_.watchdog.disarm(Watchdog::Kind::Write);
  co_return !wec;
}

asio::awaitable<Http1::Head> Http1::read_head() {
  parser_.emplace(request_);
  parser_->header_limit(c_.options.max_header_bytes);
  parser_->body_limit(boost::none);  // the route's cap is applied by the body reader
  parser_->eager(false);
  // Beast's limit applies to what one call has not yet consumed, and it takes
  // whole fields as they arrive: the cap on the whole head is kept here, by
  // never showing the parser more than the head may still hold.
  std::size_t room = c_.options.max_header_bytes;
  bool line_seen = false;
  while (true) {
    if (!c_.in.empty()) {
      error_code ec;
      std::string_view data = c_.in.data();
      const std::size_t shown = std::min(data.size(), room);
      if (!line_seen) {
        // The request line is judged whole before the parser sees it.
        const std::size_t eol = data.substr(0, shown).find('\n');
        if (eol == std::string_view::npos) {
          if (shown == room) co_return Head::TargetTooLong;
          if (!co_await c_.fill()) co_return Head::Closed;
          continue;
        }
        line_seen = true;
        if (settle_version(c_.in.writable_data().first(eol))) co_return Head::VersionUnsupported;
      }
      std::size_t n = parser_->put(asio::const_buffer(data.data(), shown), ec);
      c_.in.consume(n);
      room -= n;
      if (!ec && parser_->is_header_done()) co_return Head::Ok;
      if (ec == beast::http::error::header_limit) co_return Head::TooLarge;
      if (ec && ec != beast::http::error::need_more) co_return Head::Bad;
      // The head does not end within the cap.
      if (shown == room + n) co_return Head::TooLarge;
    }
    if (!co_await c_.fill()) co_return Head::Closed;
  }
}

asio::awaitable<Result<std::size_t>> Http1::read_some(std::span<char> into) {
  if (parser_->is_done()) co_return 0;
  if (broken_) co_return fail(ErrorKind::Io, "request body framing is broken");
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write(asio::const_buffer(cont.data(), cont.size())))
      co_return fail(ErrorKind::Io, "connection lost while sending 100 Continue");
  }
  while (true) {
    if (!c_.in.empty()) {
      parser_->dest = into;
      parser_->used = 0;
      error_code ec;
      std::string_view data = c_.in.data();
      std::size_t n = parser_->put(asio::const_buffer(data.data(), data.size()), ec);
      c_.in.consume(n);
      if (ec && ec != beast::http::error::need_more) {
        broken_ = true;
        bad_chunks_ = true;
        co_return fail(ErrorKind::InvalidInput, "malformed request body: {}", ec.message());
      }
      if (parser_->used > 0 || parser_->is_done()) co_return parser_->used;
      if (n > 0) continue;
    }
    if (boost::system::error_code aec; c_.in.empty() && c_.socket.available(aec) == 0 && !aec) {
      if (auto waited = co_await wait_for_body(); !waited) co_return fail(std::move(waited.error()));
    }
    // Large reads ask for large pieces once the body arrives fast (one receive per 16 KiB
    // was most of an upload's cost); a body that trickles keeps the small buffer.
    auto room = c_.in.prepare(into.size() >= body_read_chunk && body_fast_ ? body_read_chunk : 16 * 1024);
    reading_body_ = true;
    c_.watchdog.arm(Watchdog::Kind::Read, c_.options.body_idle_timeout);
    auto [ec, n] =
        co_await c_.socket.async_read_some(asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
    c_.watchdog.disarm(Watchdog::Kind::Read);
    reading_body_ = false;
    if (ec) co_return fail(co_await body_read_failure(ec));
    if (n == room.size()) body_fast_ = true;
    c_.in.commit(n);
  }
}

bool Http1::readable() const {
  if (parser_->is_done() || broken_ || !c_.in.empty() || (expect_continue_ && !continue_sent_)) return true;
  boost::system::error_code ec;
  return c_.socket.available(ec) > 0 || ec;
}

asio::awaitable<Result<void>> Http1::wait_readable() {
  if (readable()) co_return Result<void>{};
  co_return co_await wait_for_body();
}

asio::awaitable<Result<void>> Http1::wait_for_body() {
  // A slow client's wait holds no read buffer.
  c_.in.release();
  reading_body_ = true;
  c_.watchdog.arm(Watchdog::Kind::Read, c_.options.body_idle_timeout);
  auto [ec] = co_await c_.socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  c_.watchdog.disarm(Watchdog::Kind::Read);
  reading_body_ = false;
  if (!ec) co_return Result<void>{};
  co_return fail(co_await body_read_failure(ec));
}

asio::awaitable<Error> Http1::body_read_failure(const boost::system::error_code& ec) {
  broken_ = true;
  if (body_stalled_) co_return stalled_body(c_.options);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return Error("reading the request body was cancelled", ErrorKind::Cancelled);
  co_return Error(fmt::format("connection lost while reading the request body: {}", ec.message()), ErrorKind::Io);
}

asio::awaitable<bool> Http1::discard_rest(std::uint64_t max_bytes) {
  char sink[4096];
  std::uint64_t total = 0;
  while (!parser_->is_done()) {
    auto n = co_await read_some(std::span<char>(sink, sizeof sink));
    if (!n) co_return false;
    total += *n;
    if (total > max_bytes) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Http1::linger() {
  boost::system::error_code ec;
  c_.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  c_.watchdog.arm(Watchdog::Kind::Read, linger_time);
  char sink[4096];
  std::uint64_t total = 0;
  while (total < linger_bytes) {
    auto [rec, n] = co_await c_.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
}

asio::awaitable<void> Http1::answer_and_close(unsigned status) {
  Response r(status);
  bool keep = false;
  request_.reset("GET", "/", Version::Http11);
  co_await write_response(r, false, keep);
  co_await linger();
}

asio::awaitable<void> Http1::run() {
  request_.set_remote(c_.remote);
  request_.set_route_deadline(this);
  bool first = true;
  while (true) {
    if (c_.in.empty()) {
      if (c_.draining) break;
      // A fresh connection keeps the header deadline armed since accept.
      if (!first) c_.watchdog.arm(Watchdog::Kind::Read, c_.options.idle_timeout);
      idle_ = true;
      bool got = co_await c_.fill();
      idle_ = false;
      if (!got) break;
    }
    if (!first) c_.watchdog.arm(Watchdog::Kind::Read, c_.options.header_timeout);
    Head head = co_await read_head();
    c_.watchdog.disarm(Watchdog::Kind::Read);
    if (head == Head::Closed) break;
    if (head != Head::Ok) {
      co_await answer_and_close(head == Head::Bad             ? 400
                                : head == Head::TooLarge      ? 431
                                : head == Head::TargetTooLong ? 414
                                                              : 505);
      break;
    }
    if (auto refused = head_refusal(request_, parser_->chunked())) {
      co_await answer_and_close(*refused);
      break;
    }
    if (auto refused = take_target_authority(request_)) {
      co_await answer_and_close(*refused);
      break;
    }

    bool has_body = !parser_->is_done();
    auto declared = parser_->content_length();
    request_.body().reset(this, has_body,
                          declared ? std::optional<std::uint64_t>(*declared) : std::optional<std::uint64_t>());
    auto expect = request_.headers().get("expect");
    expect_continue_ =
        has_body && request_.version() == Version::Http11 && expect && ascii::iequals(*expect, "100-continue");
    continue_sent_ = false;
    broken_ = false;
    body_stalled_ = false;
    bad_chunks_ = false;
    body_fast_ = false;

    Response response = co_await call_app(c_, request_);
    if (body_stalled_) {
      // Whatever the handler made of its failed read, the client stopped sending.
      // The router has answered 408 already; an app without one gets it here.
      if (response.status != 408) response = stalled_body_answer();
      bool keep = false;
      co_await write_response(response, false, keep);
      break;
    }
    if (bad_chunks_) {
      // Whatever the handler made of it (a form that does not parse), the framing is at fault.
      // The router has answered so already; an app without one gets it here.
      if (response.status != 400) response = malformed_body_answer();
      bool keep = false;
      co_await write_response(response, false, keep);
      co_await linger();
      break;
    }

    bool keep = parser_->keep_alive() && !c_.draining;
    bool unread = !parser_->is_done();
    if (unread) {
      // A client waiting for 100 Continue may never send the body; any other
      // rest is dropped after the response when it is short.
      auto rest = parser_->content_length_remaining();
      bool short_rest = !broken_ && !(expect_continue_ && !continue_sent_) && rest && *rest <= drain_limit;
      if (!short_rest) keep = false;
    }
    bool is_head = request_.method() == "HEAD";
    if (!co_await write_response(response, is_head, keep)) break;
    if (unread) {
      if (keep && !co_await discard_rest(drain_limit)) keep = false;
      if (!keep) {
        co_await linger();
        break;
      }
    }
    if (!keep) break;
    first = false;
  }
}

// The status line and the headers into `out_`, with the body's framing: a length, the
// end of an HTTP/1.0 connection, or chunks. True when the body goes out in chunks.
bool Http1::format_head(Response& r, bool head, std::optional<std::uint64_t> length, bool& keep) {
  const bool http10 = request_.version() == Version::Http10;
  const bool has_body = status_has_body(r.status);
  const bool send_body = has_body && !head;

  out_.clear();
  out_ += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out_, r.status);
  out_ += ' ';
  if (r.reason && !r.reason->empty()) {
    out_ += *r.reason;
  } else {
    auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(r.status));
    if (!reason.starts_with('<')) out_.append(reason.data(), reason.size());  // "<unknown-status>"
  }

  out_ += "\r\n";
  for (auto f : r.headers) {
    if (is_connection_field(f.name)) continue;
    out_.append(f.name);
    out_ += ": ";
    out_.append(f.value);
    out_ += "\r\n";
  }
  bool chunked = false;
  if (has_body) {
    if (length) {
      out_ += "content-length: ";
      append_number(out_, *length);
      out_ += "\r\n";
    } else if (http10) {
      if (send_body) keep = false;  // the end of the body is the end of the connection
    } else if (!head) {
      out_ += "transfer-encoding: chunked\r\n";
      chunked = true;
    }
  }
  if (!keep && !http10) out_ += "connection: close\r\n";
  if (keep && http10) out_ += "connection: keep-alive\r\n";
  out_ += "\r\n";
  return chunked;
}

asio::awaitable<bool> Http1::write_response(Response& r, bool head, bool& keep) {
  const bool send_body = status_has_body(r.status) && !head;
  const auto length = body_length(r.body);
  const bool chunked = format_head(r, head, length, keep);

  asio::const_buffer header(out_.data(), out_.size());
  if (!send_body || r.body.index() != 3) {
    std::string_view bytes;
    if (send_body && r.body.index() == 1) bytes = std::get<1>(r.body);
    if (send_body && r.body.index() == 2) bytes = std::get<2>(r.body);
    std::array<asio::const_buffer, 2> bufs{header, asio::const_buffer(bytes.data(), bytes.size())};
    co_return co_await write(bufs);
  }

  // A streamed body: the head goes out with the first piece.
  auto& streamed = std::get<3>(r.body);
  if (length && !chunked) {
    auto span = streamed.stream->file_span();
    if (!span) span = streamed.stream->memory_file();
    if (span && span->length == *length) {
      FileSend state;
      bool sent = co_await send_file(header, *span, state);
      if (!sent) keep = false;
      co_return sent;
    }
    if (streamed.stream->offers_spans()) {
      bool sent = co_await send_spans(header, *streamed.stream, *length);
      if (!sent) keep = false;
      co_return sent;
    }
  }
  co_return co_await send_pieces(header, *streamed.stream, length, chunked, keep);
}

// A streamed body piece by piece (in chunks when `chunked`), the head with the first;
// a body that ends short of or runs past its length closes the connection.
asio::awaitable<bool> Http1::send_pieces(asio::const_buffer header, BodyStream& stream,
                                         std::optional<std::uint64_t> length, bool chunked, bool& keep) {
  std::uint64_t sent = 0;
  bool head_pending = true;
  char size_line[24];
  while (true) {
    auto piece = co_await stream.next();
    if (!piece) {
      log::debug(log_target, "response body aborted", {{"error", piece.error()}});
      if (head_pending) co_await write(header);
      keep = false;
      co_return false;
    }
    std::string_view data = *piece;
    if (data.empty()) {
      if (length && sent != *length) {
        log::warn(log_target, "response body shorter than its length", {{"length", *length}, {"sent", sent}});
        if (head_pending) co_await write(header);
        keep = false;
        co_return false;
      }
      static constexpr std::string_view last = "0\r\n\r\n";
      std::array<asio::const_buffer, 2> bufs{
          head_pending ? header : asio::const_buffer(),
          chunked ? asio::const_buffer(last.data(), last.size()) : asio::const_buffer()};
      co_return co_await write(bufs);
    }
    if (length && sent + data.size() > *length) {
      log::warn(log_target, "response body longer than its length", {{"length", *length}});
      if (head_pending) co_await write(header);
      keep = false;
      co_return false;
    }
    sent += data.size();
    std::size_t line_len = 0;
    if (chunked) {
      auto res = std::to_chars(size_line, size_line + 20, data.size(), 16);
      res.ptr[0] = '\r';
      res.ptr[1] = '\n';
      line_len = static_cast<std::size_t>(res.ptr + 2 - size_line);
    }
    std::array<asio::const_buffer, 4> bufs{
        head_pending ? header : asio::const_buffer(), asio::const_buffer(size_line, line_len),
        asio::const_buffer(data.data(), data.size()), chunked ? asio::const_buffer("\r\n", 2) : asio::const_buffer()};
    head_pending = false;
    if (!co_await write(bufs)) {
      keep = false;
      co_return false;
    }
  }
}

// sendfile has no MSG_NOSIGNAL: a peer gone away would raise SIGPIPE, which
// ends the process. It is held back for the call and taken. Returns the bytes
// moved or the negated errno.
std::int64_t sendfile_quiet(int out, int in, std::uint64_t offset, std::uint64_t want) {
  off_t at = static_cast<off_t>(offset);
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t n;
  do {
    n = ::sendfile(out, in, &at, static_cast<std::size_t>(want));
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  // The signal comes with EPIPE, and also with a short count when the peer
  // goes away after some of the bytes went out; a full count met no EPIPE.
  sigset_t pending;
  sigemptyset(&pending);
  if (n != static_cast<ssize_t>(want)) sigpending(&pending);
  if (sigismember(&pending, SIGPIPE)) {
    timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n >= 0 ? n : -err;
}

// What the calling thread has had read from the disk so far, in blocks.
long disk_reads() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_inblock;
}

// True when the first and last bytes of the run are in the page cache, so a
// sendfile of it is a copy, not a wait for the disk (a run is read ahead as
// one). Unknown (a file system without the check) counts as not cached.
bool cached(int fd, std::uint64_t offset, std::uint64_t length) {
  char byte;
  for (std::uint64_t at : {offset, offset + length - 1}) {
    const CachedRead r = read_if_cached(fd, std::span<char>(&byte, 1), at);
    if (r.kind != CachedRead::Kind::Read || r.bytes != 1) return false;
  }
  return true;
}

// A body that lies in a file goes from the page cache to the socket in the
// kernel. While its pages are cached, sendfile runs on the event loop into the
// non-blocking socket, as far as the socket takes, and waits for room between
// rounds. A run the disk must read first goes to the blocking pool, as every
// file read does, through a duplicate of the socket's descriptor: a connection
// closed by its write deadline or a forced shutdown meanwhile shuts the shared
// socket down, so the job fails at once, and its descriptor number cannot be
// reused under it. A loop round that still took long (the cache check passed
// but the disk was read) sends the rest of the file from the pool.
asio::awaitable<bool> Http1::send_file(asio::const_buffer header, const FileSpan& span, FileSend& state) {
  c_.watchdog.arm(Watchdog::Kind::Write, c_.options.write_timeout);
  // The head is marked as more to come, so it leaves with the first file bytes.
  // As in write(), a direct send usually takes it all.
  const int flags = span.length > 0 ? MSG_MORE : 0;
  if (header.size() > 0) {
    error_code ec;
    const std::size_t n = c_.socket.send(header, flags, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      c_.watchdog.disarm(Watchdog::Kind::Write);
      co_return false;
    }
    if (!ec) header += n;
  }
  while (header.size() > 0) {
    auto [ec, n] = co_await c_.socket.async_send(header, flags, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      c_.watchdog.disarm(Watchdog::Kind::Write);
      co_return false;
    }
    header += n;
  }
  error_code nb;
  if (!c_.socket.native_non_blocking()) c_.socket.native_non_blocking(true, nb);
  bool in_loop = state.in_loop && !nb;
  std::shared_ptr<OwnedFd>& out = state.out;
  std::uint64_t offset = span.offset;
  std::uint64_t left = span.length;
  std::uint64_t checked = 0;  // the file was found cached up to here
  while (left > 0) {
    c_.watchdog.arm(Watchdog::Kind::Write, c_.options.write_timeout);
    std::int64_t n;
    // The socket takes less than a step per round: one check covers the step.
    if (in_loop && !span.in_memory && offset >= checked && cached(span.fd, offset, std::min(left, loop_step)))
      checked = offset + std::min(left, loop_step);
    if (in_loop && span.in_memory) {
      n = sendfile_quiet(c_.socket.native_handle(), span.fd, offset, std::min(left, loop_step));
    } else if (in_loop && offset < checked) {
      auto began = std::chrono::steady_clock::now();
      const long reads = disk_reads();
      n = sendfile_quiet(c_.socket.native_handle(), span.fd, offset, checked - offset);
      // Slow because the disk was read, not because the thread was preempted or the socket contended.
      if (std::chrono::steady_clock::now() - began > slow_round && disk_reads() != reads) in_loop = false;
    } else {
      if (!out) {
        out = std::make_shared<OwnedFd>(::dup(c_.socket.native_handle()));
        if (out->fd < 0) {
          log::warn(log_target, "cannot duplicate the socket for sendfile",
                    {{"error", std::string_view(std::strerror(errno))}});
          break;
        }
      }
      auto job = [out, in = span.fd, owner = span.owner, offset, want = std::min(left, sendfile_step)] {
        return sendfile_quiet(out->fd, in, offset, want);
      };
      n = co_await run_blocking(std::move(job));
    }
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      auto [ec] = co_await c_.socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      continue;
    }
    if (n == 0)
      log::warn(log_target, "response body shorter than its length",
                {{"length", span.length}, {"sent", span.length - left}});
    if (n <= 0) break;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  c_.watchdog.disarm(Watchdog::Kind::Write);
  state.in_loop = in_loop;
  co_return left == 0;
}

// A body that grows in a file: each span goes out as above, the head with the
// first. The time between spans is the body's own wait (the file is still being
// written), not the client's, so the write deadline runs only while a span is sent.
asio::awaitable<bool> Http1::send_spans(asio::const_buffer header, BodyStream& stream, std::uint64_t length) {
  FileSend state;
  std::uint64_t sent = 0;
  while (true) {
    auto span = co_await stream.next_span();
    if (!span) {
      log::debug(log_target, "response body aborted", {{"error", span.error()}});
    } else if (span->length == 0 && sent != length) {
      log::warn(log_target, "response body shorter than its length", {{"length", length}, {"sent", sent}});
    } else if (span->length > length - sent) {
      log::warn(log_target, "response body longer than its length", {{"length", length}});
    } else if (span->length == 0) {
      co_return co_await write(header);  // the head, when the body is empty
    } else {
      if (!co_await send_file(header, *span, state)) co_return false;
      header = asio::const_buffer();
      sent += span->length;
      continue;
    }
    co_await write(header);
    co_return false;
  }
}

}  // namespace

asio::awaitable<void> serve_http1(Connection& c) {
  Http1 h(c);
  DriverScope driving(c, h);
  co_await h.run();
}

}  // namespace marlith::platform::http
