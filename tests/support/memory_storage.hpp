// memory_storage.hpp: an in-memory Storage for tests, behaving like an object-store bucket
// (entity tags, conditional writes) with injectable faults, delays and pause points.
//
// Faults are rules. Each rule watches the calls that match it and counts them
// (1, 2, 3, ...); the calls numbered `from_call` .. `from_call + count - 1`
// (every one from `from_call` on when count is 0) are hit by its action:
//
//   storage->inject({.match = {.ops = {StorageOp::PutIfMatch}}, .from_call = 2,
//                    .action = fault::LoseRace{}});
//
// Several rules may hit one call; they act in the order they were injected:
// hooks, delays and pauses first, then the first failure (or the lost race).
// Direct access (set, peek, erase, ...) bypasses faults and is not logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/storage.hpp"

namespace marlith::storage {

// The asynchronous operations of Storage, as fault rules and the call log name them.
enum class StorageOp : std::uint8_t {
  Exists,
  Size,
  GetRanged,
  Presign,
  PutBytes,
  PutIfAbsent,
  PutFileIfAbsent,
  Get,
  List,
  ListAll,
  ListPage,
  DeleteKeys,
  GetWithEtag,
  HeadEtag,
  PutIfNoneMatch,
  PutIfMatch,
  CredentialIdentity,
  CopyFrom,
  ConfirmStoredMd5,
};

std::string_view storage_op_name(StorageOp op);

class OpSet {
 public:
  OpSet(std::initializer_list<StorageOp> ops) {
    for (auto op : ops) bits_ |= bit(op);
  }
  static OpSet all() { return OpSet(~std::uint32_t{0}); }
  static OpSet reads();               // exists, size, get_ranged, get, get_with_etag, head_etag
  static OpSet writes();              // every put
  static OpSet conditional_writes();  // put_if_absent, put_file_if_absent, put_if_none_match, put_if_match
  static OpSet lists();               // list, list_all, list_page
  bool has(StorageOp op) const { return bits_ & bit(op); }
  OpSet operator|(OpSet o) const { return OpSet(bits_ | o.bits_); }
  OpSet operator&(OpSet o) const { return OpSet(bits_ & o.bits_); }

 private:
  explicit OpSet(std::uint32_t bits) : bits_(bits) {}
  static std::uint32_t bit(StorageOp op) { return std::uint32_t{1} << static_cast<unsigned>(op); }
  std::uint32_t bits_ = 0;
};

// Which calls a rule watches. A call with several keys (delete_keys) matches
// when any of them does; a listing matches by its prefix.
struct CallMatch {
  OpSet ops = OpSet::all();
  std::string key = {};  // "" matches every key
  bool exact = false;    // false: `key` is a prefix of the call's key
};

// A pause point: calls held by a fault::Pause wait here until the test opens it.
class Gate {
 public:
  // Releases every waiting and every later call.
  void open();
  bool is_open() const;
  // Calls waiting here right now.
  std::size_t waiting() const;
  // Answers true once the gate is open, false when the caller was cancelled.
  [[nodiscard]] asio::awaitable<bool> wait();

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

class MemoryStorage;

namespace fault {
// The call fails with `error` before it has any effect.
struct Fail {
  Error error;
};
// The call has its effect, then reports `error` (a write that landed but timed out).
struct FailAfter {
  Error error;
};
// The bucket is gone: BucketUnavailable, no effect.
struct BucketGone {};
// A create-only or conditional put answers its lost-race value (false, none)
// without writing; other operations ignore it.
struct LoseRace {};
// Waits this long first (on a timer; cancellation ends the call with an error:
// `when_cancelled`, as a store client reports the failure it met, else a Cancelled).
struct Delay {
  std::chrono::steady_clock::duration duration;
  std::optional<Error> when_cancelled = std::nullopt;
};
// Waits for the gate first.
struct Pause {
  std::shared_ptr<Gate> gate;
};
// Runs `hook` first, outside any lock: a rival writer, a deletion, a probe.
struct Before {
  std::function<void(MemoryStorage&)> hook;
};
}  // namespace fault

using FaultAction = std::variant<fault::Fail, fault::FailAfter, fault::BucketGone, fault::LoseRace, fault::Delay,
                                 fault::Pause, fault::Before>;

struct FaultRule {
  CallMatch match;
  std::uint64_t from_call = 1;  // 1-based number, among the matching calls, of the first one hit
  std::uint64_t count = 1;      // calls hit from there; 0: every later one
  FaultAction action;
};

using FaultId = std::uint64_t;

class MemoryStorage final : public Storage {
 public:
  struct Options {
    // Advertised by supports_conditional_writes (a multi-bucket topology needs true).
    bool conditional_writes = true;
    // Named in BucketGone errors.
    std::string name = "memory";
  };

  static std::shared_ptr<MemoryStorage> create(Options options);
  static std::shared_ptr<MemoryStorage> create() { return create(Options{}); }

  // Fault rules.
  FaultId inject(FaultRule rule);
  void remove_fault(FaultId id);
  void clear_faults();
  // How many calls the rule has hit so far.
  std::uint64_t hits(FaultId id) const;

