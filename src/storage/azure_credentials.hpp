// azure_credentials.hpp: Azure managed identity: a bearer token for the
// storage resource from the instance metadata service, or from the identity
// endpoint that App Service and Functions provide.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/bearer_token.hpp"
#include "storage/bucket_entries.hpp"

namespace marlith::storage {

inline constexpr std::string_view kAzureStorageResource = "https://storage.azure.com/";

// Endpoints of the identity services; tests point them at a loopback fake.
struct AzureIdentityUrls {
  std::string imds = "http://169.254.169.254";
  // IDENTITY_ENDPOINT and IDENTITY_HEADER, when the host provides them.
  std::optional<std::string> identity_endpoint;
  std::optional<std::string> identity_header;
  // AZURE_CLIENT_ID: which user-assigned identity; none: the system-assigned one.
  std::optional<std::string> client_id;
};

// The identity settings of the environment (read once).
AzureIdentityUrls azure_identity_from_env(const EnvLookup& env);

// Failures say "no Azure credentials found: set --azure-access-key, or run
// where a managed identity is assigned" above the service's answer.
std::shared_ptr<BearerTokenProvider> azure_managed_identity(AzureIdentityUrls urls, WallClock now = {});

}  // namespace marlith::storage
