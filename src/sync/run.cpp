// run.cpp: the sync run: settings and checks, the client, the preflight, the memo, the
// package loop and the summary.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <mutex>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/auth.hpp"
#include "config/file.hpp"
#include "config/option_merge.hpp"
#include "config/serve_settings.hpp"
#include "config/sync_options.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/extra_ca_certs.hpp"
#include "sync/pypicloud.hpp"
#include "sync/sync.hpp"
#include "platform/run_all.hpp"
#include "platform/ascii.hpp"
#include "platform/unicode.hpp"
#include "platform/url_reference.hpp"

namespace marlith::sync {
namespace asio = boost::asio;
namespace json = platform::json;

namespace {

constexpr std::string_view kTarget = "marlith::sync";
// Exclusive upper bound for --concurrency. The value becomes the permit count of the file
// semaphore, so a number out of range is refused as a usage error before the semaphore is built.
constexpr std::uint64_t kConcurrencyLimit = std::uint64_t{1} << 61;
constexpr std::size_t kMemoLimit = 1024 * 1024;

// For messages that are already formatted. Wrapped in an Error they are not read as a format
// string, so a brace in a URL the user typed stays plain text.
platform::Unexpected refuse(std::string message) { return fail(Error(std::move(message))); }

std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Blank text counts as not given. The upload-date window depends on this: an empty --exclude-newer
// becomes no limit at all.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = platform::ascii::trim_ows_crlf(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Neither credential gives an empty optional, one alone is an error, and both are accepted only
// for a source URL with a host. On success they are stored together with the scheme, host and port
// they belong to.
Result<std::optional<SourceAuth>> check_source_credentials(const std::string& source_base,
                                                           const std::optional<std::string>& user,
                                                           const std::optional<std::string>& pass,
                                                           bool allow_insecure) {
  if (!user && !pass) return std::optional<SourceAuth>{};
  if (!user || !pass) {
    return fail(
        "--source-user and --source-pass must be set together (or [sync].source-user/source-pass) to "
        "authenticate the source index");
  }
  auto url = boost::urls::parse_uri(source_base);
  if (!url || !url->has_authority() || url->host().empty()) {
    return refuse(fmt::format("--source-user/--source-pass set but --from '{}' has no host", source_base));
  }
  // Schemes are case-insensitive: "HTTP://" is as plaintext as "http://".
  if (url->scheme_id() == boost::urls::scheme::http && !allow_insecure) {
    return refuse(fmt::format(
        "--from is plaintext http://, which sends --source-user/--source-pass in the clear (and lets a network MITM "
        "forge artifact hashes); pass --allow-insecure-source to override, got '{}'",
        source_base));
  }
  SourceAuth auth{.scheme = platform::ascii::lower(url->scheme()),
                  .host = platform::host_text(*url),
                  .port = source_origin_port(*url),
                  .user = *user,
                  .pass = *pass};
  return std::optional<SourceAuth>(std::move(auth));
}

worker::ExcludeMap build_exclude_specs(const config::MirrorFilters& filters) {
  worker::ExcludeMap map;
  if (!filters.exclude) return map;
  // Entries for the same package add up: two exclusions under one name give one key with a list of
  // two specifiers.
  for (const auto& spec : *filters.exclude) map[spec.name].push_back(spec.specifiers);
  return map;
}

// The wait's error goes into ec, so a cancelled timer ends the sleep early instead of throwing out
// of the coroutine. real_sleep_ms works in the same way.
asio::awaitable<void> real_sleep(std::chrono::seconds s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, s);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> real_sleep_ms(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::string SyncRun::destination_url(std::string_view route) const {
  return trim_slashes(destination_base) + std::string(route);
}

std::string SyncRun::destination_shown() const { return platform::without_url_credentials(destination_base); }

// Half a pair yields no credentials. choose_access refuses that case while the run is built, so an
// empty result during the run means that neither part is set.
std::optional<platform::BasicAuth> SyncRun::admin_auth() const {
  if (admin_user && admin_pass) return platform::BasicAuth{*admin_user, *admin_pass};
  return std::nullopt;
}

// Flushes after each line, so a full disk is noticed at the line concerned and the caller can
// stop, rather than the report being cut short silently at exit.
Result<void> print_dry_run_line(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return fail(ErrorKind::Io, "writing the dry-run report to standard output failed");
  return {};
}

std::string escape_peer_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{{{:x}}}", c);
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Meant for messages, so a read error just ends the text early. The last chunk can overshoot the
// cap, for example 4000 + 4096 = 8096 bytes, and is cut back to 4096. The cut may split a UTF-8
// character, which is why the decoding is the lossy one.
asio::awaitable<std::string> read_body_text_capped(platform::ClientResponse response) {
  std::string buffer;
  std::array<char, 4096> chunk{};
  while (buffer.size() < 4096) {
    auto n = co_await response.body.read(chunk);
    if (!n || *n == 0) break;
    buffer.append(chunk.data(), *n);
  }
  if (buffer.size() > 4096) buffer.resize(4096);
  co_return platform::decode_utf8_lossy(buffer);
}

asio::awaitable<Error> response_error(platform::ClientResponse response, std::string context) {
  // Read before the response is moved into the body reader.
  const long status = response.status;
  auto text = co_await read_body_text_capped(std::move(response));
  co_return Error(fmt::format("{} [{}]: {}", context, platform::status_with_reason(status), escape_peer_text(text)));
}

// Matches the whole name, with * standing for a run of characters that may be empty. On a mismatch
// the latest star takes one more character and matching resumes behind it. Pattern "a*c" on
// "abcc": the star first takes nothing, then "b", which leaves one "c" over, then "bc", and the
// last "c" fits.
bool private_pattern_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, so a * in the pattern stays a wildcard even where the
    // name itself has a *.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may match nothing, so "ab*" accepts "ab". Other pattern text left over means
  // the name ended too soon.
  return p == pattern.size();
}

// All or nothing: one malformed entry discards the whole memo, and load_memo then goes on with an
// empty one. etag and config are required, serial and next_eligible_at may be absent, and unknown
// fields are passed over.
std::optional<CursorMemo> parse_cursor_memo(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  auto root = doc->root();
  if (!root.is_object()) return std::nullopt;
  CursorMemo memo;
  for (auto member : root.members()) {
    auto v = member.value();
    if (!v.is_object()) return std::nullopt;
    CursorEntry entry;
    // These flags make a field that occurs twice an error instead of letting the later value win,
    // and they back the check for required fields after the loop.
    bool etag = false, config = false, serial = false, next = false;
    for (auto field : v.members()) {
      auto key = field.key();
      auto value = field.value();
      if (key == "etag") {
        if (etag || !value.is_string()) return std::nullopt;
        etag = true;
        entry.etag = std::string(value.as_string());
      } else if (key == "config") {
        if (config || !value.is_string()) return std::nullopt;
        config = true;
        entry.config = std::string(value.as_string());
      } else if (key == "serial") {
        if (serial || value.kind() != json::Kind::Uint64) return std::nullopt;
        serial = true;
        entry.serial = value.as_uint64();
      } else if (key == "next_eligible_at") {
        if (next) return std::nullopt;
        next = true;
        // A number may arrive as signed or unsigned, so both kinds are taken. An unsigned value
        // above INT64_MAX is rejected, since the signed field cannot hold it.
        if (value.kind() == json::Kind::Int64) entry.next_eligible_at = value.as_int64();
        else if (value.kind() == json::Kind::Uint64 && value.as_uint64() <= INT64_MAX)
          entry.next_eligible_at = static_cast<std::int64_t>(value.as_uint64());
        else return std::nullopt;
      }
    }
    if (!etag || !config) return std::nullopt;
    memo.insert_or_assign(std::string(member.key()), std::move(entry));
  }
  return memo;
}

// Must stay in step with parse_cursor_memo. Absent optional fields are left out rather than
// written as null, because a null there would make the parser reject the whole memo.
std::string encode_cursor_memo(const CursorMemo& memo) {
  json::Writer w;
  w.begin_object();
  for (const auto& [name, entry] : memo) {
    w.key(name).begin_object();
    w.key("etag").string(entry.etag);
    w.key("config").string(entry.config);
    if (entry.serial) w.key("serial").integer(*entry.serial);
    if (entry.next_eligible_at) w.key("next_eligible_at").integer(*entry.next_eligible_at);
    w.end_object();
  }
  w.end_object();
  return std::move(w).take();
}

// Hashes the source, the filters and the package's own specifiers into one hex digest. Lists are
// sorted as copies first, so the order in which the user gave them has no effect. A change to the
// byte layout below changes the digest of settings that did not change themselves.
std::string filter_fingerprint(const SyncRun& run, const config::PackageSpec& spec) {
  const auto& f = run.filters;
  std::string b = "filters-v2";
  b.push_back('\0');
  b += run.source_base;
  b.push_back('\0');
  b.push_back(static_cast<char>(run.source_kind == SourceKind::Pypicloud ? 1 : 0));
  b.push_back(static_cast<char>(run.as_private ? 1 : 0));
  auto formats = f.formats;
  std::sort(formats.begin(), formats.end());
  for (auto fmt_ : formats) {
    b += fmt_ == config::FileFormat::Wheel ? "wheel" : fmt_ == config::FileFormat::Sdist ? "sdist" : "other";
    b.push_back('\0');
  }
  b.push_back(0x20);
  for (const auto* list : {&f.include_python_tag, &f.include_abi_tag, &f.include_platform_tag, &f.exclude_python_tag,
                           &f.exclude_abi_tag, &f.exclude_platform_tag}) {
    // The zero byte after each pattern keeps "ab", "c" apart from "a", "bc". The 0x1f after each
    // list, written even for an empty one, shows which of the six lists a pattern came from.
    auto sorted = *list;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& p : sorted) {
      b += p;
      b.push_back('\0');
    }
    b.push_back(0x1f);
  }
  // The text is hashed as given, not a date worked out from it, so a relative window such as the
  // default of 7 days does not alter the digest from one day to the next.
  if (run.exclude_newer_text) b += *run.exclude_newer_text;
  b.push_back(0x1e);
  if (run.exclude_older_text) b += *run.exclude_older_text;
  b.push_back(0x1e);
  for (bool flag : {f.exclude_dev, f.exclude_windows, f.exclude_prereleases, f.skip_yanked, run.allow_legacy_versions})
    b.push_back(static_cast<char>(flag ? 1 : 0));
  // Writes the low byte first whatever the host's byte order, so digests agree between machines. A
  // floor of 3.11 gives 03 00 00 00 0b 00 00 00.
  auto le = [&b](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  if (f.python_floor) {
    le(f.python_floor->major, 4);
    le(f.python_floor->minor, 4);
  }
  le(f.max_size.value_or(0), 8);
  b.push_back(0x1c);
  std::vector<std::pair<std::string, std::string>> excludes;
  if (f.exclude) {
    for (const auto& e : *f.exclude) excludes.emplace_back(e.name, e.specifiers ? e.specifiers->to_string() : "");
  }
  // Pairs sort by name and then by specifier text, so several exclusions of one package also come
  // in a fixed order.
  std::sort(excludes.begin(), excludes.end());
  for (const auto& [name, text] : excludes) {
    b += name;
    b.push_back('\0');
    b += text;
    b.push_back('\0');
  }
  b.push_back(0x1d);
  if (spec.specifiers && !spec.specifiers->empty()) b += spec.specifiers->to_string();
  auto digest = platform::crypto::sha256(b);
  return platform::crypto::hex_lower(digest);
}

namespace {

// The server the files are uploaded to, a full URL.
Result<void> choose_destination(const SyncArgs& a, SyncRun& run) {
  const auto& to = a.dst_base;
  if (!to) return fail("no destination: pass --to <server> (or set [sync].to) — sync mirrors over HTTP");
  if (to->find("://") == std::string::npos) {
    return refuse(
        fmt::format("no scheme in --to '{}': write the full URL, e.g. https://packages.example.com (or "
                    "http://localhost:8080 for a plaintext internal mirror)",
                    platform::without_url_credentials(*to)));
  }
  run.destination_base = *to;
  return {};
}

// The filters and the packages to mirror; each source kind needs a work list of its own.
Result<void> choose_work_list(const SyncInputs& in, const SyncArgs& a, const config::ConfigFile& file, SyncRun& run) {
  auto filters = config::resolve_mirror_filters(in.mirror, &file.mirror, [&](Error error, std::string_view key) {
    return with_mirror_source(std::move(error), key, in.matches, file, in.config_path.value_or("marlith.toml"));
  });
  if (!filters) return fail(std::move(filters.error()));
  run.filters = std::move(*filters);
  run.work_list = run.filters.include.value_or(std::vector<config::PackageSpec>{});

  run.source_given = a.src_base.has_value();
  if (run.source_kind == SourceKind::Simple) {
    if (run.work_list.empty()) {
      return fail(
          "no packages to sync: provide --include-package/--include-packages-from or "
          "[mirror].include-packages in marlith.toml; exclude-packages alone is not a work list");
    }
  } else {
    if (!run.as_private) return fail("--source-kind pypicloud requires --as-private");
    if (!run.source_given)
      return fail("--source-kind pypicloud requires --from <pypicloud application root> or [sync].from");
    if (run.work_list.empty() && run.private_patterns.empty()) {
      return fail(
          "a pypicloud migration needs an explicit private work list: provide "
          "--private-pattern/--private-patterns-from or --include-package/--include-packages-from");
    }
  }
  return {};
}

// The upload-date window and how many files and packages go at once.
Result<void> choose_window_and_concurrency(const SyncInputs& in, const SyncArgs& a, const config::ConfigFile& file,
                                           SyncRun& run) {
  run.exclude_older_text = trimmed_text(in.mirror.exclude_older ? in.mirror.exclude_older : file.mirror.exclude_older);
  run.exclude_newer_text =
      trimmed_text(in.mirror.exclude_newer     ? in.mirror.exclude_newer
                   : file.mirror.exclude_newer ? file.mirror.exclude_newer
                                               : std::optional<std::string>(config::kDefaultExcludeNewer));

  auto refuse_row = [&](std::string_view id, std::string message) {
    return fail(with_row_source(Error(std::move(message)), sync_options(), id, in.matches, "sync", file.sync.positions,
                                in.config_path.value_or("marlith.toml")));
  };
  run.concurrency = a.concurrency.value_or(kDefaultSyncConcurrency);
  if (run.concurrency == 0) return refuse_row("concurrency", "--concurrency must be at least 1");
  if (run.concurrency >= kConcurrencyLimit) return refuse_row("concurrency", "--concurrency is too large");
  run.package_concurrency = a.package_concurrency.value_or(kDefaultSyncConcurrency);
  if (run.package_concurrency == 0)
    return refuse_row("package_concurrency", "--package-concurrency must be at least 1");
  return {};
}

// The source credential, from --source-user/--source-pass or from the user information of
// --from: one rule for both. A URL's credential leaves `source_base` and goes the way of the
// flags, so it reaches only the source's origin and never shows in a message.
Result<std::optional<SourceAuth>> source_credentials(const SyncArgs& a, std::string& source_base) {
  auto url = boost::urls::parse_uri(source_base);
  if (!url || !url->has_userinfo())
    return check_source_credentials(source_base, a.source_user, a.source_pass, a.allow_insecure_source);
  const std::string shown = platform::without_url_credentials(source_base);
  if (a.source_user || a.source_pass) {
    return refuse(fmt::format(
        "--from '{}' carries a user name and password, and --source-user/--source-pass are set too; give the source "
        "credential one way",
        shown));
  }
  boost::urls::url stripped(*url);
  stripped.remove_userinfo();
  std::string user = url->user();
  std::string pass = url->password();
  source_base = std::string(stripped.buffer());
  // Schemes are case-insensitive: "HTTP://" is as plaintext as "http://".
  if (url->scheme_id() == boost::urls::scheme::http && !a.allow_insecure_source) {
    return refuse(fmt::format(
        "--from is plaintext http:// and carries a user name and password, which would go out in the clear (and a "
        "network MITM could forge artifact hashes); use https://, or pass --allow-insecure-source to override, got "
        "'{}'",
        shown));
  }
  return check_source_credentials(source_base, std::move(user), std::move(pass), a.allow_insecure_source);
}

// The source's address and credentials, the admin credentials of the destination, and the
// outbound policy that lets requests reach only these.
Result<void> choose_access(const SyncArgs& a, SyncRun& run) {
  run.source_base = a.src_base.value_or(std::string(kPublicIndexBase));

  std::vector<std::string> allowed_hosts;
  if (auto dst = boost::urls::parse_uri(run.destination_base); dst && dst->has_authority() && !dst->host().empty())
    allowed_hosts.push_back(platform::host_text(*dst));

  auto auth = source_credentials(a, run.source_base);
  if (!auth) return fail(std::move(auth.error()));
  run.source_auth = std::move(*auth);

  run.admin_pass = a.admin_pass;
  run.admin_user = resolve_credential_user(a.admin_user, run.admin_pass);
  // Presence decides, not content: an empty name or password given is still given, and
  // a lone one must not turn into a run that sends no credential at all.
  if (run.admin_user.has_value() != run.admin_pass.has_value())
    return fail("--admin-user needs --admin-pass (or [sync] admin-pass / MARLITH_SYNC_ADMIN_PASS)");

  auto policy = platform::build_ssrf_policy(run.source_base, allowed_hosts, {});
  if (!policy) return fail(std::move(policy.error()));
  run.ssrf_policy = std::make_shared<const platform::SsrfPolicy>(std::move(*policy));
  return {};
}

// Where downloads are spooled. Checked once here: otherwise every file's download fails
// on its own with the same error.
Result<void> choose_spool_dir(const SyncArgs& a, SyncRun& run) {
  run.spool_dir = a.spool_dir.value_or(std::filesystem::temp_directory_path()).string();
  if (a.dry_run) return {};
  std::error_code ec;
  // With an error_code a failed lookup comes back as false instead of an exception, and so ends in
  // one of the two messages below.
  const bool is_dir = std::filesystem::is_directory(run.spool_dir, ec);
  if (!is_dir && std::filesystem::exists(run.spool_dir, ec))
    return fail("spool directory {} (--spool-dir) is not a directory", run.spool_dir);
  if (!is_dir) return fail("spool directory {} (--spool-dir) does not exist; create it or name another", run.spool_dir);
  // Creating a file in a directory takes both write and search permission, hence the two flags.
  if (::access(run.spool_dir.c_str(), W_OK | X_OK) != 0)
    return fail("spool directory {} (--spool-dir) is not writable: {}", run.spool_dir,
                std::system_category().message(errno));
  return {};
}

}  // namespace

// The order matters, since later steps read what earlier ones set: choose_work_list needs the
// source kind, as_private and the private patterns, choose_access needs the destination, and the
// semaphore needs the checked concurrency. The first failure ends the build.
Result<SyncRun> build_sync_run(const SyncInputs& in) {
  auto file = config::load_config(in.config_path);
  if (!file) return fail(std::move(file.error()));
  SyncRun run;
  // The private names' refusals come first.
  auto patterns = marlith::load_private_patterns(in.args.private_names, *file);
  if (!patterns) return fail(std::move(patterns.error()));
  run.private_patterns = std::move(*patterns);

  // The [sync] table under the flags, by the rows' rules; from here on only `a` is read.
  SyncArgs a = in.args;
  // Works on a copy, so the caller's inputs keep the flags as they were given, and in.matches is
  // still at hand for the merge.
  if (auto merged = merge_rows(sync_file_options(), a, file->sync, in.matches, sync_enum_error); !merged)
    return fail(std::move(merged.error()));
  run.as_private = a.as_private;
  run.allow_legacy_versions = a.allow_legacy_versions;

  run.source_kind = a.source_kind.value_or(SourceKind::Simple);
  if (auto ok = choose_destination(a, run); !ok) return fail(std::move(ok.error()));
  run.repair_upload_times = a.repair_upload_times;
  if (run.repair_upload_times && !run.as_private) return fail("--repair-upload-times requires --as-private");
  if (auto ok = choose_work_list(in, a, *file, run); !ok) return fail(std::move(ok.error()));
  if (auto ok = choose_window_and_concurrency(in, a, *file, run); !ok) return fail(std::move(ok.error()));
  run.advisory_feed = a.advisory_feed;
  if (auto ok = choose_access(a, run); !ok) return fail(std::move(ok.error()));

  run.file_permits = std::make_shared<platform::AsyncSemaphore>(run.concurrency);
  if (auto ok = choose_spool_dir(a, run); !ok) return fail(std::move(ok.error()));
  run.upstream_ca_cert = a.upstream_ca_cert;
  run.exclude_specs = build_exclude_specs(run.filters);
  run.dry_run = a.dry_run;
  run.full = a.full;
  run.no_progress = a.no_progress;
  run.list_legacy_skips = a.list_legacy_skips;
  run.sleep = real_sleep;
  return run;
}

namespace {

std::string upload_url_of(const std::string& destination_base) {
  auto base = trim_slashes(destination_base);
  if (base.ends_with("/legacy")) return base + "/";
  return base + "/legacy/";
}

// A call on the destination's cursor memo, with the admin credentials.
platform::ClientRequest cursors_request(const SyncRun& run, std::string method) {
  return {.method = std::move(method),
          .url = run.destination_url("/sync/cursors"),
          .headers = {},
          .body = {},
          .basic_auth = run.admin_auth(),
          .timeout = {}};
}

asio::awaitable<Result<void>> preflight(const platform::HttpClient& client, const SyncRun& run) {
  auto request = cursors_request(run, "GET");
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    co_return fail(std::move(answer.error())
                       .contextf("cannot reach sync destination {} — is the server running and the URL correct?",
                                 run.destination_shown()));
  }
  const long status = answer->status;
  if (status >= 200 && status < 300) co_return Result<void>{};
  auto body = co_await read_body_text_capped(std::move(*answer));
  auto trimmed = escape_peer_text(platform::ascii::trim_ows_crlf(body));
  if (status == 401 || status == 403) {
    co_return refuse(fmt::format(
        "sync destination {} rejected the admin credentials [{}]{}{} — check "
        "--admin-user/--admin-pass (or [sync] in the config)",
        run.destination_shown(), platform::status_with_reason(status), trimmed.empty() ? "" : ": ", trimmed));
  }
  if (status == 404) {
    co_return refuse(
        fmt::format("sync destination {} has no /sync/cursors endpoint [404] — does --to point at a marlith server?",
                    run.destination_shown()));
  }
  co_return refuse(fmt::format("sync destination {} preflight failed [{}]", run.destination_shown(),
                               platform::status_with_reason(status)));
}

// The memo saves work but is not needed for a correct run. A failed request, a refusing status or
// a body that does not parse therefore gives an empty memo, and the packages start without a
// cursor.
asio::awaitable<CursorMemo> load_memo(const platform::HttpClient& client, const SyncRun& run) {
  auto request = cursors_request(run, "GET");
  auto answer = co_await client.fetch(std::move(request), kMemoLimit);
  if (!answer || answer->status < 200 || answer->status >= 300) co_return CursorMemo{};
  co_return parse_cursor_memo(answer->body).value_or(CursorMemo{});
}

// Sends the whole memo, not just what changed, so the caller must merge old and new entries first.
// A failure is a warning only: the packages are already synced, and the next run merely has more
// to fetch.
asio::awaitable<void> store_memo(const platform::HttpClient& client, const SyncRun& run, const CursorMemo& memo) {
  if (run.repair_upload_times) co_return;
  if (run.dry_run) {
    platform::log::info(kTarget, "[dry-run] would persist the sync cursor memo to the destination (no write)");
    co_return;
  }
  auto request = cursors_request(run, "PUT");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = encode_cursor_memo(memo);
  auto answer = co_await client.send(std::move(request));
  std::optional<Error> failure;
  if (!answer) failure = std::move(answer.error());
  else if (answer->status < 200 || answer->status >= 300)
    failure = Error(fmt::format("saving sync cursors failed [{}]", platform::status_with_reason(answer->status)));
  if (failure)
    platform::log::warn(kTarget, "failed to persist sync cursors (next run re-fetches)", {{"error", *failure}});
}

// The work list shared by the package workers; results are taken as projects finish.
struct PackageLoop {
  // Held for short updates and not across a co_await, where a suspended worker would keep the
  // others waiting.
  std::mutex mutex;
  std::size_t next = 0;      // under mutex
  CursorMemo recorded;       // under mutex
  std::uint64_t failed = 0;  // under mutex
};

// Several of these run side by side, each taking the next package until the list is used up, so a
// slow package holds up one worker and not the rest. The int result carries no information;
// failures are counted in loop.
asio::awaitable<int> package_worker(const platform::HttpClient& client, const SyncRun& run,
                                    const std::string& upload_url, const CursorMemo& memo, SyncProgress& progress,
                                    PackageLoop& loop) {
  for (;;) {
    const config::PackageSpec* spec = nullptr;
    {
      std::lock_guard lock(loop.mutex);
      if (loop.next == run.work_list.size()) co_return 0;
      // The pointer stays valid because work_list is complete before the workers start; adding
      // entries while they run could move the others in memory.
      spec = &run.work_list[loop.next++];
    }
    std::optional<CursorEntry> cursor;
    if (auto it = memo.find(spec->name); it != memo.end()) cursor = it->second;
    auto result = co_await sync_package(client, run, upload_url, *spec, std::move(cursor), progress);
    progress.packages_done.fetch_add(1);
    // A failed package is counted and the worker goes on with the next. Nothing is recorded for
    // it, so its earlier cursor survives the merge in run_sync.
    if (!result) {
      platform::log::error(kTarget, "package sync failed", {{"package", spec->name}, {"error", result.error()}});
      std::lock_guard lock(loop.mutex);
      ++loop.failed;
    } else if (*result) {
      std::lock_guard lock(loop.mutex);
      loop.recorded.insert_or_assign(spec->name, std::move(**result));
    }
  }
}

}  // namespace

// Adds the projects that match a private pattern to the packages named by the user. With "b"
// limited to some versions and "z" listed, and "c", "b", "b" discovered and matching, the result
// is "b" without limits, "c" and "z". An empty result is an error, so a mistyped pattern does not
// pass as a successful run.
Result<void> expand_work_list(SyncRun& run, const std::vector<std::string>& discovered) {
  std::vector<std::string> kept;
  for (const auto& name : discovered) {
    if (std::any_of(run.private_patterns.begin(), run.private_patterns.end(),
                    [&name](const std::string& p) { return private_pattern_matches(p, name); }))
      kept.push_back(name);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  for (const auto& name : kept) {
    bool listed = false;
    // There is no break after a hit, so if a name is listed more than once, each of its entries
    // loses its specifiers.
    for (auto& entry : run.work_list) {
      if (entry.name != name) continue;
      // A discovered project is migrated whole.
      entry.specifiers.reset();
      listed = true;
    }
    if (!listed) run.work_list.push_back(config::PackageSpec{name, {}});
  }
  std::stable_sort(run.work_list.begin(), run.work_list.end(),
                   [](const config::PackageSpec& a, const config::PackageSpec& b) { return a.name < b.name; });
  platform::log::info(kTarget, "pypicloud private patterns expanded",
                      {{"discovered", kept.size()}, {"selected", run.work_list.size()}});
  if (run.work_list.empty()) return fail("private patterns matched no projects on the pypicloud source");
  return {};
}

asio::awaitable<Result<void>> run_sync(SyncInputs inputs) {
  auto built = build_sync_run(inputs);
  if (!built) co_return fail(std::move(built.error()));
  SyncRun& run = *built;

  auto executor = co_await asio::this_coro::executor;
  if (auto ok = platform::load_upstream_ca_bundle(run.upstream_ca_cert, executor); !ok) co_return ok;
  platform::HttpClientOptions options{
      .user_agent = "marlith-sync/0.1 (+https://github.com/marlith/marlith)",
      .connect_timeout = std::chrono::seconds(10),
      .total_timeout = std::nullopt,
      .low_speed_timeout = std::chrono::seconds(300),
      .proxy = platform::ProxyMode::Environment,
      .extra_ca_pem = std::nullopt,
      .http2 = true,
      .max_connections_per_host = 0,
      .max_redirects = 0,
      .connect_guard = platform::make_connect_guard(run.ssrf_policy),
  };
  options = platform::add_root_certificates(std::move(options), platform::upstream_trust_roots().get());
  auto client = platform::HttpClient::create(executor, std::move(options));
  if (!client) co_return fail(std::move(client.error()));

  const std::string upload_url = upload_url_of(run.destination_base);
  platform::log::info(
      kTarget, fmt::format("mirror-over-HTTP mode: uploading to {}", platform::without_url_credentials(upload_url)));

  if (auto ok = co_await preflight(*client, run); !ok) co_return ok;

  if (run.source_kind == SourceKind::Pypicloud && !run.private_patterns.empty()) {
    auto names = co_await pypicloud::list_pypicloud_projects(*client, run);
    if (!names) co_return fail(std::move(names.error()));
    if (auto ok = expand_work_list(run, *names); !ok) co_return ok;
  }

  // The advisory relay's outcome never affects the run.
  co_await relay_advisory_feed(*client, run);

  CursorMemo memo;
  if (!run.full) memo = co_await load_memo(*client, run);

  auto shared_progress = std::make_shared<SyncProgress>();
  SyncProgress& progress = *shared_progress;
  progress.packages_total = run.work_list.size();
  progress.started = std::chrono::steady_clock::now();
  auto meter_stop = std::make_shared<asio::steady_timer>(executor);
  auto meter_stopped = std::make_shared<std::atomic<bool>>(false);
  auto meter_done = std::make_shared<std::atomic<bool>>(run.no_progress);
  if (!run.no_progress) {
    asio::co_spawn(executor, run_sync_progress(shared_progress, meter_stop, meter_stopped),
                   [meter_done](std::exception_ptr) { meter_done->store(true); });
  }

  PackageLoop loop;
  const std::size_t workers =
      static_cast<std::size_t>(std::min<std::uint64_t>(run.package_concurrency, run.work_list.size()));
  std::vector<asio::awaitable<int>> tasks;
  for (std::size_t i = 0; i < workers; ++i)
    tasks.push_back(package_worker(*client, run, upload_url, memo, progress, loop));
  co_await platform::run_all(std::move(tasks));
  CursorMemo& recorded = loop.recorded;
  const std::uint64_t failed = loop.failed;

  for (auto& [name, entry] : recorded) memo.insert_or_assign(name, std::move(entry));
  co_await store_memo(*client, run, memo);

  meter_stopped->store(true);
  for (int i = 0; i < 1000 && !meter_done->load(); ++i) {
    meter_stop->cancel();
    co_await real_sleep_ms(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "%s\n", format_transfer_progress(progress, true, std::chrono::steady_clock::now()).c_str());
  if (!run.list_legacy_skips && progress.legacy_skipped.load() > 0)
    std::fprintf(stderr, "(--list-legacy-skips names the skipped non-PEP-440 files)\n");
  // A run that copied nothing because of the default cooldown must say so: it looks broken otherwise.
  if (const auto held = progress.newer_held.load(); progress.files_copied.load() == 0 && held > 0) {
    const std::string cutoff = run.exclude_newer_text.value_or(std::string(config::kDefaultExcludeNewer));
    const std::string line =
        fmt::format("({} held back as newer than --exclude-newer \"{}\"{}; pass --exclude-newer \"\" to copy them)",
                    held == 1 ? std::string("1 file was") : fmt::format("{} files were", held), cutoff,
                    cutoff == config::kDefaultExcludeNewer ? ", the default of 7 days" : "");
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
  if (failed > 0) co_return refuse(fmt::format("{} package(s) failed to sync", failed));
  co_return Result<void>{};
}

}  // namespace marlith::sync
