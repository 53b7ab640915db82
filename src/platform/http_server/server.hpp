// server.hpp: one listener serving HTTP/1.1 and cleartext HTTP/2 (prior knowledge) to one handler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_server/message.hpp"
#include "platform/http_server/router.hpp"

namespace marlith::platform::http {

// Connection hygiene. The defaults suit a server behind a proxy or facing
// installers directly; tests shorten them.
struct ServerOptions {
  // From accepting a connection, or from the first byte of a kept-alive
  // connection's next request, to the end of the request head (HTTP/1.1), or
  // to the client's connection preface (HTTP/2). Cuts off clients that trickle
  // headers to hold connections open. On expiry the connection just closes.
  std::chrono::milliseconds header_timeout{10'000};
  // A kept-alive HTTP/1.1 connection waiting for its next request, or an
  // HTTP/2 connection without open streams, closes after this long (HTTP/2
  // says GOAWAY first). Longer than the usual client pool idle time (pip
  // keeps connections for a few seconds) and shorter than proxies' 75 s.
  std::chrono::milliseconds idle_timeout{60'000};
  // One socket write that does not complete within this long closes the
  // connection, so a client that stops reading cannot hold a response (and
  // its handler's resources) forever. Route time limits do not cover the
  // sending of a streamed body; this does.
  std::chrono::milliseconds write_timeout{60'000};
  // A request body from which nothing arrives for this long is cut off with
  // 408 and the connection closed, so a stalled upload gives back what it
  // holds long before its route's time limit (an HTTP/1.1 body read).
  std::chrono::milliseconds body_idle_timeout{60'000};
  // Request line and header fields together (HTTP/1.1), or the decoded header
  // list counted as HTTP/2 counts it (name + value + 32 per field). Larger: 431.
  // Generous for long Authorization tokens and proxy-added fields.
  std::uint32_t max_header_bytes = 32 * 1024;
  // SETTINGS_MAX_CONCURRENT_STREAMS: requests one HTTP/2 connection may have
  // in flight; further streams are refused (the client retries them). 100 is
  // the floor RFC 9113 recommends and what common servers offer.
  std::uint32_t max_concurrent_streams = 100;
  // HTTP/2 flow-control windows: how much of a request body the server takes
  // before the handler reads it, per stream and per connection. Bounds the
  // memory an upload can take; large enough for full speed at LAN latency.
  std::uint32_t stream_window = 256 * 1024;
  std::uint32_t connection_window = 1024 * 1024;
};

class Connection;

// Accepts connections on a bound listener and serves each on its own strand,
// or wholly on one lane: HTTP/1.1 requests of one connection one after
// another (pipelined requests are answered in order), HTTP/2 streams of one
// connection concurrently.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds and listens. Fails when the address cannot be bound. With `lanes`
  // (executors each run by a single thread), accepted connections are handed
  // to them in turn and each lives on its lane; without, each gets a strand
  // on the pool beneath `executor`.
  [[nodiscard]] static Result<std::shared_ptr<Server>> bind(asio::any_io_executor executor,
                                                            const asio::ip::tcp::endpoint& endpoint,
                                                            ServerOptions options = {},
                                                            std::vector<asio::any_io_executor> lanes = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Serves `app` until shutdown() and the end of the last connection. A
  // failing accept (out of descriptors) is logged and retried after a pause;
  // success is the only outcome. Call once.
  asio::awaitable<Result<void>> serve(Handler app);

  // Graceful shutdown, from any thread, idempotent: closes the listener (new
  // connections are refused), closes idle connections, lets each HTTP/1.1
  // connection finish the request it is serving and each HTTP/2 connection
  // its open streams after a GOAWAY, then, `grace` after the call, cancels
  // and closes what is still open.
  void shutdown(std::chrono::milliseconds grace);

 private:
  Server(asio::any_io_executor executor, ServerOptions options);
  asio::awaitable<void> accept_loop();
  void connection_ended(Connection* c);

  asio::any_io_executor executor_;
  std::vector<asio::any_io_executor> lanes_;
  std::size_t next_lane_ = 0;  // on strand_
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint local_;
  ServerOptions options_;
  std::shared_ptr<const Handler> app_;
  // Touched only on strand_.
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
  bool stopping_ = false;
  asio::steady_timer drained_;
  asio::steady_timer grace_;
};

}  // namespace marlith::platform::http
