// http2.cpp: cleartext HTTP/2 on one connection over an nghttp2 server session; streams run concurrently.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/ascii.hpp"
#include "platform/cached_read.hpp"
#include "platform/http_server/connection.hpp"
#include "platform/http_server/shared_body.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace marlith::platform::http {

namespace {

// Frames gathered into one socket write: a download moves at about the pace of
// its writes, and one per 64 KiB was half the speed of one per 256 KiB.
constexpr std::size_t write_batch = 256 * 1024;
// What the output keeps of its storage while nothing is to be sent.
constexpr std::size_t idle_output = 64 * 1024;
// After a complete answer to a request whose body is still coming, the rest is
// read and dropped up to this much for this long before the stream is reset
// (NO_ERROR). Resetting at once makes clients that have not yet handed over
// their upload (curl among them) drop the answer they were given.
constexpr std::uint64_t drain_limit = 64 * 1024;
constexpr auto drain_time = std::chrono::milliseconds(2000);
// DATA frames are at most this long when the peer allows longer ones; with
// the batch it bounds what one connection holds of output.
constexpr std::int32_t max_data_frame = 256 * 1024;
// How much of a file the blocking pool reads ahead when its pages are not cached.
constexpr std::size_t file_warm = 1024 * 1024;
// A DATA payload from bytes in memory at least this long goes out by
// reference (one more iovec); a shorter one is cheaper copied.
constexpr std::size_t reference_from = 2048;
// After a closing GOAWAY, the client's bytes are read and dropped up to this much
// for this long before the socket closes.
constexpr std::uint64_t linger_bytes = 256 * 1024;
constexpr auto linger_time = std::chrono::milliseconds(2000);
// Pieces of one batch; a writev takes at most IOV_MAX (1024) of them.
constexpr std::size_t batch_pieces = 512;
// CONTINUATION frames one header block may take: enough for a block well past the
// header cap at the default frame size (it is decoded and answered 431), while a
// flood of small ones ends the connection.
constexpr std::size_t max_continuations = 32;

// A wake-up with one stored permit; everything here runs on one strand.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  void notify() { (void)ch_.try_send(boost::system::error_code{}); }
  // False when the waiter was cancelled.
  asio::awaitable<bool> wait() {
    auto [ec] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

 private:
  asio::experimental::channel<void(boost::system::error_code)> ch_;
};

class Http2;

struct Stream final : BodySource {
  Stream(Http2& o, std::int32_t i, asio::any_io_executor ex) : owner(o), id(i), data_ready(ex), chunk_taken(ex) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override;
  bool readable() const override { return inbox_at < inbox.size() || remote_done || closed || body_stalled; }
  asio::awaitable<Result<void>> wait_readable() override;
  // Waits for DATA under the idle limit, holding no inbox storage meanwhile.
  asio::awaitable<bool> wait_for_data();

  Http2& owner;
  std::int32_t id;
  Request request;
  std::string method, target, authority;
  std::uint32_t header_bytes = 0;
  bool too_large = false;
  bool host_added = false;

  // Request body, bounded by the stream's flow-control window.
  std::string inbox;
  std::size_t inbox_at = 0;
  bool remote_done = false;
  bool discard = false;  // the handler is done: later body bytes are dropped
  std::optional<std::uint64_t> declared;
  std::uint64_t received = 0;   // body bytes that arrived
  std::uint64_t discarded = 0;  // of them, dropped after the answer was complete
  Event data_ready;
  // The body idle limit, kept while the handler waits for DATA. One timer
  // trails the waits: a wait that starts while it runs costs nothing.
  std::optional<asio::steady_timer> idle_timer;
  bool idle_armed = false;
  bool waiting_body = false;
  std::chrono::steady_clock::time_point waiting_since;
  bool body_stalled = false;  // the client sent nothing for the idle limit

  // Response.
  Response response;
  // The body lies wholly in memory (owned, static or shared bytes). Frames
  // may reference it until they are written, so a closed stream waits in
  // retired_ for the write.
  bool whole = false;
  std::string_view full;
  std::size_t full_at = 0;
  std::string_view chunk;
  bool deferred = false, body_end = false, body_failed = false;
  // A body that lies in a file is read straight into the connection's output.
  std::optional<FileSpan> file;
  std::uint64_t file_framed = 0;  // bytes of it framed so far
  std::uint64_t file_sent = 0;    // bytes of it written to the output
  bool file_warming = false;      // the pool is reading its next pages
  bool file_failed = false;       // the file ended early or could not be read
  Event chunk_taken;
  bool answered = false;  // the last response frame went out
  bool reset_sent = false;
  std::optional<asio::steady_timer> drain_timer;

