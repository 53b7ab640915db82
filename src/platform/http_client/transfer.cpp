// transfer.cpp: the life of a transfer: added to the multi handle, then ended once, by
// curl's outcome or an abort, which answers whatever still waits on it.
#include "platform/http_client/transfer.hpp"

namespace marlith::platform::http_client_detail {

Transfer::~Transfer() {
  if (easy) {
    if (in_multi) curl_multi_remove_handle(core->multi, easy);
    curl_easy_cleanup(easy);
  }
  if (header_list) curl_slist_free_all(header_list);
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
