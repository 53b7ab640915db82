// proxy.cpp: proxy selection from the environment, and NO_PROXY matching.
#include "platform/http_client/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstdlib>

#include "platform/ascii.hpp"

namespace marlith::platform::http_client_detail {

namespace asio = boost::asio;

namespace {

// Picks the proxy for a request from values taken out of the environment. ProxyEnv::read() copies
// the variables into strings, and for_url() selects one by scheme, then drops it if
// no_proxy_matches() finds the host on the exclusion list. An empty string stands for a variable
// that is not set and, as an answer, for a direct connection. Host names are compared in lower
// case and without a trailing dot.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view raw_host) {
  std::string host = ascii::lower(strip_brackets(raw_host));
  if (!host.empty() && host.back() == '.') host.pop_back();
  boost::system::error_code ec;
  auto host_addr = asio::ip::make_address(host, ec);
  bool host_is_addr = !ec;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = ascii::trim_line_ows(list.substr(0, comma));
    // The last entry has no comma after it and leaves the list empty, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string e = ascii::lower(entry);
    if (auto slash = e.find('/'); slash != std::string::npos) {
      if (!host_is_addr) continue;
      auto net_text = strip_brackets(e.substr(0, slash));
      auto net_addr = asio::ip::make_address(net_text, ec);
      if (ec) continue;
      int bits = std::atoi(e.c_str() + slash + 1);
      if (net_addr.is_v4() && host_addr.is_v4() && bits >= 0 && bits <= 32) {
        auto net = asio::ip::make_network_v4(net_addr.to_v4(), bits);
        auto hnet = asio::ip::make_network_v4(host_addr.to_v4(), bits);
        if (net.network() == hnet.network()) return true;
      } else if (net_addr.is_v6() && host_addr.is_v6() && bits >= 0 && bits <= 128) {
        auto net = asio::ip::make_network_v6(net_addr.to_v6(), bits);
        auto hnet = asio::ip::make_network_v6(host_addr.to_v6(), bits);
        if (net.network() == hnet.network()) return true;
      }
      continue;
    }
    e = strip_brackets(e);
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (!e.empty() && e.back() == '.') e.pop_back();
    if (host == e) return true;
    // The dot before the suffix keeps "notexample.com" from matching "example.com", while
    // "api.example.com" matches with its dot at 15 - 11 - 1 = 3. Addresses are left out, or the
    // entry "0.0.1" would match 10.0.0.1.
    if (!host_is_addr && host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

ProxyEnv ProxyEnv::read() {
  ProxyEnv p;
  p.http = env_text("http_proxy");
  // Under CGI, HTTP_PROXY comes from a request header ("httpoxy"): only the lower-case name counts there.
  if (p.http.empty() && !std::getenv("REQUEST_METHOD")) p.http = env_text("HTTP_PROXY");
  p.https = env_text("https_proxy");
  if (p.https.empty()) p.https = env_text("HTTPS_PROXY");
  p.all = env_text("all_proxy");
  if (p.all.empty()) p.all = env_text("ALL_PROXY");
  p.no = env_text("no_proxy");
  if (p.no.empty()) p.no = env_text("NO_PROXY");
  return p;
}

std::string ProxyEnv::for_url(std::string_view scheme, std::string_view host) const {
  // The variable for the scheme wins over the general one, which is used only when the former is
  // empty.
  std::string p = scheme == "https" ? https : http;
  if (p.empty()) p = all;
  if (p.empty() || no_proxy_matches(no, host)) return {};
  return p;
}

}  // namespace marlith::platform::http_client_detail
