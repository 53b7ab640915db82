// request_retry.hpp: the one request-and-retry loop every object-store client
// sends through, so the providers share the same back-off and give-up rules.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http_client.hpp"
#include "storage/object_client.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

namespace asio = boost::asio;

// Transport errors, 408, 429 and 5xx are retried on repeatable requests.
struct RetryPolicy {
  unsigned max_retries = 10;
  std::chrono::milliseconds retry_timeout{std::chrono::seconds(180)};
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(15)};
  // How long answers of one kind must have been the store's own failures, with no
  // success between, before they stop being retried (StoreReachability).
  std::chrono::milliseconds failing_for{std::chrono::seconds(2)};
};

// A transport error as the client failure kinds: time-out, connect, or other.
StoreClientFailure store_transport_failure(const Error& e);

bool retryable_store_status(long status);

// What one client has lately seen of its store: attempts in a row that got no
// answer (could not connect, broke, timed out). From `kDownAfter` of them the
// store counts as unreachable, and calls stop retrying transport failures, so a
// refused connection fails at once instead of after the whole back-off. Every
// call still makes its first attempt, so the first answer of any status (the
// store is back) counts it reachable again.
//
// Reads and writes apart, the same for answers that are the store's own failure
// (a 5xx but 503, which like 429 is a busy store the back-off is for): once
// `kDownAfter` or more in a row span `failing_for` with no other answer of the
// kind, the store counts as failing them, and such an answer is final, so a store
// that fails every put answers a client within seconds instead of after every
// retry. Racing writers that meet an odd 500 between successes never get there.
// Any other answer of the kind ends it.
class StoreReachability {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kDownAfter = 3;
  bool unreachable() const { return silent_.load(std::memory_order_relaxed) >= kDownAfter; }
  void no_answer() { count(silent_); }
  void answered() { silent_.store(0, std::memory_order_relaxed); }
  // One answer of `status` to a write (`write`) or a read, at `now`.
  void answered(long status, bool write, Clock::time_point now) {
    answered();
    Run& run = runs_[write];
    if (!store_own_failure(status)) {
      run.failed.store(0, std::memory_order_relaxed);
      run.since.store(0, std::memory_order_relaxed);
      return;
    }
    std::int64_t none = 0;
    run.since.compare_exchange_strong(none, ticks(now), std::memory_order_relaxed);
    count(run.failed);
  }
  bool failing(bool write, Clock::time_point now, std::chrono::milliseconds failing_for) const {
    const Run& run = runs_[write];
    const std::int64_t since = run.since.load(std::memory_order_relaxed);
    return run.failed.load(std::memory_order_relaxed) >= kDownAfter && since != 0 &&
           ticks(now) - since >= Clock::duration(failing_for).count();
  }
  static bool store_own_failure(long status) { return status >= 500 && status != 503; }

 private:
  struct Run {
    std::atomic<unsigned> failed{0};
    std::atomic<std::int64_t> since{0};  // steady ticks of its first failure; 0: none
  };
  static std::int64_t ticks(Clock::time_point t) { return std::max<std::int64_t>(t.time_since_epoch().count(), 1); }
  static void count(std::atomic<unsigned>& n) {
    unsigned v = n.load(std::memory_order_relaxed);
    while (v < kDownAfter && !n.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
    }
  }
  std::atomic<unsigned> silent_{0};
  Run runs_[2];  // reads, writes
};

// Builds a request for one attempt (called again before every retry, so each
// attempt is signed afresh); a failure to build ends the call with it.
using BuildAttempt = std::function<asio::awaitable<std::expected<platform::ClientRequest, StoreClientFailure>>()>;

// Sends what `build` makes until an answer is final: not retryable, or the
// policy's count or total time is spent (then the last answer or transport
// failure is returned). Cancellation and invalid requests are never retried.
// Any status is an answer; only transport failures are failures. Every
// attempt's outcome goes to `reach`; while it says unreachable a transport
// failure is final, and while it says failing the kind's own failures are.
[[nodiscard]] asio::awaitable<std::expected<platform::ClientResponse, StoreClientFailure>> send_with_retries(
    const platform::HttpClient& client, const RetryPolicy& policy, StoreReachability& reach, BuildAttempt build);

