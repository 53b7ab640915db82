// http_client.cpp: the client's public face: header lists, the response body as a
// stream, send and fetch. The transport and the steps of a transfer live in
// http_client/ (core, transfer and the files beside them); every curl call of a
// client happens on its core's strand.
#include "platform/http_client.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/http_client/core.hpp"
#include "platform/http_client/file_body.hpp"
#include "platform/http_client/transfer.hpp"
#include "platform/http_client/url.hpp"
#include "platform/runtime.hpp"

namespace marlith::platform {

// Beast's text for a code it does not know begins with '<', which is how such codes are told
// apart. The range check covers values that are not three digits, such as 0.
std::string status_with_reason(long status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (status < 100 || status > 999 || reason.starts_with('<')) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

namespace http_client_detail {

namespace {

// Connects the awaiting operation's cancellation to an abort of the transfer.
// Assigned on the type-erased handler: erasing installs its own handler in the original slot.
template <typename T>
void abort_on_cancel(const std::shared_ptr<Transfer>& t, Pending<T>& op) {
  // An awaiting operation without a connected slot cannot be cancelled, so there is nothing to
  // install.
  auto slot = asio::get_associated_cancellation_slot(op.handler);
  if (!slot.is_connected()) return;
  // The signal may come from another thread, so the abort is posted to the strand. The weak
  // pointer keeps an installed cancellation handler from prolonging the transfer's life.
  slot.assign([weak = std::weak_ptr<Transfer>(t), strand = t->core->strand](asio::cancellation_type) {
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->abort(Error::of_kind(ErrorKind::Cancelled, "{}: cancelled", t->describe()));
    });
  });
}

// The executor is read before the handler is moved into its type-erased form. A handler with no
// executor of its own completes on `fallback`, the core's strand for the callers here.
template <typename T, typename Handler>
Pending<T> make_pending(Handler&& h, const Core::Strand& fallback) {
  asio::any_io_executor ex = asio::get_associated_executor(h, fallback);
  return Pending<T>{asio::any_completion_handler<void(Result<T>)>(std::forward<Handler>(h)), std::move(ex)};
}

}  // namespace

}  // namespace http_client_detail

using http_client_detail::Core;
using http_client_detail::CurlUrl;
using http_client_detail::Transfer;

