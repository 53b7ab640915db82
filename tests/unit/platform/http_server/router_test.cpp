/*
 * Runs a Router in process, without sockets: a test fills a Request by hand, drives the coroutine
 * the router returns with run_to_end, and looks at the Response. The tests cover the choice of
 * route and its captured parameters, the routes that add refuses, time limits and cancellation,
 * body caps, and the order in which middleware wraps a handler. Handlers that get cut short are
 * watched through a guard whose destructor counts unfinished runs, so a test sees that the
 * coroutine was really unwound and not just answered for.
 */
#include "platform/http_server/router.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

using namespace std::chrono_literals;
using namespace test_handlers;
using testing::run_to_end;

// Reads the two in-memory alternatives of the body by index and turns both into a string. Any
// other alternative gives an empty string, so a case that expects "" does not show which kind of
// body the response holds.
std::string body_text(const Response& r) {
  if (r.body.index() == 1) return std::get<1>(r.body);
  if (r.body.index() == 2) return std::string(std::get<2>(r.body));
  return {};
}

// Counts handlers that were torn down before they finished.
struct CancelGuard {
  // A reference, so the counter has to outlive each coroutine that holds a guard.
  std::atomic<int>& count;
  bool finished = false;
  ~CancelGuard() {
    // The handlers set finished only after their wait, so an exception that unwinds the coroutine
    // and the destruction of a suspended one are both counted.
    if (!finished) ++count;
  }
};

// Each route answers with its own method and pattern, so the body tells which route was taken.
// Some shapes overlap: /simple/index.json also fits /simple/:package, and /a/b leads to a literal
// c as well as, through :x, to d.
std::shared_ptr<Router> table_router() {
  auto r = std::make_shared<Router>();
  std::pair<const char*, const char*> routes[] = {
      {"GET", "/"},
      {"POST", "/"},
      {"GET", "/simple/"},
      {"GET", "/simple/index.json"},
      {"GET", "/simple/:package/"},
      {"GET", "/simple/:package"},
      {"GET", "/files/:package/:filename"},
      {"DELETE", "/files/:package/:filename"},
      {"GET", "/project/:package/:version"},
      {"POST", "/project/:package/status"},
      {"DELETE", "/project/:package/status"},
      {"GET", "/a/b/c"},
      {"GET", "/a/:x/d"},
  };
  for (auto [method, path] : routes) {
    auto added = r->add(method, path, says(std::string(method) + " " + path));
    EXPECT_TRUE(added) << added.error().to_string();
  }
  r->set_fallback(fallback);
  return r;
}

// The allow field defaults to nullopt, so a case without it also asserts that the header is
// absent. HEAD is answered by the GET route and is listed beside GET in allow. For GET
// /project/x/status the literal wins over :version even though it has no GET, hence 405 with
// POST,DELETE and not version=status.
TEST(HttpRouterTest, DispatchesByPathAndMethod) {
  auto router = table_router();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
    std::optional<std::string> allow{};
  } cases[] = {
      {"GET", "/", 200, "GET /"},
      {"POST", "/", 200, "POST /"},
      {"PUT", "/", 405, "", "GET,HEAD,POST"},
      {"HEAD", "/simple/", 200, "GET /simple/"},
      {"OPTIONS", "/simple/", 405, "", "GET,HEAD"},
      {"GET", "/simple/index.json", 200, "GET /simple/index.json"},
      {"GET", "/simple/Foo/", 200, "GET /simple/:package/ package=Foo"},
      {"GET", "/simple/Foo", 200, "GET /simple/:package package=Foo"},
      {"GET", "/simple/x/?format=json", 200, "GET /simple/:package/ package=x"},
      {"GET", "/simple/a%2Fb/", 200, "GET /simple/:package/ package=a/b"},
      {"GET", "/simple/caf%C3%A9/", 200, "GET /simple/:package/ package=caf\xC3\xA9"},
      {"GET", "/simple/100%/", 200, "GET /simple/:package/ package=100%"},
      {"GET", "/simple//", 404, "No route for GET /simple//"},
      {"GET", "/files/a/b.whl", 200, "GET /files/:package/:filename package=a filename=b.whl"},
      {"DELETE", "/files/a/b/c", 404, "No route for DELETE /files/a/b/c"},
      {"GET", "/project/x/status", 405, "", "POST,DELETE"},
      {"GET", "/project/x/1.0", 200, "GET /project/:package/:version package=x version=1.0"},
      {"GET", "/a/b/c", 200, "GET /a/b/c"},
      {"GET", "/a/b/d", 200, "GET /a/:x/d x=b"},  // the literal leads nowhere: the capture takes it
      {"GET", "/nothing?x=1", 404, "No route for GET /nothing?x=1"},
      {"OPTIONS", "/zzz", 404, "No route for OPTIONS /zzz"},
      {"GET", "*", 404, "No route for GET *"},
  };
  for (const auto& c : cases) {
    Request req;
    req.reset(c.method, c.target, Version::Http11);
    Response resp = run_to_end((*router)(req));
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body_text(resp), c.body) << c.method << " " << c.target;
    EXPECT_EQ(resp.headers.get("allow"), c.allow) << c.method << " " << c.target;
  }
}