// The one HTTP client of an object-store client, made on first use (it needs the
// executor) and shared by every request after.
class StoreHttp {
 public:
  asio::awaitable<Result<platform::HttpClient>> get(std::chrono::milliseconds connect_timeout,
                                                    std::chrono::milliseconds request_timeout,
                                                    long max_connections_per_host);

 private:
  std::mutex mutex_;
  std::optional<platform::HttpClient> client_;
};

// One request of an object-store client, before the provider signs it.
struct StoreCall {
  std::string method = "GET";
  std::string path;  // as each provider names an object or its bucket
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::monostate, std::string, platform::FileRange, std::shared_ptr<GrowingFile>> body;
  bool moves_body = false;                  // idle limit instead of the whole-call limit
  std::shared_ptr<unsigned> attempts = {};  // when set: how many times the request went out
};

// The limits of a client's HTTP connections, and its retry policy.
struct StoreTransportLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  long max_connections_per_host = 8;
  RetryPolicy retry;
};

// What builds the attempts of one call, made from the call once its body is
// settled. The builder may keep a reference to the call: it outlives the send.
using PrepareAttempts = std::function<BuildAttempt(const StoreCall& call)>;

// How every object-store client sends: one HTTP client made on first use, the
// retry loop, and what the client has seen of its store's reachability. The
// provider only signs.
class StoreTransport {
 public:
  StoreTransport(StoreTransportLimits limits, PrepareAttempts prepare)
      : limits_(std::move(limits)), prepare_(std::move(prepare)) {}

  // A PUT or POST without a body sends an empty one. No HTTP client: Generic.
  [[nodiscard]] asio::awaitable<std::expected<platform::ClientResponse, StoreClientFailure>> send(StoreCall call);
  // As send, with the answer's body read whole, at most `limit` bytes.
  [[nodiscard]] asio::awaitable<std::expected<platform::FetchedResponse, StoreClientFailure>> fetch(StoreCall call,
                                                                                                    std::size_t limit);

 private:
  StoreTransportLimits limits_;
  PrepareAttempts prepare_;
  StoreHttp http_;
  StoreReachability reach_;
};

// What every attempt of `call` carries besides its headers: the body, the
// whole-call limit unless it moves a body, and one more on the attempt count.
void attach_call_body(platform::ClientRequest& request, const StoreCall& call,
                      std::chrono::milliseconds request_timeout);

// What a put sent, by its MD5: a create retried after its first attempt landed
// finds the key taken, and the stored object is its own when it holds these very
// bytes. Bytes in memory have the MD5 at once; a file is read for it (on the
// blocking pool) only when asked, as only that rare retry needs it.
class PutBodyDigest {
 public:
  PutBodyDigest() = default;
  explicit PutBodyDigest(std::string md5) : md5_(std::move(md5)) {}
  explicit PutBodyDigest(platform::FileRange file) : file_(std::move(file)) {}
  // The MD5 in hex; none when the file cannot be read whole.
  [[nodiscard]] asio::awaitable<std::optional<std::string>> md5() const;

 private:
  std::optional<std::string> md5_;
  std::optional<platform::FileRange> file_;
};

// A put's body into `call`, with Content-MD5 for a body in memory (one pass
// over it). Bodies over 1 MiB and files get the idle limit.
PutBodyDigest set_put_body(StoreCall& call, PutBody body);

// The answer's body read whole, at most `limit` bytes.
[[nodiscard]] asio::awaitable<std::expected<platform::FetchedResponse, StoreClientFailure>> collect_answer(
    std::expected<platform::ClientResponse, StoreClientFailure> sent, std::size_t limit);

// The first value of a header.
std::optional<std::string> header_value(const platform::HeaderList& headers, std::string_view name);

// An object's body as the answer streams it.
class ResponseBodyReader final : public ByteReader {
 public:
  explicit ResponseBodyReader(platform::ResponseBody body) : body_(std::move(body)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override { co_return co_await body_.read(buf); }

 private:
  platform::ResponseBody body_;
};

}  // namespace marlith::storage
