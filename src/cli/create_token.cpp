// create_token.cpp: the token request client and the routines that describe the build.
#include "cli/create_token.hpp"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ascii.hpp"
#include "platform/http_client.hpp"
#include "platform/url_reference.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

extern char** environ;

namespace marlith {

namespace {

namespace asio = boost::asio;
namespace json = platform::json;

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

// The scheme of an absolute URL ("alpha *(alnum / + / - / .)" before ':'); none otherwise.
std::optional<std::string_view> url_scheme(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return std::nullopt;
  for (char c : s.substr(0, colon))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return s.substr(0, colon);
}

struct Authority {
  std::string_view userinfo;  // without the '@'
  bool has_userinfo = false;
  std::string_view host;
  std::optional<std::string_view> port;
};

// The authority of "scheme://authority/rest"; for special schemes '\' ends it too.
Authority split_authority(std::string_view authority) {
  Authority a;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    a.has_userinfo = true;
    a.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      colon = close + 1;
  } else {
    colon = authority.rfind(':');
  }
  if (colon != std::string_view::npos) {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  } else {
    a.host = authority;
  }
  return a;
}

bool valid_port(std::string_view port) {
  if (port.size() > 5 && port.find_first_not_of('0') != std::string_view::npos &&
      port.size() - port.find_first_not_of('0') > 5)
    return false;
  std::uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

std::string strip_leading_zeros(std::string_view port) {
  auto first = port.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(port.substr(first));
}

bool valid_host(std::string_view host, bool special) {
  if (host.empty()) return !special;
  if (host.starts_with('[')) return host.ends_with(']') && host.size() > 2;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '#' || c == '/' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '^' || c == '|' || (special && c == '%'))
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> run_captured(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    return std::nullopt;
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!platform::is_valid_utf8(output)) return std::nullopt;
  auto trimmed = platform::trim_unicode_white_space(output);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> detect_user(const cli::EnvLookup& env) {
  for (std::string_view name : {"USER", "LOGNAME"}) {
    auto value = env(name);
    if (!value || !platform::is_valid_utf8(*value)) continue;
    if (value->empty()) break;
    return value;
  }
  return run_captured("id", {"-un"});
}

std::string redact_url_credentials(std::string_view text) {
  auto trimmed_view =
      platform::is_valid_utf8(text) ? platform::trim_unicode_white_space(text) : platform::ascii::trim_space(text);
  std::string trimmed(trimmed_view);
  auto scheme_text = url_scheme(trimmed);
  if (!scheme_text) return trimmed;
  std::string scheme = platform::ascii::lower(*scheme_text);
  bool special = is_special_scheme(scheme);
  std::string_view rest = std::string_view(trimmed).substr(scheme_text->size() + 1);
  bool slashes = rest.starts_with("//") ||
                 (special && (rest.starts_with("\\\\") || rest.starts_with("/\\") || rest.starts_with("\\/")));
  // No authority: nowhere to carry credentials (mailto:, an opaque path, "host:path").
  if (!slashes) return trimmed;
  if (scheme == "file") return trimmed;
  rest.remove_prefix(2);
  auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  Authority a = split_authority(authority);
  bool parses = valid_host(a.host, special) && (!a.port || valid_port(*a.port)) && !(a.has_userinfo && a.host.empty());
  if (!parses) {
    // Not a URL by the standard, but a secret all the same: drop what stands before the '@'.
    if (!a.has_userinfo) return trimmed;
    std::string cleaned(scheme_text->data(), scheme_text->size());
    cleaned += std::string_view(trimmed).substr(scheme_text->size(), 3);  // "://" as written
    cleaned += authority.substr(a.userinfo.size() + 1);
    cleaned += tail;
    return cleaned;
  }
  std::string out = scheme + "://";
  out += special ? platform::ascii::lower(a.host) : std::string(a.host);
  if (a.port && !a.port->empty()) {
    std::string port = strip_leading_zeros(*a.port);
    if (!special || default_port(scheme) != std::optional<std::string_view>(port)) out += ":" + port;
  }
  if (special) {
    std::string path(tail);
    for (auto& c : path)
      if (c == '\\') c = '/';
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    out += path;
  } else {
    out += tail;
  }
  return out;
}

std::string token_request_body(std::string_view role, const std::optional<std::string>& repo,
                               const std::optional<std::string>& commit, const std::optional<std::string>& user) {
  json::Writer w;
  auto field = [&w](std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) w.string(*value);
    else w.null();
  };
  w.begin_object();
  field("commit", commit);
  field("repo", repo);
  w.key("role").string(role);
  field("user", user);
  w.end_object();
  return std::move(w).take();
}

std::string printable_answer(std::string_view body) {
  constexpr std::size_t limit = 1024;
  std::string text(platform::trim_unicode_white_space(body));
  bool cut = false;
  if (text.size() > limit) {
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.resize(at);
    cut = true;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F) steer terminals as well.
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else out.push_back(static_cast<char>(c));
  }
  if (cut) out += "\xE2\x80\xA6";  // …
  return out;
}

