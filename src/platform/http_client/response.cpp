// response.cpp: the response head as curl reports it, then the body: to a waiting
// reader, buffered up to a high-water mark (then the transfer pauses), or to a sink.
#include "platform/http_client/transfer.hpp"

#include <algorithm>
#include <cstring>

#include "platform/ascii.hpp"

namespace marlith::platform::http_client_detail {

namespace {

// Above this much unread response data the transfer is paused until the reader catches up.
constexpr std::size_t kHighWater = 1 << 20;
constexpr std::size_t kLowWater = kHighWater / 4;

bool has_location(const std::vector<Header>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const Header& h) { return ascii::iequals(h.name, "location"); });
}

}  // namespace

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
