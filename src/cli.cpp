// cli.cpp: the definition of `marlith`'s command line and the readers of its records.
#include "cli.hpp"

#include <array>
#include <algorithm>
#include <type_traits>

#include "platform/process.hpp"

namespace marlith {

using cli::Arg;
using cli::ArgGroup;
using cli::ParseError;
using cli::ParseErrorKind;

// ---- value enumerations -------------------------------------------------------------

namespace {

// These four arrays are what all_values hands out, so they must be kept in step with the enums by
// hand. An enumerator left out here is neither offered to the parser by possible_values nor
// matched by parse_value_ignoring_case. The first element also decides the default text, so moving
// another value to the front changes the default.
constexpr std::array kLogFormats{LogFormat::Text, LogFormat::Json};
constexpr std::array kArtifactDeliveries{ArtifactDelivery::Auto, ArtifactDelivery::Redirect, ArtifactDelivery::Stream};
constexpr std::array kAccessLogFormats{AccessLogFormat::Structured, AccessLogFormat::Clf};
constexpr std::array kSourceKinds{SourceKind::Simple, SourceKind::Pypicloud};

// Builds a description with an empty alias list, so parse_value_ignoring_case can match these
// values by their name alone.
cli::PossibleValue value(std::string_view name, std::string_view help) {
  return cli::PossibleValue{std::string(name), std::string(help), {}, false};
}

// The name of the enumeration's first value, published once.
// (A function-local static is initialised once even with concurrent first callers.)
template <typename E>
const std::string& lazy_default() {
  // Each enumeration instantiates its own copy of this static, and the returned reference stays
  // valid because the string lives until the process ends. front() needs a non-empty value array.
  static const std::string text = describe(all_values<E>().front()).name;
  return text;
}

}  // namespace

// The "(default)" in the first text is written by hand, while the real default comes from the
// order of kLogFormats; change both together.
cli::PossibleValue log_format_value(LogFormat v) {
  switch (v) {
    case LogFormat::Text: return value("text", "Human-readable lines (default)");
    case LogFormat::Json: return value("json", "One JSON object per line, for log pipelines");
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum. Without it
  // such a value would run off the end of a function that must return something.
  platform::panic("LogFormat value without a description");
}

// The names given here are also the spellings that parse_value_ignoring_case compares with, so
// renaming one changes which texts are accepted: "REDIRECT" yields Redirect because it matches
// "redirect" once case is folded.
cli::PossibleValue artifact_delivery_value(ArtifactDelivery v) {
  switch (v) {
    case ArtifactDelivery::Auto:
      return value("auto",
                   "Per-client: redirect clients verified immune to presigned-URL churn (uv keys its cache by index + "
                   "filename), stream everyone else");
    case ArtifactDelivery::Redirect:
      return value("redirect", "Always 302 to presigned S3 URLs; this node never touches wheel bytes");
    case ArtifactDelivery::Stream:
      return value("stream", "Always proxy bytes through this node with immutable cache headers");
  }
  platform::panic("ArtifactDelivery value without a description");
}

cli::PossibleValue access_log_format_value(AccessLogFormat v) {
  switch (v) {
    case AccessLogFormat::Structured:
      return value("structured",
                   "One structured event per request on the `marlith::access` target \u2014 key=value in text mode, a "
                   "JSON object under `--log-format json`");
    case AccessLogFormat::Clf:
      return value("clf",
                   "Combined Log Format, written straight to stdout for log tooling (GoAccess/lnav/awstats). Bypasses "
                   "the diagnostic log's timestamp+level prefix, which those parsers can't read");
  }
  platform::panic("AccessLogFormat value without a description");
}

// Unlike the other three enumerations, this one has no default-text function, so the order of
// kSourceKinds decides only the order of listing and matching.
cli::PossibleValue source_kind_value(SourceKind v) {
  switch (v) {
    case SourceKind::Simple: return value("simple", "Standards-based PEP 691 Simple API");
    case SourceKind::Pypicloud:
      return value("pypicloud", "Pypicloud's `/api/package/` API. Valid only for private migration");
  }
  platform::panic("SourceKind value without a description");
}

// The spans point at arrays with static storage, so callers may keep them. The specialisations are
// declared in the header so that templates such as lazy_default use them rather than the undefined
// primary template.
template <>
std::span<const LogFormat> all_values<LogFormat>() { return kLogFormats; }
template <>
std::span<const ArtifactDelivery> all_values<ArtifactDelivery>() { return kArtifactDeliveries; }
template <>
std::span<const AccessLogFormat> all_values<AccessLogFormat>() { return kAccessLogFormats; }
template <>
std::span<const SourceKind> all_values<SourceKind>() { return kSourceKinds; }

// Compares byte by byte without consulting the locale. Only A to Z are folded, so bytes of
// non-ASCII characters must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Besides being a quick way out, equal lengths are what keep b[i] in range in the loop, which is
  // bounded by a's size alone.
  if (a.size() != b.size()) return false;
  // For example, 'J' is 74, and 74 - 65 + 97 gives 106, which is 'j'; a digit or a hyphen passes
  // through unchanged.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

const std::string& default_log_format() { return lazy_default<LogFormat>(); }
const std::string& default_artifact_delivery() { return lazy_default<ArtifactDelivery>(); }
const std::string& default_access_log_format() { return lazy_default<AccessLogFormat>(); }

// ---- texts ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kAbout =
    "Ultra-fast self-hosted PyPI server and mirror \u2014 private index, proxy cache, supply-chain defense. One "
    "binary, no database.";

constexpr std::string_view kConfigHelp =
    "Path to a marlith.toml (defaults to ./marlith.toml when present). Read by every subcommand: `serve`/`sync` use "
    "the full file, and the maintenance commands (`verify-index`/`rebuild-index`) read the `[serve]` storage "
    "selection so they target the same backend the server does. CLI/env values take precedence over the file. "
    "`global` so it may sit before or after the subcommand";

constexpr std::string_view kLogFormatHelp =
    "Log output format: `text` (human-readable) or `json` (one object per line, for log pipelines). Applies to every "
    "subcommand; `global` so it may sit before or after the subcommand";

// Ends with a full stop because the long texts splice it in front of further sentences, separated
// by a single space.
constexpr std::string_view kMaintenanceTarget =
    "Run on a server node against the same storage backend `serve` uses (it reads the `[serve]` storage config from "
    "--config / marlith.toml).";

// The short text is a view and must refer to storage that outlives the table, which the literals
// and constants used here do. The long text owns its string because it is formatted at run time;
// nullopt means the subcommand has no separate long text.
struct SubcommandText {
  std::string_view about;
  std::optional<std::string> long_about;
};

std::string paragraphs(std::string_view first, std::string_view second) {
  return fmt::format("{}\n\n{}", first, second);
}

// These shared constants serve twice, as the short text and as the first paragraph of the long
// one, so an edit shows up in both.
constexpr std::string_view kVerifyIndexAbout =
    "Server maintenance: recompute every index from truth and diff against what storage serves (read-only); exits "
    "nonzero on any divergence";
constexpr std::string_view kRebuildIndexAbout =
    "Server maintenance: rebuild every materialized view from truth, unconditionally. Run after restoring a backup "
    "or editing storage out-of-band";
constexpr std::string_view kVerifyChainAbout =
    "Server maintenance: replay the tamper-evident checkpoint chain against storage and report any artifact that "
    "was rewritten or vanished out-of-band (read-only); exits nonzero on any violation";
constexpr std::string_view kHealthcheckAbout =
    "Probe a running server's `/health` and exit 0 (healthy) or 1 (unreachable / unhealthy)";
constexpr std::string_view kCreateTokenAbout =
    "Mint a short-lived (5-minute) install token from a running server, stamped with auto-detected repo/commit/user "
    "for attribution";

// The about and long-about texts of the ten subcommands, in variant order.
std::array<SubcommandText, 10> subcommand_texts() {
  // Rows are matched to subcommands by position alone. A row put in the wrong place still compiles
  // and gives a subcommand another one's help, and a dropped row leaves an empty one at the end.
  return {{
      {"Run the Marlith server (the primary, day-to-day command)", std::nullopt},
      {"Mirror packages from PyPI (or another source) into a Marlith instance", std::nullopt},
      {kVerifyIndexAbout,
       paragraphs(kVerifyIndexAbout,
                  fmt::format("{} Whole-corpus scan: cost scales with corpus, not churn. S3 rule of thumb: ~$0.5 and ~20 "
                              "min per million files (single node, default concurrency; read-only). The daily `serve` "
                              "audit stays seconds/pennies via fingerprints.",
                              kMaintenanceTarget))},
      {kRebuildIndexAbout,
       paragraphs(fmt::format("{}.", kRebuildIndexAbout),
                  fmt::format("{} Whole-corpus scan and rewrite: cost scales with corpus, not churn. S3 rule of thumb: "
                              "~$1-1.5 and ~20-30 min per million files (single node, default concurrency). To only "
                              "check for drift, use read-only `verify-index`.",
                              kMaintenanceTarget))},
      {kVerifyChainAbout,
       paragraphs(kVerifyChainAbout,
                  fmt::format("{} Catches the one attack every other check misses: an attacker with your storage "
                              "credentials rewriting an artifact and its recorded sha256 together. Files present in "
                              "storage but not yet committed to the chain are fine \u2014 the chain lags truth by at "
                              "most one audit.",
                              kMaintenanceTarget))},
      {kHealthcheckAbout,
       paragraphs(fmt::format("{}.", kHealthcheckAbout),
                  "Self-contained \u2014 no `curl`/`wget` \u2014 so the slim container image can use it as its "
                  "`HEALTHCHECK` and orchestrators can reuse it as a liveness probe.")},
      {kCreateTokenAbout,
       paragraphs(fmt::format("{}.", kCreateTokenAbout),
                  "Prints the token to stdout (everything else to stderr), so it pipes: `export "
                  "UV_INDEX_MARLITH_PASSWORD=$(marlith create-token --url \u2026)` with username `__token__`. Default "
                  "role is reader.")},
      {"Work with marlith.toml \u2014 currently just `config init`", std::nullopt},
      {"Deliberate package-origin maintenance", std::nullopt},
      {"Deliberate multi-bucket topology maintenance", std::nullopt},
  }};
}

// The index of a name here selects its entry in subcommand_texts and in the kDefine table of
// define_commands, so all three must be changed together. The spellings must also agree with the
// comparisons in read_command, which goes by name and not by index.
constexpr std::array<std::string_view, 10> kCommandNames{
    "serve",       "sync",        "verify-index", "rebuild-index", "verify-chain",
    "healthcheck", "create-token", "config",      "origin",        "buckets",
};

// Options follow one convention: long flag from the id, variable MARLITH_<ID>.
Arg option(std::string id) {
  // The id is copied rather than moved because the loop below still reads it to build the variable
  // name.
  Arg a = Arg::option(id);
  std::string env = "MARLITH_";
  // Only a to z are raised, so underscores survive: "log_format" becomes MARLITH_LOG_FORMAT.
  for (char c : id) env += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  a.env(std::move(env));
  return a;
}

ArgGroup group(std::string id, std::vector<std::string> members = {}) { return ArgGroup{std::move(id), std::move(members)}; }

// Used by the readers when a value that the definition marks as required, or supplies with a
// default, is absent from the matches, so the caller gets a parse error instead of a half-filled
// record.
ParseError missing_argument(std::string_view id) {
  return ParseError::bare(ParseErrorKind::MissingRequiredArgument,
                          fmt::format("the following required argument was not provided: {}", id));
}

ParseError missing_subcommand() {
  return ParseError::bare(ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
}

ParseError unknown_subcommand(std::string_view name) {
  return ParseError::bare(ParseErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name));
}

// A group command (config, origin, buckets): its one nested subcommand is required,
// and given alone it shows its help.
cli::Command group_command(cli::Command cmd, std::string group_id, cli::Command nested) {
  // The builder calls change cmd in place, which is why their results can be ignored and cmd
  // itself returned. The nested command must arrive fully defined, since it is moved in here.
  cmd.group(group(std::move(group_id)));
  cmd.subcommand(std::move(nested));
  cmd.subcommand_required().arg_required_else_help();
  return cmd;
}

}  // namespace

std::span<const std::string_view> command_names() { return kCommandNames; }

// ---- definitions ---------------------------------------------------------------------

cli::Command cli_command() { return define_cli(cli::Command("marlith")); }

cli::Command define_cli(cli::Command cmd) {
  // The member names are the ids of the two options added further down; renaming an option means
  // renaming it here and in read_cli as well.
  cmd.group(group("Cli", {"config", "log_format"}));
  cmd = define_commands(std::move(cmd));
  cmd.arg(option("config").path().global().help(std::string(kConfigHelp)));
  // Choices and default come from the same value table, so the default is sure to be one of the
  // accepted choices. read_cli takes the result back as a LogFormat under the same id.
  cmd.arg(option("log_format")
              .choices(possible_values<LogFormat>())
              .default_value(default_log_format())
              .global()
              .help(std::string(kLogFormatHelp)));
  cmd.about(std::string(kAbout));
  cmd.version(fmt::format("{} ({})", MARLITH_VERSION, MARLITH_REVISION));
  cmd.arg_required_else_help();
  return cmd;
}

cli::Command define_commands(cli::Command cmd) {
  using Define = cli::Command (*)(cli::Command);
  // Entries are plain function pointers, which a lambda without captures converts to. They follow
  // the order of kCommandNames; a missing entry would leave a null pointer at the end that the
  // loop then calls. The lambda stands in for rebuild-index, whose definition is just its group
  // plus the storage options.
  static constexpr std::array<Define, 10> kDefine{
      define_serve_args,
      define_sync_args,
      define_verify_args,
      [](cli::Command c) {
        c.group(group("RebuildIndexArgs"));
        return define_storage_args(std::move(c));
      },
      define_verify_chain_args,
      define_healthcheck_args,
      define_create_token_args,
      define_config_args,
      define_origin_args,
      define_buckets_args,
  };
  auto texts = subcommand_texts();
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    // The definition runs first and the texts are set afterwards, so the table has the last word.
    // This matters for serve, whose define function sets texts of its own.
    cli::Command sub = kDefine[i](cli::Command(std::string(kCommandNames[i])));
    sub.about(std::string(texts[i].about));
    // Moving is fine because texts is a local table and each row is visited once; nullopt is
    // passed on for subcommands without a long text.
    sub.long_about(std::move(texts[i].long_about));
    cmd.subcommand(std::move(sub));
  }
  return cmd;
}

