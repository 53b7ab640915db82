// counter_adapter.cpp: the counters' stores over the bucket set, the counted-file
// check and the counters' start-up settings.
#include "counters/counter_adapter.hpp"

#include <charconv>

#include "config/limits.hpp"
#include "counters/download_counters.hpp"
#include "platform/ascii.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "storage/observed_storage.hpp"

namespace marlith::counters {

namespace log = platform::log;

// Connects the counters to the storage buckets. A BucketCounterStore reads, writes, lists and
// deletes objects in one bucket, and a missing object reads as an empty optional, not an error.
// SetCounterBuckets hands out such stores: one for the bucket being written, others for its peers.
// SetKeyCheck asks the same bucket set whether a counted file still exists. build_counter_state()
// checks the settings first, then joins these parts into one CounterState that shares ownership of
// the bucket set.
asio::awaitable<Result<std::optional<storage::Bytes>>> BucketCounterStore::read_object(std::string_view key) {
  if (storage_->supports_conditional_writes()) {
    auto read = co_await storage_->get_with_etag(key);
    if (!read) co_return fail(std::move(read.error()));
    if (!*read) co_return std::optional<storage::Bytes>();
    co_return std::optional<storage::Bytes>(std::move((*read)->first));
  }
  auto read = co_await storage_->get(key);
  if (!read) {
    if (read.error().is(ErrorKind::NotFound)) co_return std::optional<storage::Bytes>();
    co_return fail(std::move(read.error()));
  }
  co_return std::optional<storage::Bytes>(std::move(*read));
}

asio::awaitable<Result<void>> BucketCounterStore::write_object(std::string_view key, storage::Bytes body) {
  co_return co_await storage_->put_bytes(key, std::move(body), "application/json");
}

asio::awaitable<Result<std::vector<std::string>>> BucketCounterStore::list_keys(std::string_view prefix) {
  auto listed = co_await storage_->list_all(prefix);
  if (!listed) co_return fail(std::move(listed.error()));
  std::vector<std::string> keys;
  keys.reserve(listed->size());
  for (auto& entry : *listed) keys.push_back(std::move(entry.key));
  co_return keys;
}

// The keys are taken by value so that they live in the coroutine frame until the awaited delete
// has finished.
asio::awaitable<Result<void>> BucketCounterStore::delete_objects(std::vector<std::string> keys) {
  co_return co_await storage_->delete_keys(keys);
}

namespace {

std::unique_ptr<CounterStore> store_of(const storage::Bucket& bucket) {
  return std::make_unique<BucketCounterStore>(storage::sanitize_bucket_label(bucket.identity), bucket.storage);
}

class SetCounterBuckets final : public CounterBuckets {
 public:
  SetCounterBuckets(std::shared_ptr<storage::BucketSet> buckets, std::shared_ptr<storage::BucketHealth> health)
      : buckets_(std::move(buckets)), health_(std::move(health)) {}

  // Index and storage are both taken from one selection, so the label and the handle belong to the
  // same choice of write bucket.
  std::unique_ptr<CounterStore> home_store() const override {
    auto selection = buckets_->write_selection();
    const auto& bucket = buckets_->buckets()[selection->index];
    return std::make_unique<BucketCounterStore>(storage::sanitize_bucket_label(bucket.identity), selection->storage);
  }

  // Labels pass through the same sanitizing as those given to the stores, so the two can be
  // compared. The write bucket is included.
  std::vector<std::string> bucket_tags() const override {
    std::vector<std::string> tags;
    for (const auto& b : buckets_->buckets()) tags.push_back(storage::sanitize_bucket_label(b.identity));
    return tags;
  }

  // Leaves out the write bucket and, when health is tracked, each bucket whose warmth is unknown
  // or false. With buckets 0, 1 and 2, writes going to 1 and only 0 warm, the result is the store
  // of 0. A null health_ turns the filter off.
  std::vector<std::unique_ptr<CounterStore>> peer_stores() const override {
    std::vector<std::unique_ptr<CounterStore>> out;
    const auto& list = buckets_->buckets();
    if (list.size() < 2) return out;
    const std::size_t write = buckets_->write_selection()->index;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i == write) continue;
      if (health_) {
        auto warm = health_->is_bucket_warm(i);
        if (!warm || !*warm) continue;
      }
      out.push_back(store_of(list[i]));
    }
    return out;
  }

 private:
  std::shared_ptr<storage::BucketSet> buckets_;
  std::shared_ptr<storage::BucketHealth> health_;
};

class SetKeyCheck final : public CounterKeyCheck {
 public:
  SetKeyCheck(std::shared_ptr<storage::BucketSet> buckets, std::chrono::steady_clock::duration limit)
      : buckets_(std::move(buckets)), limit_(limit) {}

