// memory_storage.cpp: the in-memory test bucket and its fault rules.
#include "support/memory_storage.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "platform/runtime.hpp"

namespace marlith::storage {

namespace {

// Two lowercase digits per byte, so the 16 bytes of an MD5 give 32 characters.
std::string md5_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Says whether a rule applies to a call: the operation must be in the rule's set, and one fitting
// key among the call's keys is enough.
bool matches(const CallMatch& m, StorageOp op, const std::vector<std::string_view>& keys) {
  if (!m.ops.has(op)) return false;
  // An empty key in the rule matches every call of these operations, even one that names no key. A
  // rule with a key can never match such a call.
  if (m.key.empty()) return true;
  return std::any_of(keys.begin(), keys.end(),
                     [&](std::string_view k) { return m.exact ? k == m.key : k.starts_with(m.key); });
}

Error cancelled(StorageOp op) { return Error::of_kind(ErrorKind::Cancelled, "{} cancelled", storage_op_name(op)); }

// Checks a listing prefix for list_all: only its directory part names a path.
Result<void> check_list_all_prefix(std::string_view prefix) {
  // For "a/b/c" only "a/b/" is checked, because the last part may be an unfinished name. A prefix
  // without a slash passes unchecked.
  std::size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos) return {};
  auto parts = split_key(prefix.substr(0, slash + 1));
  if (!parts) return fail(std::move(parts.error()));
  return {};
}

// Blocks while it reads, so put_file runs it through run_blocking and not on the coroutine's own
// executor.
Result<Bytes> read_spool(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error(std::system_category().message(errno), ErrorKind::Io));
  Bytes out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the value is saved for the message first.
      int err = errno;
      ::close(fd);
      return fail(Error(std::system_category().message(err), ErrorKind::Io));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// The text goes into the message of a cancelled call. The switch has no default, so compilers that
// warn about unhandled enumerators can point out a new operation without a name.
std::string_view storage_op_name(StorageOp op) {
  switch (op) {
    case StorageOp::Exists: return "exists";
    case StorageOp::Size: return "size";
    case StorageOp::GetRanged: return "get_ranged";
    case StorageOp::Presign: return "presign";
    case StorageOp::PutBytes: return "put_bytes";
    case StorageOp::PutIfAbsent: return "put_if_absent";
    case StorageOp::PutFileIfAbsent: return "put_file_if_absent";
    case StorageOp::Get: return "get";
    case StorageOp::List: return "list";
    case StorageOp::ListAll: return "list_all";
    case StorageOp::ListPage: return "list_page";
    case StorageOp::DeleteKeys: return "delete_keys";
    case StorageOp::GetWithEtag: return "get_with_etag";
    case StorageOp::HeadEtag: return "head_etag";
    case StorageOp::PutIfNoneMatch: return "put_if_none_match";
    case StorageOp::PutIfMatch: return "put_if_match";
    case StorageOp::CredentialIdentity: return "credential_identity";
    case StorageOp::CopyFrom: return "copy_from";
    case StorageOp::ConfirmStoredMd5: return "confirm_stored_md5";
  }
  return "unknown";
}

// Covers operations on single objects only; listings have their own set, and Presign is in
// neither.
OpSet OpSet::reads() {
  return {StorageOp::Exists, StorageOp::Size,        StorageOp::GetRanged,
          StorageOp::Get,    StorageOp::GetWithEtag, StorageOp::HeadEtag};
}
OpSet OpSet::writes() {
  return {StorageOp::PutBytes, StorageOp::PutIfAbsent, StorageOp::PutFileIfAbsent, StorageOp::PutIfNoneMatch,
          StorageOp::PutIfMatch};
}
// These are the four operations whose methods look at `lose_race`, which is why lose_race()
// narrows its match to this set. A new conditional write needs both the entry here and the check
// in its method.
OpSet OpSet::conditional_writes() {
  return {StorageOp::PutIfAbsent, StorageOp::PutFileIfAbsent, StorageOp::PutIfNoneMatch, StorageOp::PutIfMatch};
}
OpSet OpSet::lists() { return {StorageOp::List, StorageOp::ListAll, StorageOp::ListPage}; }

// ---------------------------------------------------------------------------
// Gate

struct Gate::Waiter {
  // An expiry at the maximum keeps the timer from firing by itself, so a wait ends only through
  // open() or cancellation.
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

// Marks the gate open and wakes everyone registered so far; a wait() that comes later sees `open_`
// and returns at once.
void Gate::open() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Taking the list out under the lock lets the wake-ups below be posted without holding it.
    waiters.swap(waiters_);
  }
  // Timers are not safe to touch from several threads, so each is changed on its own executor. A
  // waiter that has already gone is skipped, and the captured pointer keeps a live one until the
  // handler has run.
  for (auto& w : waiters) {
    if (auto sp = w.lock()) {
      // Moving the expiry into the past also releases a wait that has not started yet.
      asio::post(sp->timer.get_executor(), [sp] { sp->timer.expires_at(asio::steady_timer::time_point::min()); });
    }
  }
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Counts waiters that still exist. open() empties the list, so the count drops to 0 there, even
// before the released coroutines have resumed.
std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w.expired(); }));
}

