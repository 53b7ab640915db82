// request_retry.cpp: back-off from the policy's initial delay, doubling up to
// its cap; a retry that could not start before the total time runs out is not made.
#include "storage/request_retry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"

namespace marlith::storage {

StoreClientFailure store_transport_failure(const Error& e) {
  using Kind = StoreClientFailure::Kind;
  Kind k = Kind::Other;
  // The time-out is tested first, so an error that is both a time-out and in the connect domain is
  // reported as Timeout.
  if (e.is(ErrorKind::TimedOut)) k = Kind::Timeout;
  else if (e.code() && e.code()->domain == ErrorCode::Domain::Connect) k = Kind::Connect;
  return StoreClientFailure{k, e.to_string(), std::nullopt};
}

void attach_call_body(platform::ClientRequest& request, const StoreCall& call,
                      std::chrono::milliseconds request_timeout) {
  if (const auto* s = std::get_if<std::string>(&call.body); s && s->empty()) {
    request.body = std::string();
  } else if (s) {
    // Bytes curl cannot rewind: a reused connection that dies before the answer then
    // fails this attempt instead of being sent again inside curl, unseen, so every
    // send is an attempt of the retry loop (counted, which tells a create that
    // landed from a lost race) and signed afresh.
    auto bytes = std::make_shared<const std::string>(*s);
    // The position sits behind a shared pointer because the lambda is not mutable and its copies
    // must advance one count. Each call here starts a new count at 0, so a retry sends the body
    // from its first byte.
    auto sent = std::make_shared<std::size_t>(0);
    platform::BodySource source;
    source.length = bytes->size();
    source.read = [bytes, sent](std::span<char> buf) -> asio::awaitable<Result<std::size_t>> {
      // A 10-byte body read through a 4-byte buffer yields 4, 4 and 2 bytes, then 0 once nothing
      // is left.
      const std::size_t k = std::min(buf.size(), bytes->size() - *sent);
      std::memcpy(buf.data(), bytes->data() + *sent, k);
      *sent += k;
      co_return k;
    };
    request.body = std::move(source);
  } else if (const auto* f = std::get_if<platform::FileRange>(&call.body)) {
    request.body = *f;
  } else if (const auto* g = std::get_if<std::shared_ptr<GrowingFile>>(&call.body)) {
    request.body = (*g)->body();
  }
  // A call that moves a body gets no whole-call limit; for it the low-speed limit set in
  // `StoreHttp::get` applies instead.
  if (!call.moves_body) request.timeout = request_timeout;
  // Counted as the request is built, just before it goes out. The caller keeps its own pointer to
  // the count, since the call itself is moved away.
  if (call.attempts) ++*call.attempts;
}

PutBodyDigest set_put_body(StoreCall& call, PutBody body) {
  if (auto* s = std::get_if<std::string>(&body)) {
    // Digest and size are both taken before the string is moved into the call. The header carries
    // the MD5 in base64, the returned digest the same MD5 in hex, the form ETags are compared in.
    const auto digest = platform::crypto::md5(*s);
    call.headers.emplace_back("Content-MD5", platform::base64::encode(digest));
    call.moves_body = s->size() > (1u << 20);
    call.body = std::move(*s);
    return PutBodyDigest(platform::crypto::hex_lower(digest));
  }
  call.moves_body = true;
  if (auto* g = std::get_if<std::shared_ptr<GrowingFile>>(&body)) {
    // Sent whole before any retry, so the spool holds every byte by then.
    PutBodyDigest digest(platform::FileRange{(*g)->path(), 0, (*g)->length()});
    call.body = std::move(*g);
    return digest;
  }
  auto& file = std::get<platform::FileRange>(body);
  // Copies the range, as the next line moves it into the call.
  PutBodyDigest digest(file);
  call.body = std::move(file);
  return digest;
}

asio::awaitable<std::optional<std::string>> PutBodyDigest::md5() const {
  // A known MD5 is returned without touching a file; a default-made digest has neither and gives
  // none.
  if (md5_ || !file_) co_return md5_;
  // The job owns a copy of the range, so nothing on the blocking pool refers back to this object.
  auto job = [file = *file_]() -> std::optional<std::string> {
    std::FILE* f = std::fopen(file.path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
    if (::fseeko(f, static_cast<off_t>(file.offset), SEEK_SET) != 0) return std::nullopt;
    platform::crypto::Md5 md5;
    std::string buf(256 * 1024, '\0');
    // Without a length the count starts at the maximum and the loop ends at end of file. A 300 KiB
    // range takes reads of 256 KiB and 44 KiB.
    std::uint64_t left = file.length.value_or(std::numeric_limits<std::uint64_t>::max());
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      const std::size_t got = std::fread(buf.data(), 1, want, f);
      if (got == 0) break;
      md5.update(std::string_view(buf.data(), got));
      left -= got;
    }
    // Bytes still missing matter only when a length was given: a file shorter than its range gives
    // no digest rather than that of a part.
    if (std::ferror(f) || (file.length && left > 0)) return std::nullopt;
    return platform::crypto::hex_lower(md5.finish());
  };
  co_return co_await platform::run_blocking(std::move(job));
}

asio::awaitable<std::expected<platform::FetchedResponse, StoreClientFailure>> collect_answer(
    std::expected<platform::ClientResponse, StoreClientFailure> sent, std::size_t limit) {
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The retry loop ended when the status and headers arrived, so a connection that breaks while
  // the body is read fails the call without another attempt.
  auto body = co_await sent->body.collect(limit);
  if (!body) co_return std::unexpected(store_transport_failure(body.error()));
  co_return platform::FetchedResponse{sent->status, std::move(sent->headers), sent->http_version, std::move(*body)};
}

std::optional<std::string> header_value(const platform::HeaderList& headers, std::string_view name) {
  auto v = headers.find(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Other 4xx statuses are final at once, so a 404 or 412 reaches the caller after one attempt.
bool retryable_store_status(long s) { return s == 408 || s == 429 || s >= 500; }

asio::awaitable<std::expected<platform::ClientResponse, StoreClientFailure>> send_with_retries(
    const platform::HttpClient& client, const RetryPolicy& policy, StoreReachability& reach, BuildAttempt build) {
  const auto started = std::chrono::steady_clock::now();
  auto backoff = policy.initial_backoff;
  for (unsigned attempt = 0;; ++attempt) {
    auto req = co_await build();
    if (!req) co_return std::unexpected(std::move(req.error()));
    const bool write = req->method != "GET" && req->method != "HEAD";
    auto r = co_await client.send(std::move(*req));
    const auto failing_now = [&] {
      return r && StoreReachability::store_own_failure(r->status) &&
             reach.failing(write, std::chrono::steady_clock::now(), policy.failing_for);
    };
    bool again = false;
    if (!r) {
      if (r.error().is(ErrorKind::Cancelled) || r.error().is(ErrorKind::InvalidInput))
        co_return std::unexpected(store_transport_failure(r.error()));
      reach.no_answer();
      again = !reach.unreachable();
    } else {
      reach.answered(r->status, write, std::chrono::steady_clock::now());
      again = retryable_store_status(r->status) && !failing_now();
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!again || attempt >= policy.max_retries || elapsed + backoff > policy.retry_timeout) {
      if (!r) co_return std::unexpected(store_transport_failure(r.error()));
      co_return std::move(*r);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cut short (a caller's deadline): the failure met so far is the answer, so
    // the caller can tell why the store never answered.
    if (waited && !r) co_return std::unexpected(store_transport_failure(r.error()));
    if (waited) throw boost::system::system_error(waited);
    // Other calls may have found the store unreachable meanwhile.
    if (!r && reach.unreachable()) co_return std::unexpected(store_transport_failure(r.error()));
    if (failing_now()) co_return std::move(*r);
    backoff = std::min(backoff * 2, policy.max_backoff);
  }
}

asio::awaitable<Result<platform::HttpClient>> StoreHttp::get(std::chrono::milliseconds connect_timeout,
                                                             std::chrono::milliseconds request_timeout,
                                                             long max_connections_per_host) {
  // Keeps two first calls from each making a client. Awaiting `this_coro::executor` does not
  // suspend, so the lock is not held across a suspension.
  std::lock_guard lock(mutex_);
  // Only the call that makes the client has its limits applied; later ones get that client
  // whatever they pass. A failed creation leaves `client_` empty, so the next call tries again.
  if (!client_) {
    platform::HttpClientOptions o;
    o.user_agent = "marlith";
    o.connect_timeout = connect_timeout;
    // Rounded up to whole seconds: 1500 ms becomes 2 s, and a limit under a second becomes 1 s
    // rather than 0.
    o.low_speed_timeout = std::chrono::ceil<std::chrono::seconds>(request_timeout);
    o.max_connections_per_host = max_connections_per_host;
    o.http2 = false;
    auto c = platform::HttpClient::create(co_await asio::this_coro::executor, std::move(o));
    if (!c) co_return fail(std::move(c.error()));
    client_ = std::move(*c);
  }
  co_return *client_;
}

asio::awaitable<std::expected<platform::ClientResponse, StoreClientFailure>> StoreTransport::send(StoreCall call) {
  auto http_client =
      co_await http_.get(limits_.connect_timeout, limits_.request_timeout, limits_.max_connections_per_host);
  if (!http_client)
    co_return std::unexpected(
        StoreClientFailure{StoreClientFailure::Kind::Generic, http_client.error().to_string(), std::nullopt});
  if ((call.method == "PUT" || call.method == "POST") && std::holds_alternative<std::monostate>(call.body))
    call.body = std::string();
  // The body must be settled before this, as the builder may hash it. The builder may also refer
  // to `call`, which lives in this coroutine's frame, so the send has to be awaited here and not
  // handed on.
  BuildAttempt build = prepare_(call);
  co_return co_await send_with_retries(*http_client, limits_.retry, reach_, std::move(build));
}

asio::awaitable<std::expected<platform::FetchedResponse, StoreClientFailure>> StoreTransport::fetch(StoreCall call,
                                                                                                    std::size_t limit) {
  auto sent = co_await send(std::move(call));
  co_return co_await collect_answer(std::move(sent), limit);
}

}  // namespace marlith::storage