// The captures decode to a lone FF byte, to C0 AF, an overlong form of the slash, and to ED A0 80,
// a UTF-16 surrogate; none is valid UTF-8. Compare caf%C3%A9 in the dispatch table, which is valid
// and gets through.
TEST(HttpRouterTest, RefusesCaptureThatIsNotUtf8) {
  auto router = table_router();
  for (std::string bad : {"/simple/%FF/", "/simple/%C0%AF/", "/simple/%ED%A0%80/"}) {
    Request req;
    req.reset("GET", bad, Version::Http11);
    Response resp = run_to_end((*router)(req));
    EXPECT_EQ(resp.status, 400u) << bad;
    EXPECT_EQ(resp.headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

// add reports a refusal through its result. HEAD /x is refused although the table has no /x at
// all, and the shape of a path counts without the names of its captures.
TEST(HttpRouterTest, RefusesBadTables) {
  auto router = table_router();
  struct Case {
    std::string method, path;
  } cases[] = {
      {"GET", "/"},               // twice
      {"HEAD", "/x"},             // follows GET
      {"GET", "relative"},        // no leading slash
      {"GET", "/a/:/b"},          // unnamed capture
      {"GET", "/simple/:name/"},  // same shape as /simple/:package/
      {"BAD METHOD", "/x"},
  };
  for (const auto& c : cases) EXPECT_FALSE(router->add(c.method, c.path, says(""))) << c.method << " " << c.path;
}

// The handler sleeps 10 s against a limit of 20 ms, so the status and text come from the
// TimeLimit. The counter runs on across the cases: /slow makes it 1, /fast leaves it there, and
// the fallback makes it 2.
TEST(HttpRouterTest, TimeLimitCancelsTheHandler) {
  std::atomic<int> cancelled{0};
  Router router;
  auto slow = [&](Request&) -> asio::awaitable<Response> {
    CancelGuard guard{cancelled};
    co_await sleep_for(10s);
    // Reached only when the sleep runs its full length; a cancelled sleep leaves the guard
    // unfinished.
    guard.finished = true;
    co_return Response(200);
  };
  ASSERT_TRUE(router.add("GET", "/slow", slow, {.time_limit = TimeLimit{20ms, 408, "too slow"}}));
  ASSERT_TRUE(router.add("GET", "/fast", says("fast"), {.time_limit = TimeLimit{10s}}));
  // The fallback takes route options too; /elsewhere matches no route and so meets this limit.
  router.set_fallback(slow, {.time_limit = TimeLimit{20ms, 503, ""}});

  struct Case {
    std::string target;
    unsigned status;
    std::string body;
    int cancelled_after;
  } cases[] = {
      {"/slow", 408, "too slow", 1},
      {"/fast", 200, "fast", 1},
      {"/elsewhere", 503, "", 2},
  };
  for (const auto& c : cases) {
    Request req;
    req.reset("GET", c.target, Version::Http11);
    Response resp = run_to_end(router(req));
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(body_text(resp), c.body) << c.target;
    EXPECT_EQ(resp.headers.empty(), c.status != 200) << c.target;  // a time-out answer has no headers
    // Read straight after run_to_end, so the handler has to be unwound by then and not at some
    // later time.
    EXPECT_EQ(cancelled.load(), c.cancelled_after) << c.target;
  }
}

TEST(HttpRouterTest, CancellingTheRequestCancelsATimeLimitedHandler) {
  // A client reset or a forced shutdown cancels the request's task; the
  // handler must see that long before its own limit passes.
  std::atomic<int> cancelled{0};
  Router router;
  auto slow = [&](Request&) -> asio::awaitable<Response> {
    CancelGuard guard{cancelled};
    co_await sleep_for(10s);
    guard.finished = true;
    co_return Response(200);
  };
  ASSERT_TRUE(router.add("GET", "/slow", slow, {.time_limit = TimeLimit{10s}}));
  Request req;
  req.reset("GET", "/slow", Version::Http11);
  asio::io_context io;
  asio::cancellation_signal stop;
  bool threw = false;
  // The slot ties stop to the spawned task, so emit reaches what the router is waiting for, here
  // the handler's sleep underneath the time limit.
  asio::co_spawn(io, router(req), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Response) {
                   threw = e != nullptr;
                 }));
  asio::steady_timer later(io, 20ms);
  // terminal is the kind of cancellation that a coroutine started with co_spawn reacts to by
  // default.
  later.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
  auto started = std::chrono::steady_clock::now();
  io.run();
  // run returns only when no work is left, so a sleep or a limit timer left behind would hold it
  // for 10 s and show up here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_TRUE(threw);  // unwound, not answered as a time-out
}

// Router(5) sets the default cap and a route's body_limit replaces it. The cap is inclusive: 5 of
// 5 and 8 of 8 bytes pass, 6 and 9 get 413. Without a declared length the excess shows only during
// the read, and the answer is still 413 although count would turn a failed read into a 200 with
// "failed".
TEST(HttpRouterTest, BodyCapAnswers413) {
  Router router(5);
  auto count = [](Request& r) -> asio::awaitable<Response> {
    // 1 MiB is far above the sizes in the table, so a failed read comes from the route's cap and
    // not from this argument.
    auto all = co_await r.body().read_all(1 << 20);
    co_return Response(200, "text/plain", all ? std::to_string(all->size()) : "failed");
  };
  ASSERT_TRUE(router.add("POST", "/capped", count));
  ASSERT_TRUE(router.add("POST", "/lifted", count, {.body_limit = BodyReader::no_limit}));
  ASSERT_TRUE(router.add("POST", "/own", count, {.body_limit = 8}));
  struct Case {
    std::string target;
    std::string body;
    bool declared;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"/capped", "12345", true, 200, "5"},
      {"/capped", "123456", true, 413, "request body is too large"},       // refused before the handler
      {"/capped", "1234567890", false, 413, "request body is too large"},  // crossed while reading
      {"/capped", "12345", false, 200, "5"},
      {"/lifted", std::string(100, 'x'), false, 200, "100"},
      {"/own", "12345678", false, 200, "8"},
      {"/own", "123456789", true, 413, "request body is too large"},
  };
  for (const auto& c : cases) {
    testing::StringBody source(c.body, 3);  // small pieces, like a socket would
    Request req;
    req.reset("POST", c.target, Version::Http11);
    req.body().reset(&source, true, c.declared ? std::optional<std::uint64_t>(c.body.size()) : std::nullopt);
    Response resp = run_to_end(router(req));
    EXPECT_EQ(resp.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(body_text(resp), c.answer) << c.target << " " << c.body;
  }
}

// The trace shows the nesting: each layer notes itself on the way in and again on the way out.
// Answers travel from the inside out, so b adds its via header before a does.
TEST(HttpLayersTest, RunOutermostFirstAndMayAnswerThemselves) {
  std::vector<std::string> trace;
  auto layer = [&](std::string name) -> Middleware {
    // The closure outlives the call that makes it, so it copies name and refers only to the trace,
    // which lives as long as the test.
    return [&trace, name](Request& r, Next next) -> asio::awaitable<Response> {
      trace.push_back(name + ">");
      // Returning here skips next and the note on the way out, so the second trace has neither
      // inner nor <b, while a, further out, still handles the answer.
      if (r.headers().get("stop-at") == name) co_return Response(403);
      Response resp = co_await next(r);
      trace.push_back("<" + name);
      resp.headers.add("via", name);
      co_return resp;
    };
  };
  Handler app = layered({layer("a"), layer("b")}, [&](Request&) -> asio::awaitable<Response> {
    trace.push_back("inner");
    co_return Response(200);
  });

  Request req;
  req.reset("GET", "/", Version::Http11);
  Response resp = run_to_end(app(req));
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "inner", "<b", "<a"}));
  EXPECT_EQ(resp.headers[0].value, "b");
  EXPECT_EQ(resp.headers[1].value, "a");

  trace.clear();
  req.headers().add("stop-at", "b");
  resp = run_to_end(app(req));
  EXPECT_EQ(resp.status, 403u);
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "<a"}));
}

}  // namespace
}  // namespace marlith::platform::http