// Returns true once the gate is open and false if the waiting coroutine was cancelled.
asio::awaitable<bool> Gate::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  {
    // Looking at `open_` and registering must share one lock. Otherwise open() could run between
    // the two, miss this waiter and leave it asleep.
    std::lock_guard lock(mutex_);
    if (open_) co_return true;
    waiters_.push_back(w);
  }
  // Removes this waiter, and any expired entries on the way, so a cancelled wait does not linger
  // in the list.
  auto leave = [this, &w] {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](const auto& x) { return x.expired() || x.lock() == w; });
  };
  // The end of a timer wait does not tell why it ended, so each round asks the gate first and the
  // cancellation state second, and waits again if neither explains it.
  while (true) {
    try {
      co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      // Awaiting after cancellation throws; treated as cancellation below.
    }
    {
      std::lock_guard lock(mutex_);
      // An open gate wins over a cancellation that arrives at the same time.
      if (open_) co_return true;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      leave();
      co_return false;
    }
  }
}

// ---------------------------------------------------------------------------
// Faults, call log and direct access

std::shared_ptr<MemoryStorage> MemoryStorage::create(Options options) {
  return std::make_shared<MemoryStorage>(std::move(options));
}

// Ids come from a counter that only rises, so removing a rule never frees its id for a later one.
// Rules stay in the order of injection, which is also the order in which enter_keys applies them.
FaultId MemoryStorage::inject(FaultRule rule) {
  std::lock_guard lock(mutex_);
  FaultId id = next_rule_++;
  rules_.push_back(Rule{id, std::move(rule)});
  return id;
}

// A call that has already entered works on its own copies of the actions, so removing the rule
// does not stop a delay or pause in progress.
void MemoryStorage::remove_fault(FaultId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(rules_, [id](const Rule& r) { return r.id == id; });
}

void MemoryStorage::clear_faults() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// The count lives in the rule, so a removed or unknown id gives 0, the same as a rule that has not
// acted yet.
std::uint64_t MemoryStorage::hits(FaultId id) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : rules_)
    if (r.id == id) return r.hit;
  return 0;
}

// Calls are counted from 1 and only when they match: n = 3 lets two matching calls pass, fails the
// third and leaves the fourth alone.
FaultId MemoryStorage::fail_nth(CallMatch match, std::uint64_t n, Error error) {
  return inject({.match = std::move(match), .from_call = n, .count = 1, .action = fault::Fail{std::move(error)}});
}

