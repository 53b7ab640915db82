// access_log.cpp: the access-log layer and its record formats.
#include "server/access_log.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/auth.hpp"
#include "server/middleware.hpp"
#include "platform/log.hpp"
#include "app/responses.hpp"
#include "app/throttle.hpp"
#include "platform/ascii.hpp"

namespace marlith {

namespace log = platform::log;

namespace {

// Uses the error_code overload of make_address, so malformed text gives nullopt rather than an
// exception. It takes a bare address only; text with a port is left to parse_socket_address.
std::optional<boost::asio::ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// The five-digit cap keeps the value at 99999 or less, so the parse cannot overflow, and the last
// test then refuses 65536 to 99999. The end-pointer test refuses trailing text such as "80x"; "0"
// and "00080" pass.
bool valid_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port <= 65535;
}

// Brackets decide the family: a bracketed host must be IPv6 and an unbracketed one IPv4. The port
// must be present and valid, but is then dropped.
std::optional<boost::asio::ip::address> parse_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos || !valid_port(text.substr(close + 2))) return std::nullopt;
    auto address = parse_address(text.substr(1, close - 1));
    if (!address || !address->is_v6()) return std::nullopt;
    return address;
  }
  // An IPv6 address with an unbracketed port also splits at its last colon, but the is_v4 test
  // below refuses it, since its port cannot be told from a group.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !valid_port(text.substr(colon + 1))) return std::nullopt;
  auto address = parse_address(text.substr(0, colon));
  if (!address || !address->is_v4()) return std::nullopt;
  return address;
}

std::optional<boost::asio::ip::address> client_ip_of(std::string_view text) {
  text = platform::ascii::trim_space(text);
  // The bare form is tried first because an IPv6 address is full of colons: "::1:80" is read whole
  // as an address, not as "::1" with port 80.
  if (auto address = parse_address(text)) return address;
  return parse_socket_address(text);
}

