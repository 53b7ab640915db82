// s3_credentials.hpp: where an S3 client's keys come from: fixed keys, or the
// chain environment → web identity → container credentials → IMDSv2, each
// temporary credential refreshed before it expires.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "platform/sigv4.hpp"
#include "storage/bucket_entries.hpp"

namespace marlith::storage {

namespace asio = boost::asio;

using S3Credentials = platform::sigv4::Credentials;

class S3CredentialProvider {
 public:
  virtual ~S3CredentialProvider() = default;
  [[nodiscard]] virtual asio::awaitable<Result<S3Credentials>> current() = 0;
};

std::shared_ptr<S3CredentialProvider> static_s3_credentials(S3Credentials creds);

// Endpoints of the credential services; tests point them at a loopback fake.
struct CredentialUrls {
  std::string sts = "https://sts.amazonaws.com/";
  std::string container_host = "http://169.254.170.2";
  std::string imds = "http://169.254.169.254";
};

// The chain, its environment read once now. Without any source the first
// call fails with "no AWS credentials found: set AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY, or run where web identity, container or instance
// credentials are provided".
std::shared_ptr<S3CredentialProvider> default_s3_credentials(const EnvLookup& env, CredentialUrls urls = {});

}  // namespace marlith::storage
