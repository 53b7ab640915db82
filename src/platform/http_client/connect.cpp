// connect.cpp: the connect guard decides each address before curl opens a socket to it.
#include "platform/http_client/transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/http_client/url.hpp"

namespace marlith::platform::http_client_detail {

namespace {

// The address and port curl is about to connect to; none when it is not over IP.
std::optional<ConnectTarget> ip_target(const curl_sockaddr& a) {
  ConnectTarget target;
  if (a.family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &a.addr, sizeof sin);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    target.address = asio::ip::address_v4(b);
    target.port = ntohs(sin.sin_port);
  } else if (a.family == AF_INET6) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &a.addr, sizeof sin6);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    target.address = asio::ip::address_v6(b, sin6.sin6_scope_id);
    target.port = ntohs(sin6.sin6_port);
  } else {
    return std::nullopt;
  }
  return target;
}

// After a redirect the connection is for the new URL's host.
std::string effective_host(CURL* easy) {
  char* eff = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
  std::string host;
  CurlUrl u;
  if (eff && u.parse(eff) == CURLUE_OK) host = u.get(CURLUPART_HOST);
  return host;
}

}  // namespace

curl_socket_t Transfer::open_socket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  const auto& guard = t->core->options.connect_guard;
  if (purpose == CURLSOCKTYPE_IPCXN && guard) {
    auto target = ip_target(*a);
    if (!target) {
      t->refusal = Error("refusing a connection that is not over IP");
      return CURL_SOCKET_BAD;
    }
    std::string host = effective_host(t->easy);
    target->through_proxy = !t->proxy_url.empty() && !no_proxy_matches(t->core->proxy_env.no, host);
    target->host = target->through_proxy ? t->proxy_host : host;
    if (auto ok = guard(*target); !ok) {
      if (!t->refusal) t->refusal = std::move(ok.error());
      return CURL_SOCKET_BAD;
    }
  }
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace marlith::platform::http_client_detail
