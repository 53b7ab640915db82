// counter_adapter.hpp: the download counters' view of storage — one bucket, the
// bucket set, and the check that a counted file is stored — over the bucket set
// and its health table; and the counters' start-up state built from the serve
// settings, which holds what the counters' flush and roll-up work with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.hpp"
#include "platform/error.hpp"
#include "storage/bucket_health.hpp"
#include "storage/buckets.hpp"
#include "storage/topology_cas.hpp"

namespace marlith::counters {

namespace asio = boost::asio;

// One bucket as the counters see it.
class CounterStore {
 public:
  virtual ~CounterStore() = default;
  virtual std::string store_tag() const = 0;
  // Absent: none.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<storage::Bytes>>> read_object(std::string_view key) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<void>> write_object(std::string_view key, storage::Bytes body) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<std::vector<std::string>>> list_keys(std::string_view prefix) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<void>> delete_objects(std::vector<std::string> keys) = 0;
};

// The bucket set as the counters see it. Every call reads the current
// selection and health, so the counters follow failovers untold.
class CounterBuckets {
 public:
  virtual ~CounterBuckets() = default;
  // The bucket that takes writes now.
  virtual std::unique_ptr<CounterStore> home_store() const = 0;
  // Every configured bucket's storage tag, in configured order.
  virtual std::vector<std::string> bucket_tags() const = 0;
  // The warm buckets other than the write bucket, in configured order.
  virtual std::vector<std::unique_ptr<CounterStore>> peer_stores() const = 0;
};

enum class KeyCheckResult : std::uint8_t { Absent = 0, Present = 1, Undecided = 2 };

// Whether a counter key names a stored artifact.
class CounterKeyCheck {
 public:
  virtual ~CounterKeyCheck() = default;
  [[nodiscard]] virtual asio::awaitable<KeyCheckResult> check_counter_key(std::string_view metric,
                                                                          std::string_view key) = 0;
  virtual std::uint64_t key_check_buckets() const = 0;
};

// Over one bucket's handle: reads go through get_with_etag on a backend with
// conditional writes, else get; writes are "application/json"; errors pass
// through unchanged.
class BucketCounterStore final : public CounterStore {
 public:
  BucketCounterStore(std::string tag, storage::StorageHandle storage)
      : tag_(std::move(tag)), storage_(std::move(storage)) {}
  std::string store_tag() const override { return tag_; }
  asio::awaitable<Result<std::optional<storage::Bytes>>> read_object(std::string_view key) override;
  asio::awaitable<Result<void>> write_object(std::string_view key, storage::Bytes body) override;
  asio::awaitable<Result<std::vector<std::string>>> list_keys(std::string_view prefix) override;
  asio::awaitable<Result<void>> delete_objects(std::vector<std::string> keys) override;

 private:
  std::string tag_;
  storage::StorageHandle storage_;
};

// `health` is null with one bucket; then every other bucket counts as warm.
std::shared_ptr<CounterBuckets> bucket_set_counter_buckets(std::shared_ptr<storage::BucketSet> buckets,
                                                           std::shared_ptr<storage::BucketHealth> health);

// Asks the write bucket first, then the others in configured order. Each
// `exists` is bounded by `limit`; a bucket that fails or outlives it is logged
// at debug level and makes an otherwise absent answer undecided.
std::shared_ptr<CounterKeyCheck> bucket_set_key_check(
    std::shared_ptr<storage::BucketSet> buckets, std::chrono::steady_clock::duration limit = storage::bucket_op_limit);

// The download counters' shared state.
struct CounterState {
  bool enabled = false;
  std::uint32_t resolution_secs = 86400;
  std::chrono::seconds flush_interval{300};
  std::chrono::seconds rollup_interval{3600};
  std::int64_t retention_days = 90;
  std::shared_ptr<CounterBuckets> buckets;
  std::shared_ptr<CounterKeyCheck> key_check;  // none: keys are not checked
};

// "30m", "1d", "12 hours": a number and a unit of minutes, hours or days, in
// seconds below 2^32.
[[nodiscard]] Result<std::uint32_t> parse_counter_resolution(std::string_view text);

// From `download-stats` and the counter settings. With counting on, the
// resolution must parse and the intervals and the retention be at least 1. The
// key check is given unless delivery is `stream`, and only when some bucket
// has conditional writes. `name_source`, when given, leads a refusal with where the
// refused option (its id) got its value.
[[nodiscard]] Result<std::shared_ptr<CounterState>> build_counter_state(
    const ServeArgs& args, std::shared_ptr<storage::BucketSet> buckets, std::shared_ptr<storage::BucketHealth> health,
    const std::function<Error(Error, std::string_view id)>& name_source = {});

}  // namespace marlith::counters