  bool closed = false;
  bool running = false;
  asio::cancellation_signal cancel;
};

class Http2 final : public Driver {
 public:
  explicit Http2(Connection& c)
      : c_(c),
        wake_(c.socket.get_executor()),
        tasks_done_(c.socket.get_executor()),
        writer_done_(c.socket.get_executor()) {}
  ~Http2() {
    *alive_ = false;
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

  void drain() override {
    if (!session_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake_.notify();
  }
  void kill() override {
    for (auto& [id, s] : streams_)
      if (s->running) s->cancel.emit(asio::cancellation_type::terminal);
  }
  void expired(Watchdog::Kind kind) override {
    if (ending_) {
      c_.close();
    } else if (kind == Watchdog::Kind::Read && session_ && header_block_open_) {
      end_session(NGHTTP2_ENHANCE_YOUR_CALM, "request header block not complete within the header time limit");
    } else if (kind == Watchdog::Kind::Read && session_) {
      // Idle: say goodbye, then the writer ends the connection.
      end_session(NGHTTP2_NO_ERROR, "");
    } else {
      c_.close();
    }
  }

  // Ends the connection with a GOAWAY that names the cause: its last stream is the
  // highest one whose request reached a handler, since nothing more is taken after it.
  void end_session(std::uint32_t code, std::string_view why) {
    if (ending_ || !session_) return;
    ending_ = true;
    if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_started_, code,
                              reinterpret_cast<const std::uint8_t*>(why.data()), why.size()) != 0)
      c_.close();
    wake_.notify();
  }

  void header_block_ended() {
    header_block_open_ = false;
    if (ending_) return;  // the linger's limit holds
    if (streams_.empty() && !stopping_) c_.watchdog.arm(Watchdog::Kind::Read, c_.options.idle_timeout);
    else c_.watchdog.disarm(Watchdog::Kind::Read);
  }

  void consumed(Stream& s, std::size_t n) {
    if (n == 0) return;
    if (s.closed || nghttp2_session_consume(session_, s.id, n) != 0) nghttp2_session_consume_connection(session_, n);
    wake_.notify();
  }
  // Asks the client to stop sending a body nobody reads; the answer is complete.
  void stop_upload(Stream& s) {
    if (s.reset_sent || s.closed || s.remote_done || !session_) return;
    s.reset_sent = true;
    if (s.drain_timer) s.drain_timer->cancel();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
    wake_.notify();
  }
  // The handler waits for more of the body from now on.
  void watch_body(Stream& s) {
    s.waiting_body = true;
    s.waiting_since = std::chrono::steady_clock::now();
    if (!s.idle_armed) arm_idle(s, c_.options.body_idle_timeout);
  }
  const ServerOptions& options() const { return c_.options; }
  void resume(Stream& s) {
    if (s.deferred && !s.closed) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    wake_.notify();
  }

 private:
  friend struct Stream;
  bool init();
  asio::awaitable<void> writer();
  void start(Stream& s);
  asio::awaitable<void> run_stream(Stream& s);
  bool submit(Stream& s);
  asio::awaitable<void> pump(Stream& s);
  void task_ended(Stream& s);
  void forget(Stream& s);
  void arm_idle(Stream& s, std::chrono::milliseconds after);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                       std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int before_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  void append_goaway(std::uint32_t code);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                           nghttp2_data_source*, void*);
  static int send_data(nghttp2_session*, nghttp2_frame*, const std::uint8_t*, std::size_t, nghttp2_data_source*, void*);
  static ssize_t frame_length(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t, std::int32_t, std::uint32_t,
                              void*);
  int send_file_data(Stream& s, std::size_t length);
  void warm(Stream& s);
  void put(std::string_view bytes);
  void end_own_piece();
  std::size_t pending() const { return out_.size() + referenced_; }
  void clear_output();