// The view points into the stored field, so it lasts only until the list is changed or destroyed.
std::optional<std::string_view> HeaderList::find(std::string_view name) const {
  for (const auto& h : fields_)
    if (ascii::iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// Returns an empty vector when no field matches; the views have the same lifetime as the one from
// find().
std::vector<std::string_view> HeaderList::find_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : fields_)
    if (ascii::iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

ResponseBody::ResponseBody(std::shared_ptr<Transfer> t) : transfer_(std::move(t)) {}

// The old transfer moves into `dropped`, whose destructor aborts it at the end of the block. A
// defaulted assignment would merely release the pointer and skip that abort. The self-check keeps
// a body assigned to itself from being dropped.
ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    ResponseBody dropped(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

// A moved-from or default-constructed body holds no transfer and does nothing. Otherwise the abort
// is posted, so the destructor may run on any thread, and the lambda owns the transfer until the
// abort has run.
ResponseBody::~ResponseBody() {
  if (!transfer_) return;
  // Copied first, because the post below moves transfer_ away in the same call.
  auto strand = transfer_->core->strand;
  asio::post(strand, [t = std::move(transfer_)] {
    t->abort(Error::of_kind(ErrorKind::Cancelled, "{}: response dropped", t->describe()));
  });
}

namespace {

// Wraps a result already known in an awaitable, for read_at_least(), which is not a coroutine and
// cannot co_return its early error.
asio::awaitable<Result<std::size_t>> ready(Result<std::size_t> r) { co_return r; }

// Not coroutines: g++ 12 destroys lambda temporaries inside a co_await expression twice.
asio::awaitable<Result<void>> await_head(std::shared_ptr<Transfer> t) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      [t](auto handler) {
        auto op = http_client_detail::make_pending<void>(std::move(handler), t->core->strand);
        // Installed before the start is posted, so a cancellation arriving in between is not lost:
        // its abort is queued on the same strand.
        http_client_detail::abort_on_cancel(t, op);
        asio::post(t->core->strand, [t, op = std::move(op)]() mutable {
          // The operation is stored before begin(), so the transfer has somewhere to report its
          // head. If the state is no longer Idle by now, the request is not begun and the caller
          // gets Cancelled.
          t->head_op = std::move(op);
          if (t->state == Transfer::State::Idle) t->begin();
          else t->head_op.complete(fail(ErrorKind::Cancelled, "{}: cancelled", t->describe()));
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<std::size_t>> ResponseBody::read(std::span<char> buf) { return read_at_least(buf, 1); }

// Only the span is captured, not the bytes behind it, so the caller's buffer must stay alive until
// the operation completes. The lambda's own reference keeps the transfer alive while the read is
// being started.
asio::awaitable<Result<std::size_t>> ResponseBody::read_at_least(std::span<char> buf, std::size_t at_least) {
  if (!transfer_) return ready(fail("reading a response body that was moved away"));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::size_t>)>(
      [t = transfer_, buf, at_least](auto handler) {
        auto op = http_client_detail::make_pending<std::size_t>(std::move(handler), t->core->strand);
        http_client_detail::abort_on_cancel(t, op);
        asio::post(t->core->strand,
                   [t, buf, at_least, op = std::move(op)]() mutable { t->start_read(buf, at_least, std::move(op)); });
      },
      asio::use_awaitable);
}

namespace {

// The same bridge as read_at_least(), but the sink is moved through both lambdas into the
// transfer, hence `mutable` on each.
asio::awaitable<Result<std::size_t>> await_drain(std::shared_ptr<Transfer> t, BodySink sink) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::size_t>)>(
      [t, sink = std::move(sink)](auto handler) mutable {
        auto op = http_client_detail::make_pending<std::size_t>(std::move(handler), t->core->strand);
        http_client_detail::abort_on_cancel(t, op);
        asio::post(t->core->strand, [t, sink = std::move(sink), op = std::move(op)]() mutable {
          t->start_drain(std::move(sink), std::move(op));
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<void>> ResponseBody::drain(BodySink sink) {
  if (!transfer_) co_return fail("reading a response body that was moved away");
  // The awaitable is built in its own statement, so no lambda temporaries live inside the co_await
  // expression.
  auto op = await_drain(transfer_, std::move(sink));
  Result<std::size_t> r = co_await std::move(op);
  if (!r) co_return fail(std::move(r.error()));
  co_return Result<void>{};
}

// Holds the transfer weakly but copies the strand, so a late call still has somewhere to post and
// then finds nothing to refill. A body without a transfer yields a function that does nothing.
std::function<void()> ResponseBody::drain_waker() const {
  if (!transfer_) return [] {};
  return [weak = std::weak_ptr<Transfer>(transfer_), strand = transfer_->core->strand] {
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->refill_sink();
    });
  };
}

// Reads until a read yields 0 bytes. With a limit of 100 the first read asks for 101 bytes; if 60
// arrive, the next asks for 41, and a total of 101 proves the body too long.
asio::awaitable<Result<std::string>> ResponseBody::collect(std::size_t limit) {
  std::string out;
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    std::size_t old = out.size();
    // One byte past the limit is enough to know it is exceeded.
    std::size_t want = std::min(kChunk, limit - std::min(limit, old) + 1);
    // Grown to give the read room, then cut back below to what arrived, so `out` holds only
    // received bytes between rounds.
    out.resize(old + want);
    auto n = co_await read(std::span<char>(out.data() + old, want));
    if (!n) co_return fail(std::move(n.error()));
    out.resize(old + *n);
    if (*n == 0) break;
    if (out.size() > limit)
      co_return fail(ErrorKind::InvalidInput, "{}: response body exceeds {} bytes", transfer_->describe(), limit);
  }
  co_return out;
}

// libcurl's global setup has to come before any other use of the library, so it precedes the core.
// A client is only handed out once init() has succeeded.
Result<HttpClient> HttpClient::create(asio::any_io_executor executor, HttpClientOptions options) {
  http_client_detail::curl_global_once();
  auto core = std::make_shared<Core>(std::move(executor), std::move(options));
  if (auto r = core->init(); !r) return fail(std::move(r.error()));
  return HttpClient(std::move(core));
}

// The steps run in order: open a file body, set the transfer up, wait for the head on the strand,
// then pass the transfer to the response body, which owns it from there.
asio::awaitable<Result<ClientResponse>> HttpClient::send(ClientRequest request) const {
  auto t = std::make_shared<Transfer>(core_);
  if (auto* range = std::get_if<FileRange>(&request.body)) {
    // Opening a file can block, so it runs on the blocking pool. The range is copied into the
    // closure because request.body is replaced by the opened source afterwards.
    auto open = [range = *range] { return http_client_detail::open_file_source(range); };
    auto src = co_await run_blocking(std::move(open));
    if (!src)
      co_return fail(std::move(src.error()).context(fmt::format("{} {}", request.method, redact_url(request.url))));
    request.body = std::move(*src);
  }
  // Consumes the request, so the messages that need its method or URL are built above this line.
  if (auto r = t->setup(std::move(request)); !r) co_return fail(std::move(r.error()));

  auto head = co_await await_head(t);
  if (!head) co_return fail(std::move(head.error()));

  // The head is complete and no longer changes; the body keeps the transfer.
  ClientResponse resp;
  resp.status = t->status;
  resp.headers = t->headers;
  resp.http_version = t->http_version;
  resp.content_length = t->content_length;
  // Moved last, since the fields above are read through `t`.
  resp.body = ResponseBody(std::move(t));
  co_return resp;
}

asio::awaitable<Result<FetchedResponse>> HttpClient::fetch(ClientRequest request, std::size_t body_limit) const {
  // Built before send() takes the request, for the error message further down.
  std::string what = fmt::format("{} {}", request.method, redact_url(request.url));
  auto resp = co_await send(std::move(request));
  if (!resp) co_return fail(std::move(resp.error()));
  // Rejects an oversized answer on its declared length alone. Returning destroys `resp`, and its
  // body's destructor aborts the transfer. Answers that declare no length are held to the same
  // limit by collect().
  if (resp->content_length && *resp->content_length > body_limit)
    co_return fail(ErrorKind::InvalidInput, "{}: response body declares {} bytes, over the limit of {}", what,
                   *resp->content_length, body_limit);
  auto body = co_await resp->body.collect(body_limit);
  if (!body) co_return fail(std::move(body.error()));
  FetchedResponse out;
  out.status = resp->status;
  out.headers = std::move(resp->headers);
  out.http_version = resp->http_version;
  out.body = std::move(*body);
  co_return out;
}

// Picks from the proxy settings kept in the core by the URL's scheme and host. A client set to
// ProxyMode::None answers with an empty string before the URL is even parsed.
std::string HttpClient::proxy_for(std::string_view url) const {
  if (core_->options.proxy != ProxyMode::Environment) return {};
  CurlUrl parsed;
  if (parsed.parse(std::string(url)) != CURLUE_OK) return {};
  return core_->proxy_env.for_url(parsed.get(CURLUPART_SCHEME), parsed.get(CURLUPART_HOST));
}

// The status also travels as a code in the HttpStatus domain, so callers can test the number
// without parsing the text.
Error status_error(std::string_view method, std::string_view url, long status) {
  return Error::msg("HTTP status {} for {} {}", status, method, redact_url(url))
      .set_code({ErrorCode::Domain::HttpStatus, static_cast<int>(status)});
}

}  // namespace marlith::platform
