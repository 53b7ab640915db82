#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/run.hpp"
#include "support/proxy_env.hpp"

// Requests and options are written with designated initialisers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marlith::platform {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// What the loopback server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers)
      if (beast::iequals(h.name, name)) return h.value;
    return std::nullopt;
  }
};

// Byte i of a generated body.
char pattern(std::uint64_t i) { return static_cast<char>('a' + i % 23); }

std::string head(int status, std::vector<Header> headers, std::optional<std::uint64_t> length) {
  std::string s = fmt::format("HTTP/1.1 {} X\r\n", status);
  for (const auto& h : headers) s += h.name + ": " + h.value + "\r\n";
  if (length) s += fmt::format("Content-Length: {}\r\n", *length);
  return s + "\r\n";
}

// A small HTTP/1.1 server on 127.0.0.1:0 whose answers are written raw by a handler.
class TestServer {
 public:
  struct Conn {
    tcp::socket socket;
    TestServer& server;
    asio::awaitable<void> write(std::string_view s) {
      co_await asio::async_write(socket, asio::buffer(s.data(), s.size()), asio::use_awaitable);
    }
    asio::awaitable<void> reply(int status, std::string body, std::vector<Header> headers = {}) {
      co_await write(head(status, std::move(headers), body.size()) + body);
    }
    // Waits until the client closes the connection.
    asio::awaitable<void> hold() {
      char c;
      boost::system::error_code ec;
      co_await socket.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  // Returns false to close the connection after answering.
  using Handler = std::function<asio::awaitable<bool>(Conn&, const Seen&)>;

  TestServer(asio::io_context& io, Handler h)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(h)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  ~TestServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

  std::vector<Seen> seen;
  int accepted = 0;
  int closed = 0;
  std::uint64_t bytes_written = 0;  // by stream_body

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket s) {
    Conn conn{std::move(s), *this};
    beast::flat_buffer buf;
    try {
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(256 << 20);
        boost::system::error_code ec;
        co_await bhttp::async_read(conn.socket, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto& req = parser.get();
        Seen seen_req;
        seen_req.method = std::string(req.method_string());
        seen_req.target = std::string(req.target());
        for (const auto& f : req) seen_req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        seen_req.body = req.body();
        seen_req.chunked = parser.chunked();
        seen.push_back(seen_req);
        if (!co_await handler_(conn, seen_req)) break;
      }
    } catch (const std::exception&) {
    }
    ++closed;
  }

  tcp::acceptor acceptor_;
  Handler handler_;
};

asio::awaitable<void> stream_body(TestServer::Conn& c, std::uint64_t total) {
  co_await c.write(head(200, {}, total));
  std::string chunk(64 * 1024, '\0');
  for (std::uint64_t off = 0; off < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - off));
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i);
    co_await c.write(std::string_view(chunk.data(), n));
    off += n;
    c.server.bytes_written = off;
  }
}

// Outside the coroutine: g++ 12 cannot brace-initialise these inside one.
std::vector<Header> answer_fields() {
  return {{"X-Second", "2"}, {"X-First", "1"}, {"x-second", "3"}, {"X-Empty", ""}};
}
std::vector<Header> location(std::string to) { return {{"Location", std::move(to)}}; }

// The routes most cases share.
asio::awaitable<bool> routes(TestServer::Conn& c, const Seen& r) {
  if (r.target == "/echo") {
    co_await c.reply(200, r.method + "|" + r.body);
  } else if (r.target.starts_with("/status/")) {
    co_await c.reply(std::stoi(r.target.substr(8)), "status body");
  } else if (r.target == "/headers") {
    co_await c.reply(200, "", answer_fields());
  } else if (r.target.starts_with("/size/")) {
    co_await c.reply(200, std::string(std::stoul(r.target.substr(6)), 'z'));
  } else if (r.target.starts_with("/chunked/")) {
    std::size_t n = std::stoul(r.target.substr(9));
    co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t sent = 0; sent < n;) {
      std::size_t k = std::min<std::size_t>(1000, n - sent);
      co_await c.write(fmt::format("{:x}\r\n{}\r\n", k, std::string(k, 'c')));
      sent += k;
    }
    co_await c.write("0\r\n\r\n");
  } else if (r.target.starts_with("/big/")) {
    co_await stream_body(c, std::stoull(r.target.substr(5)));
  } else if (r.target == "/silent") {
    co_await c.hold();
    co_return false;
  } else if (r.target == "/close") {
    co_return false;  // closed with no answer at all
  } else if (r.target == "/stall") {
    co_await c.write(head(200, {}, 1 << 20) + std::string(1000, 's'));
    co_await c.hold();
    co_return false;
  } else if (r.target.starts_with("/hop/")) {
    int n = std::stoi(r.target.substr(5));
    if (n == 0) co_await c.reply(200, "landed");
    else co_await c.reply(302, "", location(fmt::format("/hop/{}", n - 1)));
  } else {
    co_await c.reply(404, "no route");
  }
  co_return true;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_env();
    unsetenv("REQUEST_METHOD");
  }
  void TearDown() override { SetUp(); }

  HttpClient client(HttpClientOptions o = {}) {
    auto c = HttpClient::create(io.get_executor(), std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
    return std::move(*c);
  }

  template <typename Pred>
  bool run_until(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (io.stopped()) io.restart();  // it stops whenever it runs out of work
      io.run_one_for(10ms);
    }
    return true;
  }

  // Runs until the server has written nothing more for a while: the sender has stalled.
  void run_until_sender_stalls(const TestServer& server) {
    std::uint64_t last = 0;
    int steady = 0;
    run_until([&] {
      steady = server.bytes_written == last ? steady + 1 : 0;
      last = server.bytes_written;
      return steady > 30;
    });
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return testing::drive(io, std::move(task), 20s);
  }

  Result<FetchedResponse> fetch(const HttpClient& c, ClientRequest r, std::size_t limit = 1 << 20) {
    return run(c.fetch(std::move(r), limit));
  }

  asio::io_context io;
};

