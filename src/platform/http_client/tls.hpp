// tls.hpp: the extra certificate authorities a client trusts beside the system's
// store, parsed once and added to each TLS context curl builds.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace marlith::platform::http_client_detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text. A broken block or none at all: InvalidInput.
Result<std::vector<X509Ptr>> parse_pem_certificates(std::string_view pem);

// Has each TLS context of `easy` trust `cas` too; `cas` must outlive the transfer.
void trust_extra_cas(CURL* easy, const std::vector<X509Ptr>& cas);

}  // namespace marlith::platform::http_client_detail
