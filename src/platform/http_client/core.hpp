// core.hpp: one client's transport: libcurl's multi handle driven from an Asio strand.
// Curl's sockets are watched with async_wait and its timer is a steady_timer; pooled
// connections, the proxy environment and the extra CA certificates live here.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/http_client/proxy.hpp"
#include "platform/http_client/tls.hpp"

namespace marlith::platform::http_client_detail {

class Transfer;

// Every call runs on `strand`.
class Core : public std::enable_shared_from_this<Core> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Core(asio::any_io_executor ex, HttpClientOptions o)
      : strand(asio::make_strand(ex)), timer(strand), options(std::move(o)) {}

  ~Core();

  Result<void> init();

  struct Watch {
    explicit Watch(const Strand& s) : d(s) {}
    asio::posix::stream_descriptor d;
    int want = 0;
    bool reading = false;
    bool writing = false;
  };

  Strand strand;
  asio::steady_timer timer;
  HttpClientOptions options;
  ProxyEnv proxy_env;
  std::vector<X509Ptr> extra_cas;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;

  void act(curl_socket_t fd, int bits);
  void check_done();

  void forget(curl_socket_t fd);

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w);

  // Hands the descriptor to curl once it is ready.
  void arm_one(curl_socket_t fd, const std::shared_ptr<Watch>& w, bool read);

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);

  static int on_timer(CURLM*, long ms, void* userp);

  static int close_socket(void* userp, curl_socket_t fd);
};

// curl_global_init, once per process.
void curl_global_once();

}  // namespace marlith::platform::http_client_detail