// A count of 0 means no end: from the nth matching call on, the failure lasts until the rule is
// removed.
FaultId MemoryStorage::bucket_gone_from(std::uint64_t n) {
  return inject({.match = {}, .from_call = n, .count = 0, .action = fault::BucketGone{}});
}

// Other operations never read the flag this sets, so they are masked out; they would use up the
// rule's single count without any effect.
FaultId MemoryStorage::lose_race(CallMatch match, std::uint64_t n) {
  match.ops = match.ops & OpSet::conditional_writes();
  return inject({.match = std::move(match), .from_call = n, .count = 1, .action = fault::LoseRace{}});
}

// Lets another writer get in just before the nth conditional write to this key. The hook uses
// set(), which bypasses enter_keys, so the rival write is not logged and triggers no rules.
FaultId MemoryStorage::rival_write(std::string key, Bytes bytes, std::uint64_t n) {
  // The match takes its own copy of the key here, before the hook's capture moves the original
  // away.
  CallMatch m{.ops = OpSet::conditional_writes(), .key = key, .exact = true};
  return inject({.match = std::move(m),
                 .from_call = n,
                 .count = 1,
                 .action = fault::Before{
                     [key = std::move(key), bytes = std::move(bytes)](MemoryStorage& s) { s.set(key, bytes); }}});
}

// Holds only the nth matching call at the gate; later ones pass even while the gate is still
// closed.
FaultId MemoryStorage::pause_at(CallMatch match, std::shared_ptr<Gate> gate, std::uint64_t n) {
  return inject({.match = std::move(match), .from_call = n, .count = 1, .action = fault::Pause{std::move(gate)}});
}

// Unlike pause_at this has no end: every matching call from the nth on is delayed until the rule
// is removed.
FaultId MemoryStorage::delay(CallMatch match, std::chrono::steady_clock::duration duration, std::uint64_t n) {
  return inject({.match = std::move(match), .from_call = n, .count = 0, .action = fault::Delay{duration}});
}

// Returns a copy, so a test can walk the log while other calls add to it.
std::vector<MemoryStorage::Call> MemoryStorage::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::uint64_t MemoryStorage::call_count(OpSet ops) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint64_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return ops.has(c.op); }));
}

void MemoryStorage::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Writes directly: no fault rule, no log entry and no check of the key. It takes the lock itself,
// so it must not be called with `mutex_` held.
void MemoryStorage::set(std::string key, Bytes bytes, std::optional<std::string> content_type) {
  std::lock_guard lock(mutex_);
  store_locked(std::move(key), std::move(bytes), std::move(content_type));
}

// Nullopt means no object; an object without content gives empty bytes instead.
std::optional<Bytes> MemoryStorage::peek(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return *it->second.content;
}

std::optional<ETag> MemoryStorage::etag_of(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second.etag;
}

// Tells whether there was something to erase, which delete_keys does not report.
bool MemoryStorage::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return false;
  objects_.erase(it);
  return true;
}

std::vector<std::string> MemoryStorage::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, _] : objects_) out.push_back(k);
  return out;
}

// The caller must hold `mutex_`, as both the version counter and the map change here. Any object
// already under the key is replaced whole, its content type included.
ETag MemoryStorage::store_locked(std::string key, Bytes bytes, std::optional<std::string> content_type) {
  // Like an object store with versioning: every write gets a new token, even
  // for the same content.
  ETag tag = fmt::format("\"{}\"\x1f{}", md5_hex(bytes), ++version_);
  // The tag had to be made first, because the bytes are moved away here. A fresh shared buffer is
  // stored instead of changing the old one, so a reader that still holds the old pointer keeps
  // what it found.
  objects_[std::move(key)] = Object{std::make_shared<const Bytes>(std::move(bytes)), tag, std::move(content_type),
                                    std::chrono::system_clock::now()};
  return tag;
}

