/*
 * Tests a Server over loopback sockets, with one application asked over both HTTP/1.1 and HTTP/2.
 * The fixture binds to a free port, runs the server on two threads, optionally with connections on
 * lanes of one thread each, and takes it down in a fixed order. TestApp holds the handlers
 * together with counters and a condition variable, by which a test waits until a handler has
 * started or has been cancelled. HTTP/1.1 answers are parsed by Beast or compared as raw bytes;
 * HTTP/2 goes through an nghttp2 client that records a reply for each stream.
 */
#include "platform/http_server/server.hpp"
#include "platform/http_server/shared_body.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/run.hpp"
#include "support/string_body.hpp"
#include "platform/http_server/handlers.hpp"

namespace marlith::platform::http {
namespace {

namespace beast = boost::beast;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using namespace test_handlers;

// ---------------------------------------------------------------- over the wire

// Streams `pieces`, then fails or ends.
class PieceStream final : public BodyStream {
 public:
  PieceStream(std::vector<std::string> pieces, bool fail_at_end) : pieces_(std::move(pieces)), fail_(fail_at_end) {}
  // The view points into pieces_ and holds as long as the stream does. An empty view means the
  // end, so an empty string among the pieces would end the body early.
  asio::awaitable<Result<std::string_view>> next() override {
    if (at_ < pieces_.size()) co_return std::string_view(pieces_[at_++]);
    // Comes only after the last piece, when the status line and part of the body may already be
    // out; the server can then no longer change the answer, only cut it.
    if (fail_) co_return fail(ErrorKind::Io, "source went away");
    co_return std::string_view();
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
  bool fail_;
};

// The length is what the response declares and is not compared with the pieces: /abort-known
// declares 100 and /short 10 for a body of three bytes. With nullopt the length stays open and
// HTTP/1.1 has to send chunks.
Response streamed(std::vector<std::string> pieces, bool fail_at_end, std::optional<std::uint64_t> length) {
  Response r(200);
  r.headers.add("content-type", "text/plain");
  r.body = StreamedBody{std::make_unique<PieceStream>(std::move(pieces), fail_at_end), length};
  return r;
}

// A body that lies in a file: offered as a span for sendfile, read piece by piece otherwise.
class FileStream final : public BodyStream {
 public:
  FileStream(std::shared_ptr<const int> fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::move(fd)), offset_(offset), left_(length) {}
  // Offered only until the first call of next, so the two ways of reading do not mix within one
  // body. The shared pointer goes along with the raw descriptor, which is closed when its last
  // owner lets go.
  std::optional<FileSpan> file_span() const override {
    if (started_) return std::nullopt;
    return FileSpan{*fd_, offset_, left_, fd_};
  }
  asio::awaitable<Result<std::string_view>> next() override {
    started_ = true;
    // pread takes its offset as an argument and leaves the descriptor's own position alone, so
    // many requests can read through the same descriptor at once. It gives 0 at the end of the
    // file, which goes out as an empty view and ends the body even when left_ is not yet 0.
    auto n = ::pread(*fd_, buf_.data(), std::min<std::uint64_t>(left_, buf_.size()), static_cast<off_t>(offset_));
    if (n < 0) co_return fail(ErrorKind::Io, "pread failed");
    offset_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    // A view into buf_, good only until the next call overwrites it.
    co_return std::string_view(buf_.data(), static_cast<std::size_t>(n));
  }

 private:
  std::shared_ptr<const int> fd_;
  std::uint64_t offset_, left_;
  bool started_ = false;
  std::array<char, 64 * 1024> buf_{};
};

// A body that grows in a file, as a download still being written: HTTP/1.1 takes it as
// spans of varying lengths, HTTP/2 piece by piece. It fails once `fail_at` bytes are
// out, and its file ends `shift` bytes after (or before) the body's length.
class GrowingFileStream final : public BodyStream {
 public:
  // fail_at counts from the start of the body and is kept as a position in the file. A negative
  // shift wraps when it is added to unsigned numbers, and the sum still comes out right: 5,000,001
  // + 4,500,000 with shift -10 gives an end_ of 9,499,991.
  GrowingFileStream(std::shared_ptr<const int> fd, std::uint64_t offset, std::uint64_t length,
                    std::optional<std::uint64_t> fail_at, std::int64_t shift, std::atomic<int>& spans_taken)
      : spans_taken_(spans_taken),
        fd_(std::move(fd)),
        offset_(offset),
        end_(offset + length + shift),
        fail_at_(fail_at ? std::optional(offset + *fail_at) : std::nullopt) {}
  bool offers_spans() const override { return true; }
  asio::awaitable<Result<FileSpan>> next_span() override {
    // Between spans the body waits for its file to grow.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++spans_taken_;
    // Asks for 300,007, 1,348,583 and 2,397,159 bytes in turn. A body of 4,500,000 bytes takes
    // five spans: these three make 4,045,749, then come 300,007 and the last 154,244.
    auto n = step(300'007 + 1'048'576 * (spans_++ % 3));
    if (!n) co_return fail(std::move(n.error()));
    // Built before offset_ moves on, so the span keeps its own start.
    FileSpan span{*fd_, offset_, *n, fd_};
    offset_ += *n;
    co_return span;
  }
  asio::awaitable<Result<std::string_view>> next() override {
    auto n = step(buf_.size());
    if (!n) co_return fail(std::move(n.error()));
    auto got = ::pread(*fd_, buf_.data(), *n, static_cast<off_t>(offset_));
    if (got < 0) co_return fail(ErrorKind::Io, "pread failed");
    // Moves on by what pread gave and not by what was asked, so a short read loses nothing.
    offset_ += static_cast<std::uint64_t>(got);
    co_return std::string_view(buf_.data(), static_cast<std::size_t>(got));
  }

 private:
  // Gives the size of the next step: at most `most`, and never past the failure point or the end.
  // The failure is reported only once offset_ has reached it, so the bytes before it go out first:
  // with a failure after 2,000,000 bytes the spans are 300,007, 1,348,583 and 351,410, and the
  // fourth call fails. At the end the result is 0. The subtraction is unsigned, so end_ must not
  // lie before offset_, which means that a negative shift may not exceed the length.
  Result<std::uint64_t> step(std::uint64_t most) {
    if (fail_at_ && offset_ >= *fail_at_) return fail(ErrorKind::Io, "source went away");
    return std::min(most, (fail_at_ ? std::min(*fail_at_, end_) : end_) - offset_);
  }
  // Shared by all streams of the app, so a test can see that spans were used at all; spans_ below
  // belongs to this stream and picks the next size.
  std::atomic<int>& spans_taken_;
  std::shared_ptr<const int> fd_;
  std::uint64_t offset_, end_;
  std::optional<std::uint64_t> fail_at_;
  std::uint64_t spans_ = 0;
  std::array<char, 64 * 1024> buf_{};
};

// A file of `size` bytes of no pattern, removed with the object.
struct TempFile {
  std::string path;
  std::string content;
  std::shared_ptr<const int> fd;
  explicit TempFile(std::size_t size) {
    // mkstemp writes the name it chose over the X characters, so this has to be a writable array.
    char name[] = "/tmp/marlith-http-file-XXXXXX";
    int w = ::mkstemp(name);
    path = name;
    // The fixed seed gives the same bytes on each run. The loop writes whole groups of 8, so a
    // remainder stays zero: for 16 MiB + 4321 bytes that is the last byte alone.
    std::mt19937_64 gen(7);
    content.resize(size);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      std::uint64_t v = gen();
      std::memcpy(content.data() + i, &v, 8);
    }
    EXPECT_EQ(::write(w, content.data(), size), static_cast<ssize_t>(size));
    ::close(w);
    // Opened again for reading only. The deleter closes the descriptor when the last owner is
    // gone, so a stream still in flight can read on even after the TempFile itself has been
    // destroyed.
    fd = std::shared_ptr<const int>(new int(::open(name, O_RDONLY | O_CLOEXEC)), [](const int* p) {
      ::close(*p);
      delete p;
    });
  }
  // Takes away only the name; the data stays readable through descriptors that are still open.
  ~TempFile() { std::remove(path.c_str()); }
  // Drops the file's pages from the page cache, so the next reads wait for the disk.
  void drop_cache() const {
    ::fdatasync(*fd);
    ::posix_fadvise(*fd, 0, 0, POSIX_FADV_DONTNEED);
  }
};

// The application the wire tests talk to.
struct TestApp {
  std::atomic<int> cancelled{0};
  // Only goes up, so /barrier holds back the first three requests of an app and lets later ones
  // straight through.
  std::atomic<int> inside_barrier{0};
  std::atomic<int> spans_taken{0};
  // Guards entered and sealed and goes with cv; handlers run on the server's threads while the
  // test waits on its own.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;

  void enter() {
    std::lock_guard lock(mu);
    ++entered;
    cv.notify_all();
  }
  // Counts from the creation of the app, not from the last wait. After 10 s it gives up and
  // returns false, so a request that does not reach its handler fails the test.
  bool wait_entered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  // Notes a handler torn down before it finished.
  struct Tracked {
    TestApp& app;
    bool finished = false;
    ~Tracked() {
      if (finished) return;
      // cancelled is atomic, yet it is raised under the lock: otherwise the change and its
      // notification could fall between a waiter's check and its going to sleep, and the wake-up
      // would be lost.
      std::lock_guard lock(app.mu);
      ++app.cancelled;
      app.cv.notify_all();
    }
  };
  bool wait_cancelled(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return cancelled.load() >= n; });
  }

  // Served by /file/FROM/LEN: larger than one sendfile step and than what
  // the socket buffers of a reader that stops can hold.
  TempFile file{16 * 1024 * 1024 + 4321};

