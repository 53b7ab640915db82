// feature_steps.cpp: setting checks and the proxy's start-up half.
#include "server/feature_steps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "audit/denylist.hpp"
#include "platform/http_client.hpp"
#include "platform/url_reference.hpp"
#include "proxy/upstream_client.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "config/serve_settings.hpp"
#include "platform/ascii.hpp"

namespace marlith::startup {

namespace log = platform::log;

namespace {

// Turns start-up settings into the values and components the server runs on, or into an error that
// says why it cannot start. The spool directory and the stream threshold are checked on their own,
// while the proxy steps build on one another: the command line becomes mirror options, these are
// resolved against the configuration file into a scope, and the scope goes into the proxy's
// client. The exclude map comes after the proxy, because it reads the list back from a proxy that
// runs and resolves the settings itself only when there is none.
constexpr std::uint64_t kProxyStreamFloor = 65536;

// A plain bool cannot tell a switch left alone from one given as false. None stands for the first,
// so a value in the configuration file can still apply. `id` has to be the name under which the
// parser knows the switch.
std::optional<bool> explicit_switch(bool value, const cli::Matches& matches, std::string_view id) {
  if (!explicitly_set(matches, id)) return std::nullopt;
  return value;
}

}  // namespace

Result<void> check_spool_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Saved at once, since later library calls may overwrite errno before the message is built.
    const int err = errno;
    if (err == ENOENT) return fail(ErrorKind::InvalidInput, "--spool-dir {} does not exist", dir.string());
    return fail(ErrorKind::InvalidInput, "--spool-dir {}: {}", dir.string(), std::strerror(err));
  }
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidInput, "--spool-dir {} is not a directory", dir.string());
  // Creating a file in a directory takes both write and search permission, so both are asked for.
  // access() answers for the real user ID, not the effective one.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return fail(ErrorKind::InvalidInput, "--spool-dir {} is not writable: {}", dir.string(), std::strerror(errno));
  return {};
}

Result<std::optional<std::uint64_t>> parse_proxy_stream_threshold(std::string_view text) {
  const std::string_view t = platform::trim_unicode_white_space(text);
  if (t.empty() || platform::ascii::iequals(t, "off")) return std::optional<std::uint64_t>();
  auto size = config::parse_size("--proxy-stream-threshold", t);
  if (!size) return fail(std::move(size.error()));
  // parse_size can succeed and still hold no size, which is passed on as no threshold.
  if (!*size) return std::optional<std::uint64_t>();
  // The floor itself is allowed: 65536 passes, 65535 is refused.
  if (**size < kProxyStreamFloor) {
    return fail(ErrorKind::InvalidInput,
                "--proxy-stream-threshold must be at least {} bytes — the tail withheld until verification passes — "
                "but got {}. Use 'off' to serve every file the buffered way.",
                kProxyStreamFloor, **size);
  }
  return *size;
}

config::MirrorOptions serve_mirror_options(const MirrorArgs& a, const cli::Matches& m) {
  return config::MirrorOptions{
      .include_package = a.include_package,
      .include_packages_from = a.include_packages_from,
      .exclude_package = a.exclude_package,
      .exclude_packages_from = a.exclude_packages_from,
      .include_format = a.include_format,
      .include_python_tag = a.include_python_tag,
      .include_abi_tag = a.include_abi_tag,
      .include_platform_tag = a.include_platform_tag,
      .exclude_python_tag = a.exclude_python_tag,
      .exclude_abi_tag = a.exclude_abi_tag,
      .exclude_platform_tag = a.exclude_platform_tag,
      .exclude_newer = a.exclude_newer,
      .exclude_older = a.exclude_older,
      .exclude_python_below = a.exclude_python_below,
      .exclude_larger = a.exclude_larger,
      .exclude_dev = explicit_switch(a.exclude_dev, m, "exclude_dev"),
      .exclude_windows = explicit_switch(a.exclude_windows, m, "exclude_windows"),
      .exclude_prereleases = explicit_switch(a.exclude_prereleases, m, "exclude_prereleases"),
      .include_yanked = explicit_switch(a.include_yanked, m, "include_yanked"),
  };
}

std::string describe_proxy_scope(const config::MirrorFilters& scope) {
  // An include list that is present but empty reads as open, the same as none. Three included and
  // two excluded names give "3 package(s), 2 excluded".
  std::string text = scope.include && !scope.include->empty() ? fmt::format("{} package(s)", scope.include->size())
                                                              : std::string("open (any non-private package)");
  if (scope.exclude && !scope.exclude->empty()) text += fmt::format(", {} excluded", scope.exclude->size());
  return text;
}

Result<std::shared_ptr<proxy::ProxyState>> set_up_proxy(
    const ServeArgs& args, const config::UpstreamConfig& file_mirror, const cli::Matches& matches,
    boost::asio::any_io_executor executor, const std::function<Error(Error, std::string_view key)>& name_source) {
  if (!args.proxy_upstream) return std::shared_ptr<proxy::ProxyState>();
  auto scope = config::resolve_mirror_filters(serve_mirror_options(args.mirror, matches), &file_mirror, name_source);
  if (!scope) return fail(std::move(scope.error()));
  const std::string scope_text = describe_proxy_scope(*scope);
  const proxy::UpstreamSettings settings{.url = *args.proxy_upstream,
                                         .allow_insecure = args.allow_insecure_upstream,
                                         .allow_hosts = args.proxy_allow_host,
                                         .allow_cidrs = args.proxy_allow_cidr};
  auto built = proxy::build_upstream_client(std::move(executor), settings, std::move(*scope));
  // Said only once the upstream is accepted: a refused one must not look enabled.
  // The URL may carry the upstream's credentials; the log names it without them.
  if (built)
    log::info("marlith::app", "proxy enabled",
              {{"upstream", platform::without_url_credentials(*args.proxy_upstream)},
               {"scope", scope_text},
               {"stream_from", args.proxy_stream_threshold}});
  return built;
}

Result<worker::ExcludeMap> serve_exclude_map(const ServeArgs& args, const config::UpstreamConfig& file_mirror,
                                             const cli::Matches& matches, const proxy::ProxyState* upstream) {
  // The list the proxy was built with is reused, so that proxy and views enforce the same names.
  if (upstream) {
    if (!upstream->filters.exclude) return worker::ExcludeMap{};
    return audit::exclude_map_from_specs(*upstream->filters.exclude);
  }
  auto exclude = config::resolve_exclude_packages(serve_mirror_options(args.mirror, matches), &file_mirror);
  if (!exclude) return fail(std::move(exclude.error()));
  if (!*exclude) return worker::ExcludeMap{};
  return audit::exclude_map_from_specs(**exclude);
}

}  // namespace marlith::startup