// The vector is handed over by value so that it lives in the coroutine, but the characters of
// `key` stay the caller's and must last until the await is done.
asio::awaitable<Result<MemoryStorage::Plan>> MemoryStorage::enter(StorageOp op, std::string_view key) {
  std::vector<std::string_view> keys;
  keys.push_back(key);
  return enter_keys(op, std::move(keys));
}

// Every storage operation passes through here before it touches an object. It logs the call,
// counts it against the rules and carries out what must happen beforehand; what must happen later
// is returned in the Plan for the method to apply.
asio::awaitable<Result<MemoryStorage::Plan>> MemoryStorage::enter_keys(StorageOp op,
                                                                       std::vector<std::string_view> keys) {
  // Actions are collected under the lock and carried out after it is released. A hook may call
  // set(), which takes the same mutex, and a delay or pause must not suspend with the lock held.
  std::vector<FaultAction> actions;
  {
    std::lock_guard lock(mutex_);
    // Logged before any rule or key check, so failed calls count too. A call with several keys is
    // logged once, under its first key.
    calls_.push_back(Call{op, keys.empty() ? std::string() : std::string(keys.front())});
    for (auto& r : rules_) {
      if (!matches(r.rule.match, op, keys)) continue;
      ++r.seen;
      if (r.seen < r.rule.from_call) continue;
      // With from_call 2 and count 3, calls 2, 3 and 4 act; at call 5 the test 5 >= 2 + 3 ends it.
      // A count of 0 skips this test, so the rule goes on.
      if (r.rule.count != 0 && r.seen >= r.rule.from_call + r.rule.count) continue;
      ++r.hit;
      actions.push_back(r.rule.action);
    }
  }
  Plan plan;
  // A failure is kept until all actions have run, so hooks, delays and pauses of later rules still
  // take effect before the call fails.
  std::optional<Error> fail_before;
  for (auto& a : actions) {
    if (auto* b = std::get_if<fault::Before>(&a)) {
      // The hook runs without the lock, and what it writes is seen by the operation that follows.
      b->hook(*this);
    } else if (auto* d = std::get_if<fault::Delay>(&a)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, d->duration);
      boost::system::error_code ec;
      // Awaiting after a cancellation can throw instead of returning an error code, so both ways
      // are brought together in `ec`.
      try {
        std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      } catch (const boost::system::system_error& e) {
        ec = e.code();
      }
      // A cancelled delay ends the call at once, with the rule's own error if it has one; later
      // actions are not run.
      if (ec) co_return fail(d->when_cancelled.value_or(cancelled(op)));
    } else if (auto* p = std::get_if<fault::Pause>(&a)) {
      if (!co_await p->gate->wait()) co_return fail(cancelled(op));
    } else if (auto* f = std::get_if<fault::Fail>(&a)) {
      // Between failing and losing the race, the rule that was injected first decides; the later
      // one is ignored.
      if (!fail_before && !plan.lose_race) fail_before = f->error;
    } else if (std::holds_alternative<fault::BucketGone>(a)) {
      if (!fail_before && !plan.lose_race)
        fail_before = BucketUnavailable{"object storage", fmt::format("bucket {} is gone", options_.name)}.into_error();
    } else if (std::holds_alternative<fault::LoseRace>(a)) {
      if (!fail_before) plan.lose_race = true;
    } else if (auto* fa = std::get_if<fault::FailAfter>(&a)) {
      // Only remembered here. The method does its work and then returns this error, as when a
      // store has acted but its answer is lost. The first such rule wins.
      if (!plan.fail_after) plan.fail_after = fa->error;
    }
  }
  if (fail_before) co_return fail(std::move(*fail_before));
  co_return plan;
}

// The caller must hold `mutex_`. Keys are sorted, so those sharing a prefix lie side by side: the
// walk starts at the first possible one and stops at the first that differs. An empty prefix gives
// every object.
std::vector<KeyEntry> MemoryStorage::list_all_locked(std::string_view prefix) const {
  std::vector<KeyEntry> out;
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it)
    out.push_back(KeyEntry{it->first, it->second.etag, it->second.content->size()});
  return out;
}