// Composes serve from the three shared option groups. read_serve_args reads the same three groups
// back, so a group added to one must be added to the other.
cli::Command define_serve_args(cli::Command cmd) {
  cmd.group(group("ServeArgs"));
  cmd = define_storage_args(std::move(cmd));
  cmd = define_private_args(std::move(cmd));
  cmd = define_mirror_args(std::move(cmd));
  // These texts hold for a caller that uses this function directly; define_commands sets the ones
  // from its table afterwards.
  cmd.about("`Marlith` - A fast, reliable, and scalable `PyPI` server");
  cmd.long_about(std::nullopt);
  return cmd;
}

// Shared by serve, verify-index, rebuild-index, verify-chain, origin release and buckets migrate,
// so an option added here appears on all six. It reaches the records only once read_storage_args
// also takes it out of the matches.
cli::Command define_storage_args(cli::Command cmd) {
  cmd.group(group("StorageArgs"));
  return cmd;
}

// Shared by serve and sync, with read_private_args as its counterpart; an option placed here must
// make sense for both.
cli::Command define_private_args(cli::Command cmd) {
  cmd.group(group("PrivateArgs"));
  return cmd;
}

cli::Command define_mirror_args(cli::Command cmd) {
  cmd.group(group("MirrorArgs"));
  return cmd;
}

