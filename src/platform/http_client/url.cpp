// url.cpp: the URL as it may appear in messages and logs.
#include "platform/http_client/url.hpp"

#include <algorithm>

#include "platform/http_client.hpp"

namespace marlith::platform {

using http_client_detail::CurlUrl;

std::string redact_url(std::string_view url) {
  CurlUrl u;
  if (u.parse(std::string(url), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
    std::string s = u.get(CURLUPART_URL);
    if (!s.empty()) return s;
  }
  // Not a URL curl reads: keep what cannot hold a secret.
  std::string_view s = url.substr(0, std::min(url.find('?'), url.find('#')));
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) {
    auto auth_end = s.find('/', scheme + 3);
    auto at = s.substr(0, auth_end).rfind('@');
    if (at != std::string_view::npos && at > scheme)
      return std::string(s.substr(0, scheme + 3)) + std::string(s.substr(at + 1));
  }
  return std::string(s);
}

}  // namespace marlith::platform