  asio::awaitable<KeyCheckResult> check_counter_key(std::string_view metric, std::string_view key) override {
    if (metric != "downloads") co_return KeyCheckResult::Present;
    const std::string object = "packages/" + std::string(key);
    const auto& list = buckets_->buckets();
    const std::size_t write = buckets_->write_selection()->index;
    std::vector<std::size_t> order = {write};
    for (std::size_t i = 0; i < list.size(); ++i)
      if (i != write) order.push_back(i);
    bool undecided = false;
    for (std::size_t i : order) {
      auto call = list[i].storage->exists(object);
      auto found =
          co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(*list[i].storage, limit_));
      if (!found) {
        log::debug("marlith::app", "download-counter key check failed; retried at the next flush",
                   {{"error", found.error()}, {"object", object}, {"bucket", list[i].identity}});
        undecided = true;
        continue;
      }
      if (*found) co_return KeyCheckResult::Present;
    }
    co_return undecided ? KeyCheckResult::Undecided : KeyCheckResult::Absent;
  }

  std::uint64_t key_check_buckets() const override { return std::max<std::size_t>(1, buckets_->buckets().size()); }

 private:
  std::shared_ptr<storage::BucketSet> buckets_;
  std::chrono::steady_clock::duration limit_;
};

}  // namespace

std::shared_ptr<CounterBuckets> bucket_set_counter_buckets(std::shared_ptr<storage::BucketSet> buckets,
                                                           std::shared_ptr<storage::BucketHealth> health) {
  return std::make_shared<SetCounterBuckets>(std::move(buckets), std::move(health));
}

std::shared_ptr<CounterKeyCheck> bucket_set_key_check(std::shared_ptr<storage::BucketSet> buckets,
                                                      std::chrono::steady_clock::duration limit) {
  return std::make_shared<SetKeyCheck>(std::move(buckets), limit);
}

// Takes one number and one unit, with blanks allowed around and between them: " 90 Min " gives 90
// * 60 = 5400. A bare "90" is refused, and so is "1h30m", whose unit would be "h30m".
Result<std::uint32_t> parse_counter_resolution(std::string_view text) {
  const std::string_view t = platform::trim_unicode_white_space(text);
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  const std::string_view unit_text = platform::trim_unicode_white_space(t.substr(digits));
  if (digits == 0 || unit_text.empty())
    return fail(ErrorKind::InvalidInput, "'{}' is not a <number><unit> duration (e.g. 1d, 30m)", t);
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + digits, number);
  // The characters are known to be digits, so this fails only when the number exceeds 64 bits.
  if (ec != std::errc() || end != t.data() + digits) return fail(ErrorKind::InvalidInput, "'{}': bad number", t);
  const std::string unit = platform::ascii::lower(unit_text);
  std::uint64_t scale = 0;
  if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") scale = 60;
  else if (unit == "h" || unit == "hr" || unit == "hrs" || unit == "hour" || unit == "hours") scale = 3600;
  else if (unit == "d" || unit == "day" || unit == "days") scale = 86400;
  else return fail(ErrorKind::InvalidInput, "'{}': unit '{}' must be m, h, or d", t, unit_text);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  // The division comes first so that the product cannot wrap. For days the quotient is 49710:
  // 49710d gives 4294944000 and fits, while 49711d is refused before multiplying.
  if (number >= kLimit / scale + 1 || number * scale >= kLimit)
    return fail(ErrorKind::InvalidInput, "'{}': duration too large", t);
  return static_cast<std::uint32_t>(number * scale);
}

Result<std::shared_ptr<CounterState>> build_counter_state(
    const ServeArgs& args, std::shared_ptr<storage::BucketSet> buckets, std::shared_ptr<storage::BucketHealth> health,
    const std::function<Error(Error, std::string_view id)>& name_source) {
  auto refuse = [&name_source](std::string_view id, Error error) -> Result<std::shared_ptr<CounterState>> {
    return fail(name_source ? name_source(std::move(error), id) : std::move(error));
  };
  auto state = std::make_shared<CounterState>();
  state->enabled = args.download_stats;
  state->flush_interval = args.counters_flush_interval();
  state->rollup_interval = args.counters_rollup_interval();
  state->retention_days = args.counters_retention_days;
  if (args.download_stats) {
    auto resolution = parse_counter_resolution(args.counters_resolution);
    if (!resolution) return refuse("counters_resolution", std::move(resolution.error()));
    // Buckets must tile a day, or a day's last bucket would straddle midnight.
    if (!resolution_tiles_a_day(*resolution))
      return refuse("counters_resolution",
                    Error(fmt::format("resolution must be a whole number of minutes dividing a day (60..=86400 s), "
                                      "got {}s",
                                      *resolution),
                          ErrorKind::InvalidInput));
    state->resolution_secs = *resolution;
    if (args.counters_flush_interval_secs < 1)
      return refuse("counters_flush_interval_secs",
                    Error("flush-interval must be at least 1 second", ErrorKind::InvalidInput));
    if (args.counters_rollup_interval_secs < 1)
      return refuse("counters_rollup_interval_secs",
                    Error("rollup-interval must be at least 1 second", ErrorKind::InvalidInput));
    if (auto retention = config::retention_span(args.counters_retention_days); !retention)
      return refuse("counters_retention_days", std::move(retention.error()));
  }
  bool any_conditional = false;
  for (const auto& b : buckets->buckets())
    any_conditional = any_conditional || b.storage->supports_conditional_writes();
  if (args.artifact_delivery != ArtifactDelivery::Stream && any_conditional)
    state->key_check = bucket_set_key_check(buckets);
  state->buckets = bucket_set_counter_buckets(std::move(buckets), std::move(health));
  return state;
}

}  // namespace marlith::counters
