// url.hpp: URLs as curl parses them, for the request's scheme and host, the proxy's
// host and the redacted form of messages.
#pragma once

#include <curl/curl.h>

#include <string>

namespace marlith::platform::http_client_detail {

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  CURLUcode parse(const std::string& url, unsigned flags = 0) {
    return curl_url_set(h, CURLUPART_URL, url.c_str(), flags);
  }
  // Empty when the part is absent.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace marlith::platform::http_client_detail
