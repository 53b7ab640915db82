// transfer.hpp: one request and its response on a client's core, a curl easy handle
// driven from the strand. Its steps live beside it: request.cpp builds the handle,
// upload.cpp feeds the request body, response.cpp takes the head and hands the body
// to its reader, connect.cpp vets each connection, transfer.cpp starts and ends it.
#pragma once

#include <curl/curl.h>

#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/http_client/core.hpp"
#include "platform/http_client/pending.hpp"

namespace marlith::platform::http_client_detail {

// Every member is used on the core's strand only.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  enum class State { Idle, Running, Done };

  explicit Transfer(std::shared_ptr<Core> c) : core(std::move(c)) { errbuf[0] = '\0'; }

  ~Transfer();

  std::shared_ptr<Core> core;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE];
  std::string method;
  std::string url;        // as sent
  std::string shown_url;  // for messages
  std::string proxy_url;
  std::string proxy_host;
  State state = State::Idle;
  bool in_multi = false;

  // Request body.
  bool has_body = false;
  std::string bytes;
  std::size_t bytes_off = 0;
  BodySource source;
  std::vector<char> up_buf;
  std::size_t up_len = 0, up_off = 0;
  bool up_eof = false, up_filling = false;
  std::optional<Error> up_error;
  asio::cancellation_signal up_cancel;
  bool send_paused = false, recv_paused = false;

  // Response.
  bool head_ready = false;
  long status = 0;
  int http_version = 0;
  std::optional<std::uint64_t> content_length;
  HeaderList headers;
  std::vector<Header> head_fields;  // of the answer being received
  std::string down;
  std::size_t down_off = 0;
  std::optional<Error> failure;
  std::optional<Error> refusal;
  Pending<void> head_op;
  Pending<std::size_t> read_op;
  std::span<char> read_buf;
  std::size_t read_got = 0;  // bytes already in read_buf
  std::size_t read_min = 1;  // the pending read completes once it holds this many
  // A drain: received bytes go to `sink`; what a full sink left waits in `down`.
  BodySink sink;
  bool draining = false;
  bool sink_full = false;
  bool sink_stopped = false;

  std::string describe() const { return fmt::format("{} {}", method, shown_url); }

  // request.cpp: checks the request and builds the easy handle from it and the
  // client's options. Invalid input: InvalidInput.
  Result<void> setup(ClientRequest&& req);

  // transfer.cpp: the life of the transfer.
  // On the strand, with head_op armed.
  void begin();
  void abort(Error e);
  // curl's outcome as the transfer's.
  void complete(CURLcode rc);
  void finish(std::optional<Error> err);

  // upload.cpp: the request body, handed to curl as it asks for it.
  void start_fill();
  void filled(std::exception_ptr ep, Result<std::size_t> r);
  static size_t on_read(char* p, size_t size, size_t n, void* ud);
  static int on_seek(void* ud, curl_off_t offset, int origin);

  // response.cpp: the head, then the body to a reader or a drain's sink.
  void capture_head();
  void deliver_head();
  std::size_t buffered() const { return down.size() - down_off; }
  // Moves buffered bytes into a waiting reader's buffer, and completes the read once it
  // holds enough, or at the end.
  void satisfy_read();
  // Completes the drain at the end of the body, once a full sink has taken what it left.
  void satisfy_drain();
  void start_drain(BodySink s, Pending<std::size_t> op);
  // Offers what a full sink left, and lets the transfer receive again once it is taken.
  void refill_sink();
  // on_write of a drain.
  std::size_t sink_write(char* p, std::size_t len);
  void complete_read(std::size_t n);
  void start_read(std::span<char> buf, std::size_t at_least, Pending<std::size_t> op);
  void resume_receiving();
  static size_t on_write(char* p, size_t size, size_t n, void* ud);
  static size_t on_header(char* p, size_t size, size_t n, void* ud);

  // connect.cpp: the connect guard's say on each address before a socket opens.
  static curl_socket_t open_socket(void* ud, curlsocktype purpose, curl_sockaddr* a);
};

}  // namespace marlith::platform::http_client_detail
