// gcs_v4.hpp: Google Cloud Storage V4 signed URLs (GOOG4-RSA-SHA256), signed
// with a service account's RSA key.
#pragma once

#include <chrono>
#include <string>

#include "platform/error.hpp"
#include "platform/sigv4.hpp"

namespace marlith::platform::gcs_v4 {

struct SignedUrl {
  std::string canonical_request;
  std::string string_to_sign;
  std::string url;
};

// RSASSA-PKCS1-v1_5 with SHA-256 by the PEM private key: the raw signature bytes.
[[nodiscard]] Result<std::string> rsa_sha256_sign(std::string_view private_key_pem, std::string_view message);

// `request.path` as sent (percent-encoded), `request.headers` signed besides
// host; an x-goog-content-sha256 header becomes the payload hash.
[[nodiscard]] Result<SignedUrl> sign_url(std::string_view scheme, sigv4::Request request, std::string_view client_email,
                                         std::string_view private_key_pem, std::chrono::system_clock::time_point now,
                                         std::chrono::seconds expires);

}  // namespace marlith::platform::gcs_v4
