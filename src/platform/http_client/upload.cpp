// upload.cpp: the request body, handed to curl as it asks for it: in-memory bytes, or
// a source read one chunk at a time while curl's sending waits paused.
#include "platform/http_client/transfer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>

namespace marlith::platform::http_client_detail {

void Transfer::start_fill() {
  up_filling = true;
  // Started from a posted handler: the producer must not run inside a curl callback.
  asio::post(core->strand, [self = shared_from_this()] {
    if (self->state == State::Done) {
      self->up_filling = false;
      return;
    }
    auto fill = self->source.read(std::span<char>(self->up_buf.data(), self->up_buf.size()));
    asio::co_spawn(self->core->strand, std::move(fill),
                   asio::bind_cancellation_slot(
                       self->up_cancel.slot(),
                       asio::bind_executor(self->core->strand, [self](std::exception_ptr ep, Result<std::size_t> r) {
                         asio::post(self->core->strand,
                                    [self, ep, r = std::move(r)]() mutable { self->filled(ep, std::move(r)); });
                       })));
  });
}

void Transfer::filled(std::exception_ptr ep, Result<std::size_t> r) {
  up_filling = false;
  if (state != State::Running) return;
  if (ep) {
    up_error = Error("the request body source failed");
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      up_error = Error(fmt::format("the request body source failed: {}", e.what()));
    } catch (...) {
    }
  } else if (!r) {
    up_error = std::move(r.error());
  } else {
    up_len = std::min(*r, up_buf.size());
    up_off = 0;
    up_eof = up_len == 0;
  }
  if (send_paused) {
    send_paused = false;
    curl_easy_pause(easy, recv_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
}

size_t Transfer::on_read(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t cap = size * n;
  if (!t->source.read) {
    std::size_t k = std::min(cap, t->bytes.size() - t->bytes_off);
    std::memcpy(p, t->bytes.data() + t->bytes_off, k);
    t->bytes_off += k;
    return k;
  }
  if (t->up_off < t->up_len) {
    std::size_t k = std::min(cap, t->up_len - t->up_off);
    std::memcpy(p, t->up_buf.data() + t->up_off, k);
    t->up_off += k;
    return k;
  }
  if (t->up_error) return CURL_READFUNC_ABORT;
  if (t->up_eof) return 0;
  if (!t->up_filling) t->start_fill();
  t->send_paused = true;
  return CURL_READFUNC_PAUSE;
}

int Transfer::on_seek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  // Only an in-memory body can be sent again (after a 307/308 redirect).
  if (t->source.read || origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->bytes.size())
    return CURL_SEEKFUNC_CANTSEEK;
  t->bytes_off = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace marlith::platform::http_client_detail