  Connection& c_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // The highest stream whose request was handed on; a GOAWAY that ends the
  // connection names it.
  std::int32_t last_started_ = 0;
  bool ending_ = false;  // a closing GOAWAY is queued: nothing more is read
  // The library's own closing GOAWAY was dropped; the writer sends this code instead.
  std::optional<std::uint32_t> goaway_instead_;
  // A header block has begun and not yet ended: nothing else may come between
  // its frames, so the whole connection waits on it, under the header limit.
  bool header_block_open_ = false;
  // Resets the client may send: a burst, refilled at a steady rate.
  struct ResetBudget {
    static constexpr double burst = 1000;
    static constexpr double per_second = 33;
    double tokens = burst;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    bool take() {
      const auto now = std::chrono::steady_clock::now();
      tokens = std::min(burst, tokens + std::chrono::duration<double>(now - at).count() * per_second);
      at = now;
      if (tokens < 1) return false;
      tokens -= 1;
      return true;
    }
  };
  ResetBudget resets_;
  Event wake_;
  Event tasks_done_;
  Event writer_done_;
  // Frames waiting for the socket; DATA payloads are put here directly, or,
  // from bytes in memory, referenced by a piece of their own.
  std::string out_;
  // The batch in order: a run of out_ (at, length) or referenced bytes (ref).
  struct Piece {
    const char* ref;
    std::size_t at, length;
  };
  std::vector<Piece> pieces_;
  std::size_t own_from_ = 0;    // start of out_'s run not yet in pieces_
  std::size_t referenced_ = 0;  // bytes the batch references
  std::vector<asio::const_buffer> buffers_;
  // Streams closed while the batch may reference their bytes; freed after the write.
  std::vector<std::unique_ptr<Stream>> retired_;
  // Lets a timer that already fired tell whether this driver is still there.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

Stream* stream_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

int Http2::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Http2*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // The same limit as an HTTP/1.1 head: a block trickled in CONTINUATION frames is cut off.
  self->header_block_open_ = true;
  self->c_.watchdog.arm(Watchdog::Kind::Read, self->c_.options.header_timeout);
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_unique<Stream>(*self, frame->hd.stream_id, self->c_.socket.get_executor());
  s->request.reset("", "", Version::Http2);
  s->request.set_remote(self->c_.remote);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
  self->streams_.emplace(frame->hd.stream_id, std::move(s));
  return 0;
}

int Http2::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                     std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
  auto* self = static_cast<Http2*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  Stream* s = stream_of(session, frame->hd.stream_id);
  if (!s || s->too_large) return 0;
  s->header_bytes += static_cast<std::uint32_t>(namelen + valuelen + 32);
  if (s->header_bytes > self->c_.options.max_header_bytes) {
    s->too_large = true;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n.starts_with(':')) {
    if (n == ":method") s->method = v;
    else if (n == ":path") s->target = v;
    else if (n == ":authority") s->authority = v;
    return 0;
  }
  // Pseudo-fields come first (nghttp2 enforces it), so the authority is known here.
  if (!s->host_added && !s->authority.empty()) {
    s->request.headers().add("host", s->authority);
    s->host_added = true;
  }
  if (n == "host" && s->host_added) return 0;
  s->request.headers().add(n, v);
  return 0;
}

int Http2::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Http2*>(ud);
  if (self->header_block_open_) self->header_block_ended();
  if (frame->hd.type == NGHTTP2_RST_STREAM && !self->resets_.take()) {
    // Streams opened and reset faster than any client needs: the rapid-reset flood.
    self->end_session(NGHTTP2_ENHANCE_YOUR_CALM, "streams reset too fast");
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = stream_of(session, frame->hd.stream_id);
  if (!s) return 0;
  bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->remote_done = end;
    self->start(*s);
    return 0;
  }
  if (end) {
    s->remote_done = true;
    s->data_ready.notify();
  }
  return 0;
}

int Http2::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Http2*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  Stream* s = stream_of(session, frame->hd.stream_id);
  if (!s) return 0;
  s->answered = true;
  if (s->remote_done) return 0;
  // The answer is complete while the client is still sending. A short rest is
  // taken and dropped; a long or slow one is stopped with a reset, as is the
  // rest of a body that already stalled.
  bool long_rest = s->body_stalled || !s->declared || *s->declared > s->received + drain_limit;
  if (long_rest) {
    self->stop_upload(*s);
    return 0;
  }
  s->drain_timer.emplace(self->c_.socket.get_executor());
  s->drain_timer->expires_after(drain_time);
  std::int32_t id = s->id;
  s->drain_timer->async_wait([self, id, alive = self->alive_](boost::system::error_code ec) {
    if (ec || !*alive) return;  // cancelled, or the stream is gone with its timer
    auto it = self->streams_.find(id);
    if (it != self->streams_.end() && !self->stopping_) self->stop_upload(*it->second);
  });
  return 0;
}