  // Served by /sealed: larger than what a reader that stops lets the socket hold.
  static constexpr std::size_t sealed_size = 3 * 1024 * 1024 + 17;
  static std::string sealed_pattern() {
    std::string bytes(sealed_size, '\0');
    // Neighbouring letters are 7 apart, and the division shifts the pattern at each 4096-byte
    // block, so adjacent blocks differ: byte 0 is 'a' and byte 4096 is 'v'. A block that is
    // repeated or left out therefore shows.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return bytes;
  }
  // Replaced as a whole, under mu. The bytes are const, so a response that already shares the old
  // page goes on sending it unchanged.
  std::shared_ptr<const std::string> sealed = sealed_bytes(sealed_pattern());

  // The strand the server was bound from, when it was.
  std::optional<asio::strand<asio::any_io_executor>> caller;

  // Served by /page/shared and /page/owned: many frames long, and no two
  // frames alike, so a piece out of place shows.
  std::shared_ptr<const std::string> page = [] {
    // With HTTP/2 frames of 16,384 bytes this makes 18 full ones and a short last one of 5,095
    // bytes.
    std::string s(300'007, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return std::make_shared<const std::string>(std::move(s));
  }();

  // Builds the router with a default body cap of 1000 bytes, which /count-unlimited and
  // /count-capped override. Many handlers capture this and run on the server's threads, so the app
  // has to outlive their coroutines.
  Handler handler() {
    auto r = std::make_shared<Router>(1000);
    auto add = [&](std::string_view m, std::string_view p, Handler h, RouteOptions o = {}) {
      auto added = r->add(m, p, std::move(h), std::move(o));
      // A refused route shows here, and not later as a puzzling 404.
      EXPECT_TRUE(added);
    };
    add("GET", "/hello", [](Request&) -> asio::awaitable<Response> {
      Response resp(200, "text/plain", "hello");
      resp.headers.add("x-one", "1");
      // The capitals show how each protocol treats names: HTTP/1.1 sends them as written, while
      // HTTP/2 allows lower case only.
      resp.headers.add("X-Two", "2");
      co_return resp;
    });
    add("GET", "/simple/:package/", says("project"));
    add("GET", "/refused", [](Request&) -> asio::awaitable<Response> {
      Response resp(409, "text/plain", "taken");
      resp.reason = std::make_shared<const std::string>(reason_phrase("File already exists: demo-1.0.tar.gz"));
      co_return resp;
    });
    add("GET", "/on-caller-strand", [this](Request&) -> asio::awaitable<Response> {
      // caller is empty except in the test that binds from a strand; without it the answer is
      // "no".
      co_return Response(200, "text/plain", caller && caller->running_in_this_thread() ? "yes" : "no");
    });
    add("GET", "/thread", [](Request&) -> asio::awaitable<Response> {
      // Printed in the same way as the lane threads print their ids, so the two can be compared as
      // strings.
      std::ostringstream id;
      id << std::this_thread::get_id();
      co_return Response(200, "text/plain", id.str());
    });
    // Echoes the request's headers in order, which shows that the HTTP/2 authority arrives as a
    // host header ahead of the others.
    add("GET", "/host", [](Request& req) -> asio::awaitable<Response> {
      std::string all;
      for (auto f : req.headers()) all += std::string(f.name) + ": " + std::string(f.value) + "\n";
      co_return Response(200, "text/plain", all);
    });
    // Reads in steps of at most 700 bytes, so a body of 1000 takes at least two reads; a read of 0
    // bytes is the end. A failed read becomes a 400 here, while the tests expect 413 for a body
    // over the cap and 408 for one that stalls: those answers come from the server's side and
    // replace this one.
    auto count = [](Request& req) -> asio::awaitable<Response> {
      char buf[700];
      std::uint64_t total = 0;
      while (true) {
        auto n = co_await req.body().read_some(std::span<char>(buf, sizeof buf));
        if (!n) co_return Response(400, "text/plain", n.error().message());
        if (*n == 0) break;
        total += *n;
      }
      co_return Response(200, "text/plain", std::to_string(total));
    };
    add("POST", "/count", count);
    add("POST", "/count-unlimited", count, {.body_limit = BodyReader::no_limit});
    add("POST", "/count-capped", count, {.body_limit = 100});
    add("POST", "/ignore-body", says("ignored"));
    add("GET", "/stream/:n", [](Request& req) -> asio::awaitable<Response> {
      std::vector<std::string> pieces;
      for (int i = 0; i < std::stoi(std::string(*req.param("n"))); ++i)
        pieces.push_back("piece" + std::to_string(i) + ";");
      co_return streamed(pieces, false, std::nullopt);
    });
    add("GET", "/abort", [](Request&) -> asio::awaitable<Response> {
      co_return streamed({"piece0;", "piece1;"}, true, std::nullopt);
    });
    add("GET", "/abort-known", [](Request&) -> asio::awaitable<Response> { co_return streamed({"abc"}, true, 100); });
    add("GET", "/short", [](Request&) -> asio::awaitable<Response> { co_return streamed({"abc"}, false, 10); });
    add("GET", "/slow/:ms", [this](Request& req) -> asio::awaitable<Response> {
      // Made before enter is called, so a handler that a test knows to have started is already
      // being watched when it is cancelled.
      Tracked guard{*this};
      enter();
      co_await sleep_for(std::chrono::milliseconds(std::stoi(std::string(*req.param("ms")))));
      guard.finished = true;
      co_return Response(200, "text/plain", "slow");
    });
    add("GET", "/limited",
        [this](Request&) -> asio::awaitable<Response> {
          Tracked guard{*this};
          co_await sleep_for(30s);
          guard.finished = true;
          co_return Response(200);
        },
        {.time_limit = TimeLimit{100ms}});
    add("GET", "/barrier",
        [this](Request&) -> asio::awaitable<Response> {
          // The wait below is a sleep and not a block, so even one thread can carry all three
          // requests. If streams were served one after another, the first would wait here until
          // its limit.
          ++inside_barrier;
          while (inside_barrier.load() < 3) co_await sleep_for(5ms);
          co_return Response(200, "text/plain", "together");
        },
        {.time_limit = TimeLimit{5s}});
    // The numbers are not checked against the file, so a length that runs past its end is declared
    // as it stands; FileThatEndsBeforeItsLengthCutsTheAnswer builds on that.
    add("GET", "/file/:from/:len", [this](Request& req) -> asio::awaitable<Response> {
      std::uint64_t from = std::stoull(std::string(*req.param("from")));
      std::uint64_t len = std::stoull(std::string(*req.param("len")));
      Response resp(200);
      resp.headers.add("content-type", "application/octet-stream");
      resp.body = StreamedBody{std::make_unique<FileStream>(file.fd, from, len), len};
      co_return resp;
    });
    // /growing/FROM/LEN/FAIL/SHIFT: FAIL 0 for none, else the bytes that go out before the failure.
    add("GET", "/growing/:from/:len/:fail/:shift", [this](Request& req) -> asio::awaitable<Response> {
      auto number = [&](std::string_view name) { return std::stoull(std::string(*req.param(name))); };
      std::uint64_t fail_at = number("fail");
      Response resp(200);
      resp.headers.add("content-type", "application/octet-stream");
      // The length goes to the stream and into the declared length alike, while shift reaches only
      // the stream; any shift but 0 makes the two disagree.
      resp.body =
          StreamedBody{std::make_unique<GrowingFileStream>(file.fd, number("from"), number("len"),
                                                           fail_at ? std::optional(fail_at) : std::nullopt,
                                                           std::stoll(std::string(*req.param("shift"))), spans_taken),
                       number("len")};
      co_return resp;
    });
    // A page kept in memory and sent many times; /sealed/replace puts a new one in its place.
    add("GET", "/sealed", [this](Request&) -> asio::awaitable<Response> {
      Response resp(200);
      resp.headers.add("content-type", "text/html");
      // Covers only the taking of the pointer; the page itself is sent later without the lock. No
      // co_await may come while it is held, because the coroutine could resume on another thread
      // and a mutex has to be unlocked by the thread that locked it.
      std::lock_guard lock(mu);
      resp.body = shared_body(sealed);
      co_return resp;
    });
    add("GET", "/sealed/replace", [this](Request&) -> asio::awaitable<Response> {
      // Made before the lock is taken, so filling 3 MiB does not keep others waiting for mu.
      auto next = sealed_bytes(std::string(sealed_size, 'B'));
      std::lock_guard lock(mu);
      sealed = std::move(next);
      co_return Response(200, "text/plain", "replaced");
    });
    add("GET", "/page/:kind", [this](Request& req) -> asio::awaitable<Response> {
      Response resp(200);
      resp.headers.add("content-type", "text/html");
      // shared hands out the one page by pointer, short gives a body of ten bytes, and any other
      // kind gets its own copy of the page as a string.
      if (req.param("kind") == "shared") resp.body = shared_body(page);
      else if (req.param("kind") == "short") resp.body = shared_body(std::make_shared<const std::string>("short page"));
      else resp.body = *page;
      co_return resp;
    });
    add("GET", "/bad-header", [](Request&) -> asio::awaitable<Response> {
      Response resp(200, "text/plain", "x");
      // The value contains a line break and would start a second header line if it were sent as it
      // stands. The wire table expects a 500 with an empty body for it.
      resp.headers.add("location", "/a\r\nset-cookie: evil=1");
      co_return resp;
    });
    r->set_fallback(fallback);
    return as_handler(r);
  }
};

void set_receive_timeout(tcp::socket& s, std::chrono::seconds d) {
  timeval tv{static_cast<time_t>(d.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

class H2Client;

class HttpServerTest : public ::testing::Test {
 protected:
  // With `lanes`, connections are handed to that many io_contexts of one thread each.
  void start(ServerOptions options = {}, std::optional<asio::any_io_executor> bind_on = std::nullopt,
             std::size_t lanes = 0) {
    std::vector<asio::any_io_executor> lane_executors;
    for (std::size_t i = 0; i < lanes; ++i) {
      // Refers to the context itself and not to its unique_ptr, so it stays valid when lanes_
      // grows and moves its elements. The hint 1 says that a single thread will run it.
      auto& io = *lanes_.emplace_back(std::make_unique<asio::io_context>(1));
      // A context without work returns from run at once; this guard keeps the lane's thread there
      // until TearDown clears it.
      lane_work_.emplace_back(io.get_executor());
      lane_executors.push_back(io.get_executor());
      lane_threads_.emplace_back([this, &io] {
        {
          std::ostringstream id;
          id << std::this_thread::get_id();
          std::lock_guard lock(lane_ids_mu_);
          // Noted before run, so the id is in the set before this lane can answer anything.
          lane_ids_.insert(id.str());
        }
        io.run();
      });
    }
    // Port 0 lets the system choose a free port, which is read back below, so tests can run side
    // by side.
    auto bound = Server::bind(bind_on.value_or(io_.get_executor()), tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                              options, std::move(lane_executors));
    ASSERT_TRUE(bound) << bound.error().to_string();
    server_ = *bound;
    port_ = server_->local_endpoint().port();
    // The completion handler owns the promise and fulfils it when serve ends, with a result or
    // with an exception. The promise is moved away here, so start works once for each fixture.
    asio::co_spawn(io_, server_->serve(app_.handler()),
                   [p = std::move(served_)](std::exception_ptr, Result<void>) mutable { p.set_value(); });
    work_.emplace(io_.get_executor());
    // With two threads the handlers may run at the same time, hence the atomics and the mutex in
    // TestApp.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters. The shutdown without grace comes first, and serve has to end while the
  // threads still drive it; then io_ is stopped and its threads joined, and the lanes follow in
  // the same way. The joins must come before the members are destroyed, since a thread that is
  // still joinable in its destructor ends the process. If bind failed there is no server, and only
  // the threads already started are joined.
  void TearDown() override {
    if (server_) {
      server_->shutdown(0ms);
      EXPECT_EQ(served_future_.wait_for(10s), std::future_status::ready);
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    lane_work_.clear();
    for (auto& io : lanes_) io->stop();
    for (auto& t : lane_threads_) t.join();
  }
  bool served_within(std::chrono::seconds d) { return served_future_.wait_for(d) == std::future_status::ready; }
  // After a shutdown: the HTTP/1.1 request `busy` and the HTTP/2 stream in
  // flight both get their whole answer, with the connection closed after it,
  // and the server ends without cancelling a handler.
  void expect_in_flight_finished(tcp::socket& busy, H2Client& h2, std::int32_t stream);

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    set_receive_timeout(s, 10s);
    return s;
  }
  // Writes `request` and reads until the server closes.
  std::string raw(std::string_view request) {
    // The request has to lead to a close, through Connection: close, HTTP/1.0 or an answer that
    // ends the connection; the reading does not stop at the end of a response.
    auto s = connect();
    asio::write(s, asio::buffer(request));
    return read_to_close(s);
  }
  // Returns the bytes that came before the end, which are none when the server closes without an
  // answer. A reset counts as a close too, because the system sends one when a socket is closed
  // with input still unread.
  static std::string read_to_close(tcp::socket& s) {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (true) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    // The receive time-out would look the same as a close.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    return out;
  }
  // Exchanges on the same socket must share one buf: the parser may read beyond its response, and
  // the surplus stays there for the next call.
  static beast::http::response<beast::http::string_body> exchange(tcp::socket& s, beast::flat_buffer& buf,
                                                                  beast::http::verb method, std::string target,
                                                                  std::string body = {}) {
    beast::http::request<beast::http::string_body> req(method, target, 11);
    req.set(beast::http::field::host, "localhost");
    // prepare_payload sets the length; a POST gets it even for an empty body, so that it declares
    // 0.
    if (!body.empty() || method == beast::http::verb::post) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    beast::http::write(s, req);
    beast::http::response_parser<beast::http::string_body> parser;
    // Beast caps a response body at 8 MiB by default, which the 16 MiB file would exceed.
    parser.body_limit(boost::none);
    // An answer to HEAD declares a length but carries no body; without this the parser would wait
    // for bytes that do not come.
    if (method == beast::http::verb::head) parser.skip(true);
    boost::system::error_code ec;
    beast::http::read(s, buf, parser, ec);
    EXPECT_FALSE(ec) << ec.message() << " for " << target;
    return parser.release();
  }

  // Declared before io_ and therefore destroyed after it: coroutines still held by io_ go down
  // with it, and their guards reach into the app.
  TestApp app_;
  asio::io_context io_;
  asio::io_context client_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Server> server_;
  std::promise<void> served_;
  // Taken while the fixture is built, before start moves the promise into its completion handler.
  std::future<void> served_future_ = served_.get_future();
  unsigned short port_ = 0;
  // After server_: a connection still on a lane goes with its lane, before io_.
  std::vector<std::unique_ptr<asio::io_context>> lanes_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> lane_work_;
  std::vector<std::thread> lane_threads_;
  std::mutex lane_ids_mu_;
  std::set<std::string> lane_ids_;
};

// A blocking HTTP/2 client over raw nghttp2, so tests see frames as they are.
class H2Client {
 public:
  struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    bool complete = false;               // END_STREAM received
    // Tells a harmless request to stop uploading from a reset that cut the answer short.
    bool reset_after_end = false;        // the RST_STREAM came after a complete answer
    std::optional<std::uint32_t> reset;  // RST_STREAM code received
    std::string header(std::string_view name) const {
      for (auto& [n, v] : headers)
        if (n == name) return v;
      // Matches no expected value, so a missing header fails the comparison and can be read in its
      // message.
      return "<absent>";
    }
  };

  explicit H2Client(unsigned short port, std::vector<nghttp2_settings_entry> settings = {}) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    set_receive_timeout(socket_, 10s);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
           std::size_t vl, std::uint8_t, void* ud) -> int {
          auto& r = static_cast<H2Client*>(ud)->replies_[f->hd.stream_id];
          std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") r.status = std::stoi(value);
          else r.headers.emplace_back(name, value);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs,
        [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t len, void* ud) -> int {
          static_cast<H2Client*>(ud)->replies_[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) -> int {
          auto* self = static_cast<H2Client*>(ud);
          // Creates the entry when a stream is first seen. Frames of the connection itself, such
          // as SETTINGS, go to the entry for stream 0, which no request uses.
          auto& r = self->replies_[f->hd.stream_id];
          if (f->hd.type == NGHTTP2_RST_STREAM) {
            r.reset = f->rst_stream.error_code;
            // Frames are handled in the order they arrive, so complete says at this moment whether
            // the answer was already whole.
            r.reset_after_end = r.complete;
          }
          // The end mark sits on HEADERS when there is no body and otherwise on the last DATA
          // frame.
          if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
            r.complete = true;
          // A later GOAWAY overwrites an earlier one, so the last one received is what the tests
          // see.
          if (f->hd.type == NGHTTP2_GOAWAY) self->goaway_last = f->goaway.last_stream_id;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) -> int {
          // Called after an orderly end and after a reset alike, so closed alone does not mean
          // success; the tests look at complete and reset as well.
          static_cast<H2Client*>(ud)->replies_[id].closed = true;
          return 0;
        });
    // The callbacks get this pointer back, so the client has to stay at its address. The session
    // keeps its own copy of the callbacks, which is why they can be deleted right afterwards.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Only queued. The first flush sends it, behind the connection preface that nghttp2 puts in
    // front by itself.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Queues a request and returns its stream id; nothing is sent before flush or run, so several
  // calls in a row give concurrent streams. The extra fields come behind the pseudo-headers, which
  // HTTP/2 wants first.
  std::int32_t request(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                       std::vector<std::pair<std::string, std::string>> extra = {},
                       std::string authority = "localhost") {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
    for (auto& f : extra) fields.push_back(f);
    // The entries point into fields. Without a no-copy flag nghttp2 copies names and values, so
    // both vectors may go when this call ends.
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd{};
    auto upload = std::make_unique<Upload>();
    // Both settings are copied into the upload here, so changing them later touches only the
    // requests made after that.
    upload->held = hold_uploads;
    upload->stall_at = stall_uploads_at.value_or(std::string::npos);
    if (body) {
      upload->data = std::move(*body);
      prd.source.ptr = upload.get();
      prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                             nghttp2_data_source* src, void*) -> ssize_t {
        auto* u = static_cast<Upload*>(src->ptr);
        // Deferring takes the stream out of the sending until nghttp2_session_resume_data is
        // called. A held upload gets that call from release. One that stops at 0 sends its headers
        // and no body at all.
        if (u->held || u->at >= u->stall_at) return NGHTTP2_ERR_DEFERRED;
        // Bounded by the room in the frame, the rest of the data and the way to the stall point.
        // With 1000 bytes and a stall at 400 the first call gives 400 and the next one defers.
        std::size_t n = std::min({len, u->data.size() - u->at, u->stall_at - u->at});
        std::memcpy(buf, u->data.data() + u->at, n);
        u->at += n;
        // Set along with the last bytes, so the end of the stream travels on the same frame; an
        // empty body ends on an empty DATA frame.
        if (u->at == u->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      };
    }
    // Without a provider the HEADERS frame itself ends the request.
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &prd : nullptr, nullptr);
    held_[id] = upload.get();
    // Kept as long as the client, because nghttp2 may ask the raw pointer for data long after this
    // call. Moving the unique_ptr does not move the Upload it points to.
    uploads_.push_back(std::move(upload));
    ids_.push_back(id);
    return id;
  }
  // Only queued, like a request; the frame leaves with the next flush or run.
  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // Hands over an upload held back at request time, as a client does that sends its body late.
  void release(std::int32_t id) {
    // Clearing held is not enough, as nghttp2 does not ask a deferred stream again until it is
    // resumed. The bytes go out with the next flush.
    held_[id]->held = false;
    nghttp2_session_resume_data(session_, id);
  }

  // Sends what is queued without waiting for anything.
  void flush() {
    while (nghttp2_session_want_write(session_)) {
      const std::uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      boost::system::error_code ec;
      // data stays valid only until the next nghttp2_session_mem_send, so the whole piece is
      // written before the loop goes round. An error ends the flush quietly, and run then meets it
      // at its read.
      asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) return;
    }
  }
  // Exchanges frames until `done` holds; false when the connection ends first.
  bool run(const std::function<bool()>& done) {
    char buf[16384];
    while (true) {
      // Frames just received may have queued answers, such as acknowledgements and window updates.
      // If these were not sent before the next read, a long body would stop as soon as its window
      // was used up.
      flush();
      // Looked at before reading, so nothing is awaited when the condition already holds.
      if (done()) return true;
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) {
        eof = true;
        timed_out = ec == asio::error::would_block || ec == asio::error::try_again;
        return done();
      }
      // nghttp2 rejects what it cannot accept from the server, and the run then counts as failed.
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), n) < 0) return false;
    }
  }
  // Waits for all requests made on this client so far, the earlier ones included. A reset stream
  // is closed too, so the tests still have to look at status and complete.
  bool run_all() {
    return run([&] {
      for (auto id : ids_)
        if (!replies_[id].closed) return false;
      return true;
    });
  }
  // Reads until the server closes the connection.
  void run_to_close() {
    // The condition does not come true, so only the end of the connection, or frames that nghttp2
    // rejects, stops the loop.
    run([] { return false; });
    EXPECT_FALSE(timed_out);
  }
  Reply& reply(std::int32_t id) { return replies_[id]; }
  // Holds the server's value only after a run has received its SETTINGS frame; before that nghttp2
  // gives the protocol's default.
  std::uint32_t server_setting(nghttp2_settings_id id) { return nghttp2_session_get_remote_settings(session_, id); }

  std::optional<std::int32_t> goaway_last;
  bool hold_uploads = false;  // bodies of the next requests wait for release()
  // Bodies of the next requests stop after this many bytes, for good.
  std::optional<std::size_t> stall_uploads_at;
  bool eof = false;
  bool timed_out = false;

 private:
  struct Upload {
    std::string data;
    std::size_t at = 0;
    bool held = false;
    std::size_t stall_at = std::string::npos;
  };
  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Reply> replies_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  // Has an entry for each request, held back or not and with or without a body. The pointers lead
  // into uploads_, which owns the objects.
  std::map<std::int32_t, Upload*> held_;
  std::vector<std::int32_t> ids_;
};