cli::Command define_sync_args(cli::Command cmd) {
  cmd.group(group("SyncArgs"));
  return define_private_args(std::move(cmd));
}

cli::Command define_verify_args(cli::Command cmd) {
  cmd.group(group("VerifyArgs"));
  return define_storage_args(std::move(cmd));
}

cli::Command define_verify_chain_args(cli::Command cmd) {
  cmd.group(group("VerifyChainArgs"));
  return define_storage_args(std::move(cmd));
}

// The url gets neither a default nor a required mark, so it may be absent. The record then holds
// nullopt, and the fallback address described in the help is left to whoever uses the record.
cli::Command define_healthcheck_args(cli::Command cmd) {
  cmd.group(group("HealthcheckArgs", {"url"}));
  // option() first derives MARLITH_URL from the id; the second env call names a variable specific
  // to this subcommand, while the url of create-token keeps the derived one.
  cmd.arg(option("url").env("MARLITH_HEALTHCHECK_URL").help(
      "URL to probe. Defaults to `http://127.0.0.1:<port>/health`, where the port is the one `serve` binds: "
      "`MARLITH_BIND_ADDR`, else the config file's `[serve] bind-addr`, else 8080"));
  return cmd;
}

// The group members repeat the ids of the options below, and read_create_token_args looks the
// values up by those same ids.
cli::Command define_create_token_args(cli::Command cmd) {
  cmd.group(group("CreateTokenArgs", {"url", "role", "auth", "repo", "commit", "user"}));
  cmd.arg(option("url").required().help("Server base URL, e.g. `http://localhost:8080`"));
  // Built with Arg::option rather than the local helper, so no MARLITH_ROLE variable is attached;
  // repo, commit and user are treated the same way. The default means the reader normally finds a
  // role even when the user gives none.
  cmd.arg(Arg::option("role").default_value("reader").help(
      "Role to request: `reader` (default), `uploader`, or `admin`. Cannot exceed what `--auth` grants"));
  // This option can come from MARLITH_AUTH, which would hold a user:pass pair, so its current
  // value is marked as hidden.
  cmd.arg(option("auth").hide_env_value().help(
      "Credential to authenticate the mint request, as `user:pass`. Omit on an open (public-read) server when "
      "requesting a reader token"));
  cmd.arg(Arg::option("repo").help("Override the auto-detected repository URL (`git remote get-url origin`)"));
  cmd.arg(Arg::option("commit").help("Override the auto-detected commit (`git rev-parse --short HEAD`)"));
  cmd.arg(Arg::option("user").help("Override the auto-detected user (`$USER`, else `id -un`)"));
  return cmd;
}