// nghttp2 ends a session it cannot go on with (a header block it cannot decode)
// with a GOAWAY naming the stream whose block it was reading, which no handler
// saw; that one is replaced by a GOAWAY naming the last stream handed on.
int Http2::before_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Http2*>(ud);
  if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR ||
      frame->goaway.last_stream_id <= self->last_started_)
    return 0;
  // The library takes no other GOAWAY once it has queued its own, so the writer
  // frames this one itself.
  self->ending_ = true;
  self->goaway_instead_ = frame->goaway.error_code;
  return NGHTTP2_ERR_CANCEL;
}

void Http2::append_goaway(std::uint32_t code) {
  const std::string_view why = code == NGHTTP2_COMPRESSION_ERROR ? "request header block could not be decoded" : "";
  const std::uint32_t length = 8 + static_cast<std::uint32_t>(why.size());
  const auto last = static_cast<std::uint32_t>(last_started_);
  const char head[] = {static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8),
                       static_cast<char>(length),
                       static_cast<char>(NGHTTP2_GOAWAY),
                       0,
                       0,
                       0,
                       0,
                       0,
                       static_cast<char>(last >> 24),
                       static_cast<char>(last >> 16),
                       static_cast<char>(last >> 8),
                       static_cast<char>(last),
                       static_cast<char>(code >> 24),
                       static_cast<char>(code >> 16),
                       static_cast<char>(code >> 8),
                       static_cast<char>(code)};
  out_.append(head, sizeof head);
  out_.append(why);
}

int Http2::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* ud) {
  auto* self = static_cast<Http2*>(ud);
  Stream* s = stream_of(session, id);
  if (s) s->received += len;
  if (!s || s->discard) {
    // Dropped, so the windows reopen at once and the connection keeps moving.
    if (nghttp2_session_consume(session, id, len) != 0) nghttp2_session_consume_connection(session, len);
    if (s && s->answered) {
      s->discarded += len;
      if (s->discarded > drain_limit) self->stop_upload(*s);
    }
    return 0;
  }
  if (s->inbox_at == s->inbox.size()) {
    s->inbox.clear();
    s->inbox_at = 0;
  }
  s->inbox.append(reinterpret_cast<const char*>(data), len);
  s->data_ready.notify();
  return 0;
}

int Http2::on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* ud) {
  auto* self = static_cast<Http2*>(ud);
  Stream* s = stream_of(session, id);
  if (!s) return 0;
  s->closed = true;
  if (s->drain_timer) s->drain_timer->cancel();
  std::size_t left = s->inbox.size() - s->inbox_at;
  if (left) nghttp2_session_consume_connection(session, left);
  s->inbox.clear();
  s->inbox_at = 0;
  s->data_ready.notify();
  s->chunk_taken.notify();
  if (s->running) {
    // Reset by the client: the handler's work is dropped. Emitted later, not
    // from inside nghttp2's callback; the stream's task keeps `self` alive.
    asio::post(self->c_.socket.get_executor(), [self, id] {
      auto it = self->streams_.find(id);
      if (it != self->streams_.end() && it->second->running) it->second->cancel.emit(asio::cancellation_type::terminal);
    });
  } else {
    self->forget(*s);
  }
  return 0;
}