// ---------------------------------------------------------------------------
// Storage

// Each form keeps its own entry in the call log, so tests match the spelling they mean.
asio::awaitable<Result<std::optional<ObjectHead>>> MemoryStorage::head(std::string_view key, HeadOptions options) {
  using Out = std::optional<ObjectHead>;
  switch (options.want) {
    case HeadWant::Presence: {
      auto found = co_await head_presence(key);
      if (!found) co_return fail(std::move(found.error()));
      // Presence asks no size: any head answers it.
      co_return *found ? Out(ObjectHead{}) : Out();
    }
    case HeadWant::Size: {
      auto n = co_await head_size(key);
      if (!n) co_return fail(std::move(n.error()));
      // `*n` asks whether the object exists, not whether its size is above zero, so an empty
      // object still gives a head with size 0.
      co_return *n ? Out(ObjectHead{.size = **n}) : Out();
    }
    case HeadWant::Etag: {
      auto tag = co_await head_tag(key);
      if (!tag) co_return fail(std::move(tag.error()));
      co_return *tag ? Out(ObjectHead{.etag = std::move(*tag)}) : Out();
    }
  }
  co_return fail("head: unknown want");
}

asio::awaitable<Result<ReadAnswer>> MemoryStorage::read(std::string_view key, ReadOptions options) {
  switch (options.form) {
    case ReadForm::Whole: {
      auto bytes = co_await read_whole(key);
      if (!bytes) co_return fail(std::move(bytes.error()));
      co_return ReadAnswer{.bytes = std::move(*bytes)};
    }
    case ReadForm::WithEtag: {
      auto tagged = co_await read_tagged(key);
      if (!tagged) co_return fail(std::move(tagged.error()));
      // A missing object is a regular answer in this form, while the Whole and Ranged forms report
      // it as a NotFound error.
      if (!*tagged) co_return ReadAnswer{.found = false};
      co_return ReadAnswer{.bytes = std::move((*tagged)->first), .etag = std::move((*tagged)->second)};
    }
    case ReadForm::Ranged: {
      auto ranged = co_await read_ranged(key, options.range);
      if (!ranged) co_return fail(std::move(ranged.error()));
      co_return ReadAnswer{.ranged = std::move(*ranged)};
    }
  }
  co_return fail("read: unknown form");
}

asio::awaitable<Result<std::vector<ListEntry>>> MemoryStorage::list_keys(std::string_view prefix, ListOptions options) {
  // The level listing already comes as ListEntry with modification times, so it is returned as it
  // is; the other two forms are converted below.
  if (options.form == ListForm::Level) co_return co_await list_level(prefix);
  // Two awaits, not one in each arm of a conditional: g++ 12 destroys such an arm's result twice.
  Result<std::vector<KeyEntry>> keys;
  if (options.form == ListForm::All) keys = co_await list_every(prefix);
  else keys = co_await list_one_page(prefix, options.start_after, options.limit);
  if (!keys) co_return fail(std::move(keys.error()));
  std::vector<ListEntry> out;
  out.reserve(keys->size());
  // KeyEntry has no modification time, so that field stays empty for these forms.
  for (auto& e : *keys) out.push_back(ListEntry{std::move(e.key), std::nullopt, std::move(e.etag), e.size});
  co_return out;
}