// The HTTP/1.1 answer is read first, while the HTTP/2 frames wait in their socket. stream has to
// be the last stream opened on h2, since the GOAWAY is expected to name it.
void HttpServerTest::expect_in_flight_finished(tcp::socket& busy, H2Client& h2, std::int32_t stream) {
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> resp;
  beast::http::read(busy, buf, resp);
  EXPECT_EQ(resp.body(), "slow");
  EXPECT_FALSE(resp.keep_alive());
  ASSERT_TRUE(h2.run_all());
  EXPECT_EQ(h2.reply(stream).body, "slow");
  h2.run_to_close();
  EXPECT_EQ(h2.goaway_last, stream);
  EXPECT_TRUE(served_within(10s));
  // Read after serve has ended, when no handler can be cancelled any more.
  EXPECT_EQ(app_.cancelled.load(), 0);
}

// One table of requests, asked over HTTP/1.1 (one kept-alive connection) and over HTTP/2 (concurrent streams).
struct WireCase {
  std::string method, target;
  unsigned status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // expected, in this order, among the response's
};

// Holds only what both protocols must agree on; chunking, reason phrases and the exact bytes are
// left to the raw HTTP/1.1 tests. A header that is not listed may still be present.
const std::vector<WireCase> wire_cases = {
    {"GET",
     "/hello",
     200,
     "hello",
     {{"content-type", "text/plain"}, {"x-one", "1"}, {"x-two", "2"}, {"content-length", "5"}}},
    {"HEAD", "/hello", 200, "", {{"content-type", "text/plain"}, {"content-length", "5"}}},
    {"GET", "/simple/pkg/", 200, "project package=pkg", {}},
    {"POST", "/hello", 405, "", {{"allow", "GET,HEAD"}, {"content-length", "0"}}},
    {"GET", "/nope?x=1", 404, "No route for GET /nope?x=1", {}},
    {"GET", "/stream/3", 200, "piece0;piece1;piece2;", {}},
    {"GET", "/limited", 408, "", {}},
    {"GET", "/bad-header", 500, "", {}},
    {"GET", "/refused", 409, "taken", {{"content-type", "text/plain"}, {"content-length", "5"}}},
};