// The payload is only measured here: send_data puts it into the output after
// the frame's head, without a copy into nghttp2's own frame buffer.
ssize_t Http2::read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                         nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  if (s->file) {
    std::uint64_t left = s->file->length - s->file_framed;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
    s->file_framed += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == left) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (s->whole) {
    std::size_t n = std::min(length, s->full.size() - s->full_at);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s->full_at + n == s->full.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (!s->chunk.empty()) {
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(length, s->chunk.size()));
  }
  if (s->body_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM
  if (s->body_end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  s->deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

int Http2::send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                     nghttp2_data_source* source, void* ud) {
  auto* self = static_cast<Http2*>(ud);
  auto* s = static_cast<Stream*>(source->ptr);
  std::string& out = self->out_;
  const std::size_t mark = out.size();
  const std::size_t pad = frame->data.padlen;
  out.append(reinterpret_cast<const char*>(framehd), 9);
  if (pad > 0) out.push_back(static_cast<char>(pad - 1));
  if (s->file) {
    int rv = self->send_file_data(*s, length);
    if (rv != 0) {
      out.resize(mark);
      return rv;
    }
  } else if (s->whole) {
    self->put(s->full.substr(s->full_at, length));
    s->full_at += length;
  } else {
    out.append(s->chunk.substr(0, length));
    s->chunk.remove_prefix(length);
    if (s->chunk.empty()) s->chunk_taken.notify();
  }
  if (pad > 1) out.append(pad - 1, '\0');
  // A full batch goes to the socket before more frames are made.
  return self->pending() >= write_batch || self->pieces_.size() >= batch_pieces ? NGHTTP2_ERR_PAUSE : 0;
}

void Http2::put(std::string_view bytes) {
  if (bytes.size() < reference_from) {
    out_.append(bytes);
    return;
  }
  end_own_piece();
  pieces_.push_back(Piece{bytes.data(), 0, bytes.size()});
  referenced_ += bytes.size();
}

void Http2::end_own_piece() {
  if (out_.size() > own_from_) pieces_.push_back(Piece{nullptr, own_from_, out_.size() - own_from_});
  own_from_ = out_.size();
}

void Http2::clear_output() {
  out_.clear();
  pieces_.clear();
  own_from_ = 0;
  referenced_ = 0;
  retired_.clear();
}

// Reads the next `length` bytes of the stream's file after the frame head
// already in the output. Only pages in the cache are read here, on the event
// loop; otherwise the frame waits while the pool reads ahead.
int Http2::send_file_data(Stream& s, std::size_t length) {
  if (s.file_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM
  if (s.file_warming) return NGHTTP2_ERR_WOULDBLOCK;
  const std::size_t at = out_.size();
  const std::uint64_t offset = s.file->offset + s.file_sent;
  ssize_t n = 0;
  int err = 0;
  // Only what the read filled is kept: no zeroing of the room first.
  out_.resize_and_overwrite(at + length, [&](char* p, std::size_t) {
    const CachedRead r = read_if_cached(s.file->fd, std::span<char>(p + at, length), offset);
    n = r.kind == CachedRead::Kind::Read ? static_cast<ssize_t>(r.bytes) : -1;
    err = r.kind == CachedRead::Kind::NotCached ? EAGAIN : r.error;
    if (r.kind == CachedRead::Kind::Unsupported) {
      // No cache check on this file system: the read happens here.
      do {
        n = ::pread(s.file->fd, p + at, length, static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      err = n < 0 ? errno : 0;
    }
    return n == static_cast<ssize_t>(length) ? at + length : at;
  });
  // Not cached, or cached only in part, or the file ended early: the pool's
  // read tells these apart.
  if ((n >= 0 && static_cast<std::size_t>(n) < length) || err == EAGAIN) {
    warm(s);
    return NGHTTP2_ERR_WOULDBLOCK;
  }
  if (n < 0) {
    log::warn(log_target, "reading a file body failed", {{"error", std::string_view(std::strerror(err))}});
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  s.file_sent += length;
  return 0;
}

// Reads the next pages of a file body on the blocking pool, so the loop finds
// them cached. A file that ends early fails the stream.
void Http2::warm(Stream& s) {
  s.file_warming = true;
  const std::uint64_t offset = s.file->offset + s.file_sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_warm, s.file->length - s.file_sent));
  auto job = [fd = s.file->fd, owner = s.file->owner, offset, want] {
    std::vector<char> scratch(std::min<std::size_t>(want, 256 * 1024));
    std::size_t done = 0;
    while (done < want) {
      ssize_t n = ::pread(fd, scratch.data(), std::min(scratch.size(), want - done), static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  asio::post(blocking_pool(),
             [this, job = std::move(job), id = s.id, alive = alive_, ex = c_.socket.get_executor()]() mutable {
               bool ok = job();
               asio::post(ex, [this, id, alive, ok] {
                 if (!*alive) return;
                 if (auto it = streams_.find(id); it != streams_.end()) {
                   it->second->file_warming = false;
                   if (!ok) {
                     log::warn(log_target, "a file body could not be read to its length");
                     it->second->file_failed = true;
                   }
                 }
                 wake_.notify();
               });
             });
}

ssize_t Http2::frame_length(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t session_window,
                            std::int32_t stream_window, std::uint32_t max_frame, void*) {
  std::int64_t n = std::min<std::int64_t>({session_window, stream_window, max_frame, max_data_frame});
  return static_cast<ssize_t>(std::max<std::int64_t>(n, 1));
}

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<char> into) {
  while (true) {
    if (inbox_at < inbox.size()) {
      std::size_t n = std::min(into.size(), inbox.size() - inbox_at);
      std::memcpy(into.data(), inbox.data() + inbox_at, n);
      inbox_at += n;
      owner.consumed(*this, n);
      co_return n;
    }
    if (remote_done) co_return 0;
    if (closed) co_return fail(ErrorKind::Io, "the client reset the stream");
    if (body_stalled) co_return fail(stalled_body(owner.options()));
    const bool woke = co_await wait_for_data();
    if (!woke) co_return fail(ErrorKind::Cancelled, "reading the request body was cancelled");
  }
}

asio::awaitable<Result<void>> Stream::wait_readable() {
  // Braced: g++ 12 lays out the frame wrongly for a co_await in an unbraced loop body.
  while (!readable()) {
    const bool woke = co_await wait_for_data();
    if (!woke) co_return fail(ErrorKind::Cancelled, "reading the request body was cancelled");
  }
  co_return Result<void>{};
}

asio::awaitable<bool> Stream::wait_for_data() {
  std::string().swap(inbox);  // all of it was read
  inbox_at = 0;
  owner.watch_body(*this);
  const bool woke = co_await data_ready.wait();
  waiting_body = false;
  co_return woke;
}

// Fires at the earliest moment the stream's wait can have passed the idle
// limit; a wait that began later moves it on.
void Http2::arm_idle(Stream& s, std::chrono::milliseconds after) {
  if (!s.idle_timer) s.idle_timer.emplace(c_.socket.get_executor());
  s.idle_armed = true;
  s.idle_timer->expires_after(after);
  s.idle_timer->async_wait([this, id = s.id, alive = alive_](boost::system::error_code ec) {
    if (ec || !*alive) return;  // cancelled, or the stream is gone with its timer
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& st = *it->second;
    st.idle_armed = false;
    if (!st.waiting_body || st.closed) return;
    const auto due = st.waiting_since + c_.options.body_idle_timeout;
    const auto now = std::chrono::steady_clock::now();
    if (now < due) {
      arm_idle(st, std::chrono::ceil<std::chrono::milliseconds>(due - now));
      return;
    }
    st.body_stalled = true;
    st.data_ready.notify();
  });
}

void Http2::start(Stream& s) {
  if (ending_) return;  // after the GOAWAY's last stream: not taken
  last_started_ = std::max(last_started_, s.id);
  if (!s.host_added && !s.authority.empty()) {
    s.request.headers().add("host", s.authority);
    s.host_added = true;
  }
  s.request.set_line(s.method, s.target, Version::Http2);
  std::optional<std::uint64_t> declared;
  if (auto cl = s.request.headers().get("content-length")) {
    std::uint64_t v = 0;
    auto r = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (r.ec == std::errc() && r.ptr == cl->data() + cl->size()) declared = v;
  }
  s.declared = declared;
  s.request.body().reset(&s, !s.remote_done, declared);
  s.running = true;
  ++running_;
  auto keep = c_.shared_from_this();
  asio::co_spawn(c_.socket.get_executor(), run_stream(s),
                 asio::bind_cancellation_slot(s.cancel.slot(), [this, &s, keep](std::exception_ptr) {
                   // Not from inside the completion: it may destroy the signal bound to it.
                   asio::post(c_.socket.get_executor(), [this, &s, keep] { task_ended(s); });
                 }));
}

asio::awaitable<void> Http2::run_stream(Stream& s) {
  if (s.too_large) {
    s.response = Response(431);
  } else {
    s.response = co_await call_app(c_, s.request);
    // Whatever the handler made of its failed read, the client stopped sending.
    // The router has answered 408 already; an app without one gets it here.
    if (s.body_stalled && s.response.status != 408) s.response = stalled_body_answer();
  }
  if (s.closed || stopping_) co_return;
  if (submit(s)) co_await pump(s);
}

bool Http2::submit(Stream& s) {
  Response& r = s.response;
  const bool head = s.request.method() == "HEAD";
  const bool has_body = status_has_body(r.status);
  const auto length = body_length(r.body);

  char status[4];
  std::to_chars(status, status + 3, r.status % 1000);
  char length_text[24];
  std::size_t length_len = 0;
  if (has_body && length)
    length_len = static_cast<std::size_t>(std::to_chars(length_text, length_text + 24, *length).ptr - length_text);

  std::size_t name_bytes = 0;
  for (auto f : r.headers) name_bytes += f.name.size();
  std::string names;
  names.reserve(name_bytes);
  std::vector<nghttp2_nv> nva;
  nva.reserve(r.headers.size() + 2);
  auto nv = [&](std::string_view n, std::string_view v) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  };
  nv(":status", std::string_view(status, 3));
  for (auto f : r.headers) {
    if (is_connection_field(f.name)) continue;
    std::size_t at = names.size();
    for (char ch : f.name) names.push_back(ascii::lower(ch));
    nv(std::string_view(names).substr(at, f.name.size()), f.value);
  }
  if (length_len) nv("content-length", std::string_view(length_text, length_len));

  bool send_body = has_body && !head && length != std::optional<std::uint64_t>(0);
  if (send_body && r.body.index() == 1) s.full = std::get<1>(r.body);
  if (send_body && r.body.index() == 2) s.full = std::get<2>(r.body);
  s.whole = send_body && r.body.index() != 3;
  if (send_body && r.body.index() == 3) {
    auto& streamed = std::get<3>(r.body);
    if (auto span = streamed.stream->file_span(); span && length && span->length == *length) {
      s.file = std::move(span);
    } else if (auto bytes = shared_bytes_of(*streamed.stream); bytes && length && bytes->size() == *length) {
      s.full = *bytes;
      s.whole = true;
    }
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = read_body;
  int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), send_body ? &provider : nullptr);
  wake_.notify();
  if (rv != 0) {
    // No answer can go out on it: the stream is reset rather than left open.
    log::debug(log_target, "HTTP/2 response not submitted", {{"error", std::string_view(nghttp2_strerror(rv))}});
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    return false;
  }
  return send_body && !s.whole && !s.file;
}

asio::awaitable<void> Http2::pump(Stream& s) {
  auto& streamed = std::get<3>(s.response.body);
  std::uint64_t sent = 0;
  while (true) {
    auto piece = co_await streamed.stream->next();
    if (s.closed || stopping_) co_return;
    if (!piece) {
      log::debug(log_target, "response body aborted", {{"error", piece.error()}});
      s.body_failed = true;
      resume(s);
      co_return;
    }
    bool wrong_length =
        streamed.length && (piece->empty() ? sent != *streamed.length : sent + piece->size() > *streamed.length);
    if (wrong_length) {
      log::warn(log_target, "response body does not match its length", {{"length", *streamed.length}});
      s.body_failed = true;
      resume(s);
      co_return;
    }
    if (piece->empty()) {
      s.body_end = true;
      resume(s);
      co_return;
    }
    sent += piece->size();
    s.chunk = *piece;
    resume(s);
    while (!s.chunk.empty() && !s.closed) {
      if (!co_await s.chunk_taken.wait()) co_return;
    }
    if (s.closed) co_return;
  }
}

void Http2::task_ended(Stream& s) {
  s.running = false;
  --running_;
  s.waiting_body = false;
  if (s.idle_timer) s.idle_timer->cancel();
  if (s.closed) {
    forget(s);
  } else {
    // Whatever of the body the handler left is dropped, and the window reopens.
    s.discard = true;
    std::size_t left = s.inbox.size() - s.inbox_at;
    s.inbox.clear();
    s.inbox_at = 0;
    if (session_ && !stopping_) consumed(s, left);
  }
  if (running_ == 0) tasks_done_.notify();
}

void Http2::forget(Stream& s) {
  if (session_ && !stopping_) nghttp2_session_set_stream_user_data(session_, s.id, nullptr);
  auto it = streams_.find(s.id);
  if (s.whole && !pieces_.empty()) retired_.push_back(std::move(it->second));
  streams_.erase(it);  // destroys s, unless the batch may reference its body
  if (streams_.empty() && !stopping_ && !ending_) c_.watchdog.arm(Watchdog::Kind::Read, c_.options.idle_timeout);
}

bool Http2::init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_session_callbacks_set_before_frame_send_callback(cbs, before_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(cbs, send_data);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, frame_length);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The window opens as handlers read, so an upload is never buffered whole.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The library's own reset limit answers INTERNAL_ERROR; ResetBudget says ENHANCE_YOUR_CALM instead.
  nghttp2_option_set_stream_reset_rate_limit(opt, std::uint64_t{1} << 62, std::uint64_t{1} << 62);
  nghttp2_option_set_max_continuations(opt, max_continuations);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  const auto& o = c_.options;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.max_header_bytes},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  if (o.connection_window > 65535 &&
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<std::int32_t>(o.connection_window)) != 0)
    return false;
  return true;
}