std::optional<std::string> first_visible(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

// Backslashes doubled, then double quotes escaped.
std::string escape_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Without control characters (C0, DEL, C1), spaces, double quotes and brackets.
std::string clean_user(std::string_view user) {
  std::string out;
  for (std::size_t i = 0; i < user.size(); ++i) {
    auto c = static_cast<unsigned char>(user[i]);
    // C1 controls are two bytes in UTF-8, C2 80 to C2 9F, and both are dropped together. Other
    // pairs, such as C2 A0, fall through and are kept, as is a byte from 80 to 9F that follows a
    // different lead byte.
    if (c == 0xc2 && i + 1 < user.size()) {
      auto n = static_cast<unsigned char>(user[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        ++i;
        continue;
      }
    }
    // The user stands unquoted in the log line, so a space would shift the later fields, and
    // brackets or quotes would imitate the delimiters of the time and the request.
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '[' || c == ']') continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

// The line end is appended before the lock is taken, and the write and flush happen under it, so
// lines from concurrent requests do not mix.
void write_stdout_line(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(stdout_mutex());
  // A lost line is all a failed write costs.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
}

std::string_view protocol_text(http::Version version) { return http::version_text(version); }

std::optional<std::uint64_t> response_size(const http::Response& response) {
  // The body's own length wins; the header is consulted only when the body cannot tell. With
  // neither, the size is logged as "-".
  if (auto known = http::body_length(response.body)) return known;
  auto header = response.headers.get("content-length");
  if (!header) return std::nullopt;
  return parse_content_length(*header);
}

void emit_structured(log::Level level, std::string_view method, std::string_view path, unsigned status,
                     double latency_ms, const std::string& bytes, const std::optional<std::string>& project,
                     const std::string& client, const std::optional<std::string>& ua) {
  // Leaves before the field list is built when the level is off.
  if (!log::enabled(level, kAccessTarget)) return;
  // The project and the user agent are left out, not written empty, when unknown.
  std::vector<log::Field> fields{
      {"method", method}, {"path", path}, {"status", status}, {"latency_ms", latency_ms}, {"bytes", bytes}};
  if (project) fields.push_back({"project", *project});
  fields.push_back({"client", client});
  if (ua) fields.push_back({"ua", *ua});
  log::event(level, kAccessTarget, "request", fields);
}

}  // namespace

std::optional<std::string> canonical_client_ip(std::string_view text) {
  auto address = client_ip_of(text);
  if (!address) return std::nullopt;
  return address->to_string();
}

std::string client_address(const http::Headers& headers, const std::optional<boost::asio::ip::address>& peer,
                           bool trusted_proxy) {
  // Without a trusted proxy neither header is looked at, so a client cannot choose its own logged
  // or throttled address.
  if (trusted_proxy) {
    std::vector<std::string_view> chain;
    for (auto field : headers) {
      // Repeated fields are joined in header order, so the last entry of the last field is the
      // rightmost. A field that fails visible_ascii is left out whole.
      if (!platform::ascii::iequals(field.name, "x-forwarded-for") || !visible_ascii(field.value)) continue;
      std::string_view rest = field.value;
      while (true) {
        auto comma = rest.find(',');
        // With no comma left, find gives npos and substr takes the whole remainder as the last
        // entry. Empty entries stay in the chain and stop the walk below.
        chain.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto address = client_ip_of(*it);
      if (!address) break;
      if (peer && *address == *peer) continue;
      return address->to_string();
    }
    if (auto real = first_visible(headers, "x-real-ip"))
      if (auto address = canonical_client_ip(*real)) return *address;
  }
  return peer ? peer->to_string() : std::string("-");
}

std::string format_clf_line(const ClfFields& f) {
  // A name made up only of removed characters comes out empty and is written as "-", so the field
  // count holds.
  std::string user = f.user ? clean_user(*f.user) : std::string();
  auto quoted_or_dash = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? escape_quoted(*v) : std::string("-");
  };
  return fmt::format("{} - {} [{}] \"{} {} {}\" {} {} \"{}\" \"{}\"", f.client.empty() ? "-" : f.client,
                     user.empty() ? "-" : user, f.time, f.method, escape_quoted(f.target), f.version, f.status,
                     f.size ? fmt::format("{}", *f.size) : std::string("-"), quoted_or_dash(f.referer),
                     quoted_or_dash(f.user_agent));
}

std::string clf_time(std::chrono::system_clock::time_point when) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The month is range-checked because it indexes the table below. gmtime_r gives UTC, which is
  // why the offset can be the fixed text "+0000".
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11) return {};
  return fmt::format("{:02}/{}/{:04}:{:02}:{:02}:{:02} +0000", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!visible_ascii(value)) return std::nullopt;
  // from_chars takes no plus sign, so one is removed here; a second one, as in "++5", still fails.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Refuses trailing text such as "12a" as well as values beyond 64 bits, which from_chars reports
  // as out of range.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// Control runs in a fixed order: write fence, client address and login cooldown, the decision to
// log, the handler by way of throttle_logins, then the record. Both the logged and the unlogged
// path pass through throttle_logins, so turning logging off does not turn throttling off.
boost::asio::awaitable<http::Response> log_access(std::shared_ptr<const AppState> state, http::Request& request,
                                                  http::Next next) {
  std::string_view method = request.method();
  bool read = method == "GET" || method == "HEAD";
  std::string_view path = request.path();
  bool probe = path == "/health" || path == "/ready" || path == "/metrics";

  if (!read && state->write_fence->load(std::memory_order_acquire))
    co_return json_no_cache_response(503, R"({"error":"bucket topology mismatch; writes are fenced"})");

  std::optional<boost::asio::ip::address> peer;
  if (request.remote()) peer = request.remote()->address();

  const http::Headers& headers = request.headers();
  std::optional<boost::asio::ip::address> throttle_address;
  std::optional<std::uint64_t> cooldown;
  std::optional<std::string> client;
  // Only requests with an authorization header pay for the address here; for the others the
  // throttle address and cooldown stay empty.
  if (headers.contains("authorization")) {
    client = client_address(headers, peer, state->trusted_proxy);
    // "-" means no address is known, so there is nothing to key the throttle on.
    if (*client != "-") throttle_address = parse_address(*client);
    if (throttle_address) cooldown = state->login_throttle->login_cooldown_remaining(*throttle_address);
  }

  // The probe test comes first, so access_log does not bring probe paths into the log, and a POST
  // to /health follows the debug rule too.
  bool logged = probe ? log::enabled(log::Level::Debug, kAccessTarget) : (state->access_log || !read);
  if (!logged) co_return co_await throttle_logins(cooldown, throttle_address, *state->login_throttle, request, next);

  // With access_log off, a write is still recorded, but as a structured event whatever the
  // configured format.
  bool clf = state->access_log && state->access_log_format == AccessLogFormat::Clf;
  // What the record needs is gathered before the request is handed on, so it does not depend on
  // what happens to the request during handling.
  std::string target(request.target());
  std::string method_text(method);
  std::optional<std::string> tag = client_tag(headers);
  std::optional<std::string> ua = first_visible(headers, "user-agent");
  if (!client) client = client_address(headers, peer, state->trusted_proxy);
  std::string_view version = protocol_text(request.version());
  std::optional<std::string> user;
  std::optional<std::string> referer;
  if (clf) {
    if (auto basic = parse_basic_auth(headers)) user = std::move(basic->user);
    referer = first_visible(headers, "referer");
  }

  // The steady clock is immune to wall-clock changes. The interval covers the throttle as well as
  // the handler, up to the moment the response object is returned.
  auto start = std::chrono::steady_clock::now();
  http::Response response = co_await throttle_logins(cooldown, throttle_address, *state->login_throttle, request, next);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole nanoseconds over 10^6 print as the decimal they are; seconds times 1000 picks up
  // binary noise ("55517.942425999994").
  double latency_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6;
  std::optional<std::uint64_t> size = response_size(response);

  if (clf) {
    ClfFields fields{.client = *client,
                     .user = std::move(user),
                     .time = clf_time(std::chrono::system_clock::now()),
                     .method = method_text,
                     .target = target,
                     .version = std::string(version),
                     .status = response.status,
                     .size = size,
                     .referer = std::move(referer),
                     .user_agent = ua};
    write_stdout_line(format_clf_line(fields));
  } else {
    // A probe stays at Debug even when it answers 503, matching the level that decided whether to
    // log it. Otherwise 503 gives Warn, while 200 and 404 give Info.
    log::Level level = probe                                              ? log::Level::Debug
                       : response.status >= 500 && response.status <= 599 ? log::Level::Warn
                                                                          : log::Level::Info;
    std::string bytes = size ? fmt::format("{}", *size) : std::string("-");
    emit_structured(level, method_text, target, response.status, latency_ms, bytes, tag, *client, ua);
  }
  co_return response;
}

}  // namespace marlith
