// release.hpp: `marlith origin release`: gives an empty project's origin claim back
// on every bucket where it is live, all or nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "model/names.hpp"
#include "model/origin.hpp"
#include "records/origin_store.hpp"
#include "storage/open_storage.hpp"
#include "storage/storage.hpp"

namespace marlith::maintenance {

// One configured bucket: its identity (for messages) and its handle.
struct NamedBucket {
  std::string label;
  storage::StorageHandle storage;
};

// A bucket released by this command: the state it held and the unclaimed claim written there.
struct ReleasedClaim {
  NamedBucket bucket;
  OriginState previous = OriginState::Unclaimed;
  OriginClaim written;
};

// Restores the released claims, last released first, every one attempted. Fails
// with "origin release failed and rollback was incomplete: {...}" naming the bucket
// of each restore that failed.
[[nodiscard]] boost::asio::awaitable<Result<void>> rollback_origin_release(const ValidatedProjectName& pkg,
                                                                           const std::vector<ReleasedClaim>& released);

// The release over already opened buckets, in configured order. Writes the success
// line "released origin claim for '{}' on {} bucket(s)" on standard error.
[[nodiscard]] boost::asio::awaitable<Result<void>> release_origin(const ValidatedProjectName& pkg,
                                                                  const std::vector<NamedBucket>& buckets);

// The whole command: validates PACKAGE, opens and checks every bucket, releases.
[[nodiscard]] boost::asio::awaitable<Result<void>> origin_release(const OriginReleaseArgs& args,
                                                                  const storage::StorageOpeners& openers);

}  // namespace marlith::maintenance
