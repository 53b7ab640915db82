// tls.cpp: PEM parsing of the extra certificate authorities, and the TLS context hook.
#include "platform/http_client/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace marlith::platform::http_client_detail {

namespace {

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  const auto& cas = *static_cast<const std::vector<X509Ptr>*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The store may be curl's cached one, already holding them: duplicates are ignored.
  for (auto& c : cas) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

Result<std::vector<X509Ptr>> parse_pem_certificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail(ErrorKind::InvalidInput, "extra CA certificates: out of memory");
  std::vector<X509Ptr> certs;
  ERR_clear_error();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  // Running out of input ends the loop with "no start line"; anything else is a broken block.
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE))
    return fail(ErrorKind::InvalidInput, "extra CA certificates: invalid PEM certificate");
  if (certs.empty()) return fail(ErrorKind::InvalidInput, "extra CA certificates: no PEM certificate found");
  return certs;
}

void trust_extra_cas(CURL* easy, const std::vector<X509Ptr>& cas) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<std::vector<X509Ptr>*>(&cas));
}

}  // namespace marlith::platform::http_client_detail