std::string chain(const Error& e) { return e.to_string(); }

BodySource counting_source(std::string text, std::size_t piece, std::optional<std::uint64_t> length) {
  auto data = std::make_shared<std::pair<std::string, std::size_t>>(std::move(text), 0);
  return BodySource{.read = [data, piece](std::span<char> buf) -> asio::awaitable<Result<std::size_t>> {
                      // Yield first, as a real producer waiting on I/O would.
                      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                      auto& [s, off] = *data;
                      std::size_t n = std::min({piece, buf.size(), s.size() - off});
                      std::memcpy(buf.data(), s.data() + off, n);
                      off += n;
                      co_return n;
                    },
                    .length = length};
}

TEST(HttpStatusText, ReasonPhraseOrUnknown) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {303, "303 See Other"},
      {403, "403 Forbidden"},
      {412, "412 Precondition Failed"},
      {507, "507 Insufficient Storage"},
      {299, "299 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {0, "0 <unknown status code>"},
      {-1, "-1 <unknown status code>"},
      {1200, "1200 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(platform::status_with_reason(status), text) << status;
}

TEST_F(HttpClientTest, MethodsAndBodies) {
  TestServer server(io, routes);
  auto c = client();
  auto dir = std::filesystem::temp_directory_path() / fmt::format("marlith-http-{}", ::getpid());
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "body.bin") << "0123456789abcdefghijklmnopqrstuvwxyz"; }
  std::string large(300000, 'L');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = pattern(i);

  struct Case {
    std::string name;
    std::string method;
    std::function<RequestBody()> body;
    std::string want_body;
    bool want_chunked;
  };
  std::vector<Case> cases = {
      {"get without body", "GET", [] { return RequestBody{}; }, "", false},
      {"delete without body", "DELETE", [] { return RequestBody{}; }, "", false},
      {"post bytes", "POST", [] { return RequestBody{std::string("a=1&b=2")}; }, "a=1&b=2", false},
      {"put empty bytes", "PUT", [] { return RequestBody{std::string()}; }, "", false},
      {"put large bytes", "PUT", [&] { return RequestBody{large}; }, large, false},
      {"patch source with length", "PATCH", [] { return RequestBody{counting_source("streamed body", 3, 13)}; },
       "streamed body", false},
      {"post source without length", "POST", [&] { return RequestBody{counting_source(large, 7000, std::nullopt)}; },
       large, true},
      {"put file range", "PUT",
       [&] {
         return RequestBody{FileRange{dir / "body.bin", 10, 6}};
       },
       "abcdef", false},
      {"put file to its end", "PUT",
       [&] {
         return RequestBody{FileRange{dir / "body.bin", 30, std::nullopt}};
       },
       "uvwxyz", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.seen.clear();
    auto r = fetch(c, ClientRequest{.method = tc.method, .url = server.url("/echo"), .body = tc.body()});
    ASSERT_TRUE(r) << chain(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.method + "|" + tc.want_body);
    ASSERT_EQ(server.seen.size(), 1u);
    EXPECT_EQ(server.seen[0].method, tc.method);
    EXPECT_EQ(server.seen[0].chunked, tc.want_chunked);
    EXPECT_FALSE(server.seen[0].header("Expect"));
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClientTest, FileBodyErrors) {
  TestServer server(io, routes);
  auto c = client();
  auto file = std::filesystem::temp_directory_path() / fmt::format("marlith-http-range-{}", ::getpid());
  std::ofstream(file) << "0123456789";
  struct Case {
    FileRange range;
    ErrorKind kind;
  };
  for (const auto& tc : std::vector<Case>{{{file, 11, std::nullopt}, ErrorKind::InvalidInput},
                                          {{file, 4, 7}, ErrorKind::InvalidInput},
                                          {{file.string() + ".missing", 0, std::nullopt}, ErrorKind::Io}}) {
    SCOPED_TRACE(tc.range.path.string());
    auto r = fetch(c, ClientRequest{.method = "PUT", .url = server.url("/echo"), .body = tc.range});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tc.kind) << chain(r.error());
  }
  EXPECT_EQ(server.accepted, 0);
  std::filesystem::remove(file);
}