// The nested command takes no options of its own, so read_config_command needs only its name.
cli::Command define_config_init_command(cli::Command cmd) {
  cli::Command init("init");
  init.about(
      "Print an annotated marlith.toml to stdout. Every knob is present, commented out with its default, so you `> "
      "marlith.toml` and uncomment the lines you want");
  cmd.subcommand(std::move(init));
  return cmd;
}

// Takes the same steps as group_command, but the nested command is attached by
// define_config_init_command, which extends its parent instead of returning a finished child.
cli::Command define_config_args(cli::Command cmd) {
  cmd.group(group("ConfigArgs"));
  cmd = define_config_init_command(std::move(cmd));
  cmd.subcommand_required().arg_required_else_help();
  return cmd;
}

// The package is positional and required, and the storage options are added to the same nested
// command, so they are given after `release` and read from its matches, not from those of
// `origin`.
cli::Command define_origin_release_args(cli::Command cmd) {
  cmd.group(group("OriginReleaseArgs", {"package"}));
  cmd.arg(Arg::positional("package").required().help("Package name to release (PEP 503 normalization is applied)"));
  return define_storage_args(std::move(cmd));
}

// The nested name "release" is compared literally in read_origin_command, so the two spellings
// must stay the same.
cli::Command define_origin_args(cli::Command cmd) {
  cli::Command release = define_origin_release_args(cli::Command("release"));
  release.about(
      "Release an empty package claim for deliberate private/mirror repurposing. Every configured bucket must be "
      "reachable and empty");
  release.long_about(std::nullopt);
  return group_command(std::move(cmd), "OriginArgs", std::move(release));
}