asio::awaitable<void> Http2::writer() {
  while (true) {
    clear_output();
    bool failed = false;
    while (pending() < write_batch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);  // may add DATA frames to out_ itself
      if (n < 0) {
        failed = true;
        break;
      }
      if (n > 0) out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (goaway_instead_) {
        append_goaway(*goaway_instead_);
        goaway_instead_.reset();
      }
      if (n == 0) break;
    }
    if (pending() > 0) {
      c_.watchdog.arm(Watchdog::Kind::Write, c_.options.write_timeout);
      boost::system::error_code ec;
      if (pieces_.empty()) {
        auto [e, n] = co_await asio::async_write(c_.socket, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
        ec = e;
      } else {
        end_own_piece();
        buffers_.clear();
        for (const Piece& p : pieces_) buffers_.emplace_back(p.ref ? p.ref : out_.data() + p.at, p.length);
        auto [e, n] = co_await asio::async_write(c_.socket, buffers_, asio::as_tuple(asio::use_awaitable));
        ec = e;
      }
      c_.watchdog.disarm(Watchdog::Kind::Write);
      if (ec) break;
      continue;
    }
    if (failed || stopping_) break;
    if (ending_ && !nghttp2_session_want_write(session_)) break;  // the GOAWAY is out
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    if (out_.capacity() > idle_output) std::string().swap(out_);  // a download's batch is not held while idle
    co_await wake_.wait();
  }
}