std::pair<std::string, std::string> split_auth(std::string_view auth) {
  auto colon = auth.find(':');
  if (colon == std::string_view::npos) return {std::string(auth), std::string()};
  return {std::string(auth.substr(0, colon)), std::string(auth.substr(colon + 1))};
}

asio::awaitable<Result<void>> run_create_token(const CreateTokenArgs& args, const cli::EnvLookup& env) {
  std::optional<std::string> repo = args.repo ? args.repo : run_captured("git", {"remote", "get-url", "origin"});
  if (repo) repo = redact_url_credentials(*repo);
  std::optional<std::string> commit = args.commit ? args.commit : run_captured("git", {"rev-parse", "--short", "HEAD"});
  std::optional<std::string> user = args.user ? args.user : detect_user(env);

  std::string_view base = args.url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string token_url = fmt::format("{}/tokens", base);
  std::string body = token_request_body(args.role, repo, commit, user);

  platform::HttpClientOptions options;
  options.user_agent = "marlith-create-token";
  options.total_timeout = std::chrono::seconds(15);
  options.connect_timeout = std::chrono::seconds(15);
  // The client hands Basic credentials only to the URL's own scheme, host and port
  // when it follows a redirect.
  options.max_redirects = 10;
  auto executor = co_await asio::this_coro::executor;
  auto client = platform::HttpClient::create(executor, std::move(options));
  if (!client) co_return fail(std::move(client.error()).context("building token client"));

  platform::ClientRequest request;
  request.method = "POST";
  request.url = token_url;
  request.headers.add("content-type", "application/json");
  request.body = std::move(body);
  if (args.auth) {
    auto [name, password] = split_auth(*args.auth);
    request.basic_auth = platform::BasicAuth{std::move(name), std::move(password)};
  }
  auto response = co_await client->send(std::move(request));
  // A URL may carry the credentials of its user; the message names it without them.
  if (!response)
    co_return fail(std::move(response.error())
                       .contextf("requesting a token from {}", platform::without_url_credentials(token_url)));
  long status = response->status;
  std::string answer;
  {
    const std::size_t cap = std::size_t(4) << 20;
    auto collected = co_await response->body.collect(cap);
    if (collected) answer = platform::decode_utf8_lossy(*collected);
  }
  if (status < 200 || status > 299)
    co_return fail("token request failed (HTTP {}): {}", status, printable_answer(answer));

  auto doc = json::parse(answer);
  if (!doc) co_return fail(std::move(doc.error()).context("parsing token response"));
  json::Value root = doc->root();
  std::optional<json::Value> token;
  if (root.is_object()) token = root.find("token");
  if (!token || !token->is_string()) co_return fail("token response missing `token` field");
  if (auto expires = root.find("expires_at"); expires && expires->is_string())
    fmt::print(stderr, "minted {} token (expires {}); install with username __token__\n", args.role,
               expires->as_string());
  std::string line = fmt::format("{}\n", token->as_string());
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    co_return fail(ErrorKind::Io, "writing to standard output failed");
  co_return Result<void>{};
}

}  // namespace marlith