// The single-key reads and writes below keep this order: fault rules, key check, work under the
// lock, then `fail_after`. The lock is confined to a block, so it is never held across an await.
asio::awaitable<Result<bool>> MemoryStorage::head_presence(std::string_view key) {
  auto plan = co_await enter(StorageOp::Exists, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  bool found;
  {
    std::lock_guard lock(mutex_);
    found = objects_.contains(key);
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return found;
}

asio::awaitable<Result<std::optional<std::uint64_t>>> MemoryStorage::head_size(std::string_view key) {
  auto plan = co_await enter(StorageOp::Size, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  std::optional<std::uint64_t> n;
  {
    std::lock_guard lock(mutex_);
    if (auto it = objects_.find(key); it != objects_.end()) n = it->second.content->size();
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return n;
}

asio::awaitable<Result<RangedResponse>> MemoryStorage::read_ranged(std::string_view key,
                                                                   std::optional<std::string_view> range) {
  auto plan = co_await enter(StorageOp::GetRanged, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  // Shares the stored buffer instead of copying it. A later write replaces the object's pointer
  // and not these bytes, so the answer stays as it was at the lookup.
  std::shared_ptr<const Bytes> content;
  std::string content_type = "application/octet-stream";
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    // A missing key returns here, ahead of any `fail_after` error.
    if (it == objects_.end()) co_return fail(NotFound{std::string(key)}.into_error());
    content = it->second.content;
    if (it->second.content_type) content_type = *it->second.content_type;
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  ByteRange br = parse_byte_range(range, content->size());
  RangedResponse r = ranged_response_head(br, content->size(), content_type);
  switch (br.kind) {
    case ByteRange::Kind::Unsatisfiable: r.body = empty_reader(); break;
    // `last` is inclusive, hence the added 1: bytes 2 to 5 are 5 - 2 + 1 = 4 bytes.
    case ByteRange::Kind::Span: r.body = memory_reader(content, br.first, br.last - br.first + 1); break;
    case ByteRange::Kind::Whole: r.body = memory_reader(content, 0, content->size()); break;
  }
  co_return r;
}

// Offers no URL for any key: without a fault the answer is an empty optional, and neither the key
// nor the lifetime is looked at.
asio::awaitable<Result<std::optional<std::string>>> MemoryStorage::presign(std::string_view key,
                                                                           std::chrono::nanoseconds) {
  auto plan = co_await enter(StorageOp::Presign, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return std::optional<std::string>();
}

asio::awaitable<Result<void>> MemoryStorage::put_bytes(std::string_view key, Bytes bytes,
                                                       std::optional<std::string_view> content_type) {
  auto plan = co_await enter(StorageOp::PutBytes, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  {
    std::lock_guard lock(mutex_);
    // Overwrites without a condition. A call that gives no content type also clears the one stored
    // before.
    store_locked(std::string(key), std::move(bytes),
                 content_type ? std::optional<std::string>(*content_type) : std::nullopt);
  }
  // The object is already stored at this point, so the caller sees an error although the write
  // took effect.
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return Result<void>();
}

asio::awaitable<Result<bool>> MemoryStorage::put_if_absent(std::string_view key, Bytes bytes,
                                                           std::optional<std::string_view> content_type) {
  auto plan = co_await enter(StorageOp::PutIfAbsent, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  // Reports a lost race without storing anything, so the key may still be absent afterwards. To
  // have a rival's object there as well, use rival_write.
  if (plan->lose_race) co_return false;
  bool created = false;
  {
    std::lock_guard lock(mutex_);
    // Check and store share one lock, so of several calls creating the same key only one gets
    // true.
    if (!objects_.contains(key)) {
      store_locked(std::string(key), std::move(bytes),
                   content_type ? std::optional<std::string>(*content_type) : std::nullopt);
      created = true;
    }
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return created;
}

asio::awaitable<Result<std::optional<std::string>>> MemoryStorage::put_file(std::string_view key,
                                                                            std::string_view spool_path,
                                                                            FilePutOptions options) {
  using Out = std::optional<std::string>;
  const std::optional<std::string_view> content_type = options.content_type;
  auto plan = co_await enter(StorageOp::PutFileIfAbsent, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  if (plan->lose_race) co_return Out();
  // The job owns a copy of the path, since it runs apart from this coroutine. The file is read
  // before the key is looked up, so an unreadable spool is an error even when the key already
  // exists.
  auto job = [p = std::string(spool_path)] { return read_spool(p); };
  auto bytes = co_await platform::run_blocking(std::move(job));
  if (!bytes) co_return fail(std::move(bytes.error()).context(fmt::format("read spool {}", spool_path)));
  bool created = false;
  {
    std::lock_guard lock(mutex_);
    if (!objects_.contains(key)) {
      store_locked(std::string(key), std::move(*bytes),
                   content_type ? std::optional<std::string>(*content_type) : std::nullopt);
      created = true;
    }
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  // Names no MD5, as a store whose answer has none.
  co_return created ? Out(std::string()) : Out();
}

asio::awaitable<Result<Bytes>> MemoryStorage::read_whole(std::string_view key) {
  auto plan = co_await enter(StorageOp::Get, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  std::shared_ptr<const Bytes> content;
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) co_return fail(NotFound{std::string(key)}.into_error());
    content = it->second.content;
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  // The full copy is made after the lock is released; only the pointer was taken under it.
  co_return Bytes(*content);
}

asio::awaitable<Result<std::vector<ListEntry>>> MemoryStorage::list_level(std::string_view prefix) {
  auto plan = co_await enter(StorageOp::List, prefix);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(prefix); !k) co_return fail(std::move(k.error()));
  std::vector<ListEntry> out;
  {
    std::lock_guard lock(mutex_);
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it) {
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      // Keeps one level only: for "a/" the key "a/b" is listed, while "a/b/c" and an object named
      // "a/" itself are passed over.
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(it->second.modified.time_since_epoch()).count();
      std::int64_t sec = ns / 1'000'000'000;
      std::int64_t frac = ns % 1'000'000'000;
      // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
      // 0 s and -1 ns become -1 s and 999,999,999 ns, which fits the unsigned fraction.
      if (frac < 0) frac += 1'000'000'000, sec -= 1;
      out.push_back(ListEntry{it->first, format_last_modified(sec, static_cast<std::uint32_t>(frac)), it->second.etag,
                              it->second.content->size()});
    }
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return out;
}

asio::awaitable<Result<std::vector<KeyEntry>>> MemoryStorage::list_every(std::string_view prefix) {
  auto plan = co_await enter(StorageOp::ListAll, prefix);
  if (!plan) co_return fail(std::move(plan.error()));
  // Uses the looser prefix check, because this listing may start in the middle of a name;
  // list_level passes its whole prefix to split_key.
  if (auto k = check_list_all_prefix(prefix); !k) co_return fail(std::move(k.error()));
  std::vector<KeyEntry> out;
  {
    std::lock_guard lock(mutex_);
    out = list_all_locked(prefix);
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return out;
}

asio::awaitable<Result<std::vector<KeyEntry>>> MemoryStorage::list_one_page(std::string_view prefix,
                                                                            std::optional<std::string_view> start_after,
                                                                            std::size_t limit) {
  auto plan = co_await enter(StorageOp::ListPage, prefix);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = check_list_all_prefix(prefix); !k) co_return fail(std::move(k.error()));
  std::vector<KeyEntry> page;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : list_all_locked(prefix)) {
      if (page.size() >= limit) break;
      // Strictly greater, so the last key of one page can start the next without being repeated:
      // keys a, b, c with start_after "a" and limit 1 give "b".
      if (start_after && !(std::string_view(e.key) > *start_after)) continue;
      page.push_back(std::move(e));
    }
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return page;
}

asio::awaitable<Result<void>> MemoryStorage::delete_keys(std::span<const std::string> keys) {
  // All keys take part in matching, so a rule on any one of them acts on the whole call.
  auto plan = co_await enter_keys(StorageOp::DeleteKeys, std::vector<std::string_view>(keys.begin(), keys.end()));
  if (!plan) co_return fail(std::move(plan.error()));
  {
    std::lock_guard lock(mutex_);
    for (const auto& key : keys) {
      // Keys are checked one by one as the loop goes, so those ahead of a malformed key are
      // already erased when the error returns. Erasing an absent key does nothing and is no error.
      if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
      objects_.erase(key);
    }
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return Result<void>();
}

asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> MemoryStorage::read_tagged(std::string_view key) {
  using Answer = std::optional<std::pair<Bytes, ETag>>;
  auto plan = co_await enter(StorageOp::GetWithEtag, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    // Bytes and tag are taken under one lock, so they belong to the same version, which a later
    // put_if_match with that tag relies on.
    if (auto it = objects_.find(key); it != objects_.end()) answer.emplace(*it->second.content, it->second.etag);
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return answer;
}

asio::awaitable<Result<std::optional<ETag>>> MemoryStorage::head_tag(std::string_view key) {
  auto plan = co_await enter(StorageOp::HeadEtag, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  std::optional<ETag> tag;
  {
    std::lock_guard lock(mutex_);
    if (auto it = objects_.find(key); it != objects_.end()) tag = it->second.etag;
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return tag;
}

asio::awaitable<Result<std::optional<ETag>>> MemoryStorage::put_if_none_match(std::string_view key, Bytes bytes) {
  auto plan = co_await enter(StorageOp::PutIfNoneMatch, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  // An empty tag is also the answer when the key already exists, so the caller cannot tell a
  // staged loss from a real one.
  if (plan->lose_race) co_return std::optional<ETag>();
  std::optional<ETag> tag;
  {
    std::lock_guard lock(mutex_);
    if (!objects_.contains(key)) tag = store_locked(std::string(key), std::move(bytes), std::nullopt);
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return tag;
}

asio::awaitable<Result<std::optional<ETag>>> MemoryStorage::put_if_match(std::string_view key,
                                                                         std::string_view expected_etag, Bytes bytes) {
  auto plan = co_await enter(StorageOp::PutIfMatch, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (auto k = split_key(key); !k) co_return fail(std::move(k.error()));
  if (plan->lose_race) co_return std::optional<ETag>();
  std::optional<ETag> tag;
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    // Compares the full tag, counter included. A tag read before a rewrite is refused even if the
    // content is the same, and a missing key is refused like a stale tag.
    if (it != objects_.end() && it->second.etag == expected_etag) {
      // The new object replaces the old one whole, so its content type is copied out first and
      // carried over; the caller has no way to pass one.
      auto type = it->second.content_type;
      tag = store_locked(std::string(key), std::move(bytes), std::move(type));
    }
  }
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return tag;
}

asio::awaitable<Result<std::optional<std::string>>> MemoryStorage::credential_identity() {
  // With no key to match, only rules whose key is empty can act on this call, and it is logged
  // under an empty key.
  auto plan = co_await enter_keys(StorageOp::CredentialIdentity, std::vector<std::string_view>());
  if (!plan) co_return fail(std::move(plan.error()));
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return std::optional<std::string>();
}

asio::awaitable<Result<CopyOutcome>> MemoryStorage::copy_from(const CopyTarget&, std::string_view,
                                                              std::string_view dest_key, std::uint64_t) {
  // Rules and the call log see the destination key; the source is ignored. Nothing is copied, so
  // without a fault the answer is `not_copied`.
  auto plan = co_await enter(StorageOp::CopyFrom, dest_key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  co_return CopyOutcome::not_copied();
}

asio::awaitable<Result<std::optional<StoreChecksum>>> MemoryStorage::confirm_stored_md5(std::string_view key,
                                                                                        std::string_view) {
  auto plan = co_await enter(StorageOp::ConfirmStoredMd5, key);
  if (!plan) co_return fail(std::move(plan.error()));
  if (plan->fail_after) co_return fail(std::move(*plan->fail_after));
  // Gives no checksum whether or not the object exists, as the key is used only for the rules and
  // the log.
  co_return std::optional<StoreChecksum>();
}

}  // namespace marlith::storage
