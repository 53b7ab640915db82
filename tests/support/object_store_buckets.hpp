// object_store_buckets.hpp: makes the buckets and containers the peer tests write to;
// the index itself never creates one, so this lives with the tests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "storage/azure_client.hpp"
#include "storage/s3_client.hpp"

namespace marlith::testing {

// PUT of the bucket at the configured endpoint (path style), signed with the
// configuration's credentials; a status of 300 or more fails with the answer's body.
[[nodiscard]] boost::asio::awaitable<Result<void>> create_s3_bucket(const storage::S3ClientConfig& config);

// PUT ?restype=container, signed with the account's shared key.
[[nodiscard]] boost::asio::awaitable<Result<void>> create_azure_container(const storage::AzureClientConfig& config);

}  // namespace marlith::testing