cli::Command define_buckets_migrate_args(cli::Command cmd) {
  cmd.group(group("BucketsMigrateArgs"));
  return define_storage_args(std::move(cmd));
}

// The nested name "migrate" must match the one tested in read_buckets_command.
cli::Command define_buckets_args(cli::Command cmd) {
  cli::Command migrate = define_buckets_migrate_args(cli::Command("migrate"));
  migrate.about(
      "Bump the topology generation and conditionally re-stamp every reachable configured bucket after adding, "
      "removing, or reordering buckets");
  migrate.long_about(std::nullopt);
  return group_command(std::move(cmd), "BucketsArgs", std::move(migrate));
}

// ---- reading back ----------------------------------------------------------------------

CliResult<Cli> read_cli(cli::Matches& m) {
  Cli out;
  // The name is only looked at here, and read_command then takes the subcommand out. With no
  // subcommand, or one outside kCommandNames, command stays empty and no error is raised, so
  // callers must handle an empty command.
  if (auto name = m.subcommand_name();
      name && std::find(kCommandNames.begin(), kCommandNames.end(), *name) != kCommandNames.end()) {
    auto command = read_command(m);
    if (!command) return std::unexpected(std::move(command.error()));
    out.command = std::move(*command);
  }
  out.config = m.take_path("config");
  // The definition supplies a default, so a miss here means the matches hold no usable log_format
  // at all, and it is reported as an error rather than replaced by the record's initial value.
  auto format = m.take_choice<LogFormat>("log_format");
  if (!format) return std::unexpected(missing_argument("log_format"));
  out.log_format = *format;
  return out;
}

