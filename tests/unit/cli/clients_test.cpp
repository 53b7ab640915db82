#include <gtest/gtest.h>

#include "cli/create_token.hpp"
#include "cli/healthcheck.hpp"

namespace marlith {
namespace {

TEST(Healthcheck, DefaultUrlFollowsTheBindAddress) {
  struct Case {
    std::optional<std::string_view> bind;
    const char* url;
  };
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:8080/health"},
      {"", "http://127.0.0.1:8080/health"},
      {"0.0.0.0:8081", "http://127.0.0.1:8081/health"},
      {"[::]:9000", "http://127.0.0.1:9000/health"},
      {"127.0.0.2:8080", "http://127.0.0.2:8080/health"},
      {"[::1]:8080", "http://[::1]:8080/health"},
      {"10.1.2.3:7000", "http://10.1.2.3:7000/health"},
      {"localhost:9000", "http://127.0.0.1:8080/health"},
      {":9000", "http://127.0.0.1:8080/health"},
      {"0.0.0.0", "http://127.0.0.1:8080/health"},
      {"::1", "http://127.0.0.1:8080/health"},
      {"0.0.0.0:70000", "http://127.0.0.1:8080/health"},
      {"1.2.3:80", "http://127.0.0.1:8080/health"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_healthcheck_url(c.bind), c.url) << (c.bind ? *c.bind : "(none)");
}

TEST(CreateToken, RedactsCredentials) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:ghp_secret@github.com/org/repo.git", "https://github.com/org/repo.git"},
      {"  https://tok@GitHub.COM:443/org/repo \n", "https://github.com/org/repo"},
      {"HTTP://u:p@Example.com", "http://example.com/"},
      {"http://u:p@host:8080/x", "http://host:8080/x"},
      {"ssh://git@host.example:22/org/repo.git", "ssh://host.example:22/org/repo.git"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"/srv/git/repo.git", "/srv/git/repo.git"},
      {"file:///srv/git/repo.git", "file:///srv/git/repo.git"},
      {"https://github.com/org/repo", "https://github.com/org/repo"},
      // Not a URL by the standard (a bad port), but the secret still goes.
      {"https://user:secret@host:99999/repo", "https://host:99999/repo"},
      {"https://user:secret@host:port/repo", "https://host:port/repo"},
      {"https://user:p@ss@host/repo", "https://host/repo"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.in), c.out) << c.in;
}

TEST(CreateToken, RequestBodyAndAuth) {
  EXPECT_EQ(token_request_body("Reader", std::nullopt, std::nullopt, std::nullopt),
            R"({"commit":null,"repo":null,"role":"Reader","user":null})");
  EXPECT_EQ(token_request_body("uploader", "https://h/r", "abc1234", "ci\"bot"),
            R"({"commit":"abc1234","repo":"https://h/r","role":"uploader","user":"ci\"bot"})");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(split_auth("admin:pa:ss"), (P{"admin", "pa:ss"}));
  EXPECT_EQ(split_auth("admin"), (P{"admin", ""}));
  EXPECT_EQ(split_auth(":pw"), (P{"", "pw"}));
}

// g++ 12 takes the inlined copy in `std::string(n, c) + "..."` for a write past the small
// string's inline buffer (-Warray-bounds, then -Wstringop-overflow); these strings are
// long and live on the heap.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
TEST(CreateToken, ServerAnswerIsMadePrintable) {
  EXPECT_EQ(printable_answer("  forbidden\n"), "forbidden");
  EXPECT_EQ(printable_answer("a\x1b[31mred\x07\r\nb\tc"), "a\\x1b[31mred\\x07\\r\\nb\\tc");
  EXPECT_EQ(printable_answer("x\xC2\x9B"
                             "y"),
            "x\\u{009b}y");
  std::string big(3000, 'z');
  std::string shown = printable_answer(big);
  EXPECT_EQ(shown, std::string(1024, 'z') + "\xE2\x80\xA6");
  // A cut never splits a character.
  std::string wide = std::string(1023, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(printable_answer(wide), std::string(1023, 'a') + "\xE2\x80\xA6");
}
#pragma GCC diagnostic pop

TEST(CreateToken, RunCapturedAndDetectUser) {
  EXPECT_EQ(run_captured("sh", {"-c", "printf '  hello  \\n'; echo noise >&2"}), "hello");
  EXPECT_EQ(run_captured("sh", {"-c", "echo out; exit 3"}), std::nullopt);
  EXPECT_EQ(run_captured("sh", {"-c", "printf '  \\n'"}), std::nullopt);
  EXPECT_EQ(run_captured("sh", {"-c", "printf '\\377'"}), std::nullopt);
  EXPECT_EQ(run_captured("no-such-program-here", {}), std::nullopt);

  auto id = run_captured("id", {"-un"});
  struct Case {
    std::optional<std::string> user, logname;
    std::optional<std::string> expect;
  };
  const Case cases[] = {
      {"alice", "bob", "alice"}, {std::nullopt, "bob", "bob"},        {"", "bob", id},
      {std::nullopt, "", id},    {std::string("\xff"), "bob", "bob"}, {std::nullopt, std::nullopt, id},
  };
  for (const auto& c : cases) {
    cli::EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      if (name == "USER") return c.user;
      if (name == "LOGNAME") return c.logname;
      return std::nullopt;
    };
    EXPECT_EQ(detect_user(env), c.expect) << c.user.value_or("(unset)") << "/" << c.logname.value_or("(unset)");
  }
}

}  // namespace
}  // namespace marlith