TEST_F(HttpClientTest, FailingBodySourceFailsTheRequest) {
  TestServer server(io, routes);
  auto c = client();
  BodySource src{.read = [](std::span<char>) -> asio::awaitable<Result<std::size_t>> {
                   co_return fail(ErrorKind::Io, "disk went away");
                 },
                 .length = 10};
  auto r = fetch(c, ClientRequest{.method = "PUT", .url = server.url("/echo"), .body = src});
  ASSERT_FALSE(r);
  EXPECT_NE(chain(r.error()).find("disk went away"), std::string::npos) << chain(r.error());
}

TEST_F(HttpClientTest, HeadersKeepTheirOrder) {
  TestServer server(io, routes);
  auto c = client({.user_agent = "marlith-test/1"});
  ClientRequest req{.url = server.url("/headers"),
                    .headers = {{"X-B", "1"}, {"X-A", "2"}, {"X-C", "3"}, {"x-c", "4"}, {"X-Blank", ""}}};
  auto r = fetch(c, req);
  ASSERT_TRUE(r) << chain(r.error());
  ASSERT_EQ(server.seen.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& h : server.seen[0].headers)
    if (h.name.starts_with("X-") || h.name.starts_with("x-")) sent.push_back(h.name + "=" + h.value);
  EXPECT_EQ(sent, (std::vector<std::string>{"X-B=1", "X-A=2", "X-C=3", "x-c=4", "X-Blank="}));
  EXPECT_EQ(server.seen[0].header("User-Agent"), "marlith-test/1");

  std::vector<std::string> got;
  for (const auto& h : r->headers)
    if (h.name.starts_with("X-") || h.name.starts_with("x-")) got.push_back(h.name + "=" + h.value);
  EXPECT_EQ(got, (std::vector<std::string>{"X-Second=2", "X-First=1", "x-second=3", "X-Empty="}));
  EXPECT_EQ(r->headers.find("X-SECOND"), "2");
  EXPECT_EQ(r->headers.find_all("x-Second"), (std::vector<std::string_view>{"2", "3"}));
  EXPECT_EQ(r->headers.find("x-empty"), "");
  EXPECT_FALSE(r->headers.find("X-Absent"));
}

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeSending) {
  TestServer server(io, routes);
  auto c = client();
  struct Case {
    std::string name;
    ClientRequest req;
  };
  std::vector<Case> cases = {
      {"header value with a line break", {.url = server.url("/echo"), .headers = {{"X-A", "1\r\nX-Injected: 2"}}}},
      {"header name with a colon", {.url = server.url("/echo"), .headers = {{"X:A", "1"}}}},
      {"empty header name", {.url = server.url("/echo"), .headers = {{"", "1"}}}},
      {"method with a space", {.method = "GET /x", .url = server.url("/echo")}},
      {"not a URL", {.url = "::not a url::"}},
      {"another scheme", {.url = "ftp://127.0.0.1/x"}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = fetch(c, tc.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << chain(r.error());
  }
  EXPECT_EQ(server.accepted, 0);
}

TEST_F(HttpClientTest, StatusesAreAnswers) {
  TestServer server(io, routes);
  auto c = client();
  for (int status : {200, 204, 302, 404, 503}) {
    auto r = fetch(c, ClientRequest{.url = server.url(fmt::format("/status/{}", status))});
    ASSERT_TRUE(r) << chain(r.error());
    EXPECT_EQ(r->status, status);
  }
  auto head = fetch(c, ClientRequest{.method = "HEAD", .url = server.url("/size/10")});
  ASSERT_TRUE(head) << chain(head.error());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(HttpClientTest, Redirects) {
  TestServer server(io, routes);
  struct Case {
    long max_redirects;
    std::string path;
    std::optional<long> status;  // absent: fails
    std::string body;
  };
  for (const auto& tc : std::vector<Case>{{0, "/hop/1", 302, ""},
                                          {3, "/hop/3", 200, "landed"},
                                          {3, "/hop/4", std::nullopt, ""},
                                          {10, "/hop/10", 200, "landed"}}) {
    SCOPED_TRACE(tc.path + " max " + std::to_string(tc.max_redirects));
    auto c = client({.max_redirects = tc.max_redirects});
    auto r = fetch(c, ClientRequest{.url = server.url(tc.path)});
    if (!tc.status) {
      ASSERT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << chain(r.error());
    EXPECT_EQ(r->status, *tc.status);
    EXPECT_EQ(r->body, tc.body);
  }
}

TEST_F(HttpClientTest, CollectedBodyCap) {
  TestServer server(io, routes);
  auto c = client();
  struct Case {
    std::string path;
    std::size_t limit;
    bool ok;
  };
  for (const auto& tc : std::vector<Case>{{"/size/1000", 1000, true},
                                          {"/size/1001", 1000, false},
                                          {"/chunked/5000", 5000, true},
                                          {"/chunked/5001", 5000, false},
                                          {"/big/104857600", 1 << 20, false}}) {
    SCOPED_TRACE(tc.path);
    auto r = fetch(c, ClientRequest{.url = server.url(tc.path)}, tc.limit);
    ASSERT_EQ(r.has_value(), tc.ok) << (r ? "" : chain(r.error()));
    if (r) EXPECT_EQ(r->body.size(), tc.limit);
    else EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << chain(r.error());
  }
  // The refused response aborts its transfer from a posted handler: let it run.
  io.poll();
}

TEST_F(HttpClientTest, LargeStreamedBodyWithBackpressure) {
  TestServer server(io, routes);
  auto c = client();
  constexpr std::uint64_t kTotal = 50ull << 20;
  auto resp = run(c.send(ClientRequest{.url = server.url(fmt::format("/big/{}", kTotal))}));
  ASSERT_TRUE(resp) << chain(resp.error());
  EXPECT_EQ(resp->content_length, kTotal);

  std::vector<char> buf(64 * 1024);
  std::uint64_t got = 0;
  bool pattern_ok = true;
  auto read_some = [&]() -> asio::awaitable<Result<std::size_t>> { co_return co_await resp->body.read(buf); };
  auto first = run(read_some());
  ASSERT_TRUE(first && *first > 0);
  got += *first;

  // The reader stops: the sender must stall well short of the whole body.
  run_until_sender_stalls(server);
  EXPECT_LT(server.bytes_written, kTotal / 2);

  for (;;) {
    auto n = run(read_some());
    ASSERT_TRUE(n) << chain(n.error());
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; i += 4099) pattern_ok &= buf[i] == pattern(got + i);
    got += *n;
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(pattern_ok);
}

// A reader asking for at least N bytes gets them in one piece, however small the pieces
// on the wire, except at the end of the body, which may come short, and at a failure,
// which comes after the bytes already gathered.
TEST_F(HttpClientTest, ReadAtLeastGathersWholePieces) {
  TestServer server(io, routes);
  struct Case {
    std::string path;
    std::uint64_t total;
    long receive_buffer;
    std::size_t at_least, buf;
    char fill;  // 0: the /big/ pattern
  };
  const Case cases[] = {
      {"/chunked/300000", 300000, 128 * 1024, 64 * 1024, 100 * 1024, 'c'},
      {"/big/3145745", 3145745, 1 << 20, 1 << 20, 1 << 20, 0},
      {"/size/1000", 1000, 128 * 1024, 1 << 20, 1 << 20, 'z'},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto c = client(HttpClientOptions{.receive_buffer = tc.receive_buffer});
    auto resp = run(c.send(ClientRequest{.url = server.url(tc.path)}));
    ASSERT_TRUE(resp) << chain(resp.error());
    std::vector<char> buf(tc.buf);
    auto read_some = [&]() -> asio::awaitable<Result<std::size_t>> {
      co_return co_await resp->body.read_at_least(buf, tc.at_least);
    };
    std::uint64_t got = 0;
    bool bytes_ok = true;
    for (;;) {
      auto n = run(read_some());
      ASSERT_TRUE(n) << chain(n.error());
      if (*n == 0) break;
      if (got + *n < tc.total) {
        EXPECT_GE(*n, tc.at_least) << "at " << got;
      }
      for (std::size_t i = 0; i < *n; i += 997)
        bytes_ok &= buf[i] == (tc.fill ? tc.fill : static_cast<char>(pattern(got + i)));
      got += *n;
    }
    EXPECT_EQ(got, tc.total);
    EXPECT_TRUE(bytes_ok);
  }

  // A body that stalls: the bytes so far, then the time-out.
  auto c = client(HttpClientOptions{.total_timeout = 300ms});
  auto resp = run(c.send(ClientRequest{.url = server.url("/stall")}));
  ASSERT_TRUE(resp) << chain(resp.error());
  std::vector<char> buf(1 << 20);
  auto read_some = [&]() -> asio::awaitable<Result<std::size_t>> {
    co_return co_await resp->body.read_at_least(buf, buf.size());
  };
  auto first = run(read_some());
  ASSERT_TRUE(first) << chain(first.error());
  EXPECT_EQ(*first, 1000u);
  auto second = run(read_some());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::TimedOut) << chain(second.error());
}

// A drain hands every byte to its sink in order; a sink that takes fewer pauses the
// transfer (the sender stalls short of the body) until its waker is called, and gets the
// rest first. A stopping sink and a stalled body end the drain with an error.
TEST_F(HttpClientTest, DrainHandsTheBodyToASinkThatMayPause) {
  TestServer server(io, routes);
  struct Case {
    const char* name;
    std::uint64_t total;
    std::size_t room;  // taken per wake-up; 0: no bound
  };
  for (const Case& tc : {Case{"takes all", 3145745, 0}, Case{"bounded", 32ull << 20, 3 << 20}}) {
    SCOPED_TRACE(tc.name);
    auto c = client(HttpClientOptions{.receive_buffer = 1 << 20});
    auto resp = run(c.send(ClientRequest{.url = server.url(fmt::format("/big/{}", tc.total))}));
    ASSERT_TRUE(resp) << chain(resp.error());
    std::uint64_t got = 0;
    std::size_t room = tc.room;
    bool bytes_ok = true, full = false;
    std::optional<Result<void>> done;
    BodySink sink = [&](std::span<const char> bytes) -> std::optional<std::size_t> {
      std::size_t n = tc.room ? std::min(room, bytes.size()) : bytes.size();
      for (std::size_t i = 0; i < n; i += 997) bytes_ok &= bytes[i] == static_cast<char>(pattern(got + i));
      got += n;
      if (tc.room) room -= n;
      full = n < bytes.size();
      return n;
    };
    auto waker = resp->body.drain_waker();
    asio::co_spawn(io, resp->body.drain(std::move(sink)), [&](std::exception_ptr, Result<void> r) { done = r; });
    bool stalled_short = false;
    for (int wakes = 0; !done && wakes < 1000; ++wakes) {
      ASSERT_TRUE(run_until([&] { return done || full; }));
      if (done) break;
      if (wakes == 0) {
        run_until_sender_stalls(server);
        stalled_short = server.bytes_written < tc.total / 2;
      }
      full = false;
      room = tc.room;
      waker();
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << chain(done->error());
    EXPECT_EQ(got, tc.total);
    EXPECT_TRUE(bytes_ok);
    if (tc.room) {
      EXPECT_TRUE(stalled_short) << "the sender went on while the sink was full";
    }
  }

  auto c = client(HttpClientOptions{.total_timeout = 300ms});
  {
    auto resp = run(c.send(ClientRequest{.url = server.url("/big/3145745")}));
    ASSERT_TRUE(resp) << chain(resp.error());
    BodySink stop = [](std::span<const char>) -> std::optional<std::size_t> { return std::nullopt; };
    auto r = run(resp->body.drain(std::move(stop)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << chain(r.error());
  }
  {
    auto resp = run(c.send(ClientRequest{.url = server.url("/stall")}));
    ASSERT_TRUE(resp) << chain(resp.error());
    std::size_t got = 0;
    BodySink count = [&](std::span<const char> bytes) -> std::optional<std::size_t> {
      got += bytes.size();
      return bytes.size();
    };
    auto r = run(resp->body.drain(std::move(count)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut) << chain(r.error());
    EXPECT_EQ(got, 1000u);
  }
}

// Resident anonymous memory of this process, in bytes.
std::uint64_t resident_anon() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  return 0;
}

TEST_F(HttpClientTest, AStreamedBodyIsNotKeptBehindItsReader) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps freed memory resident, so resident memory says nothing here";
#endif
  // What was read must not pile up with the body's size, whether the reader comes back
  // at once (a little unread after each read) or is away between reads, as one writing
  // each chunk to disk is, while the transfer refills.
  struct Case {
    const char* name;
    std::size_t read_size;
    int polls_between_reads;
  };
  for (const Case& c : {Case{"reads at once", 48 * 1024, 0}, Case{"away between reads", 64 * 1024, 4}}) {
    SCOPED_TRACE(c.name);
    TestServer server(io, routes);
    auto cl = client();
    constexpr std::uint64_t kTotal = 128ull << 20;
    auto resp = run(cl.send(ClientRequest{.url = server.url(fmt::format("/big/{}", kTotal))}));
    ASSERT_TRUE(resp) << chain(resp.error());
    std::vector<char> buf(c.read_size);
    auto read_some = [&]() -> asio::awaitable<Result<std::size_t>> { co_return co_await resp->body.read(buf); };
    const std::uint64_t before = resident_anon();
    std::uint64_t got = 0, peak = before;
    for (int reads = 0;; ++reads) {
      for (int i = 0; i < c.polls_between_reads; ++i) io.poll();
      auto n = run(read_some());
      ASSERT_TRUE(n) << chain(n.error());
      if (*n == 0) break;
      got += *n;
      if (reads % 64 == 0) peak = std::max(peak, resident_anon());
    }
    EXPECT_EQ(got, kTotal);
    EXPECT_LT(peak - before, 32ull << 20) << "resident memory grew with the body";
  }
}

TEST_F(HttpClientTest, TimeOuts) {
  TestServer server(io, routes);
  // A listener that never accepts, its queue filled: further connects get no answer.
  int black = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(black, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(black, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(black, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  std::string black_url = fmt::format("http://127.0.0.1:{}/x", ntohs(sa.sin_port));

  struct Case {
    std::string name;
    HttpClientOptions options;
    ClientRequest req;
  };
  std::vector<Case> cases = {
      {"connect", {.connect_timeout = 200ms}, {.url = black_url}},
      {"no answer, client limit", {.total_timeout = 200ms}, {.url = server.url("/silent")}},
      {"no answer, request limit", {.total_timeout = 60s}, {.url = server.url("/silent"), .timeout = 200ms}},
      {"body stalls", {.total_timeout = 300ms}, {.url = server.url("/stall")}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = client(tc.options);
    auto r = fetch(c, tc.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut) << chain(r.error());
    EXPECT_NE(r.error().message().find("GET http://127.0.0.1:"), std::string::npos) << chain(r.error());
  }
  for (int f : fillers) ::close(f);
  ::close(black);
}

// Bucket health tells a dead or broken peer from other failures by this mark alone.
TEST_F(HttpClientTest, PeersThatRefuseOrCloseAreMarkedAsConnectionFailures) {
  TestServer server(io, routes);
  int closed_port = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed_port, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(closed_port, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(closed_port);  // nothing listens there now: connects are refused
  struct Case {
    std::string name;
    std::string url;
  };
  const Case cases[] = {
      {"refuses", fmt::format("http://127.0.0.1:{}/x", ntohs(sa.sin_port))},
      {"closes with no answer", server.url("/close")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = client();
    auto r = fetch(c, ClientRequest{.url = tc.url});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().code()) << chain(r.error());
    EXPECT_EQ(r.error().code()->domain, ErrorCode::Domain::Connect) << chain(r.error());
  }
}

TEST_F(HttpClientTest, CancellationAbortsTheTransfer) {
  TestServer server(io, routes);
  auto c = client();
  auto timer_wins = [&](std::string path) -> asio::awaitable<Result<ClientResponse>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    // Named: g++ 12 mishandles class temporaries inside a co_await expression.
    ClientRequest req{.url = server.url(path)};
    auto r = co_await (c.send(std::move(req)) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return fail(ErrorKind::Cancelled, "timer won");
    co_return std::move(std::get<0>(r));
  };

  // Waiting for the head.
  auto r = run(timer_wins("/silent"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(run_until([&] { return server.closed == 1; })) << "connection left open";

  // Part way through the body.
  auto mid = [&]() -> asio::awaitable<Result<std::size_t>> {
    ClientRequest req{.url = server.url("/stall")};
    auto resp = co_await c.send(std::move(req));
    if (!resp) co_return fail(resp.error());
    std::vector<char> buf(100000);
    std::size_t got = 0;
    for (;;) {
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      auto n = co_await (resp->body.read(buf) || t.async_wait(asio::use_awaitable));
      if (n.index() == 1) co_return got;
      if (!std::get<0>(n)) co_return fail(std::get<0>(n).error());
      got += *std::get<0>(n);
    }
  };
  auto got = run(mid());
  ASSERT_TRUE(got) << chain(got.error());
  EXPECT_EQ(*got, 1000u);
  EXPECT_TRUE(run_until([&] { return server.closed == 2; })) << "connection left open";

  // Dropping an unread response.
  {
    auto resp = run(c.send(ClientRequest{.url = server.url("/big/104857600")}));
    ASSERT_TRUE(resp);
  }
  EXPECT_TRUE(run_until([&] { return server.closed == 3; })) << "connection left open";

  // The client still works afterwards.
  auto after = fetch(c, ClientRequest{.url = server.url("/echo")});
  ASSERT_TRUE(after) << chain(after.error());
  EXPECT_EQ(after->body, "GET|");
}

TEST_F(HttpClientTest, PoolsConnections) {
  TestServer server(io, routes);
  auto c = client({.max_connections_per_host = 2});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetch(c, ClientRequest{.url = server.url("/echo")}));
  EXPECT_EQ(server.accepted, 1);

  int done = 0, ok = 0;
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(io, c.fetch(ClientRequest{.url = server.url("/size/20000")}, 1 << 20),
                   [&](std::exception_ptr, Result<FetchedResponse> r) {
                     ++done;
                     ok += r && r->status == 200 && r->body.size() == 20000;
                   });
  }
  ASSERT_TRUE(run_until([&] { return done == 40; }));
  EXPECT_EQ(ok, 40);
  EXPECT_LE(server.accepted, 2);
  EXPECT_EQ(server.seen.size(), 45u);
}

TEST_F(HttpClientTest, ProxiesFromTheEnvironment) {
  TestServer direct(io, routes);
  TestServer proxy(io, [](TestServer::Conn& c, const Seen&) -> asio::awaitable<bool> {
    co_await c.reply(200, "from proxy");
    co_return true;
  });
  std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  struct Case {
    std::string name;
    ProxyMode mode;
    std::map<std::string, std::string> env;
    bool via_proxy;
  };
  std::vector<Case> cases = {
      {"upper-case variable", ProxyMode::Environment, {{"HTTP_PROXY", proxy_url}}, true},
      {"lower-case variable", ProxyMode::Environment, {{"http_proxy", proxy_url}}, true},
      {"all-protocols variable", ProxyMode::Environment, {{"ALL_PROXY", proxy_url}}, true},
      {"https variable only", ProxyMode::Environment, {{"HTTPS_PROXY", proxy_url}}, false},
      {"proxy off", ProxyMode::None, {{"HTTP_PROXY", proxy_url}, {"ALL_PROXY", proxy_url}}, false},
      {"no_proxy host",
       ProxyMode::Environment,
       {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "example.org, 127.0.0.1"}},
       false},
      {"no_proxy range", ProxyMode::Environment, {{"HTTP_PROXY", proxy_url}, {"no_proxy", "127.0.0.0/8"}}, false},
      {"no_proxy star", ProxyMode::Environment, {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "*"}}, false},
      {"no_proxy other", ProxyMode::Environment, {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "10.0.0.0/8,.local"}}, true},
      {"CGI ignores HTTP_PROXY", ProxyMode::Environment, {{"HTTP_PROXY", proxy_url}, {"REQUEST_METHOD", "GET"}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    for (const auto& [k, v] : tc.env) setenv(k.c_str(), v.c_str(), 1);
    auto c = client({.proxy = tc.mode});
    SetUp();  // read when the client was built
    direct.seen.clear();
    proxy.seen.clear();
    auto r = fetch(c, ClientRequest{.url = direct.url("/echo")});
    ASSERT_TRUE(r) << chain(r.error());
    if (tc.via_proxy) {
      EXPECT_EQ(r->body, "from proxy");
      ASSERT_EQ(proxy.seen.size(), 1u);
      EXPECT_EQ(proxy.seen[0].target, direct.url("/echo"));
      EXPECT_TRUE(direct.seen.empty());
    } else {
      EXPECT_EQ(r->body, "GET|");
      EXPECT_TRUE(proxy.seen.empty());
    }
  }
}

TEST_F(HttpClientTest, ConnectGuard) {
  TestServer direct(io, routes);
  TestServer proxy(io, [](TestServer::Conn& c, const Seen&) -> asio::awaitable<bool> {
    co_await c.reply(200, "from proxy");
    co_return true;
  });
  std::vector<ConnectTarget> targets;
  auto guard_refusing = [&](std::uint16_t refused_port) {
    return [&targets, refused_port](const ConnectTarget& t) -> Result<void> {
      targets.push_back(t);
      if (t.port == refused_port) return fail("refusing to connect to '{}': it is private", t.host);
      return {};
    };
  };

  struct Case {
    std::string name;
    bool use_proxy;
    std::uint16_t refused;
    bool ok;
  };
  for (const auto& tc : std::vector<Case>{{"direct, allowed", false, 1, true},
                                          {"direct, refused", false, direct.port(), false},
                                          {"through proxy, allowed", true, direct.port(), true},
                                          {"through proxy, refused", true, proxy.port(), false}}) {
    SCOPED_TRACE(tc.name);
    targets.clear();
    if (tc.use_proxy) setenv("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
    auto c = client({.connect_guard = guard_refusing(tc.refused)});
    SetUp();
    int before = direct.accepted + proxy.accepted;
    auto r = fetch(c, ClientRequest{.url = direct.url("/echo")});
    ASSERT_EQ(r.has_value(), tc.ok) << (r ? "" : chain(r.error()));
    if (!tc.ok) {
      EXPECT_NE(chain(r.error()).find("refusing to connect to '127.0.0.1': it is private"), std::string::npos)
          << chain(r.error());
      EXPECT_EQ(direct.accepted + proxy.accepted, before);
    }
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets[0].host, "127.0.0.1");
    EXPECT_EQ(targets[0].address, asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(targets[0].port, tc.use_proxy ? proxy.port() : direct.port());
    EXPECT_EQ(targets[0].through_proxy, tc.use_proxy);
  }
}

// A self-signed certificate for 127.0.0.1, made at test time.
struct TestCert {
  std::string key_pem, cert_pem;
};

TestCert make_cert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  auto to_text = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  TestCert c;
  c.key_pem = to_text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  c.cert_pem = to_text([&](BIO* b) { PEM_write_bio_X509(b, x); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  return ntohs(sa.sin_port);
}

std::optional<std::string> find_nghttpd() {
  for (const char* p : {"/usr/sbin/nghttpd", "/usr/bin/nghttpd"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

TEST_F(HttpClientTest, Http2OverTlsWithExtraCertificates) {
  auto nghttpd = find_nghttpd();
  if (!nghttpd) GTEST_SKIP() << "skipped: nghttpd not found (Debian package nghttp2-server)";
  auto dir = std::filesystem::temp_directory_path() / fmt::format("marlith-h2-{}", ::getpid());
  std::filesystem::create_directories(dir / "docs");
  TestCert cert = make_cert();
  std::ofstream(dir / "key.pem") << cert.key_pem;
  std::ofstream(dir / "cert.pem") << cert.cert_pem;
  std::string content(100000, 'h');
  std::ofstream(dir / "docs" / "file.txt") << content;
  std::uint16_t port = free_port();
  std::string port_text = std::to_string(port), htdocs = "--htdocs=" + (dir / "docs").string();
  std::string key = (dir / "key.pem").string(), crt = (dir / "cert.pem").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(nghttpd->c_str(), "nghttpd", "--address=127.0.0.1", htdocs.c_str(), port_text.c_str(), key.c_str(),
            crt.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    up = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    if (!up) ::usleep(50000);
  }
  std::string url = fmt::format("https://127.0.0.1:{}/file.txt", port);
  if (up) {
    auto untrusting = client();
    auto refused = fetch(untrusting, ClientRequest{.url = url});
    ASSERT_FALSE(refused);
    EXPECT_NE(chain(refused.error()).find("certificate"), std::string::npos) << chain(refused.error());

    // Ten requests on one connection: multiplexed streams.
    auto c = client({.extra_ca_pem = cert.cert_pem, .max_connections_per_host = 1});
    int done = 0, ok = 0;
    for (int i = 0; i < 10; ++i) {
      asio::co_spawn(io, c.fetch(ClientRequest{.url = url}, 1 << 20),
                     [&](std::exception_ptr, Result<FetchedResponse> r) {
                       ++done;
                       if (!r) ADD_FAILURE() << chain(r.error());
                       ok += r && r->status == 200 && r->http_version == 20 && r->body == content;
                     });
    }
    ASSERT_TRUE(run_until([&] { return done == 10; }));
    EXPECT_EQ(ok, 10);

    // nghttpd speaks nothing but HTTP/2: with it off, the exchange fails.
    auto h1 = client({.extra_ca_pem = cert.cert_pem, .http2 = false});
    EXPECT_FALSE(fetch(h1, ClientRequest{.url = url}));
  } else {
    ADD_FAILURE() << "nghttpd did not start";
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}

TEST(HttpClientText, RedactUrl) {
  struct Case {
    std::string in, out;
  };
  for (const auto& tc : std::vector<Case>{
           {"https://user:secret@example.org/a/b?X-Amz-Signature=abc#frag", "https://example.org/a/b"},
           {"http://example.org:8080/simple/", "http://example.org:8080/simple/"},
           {"https://token@example.org/", "https://example.org/"},
           {"not a url?secret=1", "not a url"},
           {"weird://u:p@host/x?y", "weird://host/x"},
       }) {
    EXPECT_EQ(redact_url(tc.in), tc.out) << tc.in;
  }
  EXPECT_EQ(status_error("GET", "https://u:p@example.org/x?s=1", 503).message(),
            "HTTP status 503 for GET https://example.org/x");
}

TEST(HttpClientOptionsTest, ExtraCertificatesMustParse) {
  asio::io_context io;
  for (const char* pem : {"", "no certificate here",
                          "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"}) {
    auto c = HttpClient::create(io.get_executor(), {.extra_ca_pem = std::string(pem)});
    ASSERT_FALSE(c) << pem;
    EXPECT_EQ(c.error().kind(), ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace marlith::platform