// Turns the chosen subcommand into its variant by comparing names one after another. Unlike
// read_cli, it treats an absent or unknown subcommand as an error. A new subcommand needs a branch
// here as well as its place in the tables and in the Command variant.
CliResult<Command> read_command(cli::Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  // Refers into sub, so sub must stay alive until the chosen reader has finished; the boxed lambda
  // below captures this reference.
  auto& sm = sub->matches;
  const std::string& name = sub->name;
  // Boxes a record read by `reader` into the variant `V`.
  auto boxed = [&sm]<typename V>(std::type_identity<V>, auto reader) -> CliResult<Command> {
    auto r = reader(sm);
    // An error from the reader is passed on before anything is allocated.
    if (!r) return std::unexpected(std::move(r.error()));
    return Command(V{std::make_unique<std::remove_cvref_t<decltype(*r)>>(std::move(*r))});
  };
  if (name == "serve") return boxed(std::type_identity<commands::Serve>{}, read_serve_args);
  if (name == "sync") return boxed(std::type_identity<commands::Sync>{}, read_sync_args);
  if (name == "verify-index") return boxed(std::type_identity<commands::VerifyIndex>{}, read_verify_args);
  if (name == "rebuild-index")
    return boxed(std::type_identity<commands::RebuildIndex>{}, [](cli::Matches& m) -> CliResult<RebuildIndexArgs> {
      // The parameter m hides the outer one and is bound to sm, so the storage options come from
      // the subcommand's own matches.
      auto storage = read_storage_args(m);
      if (!storage) return std::unexpected(std::move(storage.error()));
      return RebuildIndexArgs{std::move(*storage)};
    });
  if (name == "verify-chain") return boxed(std::type_identity<commands::VerifyChain>{}, read_verify_chain_args);
  // Cannot fail, because an absent url is a valid outcome; the record is stored by value, so boxed
  // is not used.
  if (name == "healthcheck") return Command(commands::Healthcheck{HealthcheckArgs{sm.take_string("url")}});
  // CreateToken holds its record directly rather than through a unique_ptr, so the error check and
  // the wrapping are written out here.
  if (name == "create-token") {
    auto r = read_create_token_args(sm);
    if (!r) return std::unexpected(std::move(r.error()));
    return Command(commands::CreateToken{std::move(*r)});
  }
  if (name == "config") {
    auto r = read_config_command(sm);
    if (!r) return std::unexpected(std::move(r.error()));
    // Copied rather than moved, since ConfigArgs is nothing more than a small enum value.
    return Command(commands::Config{*r});
  }
  if (name == "origin") return boxed(std::type_identity<commands::Origin>{}, read_origin_command);
  if (name == "buckets") return boxed(std::type_identity<commands::Buckets>{}, read_buckets_command);
  return std::unexpected(unknown_subcommand(name));
}

// Reads the groups in turn and stops at the first error, so a partly filled record is never
// returned.
CliResult<ServeArgs> read_serve_args(cli::Matches& m) {
  ServeArgs out;
  auto storage = read_storage_args(m);
  if (!storage) return std::unexpected(std::move(storage.error()));
  out.storage = std::move(*storage);
  auto private_names = read_private_args(m);
  if (!private_names) return std::unexpected(std::move(private_names.error()));
  out.private_names = std::move(*private_names);
  auto mirror = read_mirror_args(m);
  if (!mirror) return std::unexpected(std::move(mirror.error()));
  out.mirror = std::move(*mirror);
  return out;
}