std::string lowered(std::string s) {
  // std::tolower is undefined for negative values, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Goes through got once and does not turn back, so a header that comes before its listed
// predecessor is not found. Others in between are passed over: asking for content-type and then
// content-length skips x-one. Once a name is missing, got is used up and the names after it are
// reported as well.
template <typename Fields>
void expect_headers_in_order(const Fields& got, const WireCase& c, std::string_view proto) {
  std::size_t at = 0;
  for (const auto& [name, value] : c.headers) {
    bool found = false;
    for (; at < got.size(); ++at) {
      if (lowered(got[at].first) == name) {
        EXPECT_EQ(got[at].second, value) << proto << " " << c.method << " " << c.target << " " << name;
        found = true;
        ++at;
        break;
      }
    }
    EXPECT_TRUE(found) << proto << " " << c.method << " " << c.target << ": no " << name << " in order";
  }
}

TEST_F(HttpServerTest, AnswersTheSameOverBothProtocols) {
  start();
  {
    // One socket takes the whole table, so each answer, the 408 and the 500 included, has to leave
    // the connection usable for the next request.
    auto s = connect();
    beast::flat_buffer buf;
    for (const auto& c : wire_cases) {
      auto resp = exchange(s, buf, beast::http::string_to_verb(c.method), c.target);
      EXPECT_EQ(resp.result_int(), c.status) << c.method << " " << c.target;
      EXPECT_EQ(resp.body(), c.body) << c.method << " " << c.target;
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& f : resp) got.emplace_back(std::string(f.name_string()), std::string(f.value()));
      expect_headers_in_order(got, c, "HTTP/1.1");
    }
  }
  H2Client h2(port_);
  std::vector<std::int32_t> ids;
  // All cases are queued before anything is sent and run as streams of one connection, so /limited
  // waits for its limit beside the others.
  for (const auto& c : wire_cases) ids.push_back(h2.request(c.method, c.target));
  ASSERT_TRUE(h2.run_all());
  for (std::size_t i = 0; i < wire_cases.size(); ++i) {
    const auto& c = wire_cases[i];
    auto& r = h2.reply(ids[i]);
    EXPECT_EQ(r.status, static_cast<int>(c.status)) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    expect_headers_in_order(r.headers, c, "HTTP/2");
  }
  EXPECT_EQ(app_.cancelled.load(), 2);  // /limited, once per protocol
  EXPECT_EQ(h2.server_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), ServerOptions{}.max_concurrent_streams);
}

TEST_F(HttpServerTest, ConnectionsDoNotRunOnTheStrandTheServerWasBoundFrom) {
  // `serve` binds from its own task, whose executor is a strand; connections
  // stacked on it would all run one at a time.
  app_.caller.emplace(asio::make_strand(asio::any_io_executor(io_.get_executor())));
  // Only bind gets the strand; serve itself is still spawned on io_.
  start({}, asio::any_io_executor(*app_.caller));
  for (int i = 0; i < 2; ++i) {
    auto s = connect();
    beast::flat_buffer buf;
    EXPECT_EQ(exchange(s, buf, beast::http::verb::get, "/on-caller-strand").body(), "no");
  }
  app_.caller.reset();  // a strand must not outlive io_, which goes before app_
}

// Whole answers are compared byte by byte: the order and spelling of the headers, the chunk sizes,
// and what comes at the end. piece0; has seven bytes, hence the chunk size 7. For a declared
// length the wire shows no difference between a source that fails and one that ends early:
// /abort-known stops after 3 of 100 bytes, /short after 3 of 10.
TEST_F(HttpServerTest, WritesHttp1FramingExactly) {
  ServerOptions options;
  // Small enough for the X-Big field of 2000 bytes to go over it, and roomy for the other heads.
  options.max_header_bytes = 1024;
  start(options);
  struct Case {
    std::string request, response;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-one: 1\r\nX-Two: 2\r\ncontent-length: 5\r\n"
       "connection: close\r\n\r\nhello"},
      {"HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-one: 1\r\nX-Two: 2\r\ncontent-length: 5\r\n"
       "connection: close\r\n\r\n"},
      {"GET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nx-one: 1\r\nX-Two: 2\r\ncontent-length: 5\r\n\r\nhello"},
      {"GET /stream/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
       "7\r\npiece0;\r\n7\r\npiece1;\r\n0\r\n\r\n"},
      // No length and no chunking before HTTP/1.1: the close ends the body.
      {"GET /stream/2 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\n\r\npiece0;piece1;"},
      // Aborted mid-body: no last chunk, then the connection closes.
      {"GET /abort HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n"
       "7\r\npiece0;\r\n7\r\npiece1;\r\n"},
      {"GET /abort-known HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 100\r\n\r\nabc"},
      // A handler's reason phrase replaces the standard one (HTTP/2 has none to replace).
      {"GET /refused HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 409 File already exists: demo-1.0.tar.gz\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n"
       "connection: close\r\n\r\ntaken"},
      {"GET /short HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 10\r\n\r\nabc"},
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      // Two ways to frame one body are how requests get smuggled past a proxy.
      {"POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 1\r\nconnection: close\r\n\r\n7"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(c.request), c.response) << c.request.substr(0, 40);
}