  // The usual rules, spelt out.
  FaultId fail_nth(CallMatch match, std::uint64_t n, Error error);
  // Every call from the n-th (counting all operations) on finds the bucket gone.
  FaultId bucket_gone_from(std::uint64_t n);
  // The n-th matching create-only or conditional put loses its race (other
  // operations are not counted).
  FaultId lose_race(CallMatch match, std::uint64_t n = 1);
  // Just before the n-th create-only or conditional put of `key` is decided,
  // another writer stores `bytes` there: a rival between a read and a write.
  FaultId rival_write(std::string key, Bytes bytes, std::uint64_t n = 1);
  // The n-th matching call waits for `gate`.
  FaultId pause_at(CallMatch match, std::shared_ptr<Gate> gate, std::uint64_t n = 1);
  // Matching calls from the n-th on wait `duration` first.
  FaultId delay(CallMatch match, std::chrono::steady_clock::duration duration, std::uint64_t n = 1);

  // Every call made through the interface, in order of arrival.
  struct Call {
    StorageOp op;
    std::string key;  // the key or prefix; the first key of delete_keys
  };
  std::vector<Call> calls() const;
  std::uint64_t call_count(OpSet ops) const;
  void clear_calls();

  // Direct access: no faults, no call log.
  void set(std::string key, Bytes bytes, std::optional<std::string> content_type = std::nullopt);
  std::optional<Bytes> peek(std::string_view key) const;
  std::optional<ETag> etag_of(std::string_view key) const;
  bool erase(std::string_view key);
  std::vector<std::string> keys() const;

  // Storage
  asio::awaitable<Result<std::optional<ObjectHead>>> head(std::string_view key, HeadOptions options) override;
  asio::awaitable<Result<ReadAnswer>> read(std::string_view key, ReadOptions options) override;
  asio::awaitable<Result<std::optional<std::string>>> presign(std::string_view key,
                                                              std::chrono::nanoseconds expires_in) override;
  asio::awaitable<Result<void>> put_bytes(std::string_view key, Bytes bytes,
                                          std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<bool>> put_if_absent(std::string_view key, Bytes bytes,
                                              std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<std::optional<std::string>>> put_file(std::string_view key, std::string_view spool_path,
                                                               FilePutOptions options) override;
  asio::awaitable<Result<std::vector<ListEntry>>> list_keys(std::string_view prefix, ListOptions options) override;
  asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) override;
  bool supports_conditional_writes() const override { return options_.conditional_writes; }
  bool supports_md5_check() const override { return false; }
  asio::awaitable<Result<std::optional<ETag>>> put_if_none_match(std::string_view key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_match(std::string_view key, std::string_view expected_etag,
                                                            Bytes bytes) override;
  asio::awaitable<Result<std::optional<std::string>>> credential_identity() override;
  asio::awaitable<Result<CopyOutcome>> copy_from(const CopyTarget& source, std::string_view source_key,
                                                 std::string_view dest_key, std::uint64_t size) override;
  asio::awaitable<Result<std::optional<StoreChecksum>>> confirm_stored_md5(std::string_view key,
                                                                           std::string_view md5) override;

  explicit MemoryStorage(Options options) : options_(std::move(options)) {}

 private:
  // One per spelling, each logged as its own operation.
  asio::awaitable<Result<bool>> head_presence(std::string_view key);
  asio::awaitable<Result<std::optional<std::uint64_t>>> head_size(std::string_view key);
  asio::awaitable<Result<std::optional<ETag>>> head_tag(std::string_view key);
  asio::awaitable<Result<Bytes>> read_whole(std::string_view key);
  asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> read_tagged(std::string_view key);
  asio::awaitable<Result<RangedResponse>> read_ranged(std::string_view key, std::optional<std::string_view> range);
  asio::awaitable<Result<std::vector<ListEntry>>> list_level(std::string_view prefix);
  asio::awaitable<Result<std::vector<KeyEntry>>> list_every(std::string_view prefix);
  asio::awaitable<Result<std::vector<KeyEntry>>> list_one_page(std::string_view prefix,
                                                               std::optional<std::string_view> start_after,
                                                               std::size_t limit);

  struct Object {
    std::shared_ptr<const Bytes> content;
    ETag etag;
    std::optional<std::string> content_type;
    std::chrono::system_clock::time_point modified;
  };
  struct Rule {
    FaultId id;
    FaultRule rule;
    std::uint64_t seen = 0;
    std::uint64_t hit = 0;
  };
  // What the faults decided for one call.
  struct Plan {
    std::optional<Error> fail_after;
    bool lose_race = false;
  };

  // Logs the call, applies the rules that hit it; an error ends the call unapplied.
  asio::awaitable<Result<Plan>> enter(StorageOp op, std::string_view key);
  asio::awaitable<Result<Plan>> enter_keys(StorageOp op, std::vector<std::string_view> keys);
  // Stores content under the lock; answers the new token.
  ETag store_locked(std::string key, Bytes bytes, std::optional<std::string> content_type);
  std::vector<KeyEntry> list_all_locked(std::string_view prefix) const;

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, Object, std::less<>> objects_;
  std::uint64_t version_ = 0;
  std::vector<Rule> rules_;
  FaultId next_rule_ = 1;
  std::vector<Call> calls_;
};

}  // namespace marlith::storage