// These three groups have no options yet, so the matches are ignored and the result is always a
// value. They still return CliResult and their callers still check it, so an option that can fail
// may be added without changing any signature.
CliResult<StorageArgs> read_storage_args(cli::Matches&) { return StorageArgs{}; }
CliResult<PrivateArgs> read_private_args(cli::Matches&) { return PrivateArgs{}; }
CliResult<MirrorArgs> read_mirror_args(cli::Matches&) { return MirrorArgs{}; }

// Takes the private options alone, matching define_sync_args, which adds no storage or mirror
// group.
CliResult<SyncArgs> read_sync_args(cli::Matches& m) {
  auto private_names = read_private_args(m);
  if (!private_names) return std::unexpected(std::move(private_names.error()));
  return SyncArgs{std::move(*private_names)};
}

CliResult<VerifyArgs> read_verify_args(cli::Matches& m) {
  auto storage = read_storage_args(m);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return VerifyArgs{std::move(*storage)};
}

CliResult<VerifyChainArgs> read_verify_chain_args(cli::Matches& m) {
  auto storage = read_storage_args(m);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return VerifyChainArgs{std::move(*storage)};
}

// Only url and role can raise an error. The remaining four are handed over as optionals, so
// nullopt tells the user of the record that the value was not given.
CliResult<CreateTokenArgs> read_create_token_args(cli::Matches& m) {
  CreateTokenArgs out;
  auto url = m.take_string("url");
  if (!url) return std::unexpected(missing_argument("url"));
  out.url = std::move(*url);
  // The definition defaults this to "reader", so the check guards against matches that did not
  // come from that definition.
  auto role = m.take_string("role");
  if (!role) return std::unexpected(missing_argument("role"));
  out.role = std::move(*role);
  out.auth = m.take_string("auth");
  out.repo = m.take_string("repo");
  out.commit = m.take_string("commit");
  out.user = m.take_string("user");
  return out;
}

// Maps the nested name to an enum value instead of a record, as init carries no options. A further
// config command needs a new enumerator, a branch here and a nested definition.
CliResult<ConfigArgs> read_config_command(cli::Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  if (sub->name == "init") return ConfigArgs{ConfigCommand::Init};
  return std::unexpected(unknown_subcommand(sub->name));
}

// Expects the matches of the nested `release` command, since that is where the package and the
// storage options were defined. The package is returned as typed; the normalization mentioned in
// its help is not applied here.
CliResult<OriginReleaseArgs> read_origin_release_args(cli::Matches& m) {
  OriginReleaseArgs out;
  auto package = m.take_string("package");
  if (!package) return std::unexpected(missing_argument("package"));
  out.package = std::move(*package);
  auto storage = read_storage_args(m);
  if (!storage) return std::unexpected(std::move(storage.error()));
  out.storage = std::move(*storage);
  return out;
}

CliResult<OriginArgs> read_origin_command(cli::Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  // The name is checked before any options are read, so an unknown nested command is reported as
  // such and not as a missing package.
  if (sub->name != "release") return std::unexpected(unknown_subcommand(sub->name));
  auto args = read_origin_release_args(sub->matches);
  if (!args) return std::unexpected(std::move(args.error()));
  // The inner braces build an OriginRelease, which becomes the single alternative of the
  // OriginCommand variant; adding an alternative also means replacing the one-name test above.
  return OriginArgs{OriginRelease{std::move(*args)}};
}

CliResult<BucketsMigrateArgs> read_buckets_migrate_args(cli::Matches& m) {
  auto storage = read_storage_args(m);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return BucketsMigrateArgs{std::move(*storage)};
}

// Follows the same steps as read_origin_command: take the nested command, check its name, read its
// record from its own matches and wrap it in the variant.
CliResult<BucketsArgs> read_buckets_command(cli::Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  if (sub->name != "migrate") return std::unexpected(unknown_subcommand(sub->name));
  auto args = read_buckets_migrate_args(sub->matches);
  if (!args) return std::unexpected(std::move(args.error()));
  return BucketsArgs{BucketsMigrate{std::move(*args)}};
}

}  // namespace marlith