// A head whose body length or host is in doubt is refused and the connection closed, so
// the bytes after it (here a second request) are never answered as a request of their own.
TEST_F(HttpServerTest, RefusesHeadsWhoseFramingOrHostIsInDoubt) {
  start();
  // Sent behind each head in the table. A refused head must give bad and nothing more. Behind a
  // served /count that keeps the connection it is answered with hello, which shows that the end of
  // the chunks was found. The HTTP/1.0 and Connection: close cases end after their own answer.
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  // The chunks below carry 3 + 4 bytes, hence the count 7; there is no connection header, because
  // this answer keeps the connection open.
  const std::string counted_7 = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 1\r\n\r\n7";
  const std::string hello =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-one: 1\r\nX-Two: 2\r\ncontent-length: 5\r\n"
      "connection: close\r\n\r\nhello";
  const std::string chunks = "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
  struct Case {
    std::string label, head, response;
  } cases[] = {
      {"unknown coding", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", bad},
      {"identity", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", bad},
      {"chunked, then identity", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       bad},
      {"chunked twice", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", bad},
      {"empty coding", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n", bad},
      {"two fields",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", bad},
      {"with a length", "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: identity\r\n\r\n",
       bad},
      {"chunked in HTTP/1.0", "POST /count HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, bad},
      {"a coding under chunked", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks,
       "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", bad},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", bad},
      {"two hosts in HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: x\r\nhost: x\r\n\r\n", bad},
      {"a host with a space", "GET /hello HTTP/1.1\r\nHost: x y\r\n\r\n", bad},
      {"a host with a slash", "GET /hello HTTP/1.1\r\nHost: x/y\r\n\r\n", bad},
      // What stays served: one plain chunked coding in any case, HTTP/1.0 without a host,
      // the host forms RFC 3986 allows.
      {"chunked", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunks, counted_7 + hello},
      {"chunked among empty elements",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked ,\r\n\r\n" + chunks, counted_7 + hello},
      {"HTTP/1.0 without a host", "GET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nx-one: 1\r\nX-Two: 2\r\ncontent-length: 5\r\n\r\nhello"},
      {"an IPv6 host with a port", "GET /hello HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n", hello},
      {"an empty host", "GET /hello HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", hello},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(c.head + next), c.response) << c.label;
}

// A request head of exactly `size` bytes: `start`, fields of about `field` bytes
// each (the last takes the rest), then the blank line.
std::string head_of_size(std::string start, std::size_t size, std::size_t field) {
  std::string out = std::move(start);
  // The 2 bytes kept free are for the blank line at the end.
  for (int i = 0; out.size() + 2 < size; ++i) {
    const std::string name = "X-F" + std::to_string(i) + ": ";
    const std::size_t left = size - 2 - out.size();
    // A field takes its normal size only while at least as much again remains, so the last one is
    // not too short for its own name. With 40 as the size and 100 bytes left it makes one of 40
    // and one of 60.
    const std::size_t len = left >= 2 * field ? field : left;
    // The count is unsigned, so start must leave enough room for at least one field's name and
    // line end.
    out += name + std::string(len - name.size() - 2, 'v') + "\r\n";
  }
  return out + "\r\n";
}

TEST_F(HttpServerTest, CapsTheWholeHeadExactly) {
  // Many small fields are taken one by one as they arrive, so the cap has to
  // count what was already taken, also when the head comes in several reads.
  ServerOptions options;
  options.max_header_bytes = 1024;
  start(options);
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string long_line =
      "GET /hello?q=" + std::string(900, 'q') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // The three bytes of body that a case puts behind this head must not count towards the cap.
  const std::string post = "POST /count HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n";
  struct Case {
    std::string label, request;
    std::size_t split;  // write this much, pause, then the rest (0: one write)
    std::string status_line;
  } cases[] = {
      {"small fields, at the cap", head_of_size(get, 1024, 40), 0, "HTTP/1.1 200 OK"},
      {"small fields, one byte over", head_of_size(get, 1025, 40), 0, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"in two reads, at the cap", head_of_size(get, 1024, 40), 600, "HTTP/1.1 200 OK"},
      {"in two reads, one byte over", head_of_size(get, 1025, 40), 600, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"in many reads, over", head_of_size(get, 3000, 40), 900, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a long request line counts", head_of_size(long_line, 1025, 40), 0,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a long request line at the cap", head_of_size(long_line, 1024, 40), 0, "HTTP/1.1 200 OK"},
      {"a body after a head at the cap", head_of_size(post, 1024, 40) + "abc", 0, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    auto s = connect();
    const std::size_t first = c.split ? c.split : c.request.size();
    asio::write(s, asio::buffer(c.request.data(), first));
    if (first < c.request.size()) {
      // Gives the server time to read the first part alone, so the head really comes in more than
      // one read.
      std::this_thread::sleep_for(20ms);
      boost::system::error_code ec;  // a refused head may close before the rest is sent
      asio::write(s, asio::buffer(c.request.data() + first, c.request.size() - first), ec);
    }
    const std::string answer = read_to_close(s);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.label;
  }
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
  start();
  auto s = connect();
  // All four requests go out before any answer is read, so the server has to keep what it read
  // beyond one request for the next. /ignore-body does not read its three bytes; if they were not
  // dropped, xyz would be taken for the start of the next request line.
  asio::write(s, asio::buffer(std::string_view("GET /simple/a/ HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"
                                               "POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
                                               "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buf;
  for (std::string expected : {"project package=a", "4", "ignored", "No route for GET /nope"}) {
    beast::http::response<beast::http::string_body> resp;
    boost::system::error_code ec;
    beast::http::read(s, buf, resp, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(resp.body(), expected);
    EXPECT_TRUE(resp.keep_alive()) << expected;  // a short unread body is dropped, the connection stays
  }
}

TEST_F(HttpServerTest, ReadsHeadsAroundTheInlineBufferWhole) {
  // An idle connection's next bytes land in a small inline buffer; a head
  // that ends at, just past or far past it is read on whole, and a second
  // request sent in the same write behind it is answered too.
  start();
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  auto s = connect();
  beast::flat_buffer buf;
  for (std::size_t size : {1023, 1024, 1025, 5000}) {  // the inline buffer holds 1024 bytes
    // The size decides where the second request begins: behind a head of 1023 bytes its first byte
    // still falls into the inline buffer, behind one of 1024 it falls just outside.
    const std::string both = head_of_size(get, size, 100) + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(both));
    for (int i = 0; i < 2; ++i) {
      beast::http::response<beast::http::string_body> resp;
      boost::system::error_code ec;
      beast::http::read(s, buf, resp, ec);
      ASSERT_FALSE(ec) << size << ": " << ec.message();
      EXPECT_EQ(resp.body(), "hello") << size;
    }
  }
}

TEST_F(HttpServerTest, StreamsUploadsWithinTheCap) {
  start();
  std::string big(3'000'000, 'u');
  struct Case {
    std::string target;
    std::size_t size;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/count", 1000, 200, "1000"},
      {"/count", 1001, 413, "request body is too large"},
      {"/count-unlimited", big.size(), 200, std::to_string(big.size())},
  };
  for (const auto& c : cases) {
    // A new connection for each case, so a refused body cannot disturb the one after it.
    auto s = connect();
    beast::flat_buffer buf;
    auto resp = exchange(s, buf, beast::http::verb::post, c.target, big.substr(0, c.size));
    EXPECT_EQ(resp.result_int(), c.status) << "HTTP/1.1 " << c.target << " " << c.size;
    EXPECT_EQ(resp.body(), c.body) << "HTTP/1.1 " << c.target << " " << c.size;
  }
  // Under HTTP/2 with and without a declared length; the big one needs the window reopened many times.
  H2Client h2(port_);
  // The pointers lead into cases, an array that stays in place for the whole test.
  std::vector<std::pair<std::int32_t, const Case*>> ids;
  for (const auto& c : cases) {
    // With 1001 declared the excess is known from the headers; without a length it shows only when
    // the bytes come in. Both ways must end in the same status and text.
    ids.emplace_back(h2.request("POST", c.target, big.substr(0, c.size), {{"content-length", std::to_string(c.size)}}),
                     &c);
    ids.emplace_back(h2.request("POST", c.target, big.substr(0, c.size)), &c);
  }
  ASSERT_TRUE(h2.run_all());
  for (auto [id, c] : ids) {
    EXPECT_EQ(h2.reply(id).status, static_cast<int>(c->status)) << "HTTP/2 " << c->target << " " << c->size;
    EXPECT_EQ(h2.reply(id).body, c->body) << "HTTP/2 " << c->target << " " << c->size;
  }
}

TEST_F(HttpServerTest, SendsContinueOnlyWhenTheHandlerReads) {
  start();
  {
    auto s = connect();
    // Sends the head alone; the ten bytes of body follow only after the interim answer has come.
    asio::write(s, asio::buffer(std::string_view(
                       "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n")));
    std::string interim;
    asio::read_until(s, asio::dynamic_buffer(interim), "\r\n\r\n");
    // The read may take in more than the blank line, so the equality also shows that no final
    // answer came ahead of the body.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(s, asio::buffer(std::string_view("0123456789")));
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> resp;
    beast::http::read(s, buf, resp);
    EXPECT_EQ(resp.body(), "10");
  }
  struct Case {
    std::string target, status_line;
  } refused[] = {
      {"/count-capped", "HTTP/1.1 413 Payload Too Large\r\n"},  // declared length over the cap
      {"/ignore-body", "HTTP/1.1 200 OK\r\n"},                  // never read
  };
  for (const auto& c : refused) {
    std::string got =
        raw("POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 999\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_NE(got.find("connection: close"), std::string::npos) << got;
  }
}

TEST_F(HttpServerTest, Http2ResetsAbortedBodiesAndRunsStreamsConcurrently) {
  start();
  H2Client h2(port_);
  auto abort = h2.request("GET", "/abort");
  // Declares 10 bytes and ends after 3 without an error, which has to be reported like a failure.
  auto known = h2.request("GET", "/short");
  std::vector<std::int32_t> together;
  for (int i = 0; i < 3; ++i) together.push_back(h2.request("GET", "/barrier"));
  auto host = h2.request("GET", "/host", std::nullopt, {{"x-first", "1"}, {"x-second", "2"}}, "example.org:8080");
  ASSERT_TRUE(h2.run_all());

  EXPECT_EQ(h2.reply(abort).status, 200);
  EXPECT_EQ(h2.reply(abort).body, "piece0;piece1;");
  // The status and some data were already out when the source failed, so a reset is the only way
  // left to tell the client that the body is not whole.
  EXPECT_EQ(h2.reply(abort).reset, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(h2.reply(known).reset, NGHTTP2_INTERNAL_ERROR);
  for (auto id : together) EXPECT_EQ(h2.reply(id).body, "together");  // else they would time out with 408
  EXPECT_EQ(h2.reply(host).body, "host: example.org:8080\nx-first: 1\nx-second: 2\n");
}

// A handler that answers without reading the body: the answer must reach the
// client whole, whether its upload is short and late, long, or of unknown length.
TEST_F(HttpServerTest, Http2AnswersBeforeTheBodyWithoutBreakingTheStream) {
  start();
  H2Client h2(port_);
  struct Case {
    std::string name;
    std::size_t size;
    bool declared;
    // Now sends the body with the request, Late holds it until the answer is in, and Never does
    // not release it at all.
    enum { Now, Late, Never } send;      // Late: only once the whole answer is in
    std::optional<std::uint32_t> reset;  // what the client may see after the answer
    int status = 200;
    std::string body = "ignored";
  } cases[] = {
      {"short, late", 1, true, Case::Late, std::nullopt},             // taken and dropped: no reset
      {"short, never sent", 1, true, Case::Never, NGHTTP2_NO_ERROR},  // stopped once the wait is over
      {"unknown length, late", 1, false, Case::Late, NGHTTP2_NO_ERROR},
      {"long, declared", 3'000'000, true, Case::Now, NGHTTP2_NO_ERROR, 413, "request body is too large"},
      {"long, unknown length", 3'000'000, false, Case::Now, NGHTTP2_NO_ERROR},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (c.declared) extra.emplace_back("content-length", std::to_string(c.size));
    h2.hold_uploads = c.send != Case::Now;
    auto id = h2.request("POST", "/ignore-body", std::string(c.size, 'b'), extra);
    // The request has already copied the flag, so putting it back does not let its body go.
    h2.hold_uploads = false;
    if (c.send == Case::Late) {
      // complete means that the answer has ended while the client's own side is still open. closed
      // is accepted as well, because the server may already have reset the stream.
      ASSERT_TRUE(h2.run([&] { return h2.reply(id).complete || h2.reply(id).closed; })) << c.name;
      if (!h2.reply(id).closed) h2.release(id);
    }
    ASSERT_TRUE(h2.run([&] { return h2.reply(id).closed; })) << c.name;
    const auto& r = h2.reply(id);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_TRUE(r.complete) << c.name;
    if (c.reset) {
      // NO_ERROR after a whole answer only asks the client to stop uploading; the client must not
      // take it for a failed request.
      EXPECT_EQ(r.reset, c.reset) << c.name;
      EXPECT_TRUE(r.reset_after_end) << c.name;
    } else {
      EXPECT_EQ(r.reset, std::nullopt) << c.name;
    }
  }
  // The dropped bytes were given back: the connection still carries a big upload.
  std::string big(1'000'000, 'u');
  // The streams share the connection's window, so dropped bytes that were not credited again would
  // leave less room for each later upload.
  auto after = h2.request("POST", "/count-unlimited", big);
  ASSERT_TRUE(h2.run([&] { return h2.reply(after).closed; }));
  EXPECT_EQ(h2.reply(after).body, std::to_string(big.size()));
  EXPECT_FALSE(h2.goaway_last);
}

TEST_F(HttpServerTest, Http2ClientResetCancelsTheHandler) {
  start();
  H2Client h2(port_);
  auto slow = h2.request("GET", "/slow/30000");
  // The handler sleeps for 30 s, so there is no answer to run for: the request is only sent, and
  // the wait below makes sure that the reset meets a handler already at work.
  h2.flush();
  ASSERT_TRUE(app_.wait_entered(1));
  h2.reset(slow);
  // Goes out behind the reset on the same connection; its answer shows that only the one stream
  // was ended.
  auto after = h2.request("GET", "/hello");
  ASSERT_TRUE(h2.run([&] { return h2.reply(after).closed; }));
  EXPECT_EQ(h2.reply(after).body, "hello");
  // The handler is unwound on a server thread, perhaps after /hello was answered, so this waits
  // and does not just read the counter.
  EXPECT_TRUE(app_.wait_cancelled(1));
}

TEST_F(HttpServerTest, ClosesSlowAndIdleConnections) {
  ServerOptions options;
  options.header_timeout = 200ms;
  options.idle_timeout = 200ms;
  start(options);
  {
    // Headers trickle in and never end.
    auto s = connect();
    // The blank line is missing, so the head stays unfinished and header_timeout applies. The
    // close comes without a status line.
    asio::write(s, asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\n")));
    EXPECT_EQ(read_to_close(s), "");
  }
  {
    // Kept alive after an answer, then nothing.
    auto s = connect();
    beast::flat_buffer buf;
    EXPECT_EQ(exchange(s, buf, beast::http::verb::get, "/hello").body(), "hello");
    EXPECT_EQ(read_to_close(s), "");
  }
  {
    // An HTTP/2 connection without streams says goodbye.
    H2Client h2(port_);
    auto id = h2.request("GET", "/hello");
    ASSERT_TRUE(h2.run_all());
    EXPECT_EQ(h2.reply(id).body, "hello");
    h2.run_to_close();
    // The GOAWAY names the one request as the last stream, so the client knows that it was
    // processed.
    EXPECT_EQ(h2.goaway_last, id);
  }
}

// A body that stops arriving is cut off with 408 at the idle limit, not held for the
// route's time limit; the handler's read fails, so what it holds is given back.
TEST_F(HttpServerTest, StalledRequestBodiesAreCutOffWith408) {
  ServerOptions options;
  options.body_idle_timeout = 200ms;
  start(options);
  // One request sends no body at all and one sends 10 of 1000 bytes, so the limit is met both at
  // the first read and after some data.
  for (const std::string_view sent : {"", "half of it"}) {
    auto s = connect();
    asio::write(s, asio::buffer("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(sent)));
    const std::string got = read_to_close(s);
    // The handler itself would turn its failed read into a 400, so the 408 has to come from the
    // server.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
    EXPECT_NE(got.find("connection: close"), std::string::npos) << got;
  }
  // A body that keeps coming is read whole, and the connection stays usable.
  auto s = connect();
  beast::flat_buffer buf;
  EXPECT_EQ(exchange(s, buf, beast::http::verb::post, "/count", std::string(1000, 'b')).body(), "1000");
  EXPECT_EQ(exchange(s, buf, beast::http::verb::get, "/hello").body(), "hello");
}

// Over HTTP/2 the same limit holds per stream: a body that stops arriving gets 408
// and its stream is reset (its state dropped), while another stream on the
// connection is served whole and the connection goes on serving.
TEST_F(HttpServerTest, StalledHttp2BodiesAreCutOffWith408) {
  ServerOptions options;
  options.body_idle_timeout = 200ms;
  start(options);
  H2Client h2(port_);
  std::vector<std::int32_t> stalled;
  // 0 sends the headers only and 400 stops partway; both uploads leave their stream open on the
  // client's side.
  for (const std::size_t sent : {std::size_t{0}, std::size_t{400}}) {
    h2.stall_uploads_at = sent;
    stalled.push_back(h2.request("POST", "/count", std::string(1000, 'a')));
  }
  h2.stall_uploads_at.reset();
  const std::int32_t whole = h2.request("POST", "/count", std::string(1000, 'b'));
  // This also waits for the stalled streams, and since the client does not end them, they close
  // only through the server's reset.
  ASSERT_TRUE(h2.run_all());
  for (const std::int32_t id : stalled) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h2.reply(id).status, 408);
    EXPECT_EQ(h2.reply(id).body, "request body timed out\n");
    EXPECT_TRUE(h2.reply(id).complete);
    EXPECT_TRUE(h2.reply(id).reset_after_end) << "the rest of the body is refused";
  }
  EXPECT_EQ(h2.reply(whole).status, 200);
  EXPECT_EQ(h2.reply(whole).body, "1000");
  const std::int32_t after = h2.request("GET", "/hello");
  ASSERT_TRUE(h2.run_all());
  EXPECT_EQ(h2.reply(after).body, "hello");
}

TEST_F(HttpServerTest, ShutdownFinishesRequestsInFlightAndRefusesNewOnes) {
  start();
  auto idle = connect();
  beast::flat_buffer idle_buf;
  EXPECT_EQ(exchange(idle, idle_buf, beast::http::verb::get, "/hello").body(), "hello");

  auto busy = connect();
  asio::write(busy, asio::buffer(std::string_view("GET /slow/300 HTTP/1.1\r\nHost: x\r\n\r\n")));
  H2Client h2(port_);
  auto stream = h2.request("GET", "/slow/300");
  h2.flush();
  // Both handlers must have started, or the shutdown could meet requests that are not yet in
  // flight.
  ASSERT_TRUE(app_.wait_entered(2));

  server_->shutdown(10s);
  EXPECT_EQ(read_to_close(idle), "");  // idle: closed at once

  tcp::socket refused(client_io_);
  boost::system::error_code ec;
  // Nothing listens on the port any more, so the system itself turns the connection away.
  refused.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);

  expect_in_flight_finished(busy, h2, stream);
}

TEST_F(HttpServerTest, ConnectionsSpreadOverLanesAndAllDrainOnShutdown) {
  start({}, std::nullopt, 2);
  // Handed out in turn: the four connections land on both lanes, and each
  // keeps to its own.
  std::vector<tcp::socket> kept;
  std::set<std::string> served_on;
  for (int i = 0; i < 4; ++i) {
    // kept holds the sockets open, so the four connections exist side by side and are still idle
    // at the shutdown.
    auto& s = kept.emplace_back(connect());
    beast::flat_buffer buf;
    auto first = exchange(s, buf, beast::http::verb::get, "/thread").body();
    EXPECT_EQ(exchange(s, buf, beast::http::verb::get, "/thread").body(), first);
    served_on.insert(first);
  }
  {
    std::lock_guard lock(lane_ids_mu_);
    // The threads that answered are exactly the lane threads, so neither of the two io_ threads
    // ran a handler.
    EXPECT_EQ(served_on, lane_ids_);
  }
  EXPECT_EQ(served_on.size(), 2u);

  // One request in flight on each lane.
  auto busy = connect();
  asio::write(busy, asio::buffer(std::string_view("GET /slow/300 HTTP/1.1\r\nHost: x\r\n\r\n")));
  // The sixth connection after the four kept ones and busy, so its turn falls on the other lane
  // than busy's.
  H2Client h2(port_);
  auto stream = h2.request("GET", "/slow/300");
  h2.flush();
  ASSERT_TRUE(app_.wait_entered(2));

  server_->shutdown(10s);
  for (auto& s : kept) EXPECT_EQ(read_to_close(s), "");  // idle: closed at once
  expect_in_flight_finished(busy, h2, stream);
}

TEST_F(HttpServerTest, ShutdownCutsWhatOutlivesTheGrace) {
  start();
  auto busy = connect();
  asio::write(busy, asio::buffer(std::string_view("GET /slow/30000 HTTP/1.1\r\nHost: x\r\n\r\n")));
  H2Client h2(port_);
  h2.request("GET", "/slow/30000");
  h2.flush();
  ASSERT_TRUE(app_.wait_entered(2));

  server_->shutdown(100ms);
  // The handler had 30 s to go and the grace was 100 ms, so the connection is cut without any
  // answer, not even an error status.
  EXPECT_EQ(read_to_close(busy), "");
  h2.run_to_close();
  // Comes before the counter is read: by the time serve has ended, both handlers must have been
  // unwound.
  EXPECT_TRUE(served_within(10s));
  EXPECT_EQ(app_.cancelled.load(), 2);
}

std::string file_target(std::uint64_t from, std::uint64_t len) {
  return "/file/" + std::to_string(from) + "/" + std::to_string(len);
}

TEST_F(HttpServerTest, FileBodiesGoOutByteExact) {
  start();
  const std::string& content = app_.file.content;
  const std::uint64_t size = content.size();
  struct Span {
    std::uint64_t from, len;
  };
  // The whole file, a stretch from its middle at an odd offset, the last byte alone, and an empty
  // body.
  const std::vector<Span> all_spans = {{0, size}, {5'000'001, 4'500'000}, {size - 1, 1}, {17, 0}};
  // From the page cache, then with the file's pages dropped before each
  // protocol, so its reads wait for the disk.
  for (bool cold : {false, true}) {
    SCOPED_TRACE(cold ? "pages dropped" : "pages cached");
    std::span<const Span> spans(all_spans);
    if (cold) spans = spans.subspan(1);  // the whole file once is enough
    if (cold) app_.file.drop_cache();
    {
      // One kept-alive connection: the framing after each body must hold.
      auto s = connect();
      beast::flat_buffer buf;
      for (auto [from, len] : spans) {
        auto resp = exchange(s, buf, beast::http::verb::get, file_target(from, len));
        EXPECT_EQ(resp.result_int(), 200u);
        EXPECT_EQ(resp[beast::http::field::content_length], std::to_string(len));
        // Compared inside EXPECT_TRUE, so a failure does not print megabytes of bytes.
        EXPECT_TRUE(resp.body() == content.substr(from, len)) << from << "+" << len;
      }
      // Must declare the whole size and send no body; file bytes behind it would spoil the /hello
      // that follows.
      auto head = exchange(s, buf, beast::http::verb::head, file_target(0, size));
      EXPECT_EQ(head[beast::http::field::content_length], std::to_string(size));
      EXPECT_EQ(exchange(s, buf, beast::http::verb::get, "/hello").body(), "hello");
    }
    if (cold) app_.file.drop_cache();
    H2Client h2(port_);
    std::vector<std::int32_t> ids;
    for (auto [from, len] : spans) ids.push_back(h2.request("GET", file_target(from, len)));
    std::int32_t head = h2.request("HEAD", file_target(0, size));
    ASSERT_TRUE(h2.run_all());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_TRUE(h2.reply(ids[i]).body == content.substr(spans[i].from, spans[i].len)) << i;
      EXPECT_TRUE(h2.reply(ids[i]).complete) << i;
    }
    EXPECT_EQ(h2.reply(head).header("content-length"), std::to_string(size));
    EXPECT_EQ(h2.reply(head).body, "");
  }
}

TEST_F(HttpServerTest, MemoryBodiesGoOutByteExactOverHttp2) {
  start();
  const std::string& page = *app_.page;
  // The peer's stream window cuts frames shorter than the longest one (16 KiB).
  for (std::uint32_t window : {65535u, 1500u, 5000u}) {
    SCOPED_TRACE(window);
    // The window is how much the server may send on one stream before the client grants more.
    // 65,535 bytes allow three full frames and one of 16,383, while 1500 and 5000 do not allow a
    // full frame at all.
    H2Client h2(port_, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}});
    std::vector<std::int32_t> pages;
    for (const char* kind : {"shared", "owned", "shared", "owned"})
      pages.push_back(h2.request("GET", std::string("/page/") + kind));
    std::int32_t small = h2.request("GET", "/page/short");
    std::int32_t head = h2.request("HEAD", "/page/shared");
    ASSERT_TRUE(h2.run_all());
    for (auto id : pages) {
      EXPECT_EQ(h2.reply(id).status, 200);
      EXPECT_EQ(h2.reply(id).header("content-length"), std::to_string(page.size()));
      EXPECT_TRUE(h2.reply(id).body == page) << id << ": " << h2.reply(id).body.size() << " bytes";
      EXPECT_TRUE(h2.reply(id).complete) << id;
    }
    EXPECT_EQ(h2.reply(small).body, "short page");
    EXPECT_EQ(h2.reply(head).header("content-length"), std::to_string(page.size()));
    EXPECT_EQ(h2.reply(head).body, "");

    // Reset while its frames go out: the others on the connection are whole.
    std::int32_t cut = h2.request("GET", "/page/shared");
    std::int32_t next = h2.request("GET", "/page/owned");
    // Waits for the first bytes, so the reset falls into the middle of the body.
    ASSERT_TRUE(h2.run([&] { return !h2.reply(cut).body.empty(); }));
    h2.reset(cut);
    std::int32_t after = h2.request("GET", "/page/shared");
    ASSERT_TRUE(h2.run([&] { return h2.reply(next).closed && h2.reply(after).closed; }));
    // How much arrived before the reset is left open, but it has to be the beginning of the page
    // with nothing out of place.
    EXPECT_TRUE(page.starts_with(h2.reply(cut).body));
    EXPECT_TRUE(h2.reply(next).body == page);
    EXPECT_TRUE(h2.reply(after).body == page);
  }
}

TEST_F(HttpServerTest, FileThatEndsBeforeItsLengthCutsTheAnswer) {
  start();
  const std::string& content = app_.file.content;
  const std::uint64_t from = content.size() - 10;
  // HTTP/1.1 closes after the bytes there are; HTTP/2 resets the stream.
  std::string got = raw("GET " + file_target(from, 100) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(got.find("content-length: 100\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + content.substr(from)));
  H2Client h2(port_);
  std::int32_t id = h2.request("GET", file_target(from, 100));
  ASSERT_TRUE(h2.run_all());
  EXPECT_EQ(h2.reply(id).status, 200);
  EXPECT_FALSE(h2.reply(id).complete);
  EXPECT_EQ(h2.reply(id).reset, std::optional<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  // Only a prefix is asked for, as it is left open how many of the ten bytes go out before the
  // reset.
  EXPECT_TRUE(content.substr(from).starts_with(h2.reply(id).body));
}

TEST_F(HttpServerTest, GrowingFileBodiesGoOutByteExactAndFailuresCutThem) {
  start();
  const std::string& content = app_.file.content;
  auto target = [](std::uint64_t from, std::uint64_t len, std::uint64_t fail, std::int64_t shift = 0) {
    return fmt::format("/growing/{}/{}/{}/{}", from, len, fail, shift);
  };
  const std::uint64_t from = 5'000'001, len = 4'500'000;
  {
    // Whole bodies on one kept-alive connection: the framing after each must hold.
    auto s = connect();
    beast::flat_buffer buf;
    for (std::uint64_t n : {len, std::uint64_t{1}, std::uint64_t{0}}) {
      auto resp = exchange(s, buf, beast::http::verb::get, target(from, n, 0));
      EXPECT_EQ(resp[beast::http::field::content_length], std::to_string(n));
      EXPECT_TRUE(resp.body() == content.substr(from, n)) << n;
    }
    EXPECT_EQ(exchange(s, buf, beast::http::verb::get, "/hello").body(), "hello");
  }
  // The long body takes five spans and the one-byte body one more; the empty body need not take
  // any.
  EXPECT_GE(app_.spans_taken.load(), 6);  // HTTP/1.1 sent spans, not pieces
  H2Client h2(port_);
  std::int32_t whole = h2.request("GET", target(from, len, 0));
  std::int32_t cut = h2.request("GET", target(from, len, 2'000'000));
  ASSERT_TRUE(h2.run_all());
  EXPECT_TRUE(h2.reply(whole).body == content.substr(from, len));
  EXPECT_TRUE(h2.reply(whole).complete);
  EXPECT_FALSE(h2.reply(cut).complete);
  EXPECT_EQ(h2.reply(cut).reset, std::optional<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  // The failure comes after the good bytes, so all 2,000,000 of them arrive ahead of the reset.
  EXPECT_EQ(h2.reply(cut).body.size(), 2'000'000u);

  // HTTP/1.1 closes the connection before the body is whole, after the bytes that
  // were good: a failure (at once, or mid-body), a body that ends early, or a span
  // that runs past the length (nothing of that span goes out).
  struct Case {
    std::uint64_t fail;
    std::int64_t shift;
    std::optional<std::size_t> body;  // none: some whole spans
  } cases[] = {{1, 0, 1}, {2'000'000, 0, 2'000'000}, {0, -10, len - 10}, {0, 5, std::nullopt}};
  // A failure at 1 still lets one byte out. With shift -10 the source ends ten bytes early without
  // an error. With shift 5 the fifth span has 154,249 bytes where only 154,244 are left, so it is
  // held back as a whole and the body stays at the spans before it.
  for (auto c : cases) {
    SCOPED_TRACE(fmt::format("fail {} shift {}", c.fail, c.shift));
    std::string got = raw("GET " + target(from, len, c.fail, c.shift) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(got.find("content-length: 4500000\r\n"), std::string::npos);
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_LT(body.size(), len);
    EXPECT_TRUE(content.substr(from).starts_with(body));
    if (c.body) {
      EXPECT_EQ(body.size(), *c.body);
    }
  }
}

tcp::socket small_window_socket(asio::io_context& io, unsigned short port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  // Set before connecting, because TCP agrees on the scale of its window in the handshake. A small
  // buffer takes in little of a long answer, so the server's sending stops soon after the test
  // stops reading.
  s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  set_receive_timeout(s, 10s);
  return s;
}

TEST_F(HttpServerTest, SealedBodiesGoOutByteExact) {
  start();
  const std::string first = TestApp::sealed_pattern();
  {
    auto s = connect();
    beast::flat_buffer buf;
    // The same page twice on one connection: sending it must not use it up, and the framing has to
    // hold in between.
    for (int i = 0; i < 2; ++i) {
      auto resp = exchange(s, buf, beast::http::verb::get, "/sealed");
      EXPECT_EQ(resp[beast::http::field::content_length], std::to_string(first.size()));
      EXPECT_EQ(resp[beast::http::field::content_type], "text/html");
      EXPECT_TRUE(resp.body() == first);
    }
    auto head = exchange(s, buf, beast::http::verb::head, "/sealed");
    EXPECT_EQ(head[beast::http::field::content_length], std::to_string(first.size()));
    EXPECT_EQ(exchange(s, buf, beast::http::verb::get, "/hello").body(), "hello");
  }
  {
    H2Client h2(port_);
    auto get = h2.request("GET", "/sealed");
    auto head = h2.request("HEAD", "/sealed");
    ASSERT_TRUE(h2.run_all());
    EXPECT_TRUE(h2.reply(get).body == first);
    EXPECT_EQ(h2.reply(head).header("content-length"), std::to_string(first.size()));
    EXPECT_EQ(h2.reply(head).body, "");
  }
  // A page replaced while a slow reader still takes it: the reader gets the
  // bytes it was answered with, later requests the new ones.
  auto slow = small_window_socket(client_io_, port_);
  asio::write(slow, asio::buffer(std::string_view("GET /sealed HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got(64 * 1024, '\0');
  // Takes the first 64 KiB, head included, and then pauses, which leaves most of the 3 MiB still
  // to be sent.
  asio::read(slow, asio::buffer(got));
  EXPECT_EQ(raw("GET /sealed/replace HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").substr(0, 15),
            "HTTP/1.1 200 OK");
  beast::flat_buffer buf(64 * 1024 * 1024);
  // Puts the bytes already read in front, so that the parser sees the response from its start. The
  // 64 MiB above is only the most the buffer may grow to.
  buf.commit(asio::buffer_copy(buf.prepare(got.size()), asio::buffer(got)));
  beast::http::response<beast::http::string_body> resp;
  beast::http::read(slow, buf, resp);
  EXPECT_TRUE(resp.body() == first);
  auto s = connect();
  beast::flat_buffer fresh;
  EXPECT_TRUE(exchange(s, fresh, beast::http::verb::get, "/sealed").body() == std::string(first.size(), 'B'));
}

TEST_F(HttpServerTest, ClientsHangingUpMidFileLeaveTheServerUp) {
  start();
  const std::string request =
      std::string("GET ") + file_target(0, app_.file.content.size()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // Each goes away while its answer streams: a send that then fails or falls
  // short raises SIGPIPE, which would end the process.
  for (int round = 0; round < 50; ++round) {
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 16; ++i) {
      clients.push_back(connect());
      asio::write(clients.back(), asio::buffer(request));
    }
    for (auto& c : clients) {
      char some[64 * 1024];
      // Reads the first 64 KiB, so the answer is under way; closing with more data waiting makes
      // the system send a reset into the middle of the transfer.
      asio::read(c, asio::buffer(some));
      c.close();
    }
  }
  // The server runs in the test's own process, so a signal that ended it would have ended the test
  // before this point.
  auto s = connect();
  beast::flat_buffer buf;
  EXPECT_EQ(exchange(s, buf, beast::http::verb::get, "/hello").body(), "hello");
}

TEST_F(HttpServerTest, FileBodyToAReaderThatStopsHitsTheWriteTimeout) {
  ServerOptions options;
  options.write_timeout = 200ms;
  start(options);
  const std::size_t size = app_.file.content.size();
  auto s = small_window_socket(client_io_, port_);
  asio::write(s, asio::buffer(std::string("GET ") + file_target(0, size) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(1s);  // reads nothing for five write time-outs
  std::string got = read_to_close(s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  // got includes the head and is still shorter than the file, so the body was cut off. That holds
  // because the file is larger than what the socket buffers take while nobody reads.
  EXPECT_LT(got.size(), size);
}

TEST_F(HttpServerTest, ShutdownLetsFileBodiesFinishWithinTheGraceAndCutsThemAfter) {
  start();
  const std::string& content = app_.file.content;
  const std::string request = std::string("GET ") + file_target(0, content.size()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto reading = small_window_socket(client_io_, port_);
  auto stalled = small_window_socket(client_io_, port_);
  asio::write(reading, asio::buffer(request));
  asio::write(stalled, asio::buffer(request));
  H2Client h2(port_);
  // Longer than the client's window, so most of it waits for the client.
  const std::uint64_t h2_length = 2 * 1024 * 1024;
  std::int32_t id = h2.request("GET", file_target(0, h2_length));
  // The answers are under way before the shutdown.
  char first[16];
  // The first bytes of each answer show that the server has begun to send both, so the shutdown
  // meets them in the middle.
  asio::read(reading, asio::buffer(first));
  asio::read(stalled, asio::buffer(first));
  ASSERT_TRUE(h2.run([&] { return !h2.reply(id).body.empty(); }));

#ifdef MARLITH_TSAN
  // ThreadSanitizer slows the HTTP/2 transfer about tenfold.
  const auto grace = 20s;
#else
  const auto grace = 2s;
#endif
  server_->shutdown(grace);
  // first was last filled from stalled, but the first 16 bytes of both answers are the same status
  // line, so they serve as the start of this one too.
  std::string got = std::string(first, sizeof first) + read_to_close(reading);
  auto at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(got.substr(at + 4) == content);
  h2.run_to_close();
  EXPECT_TRUE(h2.reply(id).complete);
  EXPECT_TRUE(h2.reply(id).body == content.substr(0, h2_length));
  // The transfer was finished and the client was told that the connection takes no new streams.
  EXPECT_TRUE(h2.goaway_last.has_value());

  // stalled is not read, so its connection lasts until the grace is over and serve cannot end
  // before that; the 8 s on top leave time for the cut itself.
  EXPECT_TRUE(served_within(grace + 8s));
  // Gives what the system had taken in before the cut, which is less than the file.
  std::string cut = read_to_close(stalled);
  EXPECT_LT(cut.size(), content.size());
}

TEST_F(HttpServerTest, RealClientsAgree) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: curl not found";
  start();
  // One URL per run: curl 7.88 fails a second request on a reused prior-knowledge connection.
  struct Case {
    std::string flags, path, output;
  } cases[] = {
      {"--http1.1", "/simple/pkg/", "project package=pkg 1.1 200"},
      {"--http1.1", "/stream/2", "piece0;piece1; 1.1 200"},
      {"--http1.1 -I", "/hello", "content-length: 5\r\n"},
      {"--http2-prior-knowledge", "/simple/pkg/", "project package=pkg 2 200"},
      {"--http2-prior-knowledge", "/stream/2", "piece0;piece1; 2 200"},
      {"--http2-prior-knowledge -I", "/hello", "content-length: 5\r\n"},
      {"--http2-prior-knowledge -X POST --data-binary @-", "/count", "5 2 200"},
  };
  for (const auto& c : cases) {
    // printf feeds the one case that posts its standard input; the others ignore it. -w puts the
    // protocol version and the status behind the body, so a single string checks all three.
    std::string cmd = "printf hello | curl -s " + c.flags +
                      " -o - -w ' %{http_version} %{http_code}' http://127.0.0.1:" + std::to_string(port_) + c.path;
    // With -I curl prints the headers. grep keeps the one line that matters and drops what -w
    // adds, which stands on a line of its own.
    if (c.flags.find("-I") != std::string::npos) cmd += " | grep content-length";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(out, c.output) << cmd;
  }
}

}  // namespace
}  // namespace marlith::platform::http