asio::awaitable<void> Http2::run() {
  if (!init()) {
    log::error(log_target, "HTTP/2 session could not be set up");
    co_return;
  }
  c_.watchdog.arm(Watchdog::Kind::Read, c_.options.idle_timeout);
  auto keep = c_.shared_from_this();
  asio::co_spawn(c_.socket.get_executor(), writer(), [this, keep](std::exception_ptr) {
    if (ending_ && !stopping_) {
      // A closing GOAWAY is out: what the client still sends is read and dropped for
      // a moment, since closing on unread bytes resets the connection, and the reset
      // can reach the client before it has read the GOAWAY.
      boost::system::error_code ec;
      c_.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      c_.watchdog.arm(Watchdog::Kind::Read, linger_time);
    } else {
      c_.close();  // ends the reader too
    }
    writer_done_.notify();
  });
  std::uint64_t dropped = 0;
  while (true) {
    std::string_view data = c_.in.data();
    if (ending_) {
      dropped += data.size();
      c_.in.consume(data.size());
      if (dropped > linger_bytes) {
        c_.close();
        break;
      }
    } else if (!data.empty()) {
      ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      c_.in.consume(data.size());
      wake_.notify();
      if (rv < 0) {
        log::debug(log_target, "HTTP/2 protocol error",
                   {{"error", std::string_view(nghttp2_strerror(static_cast<int>(rv)))}});
        // The session cannot read on; the client is told why before the close.
        if (rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS)
          end_session(NGHTTP2_ENHANCE_YOUR_CALM, "too many CONTINUATION frames in one header block");
        else if (rv == NGHTTP2_ERR_HEADER_COMP)
          end_session(NGHTTP2_COMPRESSION_ERROR, "request header block could not be decoded");
        else if (rv == NGHTTP2_ERR_FLOODED) end_session(NGHTTP2_ENHANCE_YOUR_CALM, "too many frames left unanswered");
        else if (rv == NGHTTP2_ERR_NOMEM || rv == NGHTTP2_ERR_CALLBACK_FAILURE) end_session(NGHTTP2_INTERNAL_ERROR, "");
        else end_session(NGHTTP2_PROTOCOL_ERROR, "");
        if (!ending_) break;
      }
    }
    if (!ending_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    if (!co_await c_.fill()) {
      c_.close();
      break;
    }
  }
  // Let the writer flush (a GOAWAY, the last frames), then stop every stream.
  stopping_ = true;
  wake_.notify();
  co_await writer_done_.wait();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->data_ready.notify();
    s->chunk_taken.notify();
    if (s->running) s->cancel.emit(asio::cancellation_type::terminal);
  }
  while (running_ > 0) co_await tasks_done_.wait();
  streams_.clear();
}

}  // namespace

asio::awaitable<void> serve_http2(Connection& c) {
  Http2 h(c);
  DriverScope driving(c, h);
  co_await h.run();
}

}  // namespace marlith::platform::http
