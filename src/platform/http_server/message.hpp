// message.hpp: the request and the response that handlers see, the same under HTTP/1.1 and HTTP/2.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_server/file_span.hpp"

namespace marlith::platform::http {

namespace asio = boost::asio;

// Header fields in the order they were added. Names compare without regard
// to ASCII case. Views handed out stay valid until the next change.
class Headers {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;
    const_iterator() = default;
    Field operator*() const { return (*owner_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++index_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    friend class Headers;
    const_iterator(const Headers* owner, std::size_t index) : owner_(owner), index_(index) {}
    const Headers* owner_ = nullptr;
    std::size_t index_ = 0;
  };

  // Appends a field, after any of the same name.
  void add(std::string_view name, std::string_view value);
  // Leaves exactly one field named `name`, holding `value`: in place of the
  // first such field, or appended when there was none.
  void set(std::string_view name, std::string_view value);
  // Removes every field named `name`; returns how many there were.
  std::size_t erase(std::string_view name);
  // The first value under `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Field operator[](std::size_t i) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  // Forgets every field but keeps the storage for the next message.
  void clear();

  // A token as field names must be (RFC 9110 5.1).
  static bool valid_name(std::string_view name);
  // Free of CR, LF and NUL: what may go on the wire without splitting it.
  static bool valid_value(std::string_view value);

 private:
  struct Entry {
    std::uint32_t name_at, name_len, value_at, value_len;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
};

enum class Version : std::uint8_t { Http10, Http11, Http2 };

// "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0".
std::string_view version_text(Version v);

// Where a request body comes from: implemented by each protocol's connection.
class BodySource {
 public:
  // Reads up to `into.size()` bytes (never zero requested); 0 at the end of
  // the body. Fails with InvalidInput when the body's framing does not parse,
  // Io when the peer goes away or the framing was lost before, TimedOut when
  // nothing arrives for the body idle limit, Cancelled when the caller's
  // operation is cancelled.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) = 0;
  // True when a read would not wait for the client: bytes, the end or a failure are there.
  virtual bool readable() const { return true; }
  // Waits until readable(), holding no buffer for the body meanwhile; fails as
  // read_some does (a failure may also be left for the next read_some to report).
  virtual asio::awaitable<Result<void>> wait_readable();

 protected:
  ~BodySource() = default;
};

// A request body, streamed: nothing is read until the handler asks, and a
// handler that never asks leaves the body unread (the connection then
// discards it or closes). Reading past the limit fails; the router then
// answers 413 whatever the handler returns.
class BodyReader {
 public:
  static constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

  // Over HTTP/1.1 a first read sends "100 Continue" when the client asked for it.
  // Outcomes: bytes read; 0 at the end; InvalidInput when the body is longer
  // than the limit or its framing does not parse; Io when the peer goes away;
  // TimedOut when it sends nothing for the body idle limit; Cancelled.
  [[nodiscard]] asio::awaitable<Result<std::size_t>> read_some(std::span<char> into);
  // Reads the rest into one text; InvalidInput when it would exceed `max` bytes
  // (or the limit). For small bodies only: uploads stream with read_some.
  [[nodiscard]] asio::awaitable<Result<std::string>> read_all(std::size_t max);
  // True when a read would not wait for the client. A reader that holds buffers
  // for a slow body gives them back before wait_readable(), which holds none.
  bool readable() const;
  [[nodiscard]] asio::awaitable<Result<void>> wait_readable();

  // The declared Content-Length, when the request has one.
  std::optional<std::uint64_t> declared_length() const { return declared_; }
  // False when the request has no body at all.
  bool present() const { return present_; }
  bool finished() const { return finished_; }
  bool over_limit() const { return over_limit_; }
  // A read failed because the client sent nothing for the body idle limit; the
  // router then answers 408 whatever the handler returns.
  bool stalled() const { return stalled_; }
  // A read failed because the body's framing did not parse (bad chunks); the
  // router then answers 400 whatever the handler returns.
  bool malformed() const { return malformed_; }
  std::uint64_t limit() const { return limit_; }
  void set_limit(std::uint64_t limit) { limit_ = limit; }

  // Set up by the connection for each request.
  void reset(BodySource* source, bool present, std::optional<std::uint64_t> declared);

 private:
  BodySource* source_ = nullptr;
  std::optional<std::uint64_t> declared_;
  std::uint64_t limit_ = no_limit;
  std::uint64_t read_ = 0;
  bool present_ = false;
  bool finished_ = true;
  bool over_limit_ = false;
  bool stalled_ = false;
  bool malformed_ = false;
};

// A route's time limit kept by the connection's own timer, so a request
// under a limit costs no task or timer of its own. When the limit passes,
// the connection cancels the request's task.
class RouteDeadline {
 public:
  virtual void arm(std::chrono::milliseconds limit) = 0;
  // Ends the limit; true when it had passed and the task was cancelled.
  virtual bool disarm() = 0;

 protected:
  ~RouteDeadline() = default;
};

// One request. The connection fills it; layers may edit its headers; the
// router fills the path parameters.
class Request {
 public:
  struct Param {
    std::string_view name;  // owned by the router, which outlives every request
    std::string value;      // percent-decoded
  };

  std::string_view method() const { return method_; }
  // The request target as received: path and query.
  std::string_view target() const { return target_; }
  // The path of the target, before percent-decoding and without the query;
  // "/" when the target has none.
  std::string_view path() const;
  // The text after the first '?'; absent when the target has no '?'.
  std::optional<std::string_view> query() const;
  Version version() const { return version_; }
  // Under HTTP/2 `:authority` appears here as the first field, `host`.
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  // The peer's address and port; absent when the socket could not name it.
  const std::optional<asio::ip::tcp::endpoint>& remote() const { return remote_; }
  BodyReader& body() { return body_; }
  const BodyReader& body() const { return body_; }

  // The path parameters of the matched route, in template order.
  std::span<const Param> params() const { return params_; }
  std::optional<std::string_view> param(std::string_view name) const;

  // Filled by the connection and the router. reset() also forgets the headers
  // and parameters; set_line() only sets the request line.
  void reset(std::string_view method, std::string_view target, Version version);
  void set_line(std::string_view method, std::string_view target, Version version);
  void set_remote(std::optional<asio::ip::tcp::endpoint> remote) { remote_ = remote; }
  std::vector<Param>& mutable_params() { return params_; }
  // Set by a connection that keeps route time limits itself; without one the
  // router runs a limited handler as a task of its own.
  RouteDeadline* route_deadline() const { return route_deadline_; }
  void set_route_deadline(RouteDeadline* deadline) { route_deadline_ = deadline; }

 private:
  std::string method_;
  std::string target_;
  Version version_ = Version::Http11;
  Headers headers_;
  std::optional<asio::ip::tcp::endpoint> remote_;
  BodyReader body_;
  std::vector<Param> params_;
  RouteDeadline* route_deadline_ = nullptr;
};

// A response body produced while it is sent.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The whole body as a span of a file, when it is one and next() has not
  // been called yet; the connection then either sends the span or calls next().
  virtual std::optional<FileSpan> file_span() const { return std::nullopt; }
  // The same for a body kept in memory that also lies in a sealed memory
  // file (`in_memory`): HTTP/1.1 hands it to the kernel, HTTP/2 takes next().
  virtual std::optional<FileSpan> memory_file() const { return std::nullopt; }
  // True for a body of known length that grows in a file while it is sent (a
  // download still being written) and can give its pieces as spans of that file.
  // HTTP/1.1 then takes next_span() and hands each span to the kernel; HTTP/2
  // takes next(). A stream is read through one of the two only.
  virtual bool offers_spans() const { return false; }
  // The next piece as a span of the file, its owner keeping the descriptor open
  // while the span is sent; a span of length 0 at the end. A failure aborts the
  // response as one of next() does.
  virtual asio::awaitable<Result<FileSpan>> next_span() {
    co_return fail(ErrorKind::Other, "this body gives no file spans");
  }
  // The next piece of the body, valid until the next call; empty at the end.
  // A failure aborts the response mid-body: over HTTP/1.1 the connection
  // closes before the message is complete (a chunked body lacks its last
  // chunk); over HTTP/2 the stream is reset.
  virtual asio::awaitable<Result<std::string_view>> next() = 0;
};

struct StreamedBody {
  std::unique_ptr<BodyStream> stream;
  // Known length: sent as Content-Length, and a stream that delivers more or
  // fewer bytes is aborted. Unknown: chunked (HTTP/1.1), or plain DATA frames.
  std::optional<std::uint64_t> length;
};

// Empty, owned bytes, bytes of static lifetime (assets), or a stream.
using Body = std::variant<std::monostate, std::string, std::string_view, StreamedBody>;

// The length of `body` when it is known before sending.
std::optional<std::uint64_t> body_length(const Body& body);

// One response. Headers go out in this order; the framing fields
// (content-length, transfer-encoding, connection and the other hop-by-hop
// fields) are the server's own and any set here are dropped.
struct Response {
  unsigned status = 200;
  // HTTP/1.x's reason phrase, already made safe by reason_phrase(); none or
  // empty: the status's standard phrase. HTTP/2 has no reason phrase and
  // ignores it. (Held by pointer: a string member here trips g++ 12's
  // -Wrestrict in coroutine frames that move responses.)
  std::shared_ptr<const std::string> reason;
  Headers headers;
  Body body;

  Response() = default;
  explicit Response(unsigned s) : status(s) {}
  Response(unsigned s, std::string_view content_type, std::string text);
};

// A message as a reason phrase: its first line, in visible ASCII (common
// punctuation spelled in ASCII, other characters as '?'), cut to
// `kMaxReasonBytes`. Clients such as twine show the phrase without the body.
inline constexpr std::size_t kMaxReasonBytes = 200;
std::string reason_phrase(std::string_view text);

}  // namespace marlith::platform::http
