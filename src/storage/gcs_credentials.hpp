// gcs_credentials.hpp: where a GCS client's bearer token comes from: a
// service-account key file (a signed JWT exchanged for a token), else the
// instance metadata server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/bearer_token.hpp"
#include "storage/bucket_entries.hpp"

namespace marlith::storage {

// The fields of a service-account key file that the client uses.
struct GcsServiceAccount {
  std::string client_email;
  std::string private_key;  // PEM
  std::string token_uri;
};

// Reads and checks a key file; its text never appears in an error.
[[nodiscard]] Result<GcsServiceAccount> read_gcs_service_account(const std::string& path);
[[nodiscard]] Result<GcsServiceAccount> parse_gcs_service_account(std::string_view text);

// Endpoints of the token services; tests point them at a loopback fake.
struct GcsTokenUrls {
  std::optional<std::string> token;  // replaces the key file's token_uri
  std::string metadata = "http://metadata.google.internal";
};

inline constexpr std::string_view kGcsScope = "https://www.googleapis.com/auth/devstorage.read_write";

// The JWT that the key's token endpoint takes as the assertion, valid for an hour from `now`.
[[nodiscard]] Result<std::string> gcs_jwt_assertion(const GcsServiceAccount& account, std::string_view audience,
                                                    std::chrono::system_clock::time_point now);

std::shared_ptr<BearerTokenProvider> gcs_key_file_credentials(GcsServiceAccount account, GcsTokenUrls urls = {},
                                                              WallClock now = {});
std::shared_ptr<BearerTokenProvider> gcs_metadata_credentials(GcsTokenUrls urls = {}, WallClock now = {});

}  // namespace marlith::storage
