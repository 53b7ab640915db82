// cli.cpp: the definition of `marlith`'s command line and the readers of its records.
#include "cli/cli.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <type_traits>

#include "config/serve_options.hpp"
#include "config/shared_options.hpp"
#include "config/sync_options.hpp"
#include "platform/process.hpp"
#include "platform/version.hpp"

namespace marlith {

using cli::Arg;
using cli::ArgGroup;
using cli::ParseError;
using cli::ParseErrorKind;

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

// Inserted by `subcommand_texts` into the long texts of `verify-index`, `rebuild-index` and
// `verify-chain`, so an edit here changes the help of all three.
constexpr std::string_view kMaintenanceTarget =
    "Run on a server node against the same storage backend `serve` uses (it reads the `[serve]` storage config from "
    "--config / marlith.toml).";

// `about` is a view, so it must point at text with static lifetime, such as the literals above;
// `long_about` owns its string because those texts are formatted at run time. An empty
// `long_about` is passed on as such and clears any long text that a define function left on the
// command.
struct SubcommandText {
  std::string_view about;
  std::optional<std::string> long_about;
};

// Puts one blank line between the two texts, so "a" and "b" become "a\n\nb". It adds no
// punctuation; callers that want a full stop after the first text format it in.
std::string paragraphs(std::string_view first, std::string_view second) {
  return fmt::format("{}\n\n{}", first, second);
}

// Serves both as the short help and as the first paragraph of the long help, which keeps the two
// from drifting apart. The four constants below are used the same way.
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
  return {{
      {"Run the Marlith server (the primary, day-to-day command)", std::nullopt},
      {"Mirror packages from PyPI (or another source) into a Marlith instance", std::nullopt},
      {kVerifyIndexAbout,
       paragraphs(
           kVerifyIndexAbout,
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
                  "Self-contained \u2014 no `curl`/`wget` \u2014 so an image you build around the binary can use "
                  "it as its `HEALTHCHECK` and orchestrators can reuse it as a liveness probe.")},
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

// This order is shared with `subcommand_texts`, with `kDefine` in `define_commands` and with the
// alternatives of `Command`. For example, index 3 is "rebuild-index", defined by `kDefine[3]` and
// described by `texts[3]`. Reading back goes by spelling instead, so a name added here also needs
// a branch in `read_command`, or parsing it ends in the unknown-subcommand error.
constexpr std::array<std::string_view, 10> kCommandNames{
    "serve",       "sync",         "verify-index", "rebuild-index", "verify-chain",
    "healthcheck", "create-token", "config",       "origin",        "buckets",
};

// Options follow one convention: long flag from the id, variable MARLITH_<ID>.
Arg option(std::string id) { return option_arg(std::move(id)); }

// A switch with its MARLITH_<ID> variable.
Arg flag(std::string id) { return switch_arg(std::move(id)); }

// With no members given, the group is registered by its id alone, as is done for `ServeArgs`,
// `RebuildIndexArgs` and the commands that only hold subcommands.
ArgGroup group(std::string id, std::vector<std::string> members = {}) {
  return ArgGroup{std::move(id), std::move(members)};
}

// Raised by the readers, after parsing, when a value that must be there was not. The message shows
// the option's id and not its flag, for instance `log_format`.
ParseError missing_argument(std::string_view id) {
  return ParseError::bare(ParseErrorKind::MissingRequiredArgument,
                          fmt::format("the following required argument was not provided: {}", id));
}

// Used at both levels: by `read_command` for the program itself and by the `config`, `origin` and
// `buckets` readers for their nested command.
ParseError missing_subcommand() {
  return ParseError::bare(ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
}

ParseError unknown_subcommand(std::string_view name) {
  return ParseError::bare(ParseErrorKind::InvalidSubcommand,
                          fmt::format("the subcommand '{}' wasn't recognized", name));
}

// One option of a record: how it is defined and how its value is read back into the
// field, generated together from the field's type so the two cannot disagree.
template <typename R>
struct Member {
  // `member_ids` skips entries without an id, so an outer group does not list the options of a
  // group embedded in it.
  std::optional<std::string> id;  // none for an embedded group
  // Changes the command in place, for an option by adding it and for an embedded group by
  // replacing the command with the extended one.
  std::function<void(cli::Command&)> define;
  // An empty result means success and a set one carries the error, the reverse of how a
  // `CliResult` tests as a condition.
  std::function<std::optional<ParseError>(cli::Matches&, R&)> read;
};

// Order matters twice: options are added to the command in this order, and they are read in this
// order, so the first failing entry decides which error is reported.
template <typename R>
using Members = std::vector<Member<R>>;

// Marks the enums that `field` treats as a fixed set of choices, either plain or wrapped in
// `std::optional`. A plain enum field whose type has no specialization here does not compile,
// because `field` then looks for its `value_type`. `LogFormat` is not listed since `define_cli`
// and `read_cli` handle it by hand.
template <typename T>
struct is_choice : std::false_type {};
template <>
struct is_choice<ArtifactDelivery> : std::true_type {};
template <>
struct is_choice<AccessLogFormat> : std::true_type {};
template <>
struct is_choice<SourceKind> : std::true_type {};

// The field's type decides the value kind and the take.
template <typename R, typename T>
Member<R> field(T R::*f, Arg a) {
  using Text = std::string;
  using Path = std::filesystem::path;
  // The order of these tests matters. The last one names `T::value_type`, which integers, `bool`
  // and enums do not have, so those must be matched earlier; once a branch is taken, the later
  // conditions are not instantiated. A 32-bit field is parsed as a signed 64-bit number limited to
  // 0 through 4294967295, so 4294967296 is refused while parsing and is not wrapped to 0. `a` is a
  // copy, so the caller's table row keeps its own argument unchanged.
  if constexpr (std::is_same_v<T, std::optional<Text>> || std::is_same_v<T, Text>) a.text();
  else if constexpr (std::is_same_v<T, std::optional<Path>>) a.path();
  else if constexpr (std::is_same_v<T, std::vector<Text>>) a.text().multiple();
  else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) a.boolean();
  else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::optional<std::uint64_t>>)
    a.unsigned64();
  else if constexpr (std::is_same_v<T, std::uint32_t>) a.signed64(0, std::numeric_limits<std::uint32_t>::max());
  else if constexpr (std::is_same_v<T, std::int64_t>) a.signed64();
  else if constexpr (is_choice<T>::value) a.choices(possible_values<T>());
  else if constexpr (is_choice<typename T::value_type>::value) a.choices(possible_values<typename T::value_type>());
  else static_assert(sizeof(T) == 0, "no value kind for this field type");

  // Copied out before `a` is moved into the define closure below. The reader needs the id too, and
  // holding its own copy lets the member outlive the table row it came from.
  std::string id = a.id();
  auto read = [f, id](cli::Matches& m, R& r) -> std::optional<ParseError> {
    // A value the definition always supplies (a default, or a switch's false).
    auto required = [&](auto v) -> std::optional<ParseError> {
      // Fields that are not optional come through here. Without this check an absent value would
      // leave the field at its initial state, and the caller could not tell that from a given
      // value.
      if (!v) return missing_argument(id);
      // The cast does real work for 32-bit fields, whose value arrives as a signed 64-bit number.
      // The limits set at definition make it lossless: 4294967295 is the largest value that gets
      // here. For the other types it converts to the same type.
      r.*f = static_cast<T>(*v);
      return std::nullopt;
    };
    // This ladder must agree with the one above, type by type: a field defined with `unsigned64`
    // is taken with `take_u64`, and one defined with `choices` is taken with `take_choice` of the
    // same enum. A new field type therefore needs a branch in both. Optional fields are assigned
    // directly, so an absent value leaves them empty and is no error.
    if constexpr (std::is_same_v<T, std::optional<Text>>) r.*f = m.take_string(id);
    else if constexpr (std::is_same_v<T, Text>) return required(m.take_string(id));
    else if constexpr (std::is_same_v<T, std::optional<Path>>) r.*f = m.take_path(id);
    else if constexpr (std::is_same_v<T, std::vector<Text>>) r.*f = m.take_strings(id);
    else if constexpr (std::is_same_v<T, bool>) return required(m.take_bool(id));
    else if constexpr (std::is_same_v<T, std::optional<bool>>) r.*f = m.take_bool(id);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return required(m.take_u64(id));
    else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) r.*f = m.take_u64(id);
    else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int64_t>)
      return required(m.take_i64(id));  // the parser has checked the range
    else if constexpr (is_choice<T>::value) return required(m.take_choice<T>(id));
    else r.*f = m.take_choice<typename T::value_type>(id);
    return std::nullopt;
  };
  // The closure is not mutable, so its argument is const and is handed over without being moved
  // from. The same member can therefore define more than one command.
  return Member<R>{id, [a = std::move(a)](cli::Command& c) { c.arg(a); }, std::move(read)};
}

// An embedded group: its definition and reader, at its place among the options.
template <typename R, typename G>
Member<R> embed(G R::*f, cli::Command (*define)(cli::Command), CliResult<G> (*read)(cli::Matches&)) {
  // The define function takes and returns the command by value, so it is moved out and the result
  // is assigned back; dropping the assignment would leave a moved-from command. It adds more than
  // options: the shared groups also set the about text and clear the long one, so whoever embeds
  // them must set its own texts afterwards.
  return Member<R>{std::nullopt, [define](cli::Command& c) { c = define(std::move(c)); },
                   [f, read](cli::Matches& m, R& r) -> std::optional<ParseError> {
                     // Reads from the same parse result as the surrounding record, because the
                     // group's options sit flat beside the record's own and not under a nested
                     // command.
                     auto g = read(m);
                     // On failure the group's error is passed on as it is and the record's field
                     // is left untouched.
                     if (!g) return std::move(g.error());
                     r.*f = std::move(*g);
                     return std::nullopt;
                   }};
}

// Lists the record's own options only. For `verify_members`, which holds the storage group and one
// switch, the result is just "deep".
template <typename R>
std::vector<std::string> member_ids(const Members<R>& members) {
  std::vector<std::string> ids;
  for (const auto& m : members)
    if (m.id) ids.push_back(*m.id);
  return ids;
}

template <typename R>
cli::Command define_members(cli::Command cmd, const Members<R>& members) {
  // Runs each definition in turn on the same command, so where two of them set the same text, as
  // embedded groups do with the about text, the later one has the last word.
  for (const auto& m : members) m.define(cmd);
  return cmd;
}

// Defines the members and groups them under `name`, as every argument struct is grouped.
template <typename R>
cli::Command define_grouped(cli::Command cmd, std::string name, const Members<R>& members) {
  // The group refers to its members by id, so it is registered before the options themselves are
  // added. The id list is built from the same members that are defined on the next line, which
  // keeps the two in step.
  cmd.group(group(std::move(name), member_ids(members)));
  return define_members(std::move(cmd), members);
}

template <typename R>
CliResult<R> read_members(cli::Matches& m, const Members<R>& members) {
  // Starts from a default-constructed record that each member fills in. At the first error the
  // partly filled record is dropped, but values already taken out of `m` are not put back, so a
  // failed read should not be repeated on the same parse result.
  R out;
  for (const auto& member : members)
    if (auto e = member.read(m, out)) return std::unexpected(std::move(*e));
  return out;
}

// ---- the option tables ----------------------------------------------------------------

// One member per row of an option table.
template <typename Row>
Member<typename Row::Args> row_member(const Row& o) {
  // The row stores its field pointer in a variant, one alternative per field type. The generic
  // lambda is instantiated for each alternative, which gives `field` the exact type it needs to
  // pick the value kind at compile time, although the row is chosen at run time.
  return std::visit([&o](auto f) { return field(f, o.arg); }, o.field);
}

template <typename Row>
Members<typename Row::Args> table_members(const std::vector<Row>& rows) {
  Members<typename Row::Args> out;
  for (const Row& o : rows) out.push_back(row_member(o));
  return out;
}

// These lists are rebuilt from their tables on every call, once to define and again to read. As
// both sides start from the same table, adding a row there is enough to have the option both
// parsed and stored.
Members<StorageArgs> storage_members() { return table_members(storage_option_table()); }
Members<PrivateArgs> private_members() { return table_members(private_option_table()); }
Members<MirrorArgs> mirror_members() { return table_members(mirror_option_table()); }

// A shared group embedded at its row, into the record's field of that group.
template <typename R>
Member<R> group_member(OptionGroup g) {
  // The group is known only at run time, but whether the record has a field for it is known at
  // compile time. Each case compiles its `embed` call only if that field exists; otherwise the
  // case is just a `break` that leads to the panic. This lets one template serve records that hold
  // different groups.
  switch (g) {
    case OptionGroup::Storage:
      if constexpr (requires { &R::storage; }) return embed(&R::storage, define_storage_args, read_storage_args);
      break;
    case OptionGroup::PrivateNames:
      if constexpr (requires { &R::private_names; })
        return embed(&R::private_names, define_private_args, read_private_args);
      break;
    case OptionGroup::MirrorFilters:
      if constexpr (requires { &R::mirror; }) return embed(&R::mirror, define_mirror_args, read_mirror_args);
      break;
  }
  // Reached while a member list is being built, before any user input is read into a record. A
  // table row that names a group its record lacks thus stops the program as soon as the command is
  // defined.
  platform::panic("an option table embeds a group its record does not hold");
}

// `serve`'s own options come from its table; the shared groups stand where it lists them.
Members<ServeArgs> serve_members() {
  using S = ServeArgs;
  // Sections matter to the help alone, so they are flattened here into one list that keeps the
  // order of the table.
  Members<S> out;
  for (const ServeSection& section : serve_option_table()) {
    for (const ServeRow& row : section.rows) {
      // A row of the third kind, `InheritedOption`, matches neither test and adds nothing: `serve`
      // does not define or read such an option here, and `serve_help_sections` merely lists its
      // id.
      if (const auto* o = std::get_if<ServeOption>(&row)) {
        out.push_back(row_member(*o));
      } else if (const auto* g = std::get_if<OptionGroup>(&row)) {
        out.push_back(group_member<S>(*g));
      }
    }
  }
  return out;
}

Members<SyncArgs> sync_members() {
  Members<SyncArgs> out;
  for (const SyncRow& row : sync_option_table()) {
    // A row is either an option or a group. `std::get` throws if it is neither, so a new kind of
    // row would need its own branch here.
    if (const auto* o = std::get_if<SyncOption>(&row)) out.push_back(row_member(*o));
    else out.push_back(group_member<SyncArgs>(std::get<OptionGroup>(row)));
  }
  return out;
}

// The maintenance groups: the storage options, then one switch.
template <typename R>
Members<R> storage_and_switch(bool R::*sw, std::string id, std::string env, std::string help) {
  // The storage group comes first, so a storage error is reported before one about the switch. The
  // variable is passed explicitly because the derived name would be too general: "deep" would give
  // `MARLITH_DEEP`, whereas `verify-index` uses `MARLITH_VERIFY_DEEP`.
  return {
      group_member<R>(OptionGroup::Storage),
      field(sw, flag(std::move(id)).env(std::move(env)).help(std::move(help))),
  };
}

Members<VerifyArgs> verify_members() {
  // The record type is deduced from the member pointer. That record must also have a `storage`
  // field, or `group_member` panics when the list is built. The next two lists depend on this as
  // well.
  return storage_and_switch(
      &VerifyArgs::deep, "deep", "MARLITH_VERIFY_DEEP",
      "Also re-hash every stored artifact and compare it against the sha256 its own sidecar publishes \u2014 the hash "
      "clients check their downloads with. Reads the whole corpus once, so budget one full pass over your bytes; "
      "without it verify reads no artifact bodies at all");
}

Members<VerifyChainArgs> verify_chain_members() {
  return storage_and_switch(
      &VerifyChainArgs::strict, "strict", "MARLITH_VERIFY_CHAIN_STRICT",
      "Fail (exit 1) on an in-chain fingerprint change too \u2014 an already-committed filename re-committed under a "
      "different sha. Off by default: such a change is EITHER a legitimate mirror\u2192private supersede OR a forged "
      "re-commit of tampered bytes, indistinguishable in storage, so it is reported for review and does not by "
      "itself fail the check. Turn it on for a hard CI gate once every expected supersede has been reconciled");
}

Members<BucketsMigrateArgs> buckets_migrate_members() {
  return storage_and_switch(
      &BucketsMigrateArgs::force, "force", "MARLITH_MIGRATE_FORCE",
      "Drop a bucket even when it holds artifacts no surviving bucket has \u2014 **permanent data loss**. Without it, "
      "migrate refuses to remove a bucket that is the fleet's only copy of some content (back the corpus up onto a "
      "surviving bucket first, e.g. by adding the survivor and letting replication converge, then remove the old "
      "one)");
}

Members<HealthcheckArgs> healthcheck_members() {
  // No default is attached to the option, because the fallback URL described in its help depends
  // on the configured port and is not a fixed text.
  return {
      field(&HealthcheckArgs::url,
            option("url")
                .env("MARLITH_HEALTHCHECK_URL")
                .help("URL to probe. Defaults to `http://127.0.0.1:<port>/health`, where the port is the one `serve` "
                      "binds: `MARLITH_BIND_ADDR`, else the config file's `[serve] bind-addr`, else 8080")),
  };
}

Members<CreateTokenArgs> create_token_members() {
  using C = CreateTokenArgs;
  // Two constructors are mixed on purpose here: `option` follows the MARLITH_<ID> convention, so
  // `url` and `auth` can also come from `MARLITH_URL` and `MARLITH_AUTH`, while the `Arg::option`
  // entries do not go through it. `auth` holds a credential, hence `hide_env_value` on it.
  return {
      field(&C::url, option("url").required().help("Server base URL, e.g. `http://localhost:8080`")),
      field(&C::role, Arg::option("role").default_value("reader").help(
                          "Role to request: `reader` (default), `uploader`, or `admin`. Cannot exceed what `--auth` "
                          "grants")),
      field(&C::auth, option("auth").hide_env_value().help(
                          "Credential to authenticate the mint request, as `user:pass`. Omit on an open (public-read) "
                          "server when requesting a reader token")),
      field(&C::repo, Arg::option("repo").help("Override the auto-detected repository URL (`git remote get-url "
                                               "origin`)")),
      field(&C::commit, Arg::option("commit").help("Override the auto-detected commit (`git rev-parse --short HEAD`)")),
      field(&C::user, Arg::option("user").help("Override the auto-detected user (`$USER`, else `id -un`)")),
  };
}

// In the full command line this text is overwritten, because `define_commands` and
// `with_subcommand` set their own about text after the storage group has been added. It remains
// when `define_storage_args` is applied by itself. The same goes for the two texts below.
constexpr std::string_view kStorageAbout =
    "Storage configuration for `serve` and the maintenance commands \u2014 one binary, one storage layer, no second "
    "implementation. (`sync` never embeds this.)";
constexpr std::string_view kPrivateAbout =
    "The reserved private names \u2014 one surface, flattened into both `serve` and `sync`, so the "
    "dependency-confusion control is one knob in one place: the server refuses to proxy or mirror a reserved name and "
    "gates new private packages to the reserved set; `sync` refuses to mirror one and, for a pypicloud migration, "
    "discovers its private work list from the same rules. The file form is the top-level `private-prefix` / "
    "`private-patterns` / `private-patterns-from` keys in marlith.toml";
constexpr std::string_view kMirrorAbout =
    "The slice of PyPI to mirror/proxy. One surface, flattened into both `sync` and `serve`: the same mirror flags and "
    "`MARLITH_INCLUDE_*`/`MARLITH_EXCLUDE_*` env vars govern the push mirror and the on-demand proxy alike. The file "
    "form is the `[mirror]` table in marlith.toml (see [`UpstreamConfig`])";

}  // namespace

// The span points at a constant array with static lifetime, so callers may keep it as long as they
// like.
std::span<const std::string_view> command_names() { return kCommandNames; }

// ---- definitions ---------------------------------------------------------------------

cli::Command cli_command() { return define_cli(cli::Command("marlith")); }

cli::Command define_cli(cli::Command cmd) {
  // Names the two global options by id before they are added further down; the ids must match
  // those given to `option` there and those read in `read_cli`.
  cmd.group(group("Cli", {"config", "log_format"}));
  cmd = define_commands(std::move(cmd));
  // There is no default value, so `Cli::config` stays empty unless a path is given, and the caller
  // can tell an explicit file from the implicit one.
  cmd.arg(option("config").path().global().help(std::string(kConfigHelp)));
  // The default is what lets `read_cli` demand a value: without it, every run that leaves out this
  // option would fail with the missing argument error.
  cmd.arg(option("log_format")
              .choices(possible_values<LogFormat>())
              .default_value(default_log_format())
              .global()
              .help(std::string(kLogFormatHelp)));
  cmd.about(std::string(kAbout));
  cmd.version(fmt::format("{} ({})", platform::program_version(), platform::program_revision()));
  // Calling the program with no arguments at all prints the help in place of a bare error.
  cmd.arg_required_else_help();
  return cmd;
}

// Builds each subcommand from three parallel arrays: its name, its define function and its texts.
// The returned command owns the finished subcommands.
cli::Command define_commands(cli::Command cmd) {
  using Define = cli::Command (*)(cli::Command);
  // More than ten entries do not compile, but fewer do: the rest would be null pointers, and the
  // loop below would call them. Extend this array together with `kCommandNames` and
  // `subcommand_texts`. The lambda fits in because it captures nothing and so converts to a plain
  // function pointer.
  static constexpr std::array<Define, 10> kDefine{
      define_serve_args,
      define_sync_args,
      define_verify_args,
      [](cli::Command c) {
        // `rebuild-index` has no options of its own, so its group is empty and the storage options
        // are added directly.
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
    // The define function must run before the texts are set. Those that embed a shared group leave
    // that group's about text on the command; `verify-index`, for instance, would otherwise be
    // described by the storage text.
    cli::Command sub = kDefine[i](cli::Command(std::string(kCommandNames[i])));
    sub.about(std::string(texts[i].about));
    // Passing an empty value is deliberate for commands without a long text, as it replaces
    // whatever the define function left. The string is moved out because `texts` is local and each
    // entry is used once.
    sub.long_about(std::move(texts[i].long_about));
    cmd.subcommand(std::move(sub));
  }
  return cmd;
}

namespace {

// The help of `serve` by topic, in the table's order; a shared group is listed whole
// under the heading of its row.
std::vector<cli::HelpSection> serve_help_sections() {
  // Walks the same table as `serve_members` but keeps the sections, and collects ids where the
  // other collects definitions. An option added to the table thus appears in the help without
  // further work.
  std::vector<cli::HelpSection> out;
  for (const ServeSection& section : serve_option_table()) {
    cli::HelpSection help{section.heading, {}};
    for (const ServeRow& row : section.rows) {
      if (const auto* o = std::get_if<ServeOption>(&row)) {
        help.ids.push_back(o->id());
      } else if (const auto* inherited = std::get_if<InheritedOption>(&row)) {
        // Listed by id alone, since the option is not among the members that `define_serve_args`
        // adds.
        help.ids.push_back(inherited->id);
      } else {
        std::vector<std::string> ids;
        // The ids are asked from the group's own member list, because a group embedded in
        // `serve_members` carries no id and would be skipped by `member_ids`. A new `OptionGroup`
        // value needs a case here too, otherwise its options would be left out of the help
        // sections.
        switch (std::get<OptionGroup>(row)) {
          case OptionGroup::Storage: ids = member_ids(storage_members()); break;
          case OptionGroup::PrivateNames: ids = member_ids(private_members()); break;
          case OptionGroup::MirrorFilters: ids = member_ids(mirror_members()); break;
        }
        help.ids.insert(help.ids.end(), ids.begin(), ids.end());
      }
    }
    out.push_back(std::move(help));
  }
  return out;
}

}  // namespace

cli::Command define_serve_args(cli::Command cmd) {
  // Registered without member ids, unlike the records that go through `define_grouped`.
  cmd.group(group("ServeArgs"));
  // Comes before the help sections, which refer to these options by id, and before the texts
  // below, since the embedded groups set an about text of their own.
  cmd = define_members(std::move(cmd), serve_members());
  for (const auto& section : serve_help_sections()) cmd.help_section(section);
  // Applies when this function is used alone. Under `marlith serve`, `define_commands` replaces it
  // with the entry from `subcommand_texts`.
  cmd.about("`Marlith` - A fast, reliable, and scalable `PyPI` server");
  cmd.long_about(std::nullopt);
  return cmd;
}

cli::Command define_storage_args(cli::Command cmd) {
  // The texts are set after the options and land on whatever command was passed in. When this
  // group is embedded, that is the enclosing subcommand, so its about text is overwritten for the
  // moment. The private and mirror groups below behave alike.
  cmd = define_grouped(std::move(cmd), "StorageArgs", storage_members());
  cmd.about(std::string(kStorageAbout));
  cmd.long_about(std::nullopt);
  return cmd;
}

cli::Command define_private_args(cli::Command cmd) {
  cmd = define_grouped(std::move(cmd), "PrivateArgs", private_members());
  cmd.about(std::string(kPrivateAbout));
  cmd.long_about(std::nullopt);
  return cmd;
}

cli::Command define_mirror_args(cli::Command cmd) {
  cmd = define_grouped(std::move(cmd), "MirrorArgs", mirror_members());
  cmd.about(std::string(kMirrorAbout));
  cmd.long_about(std::nullopt);
  return cmd;
}

// Sets no texts of its own, so whatever the embedded groups leave stays on the command until
// `define_commands` replaces it.
cli::Command define_sync_args(cli::Command cmd) { return define_grouped(std::move(cmd), "SyncArgs", sync_members()); }

cli::Command define_verify_args(cli::Command cmd) {
  return define_grouped(std::move(cmd), "VerifyArgs", verify_members());
}

cli::Command define_verify_chain_args(cli::Command cmd) {
  return define_grouped(std::move(cmd), "VerifyChainArgs", verify_chain_members());
}

cli::Command define_healthcheck_args(cli::Command cmd) {
  return define_grouped(std::move(cmd), "HealthcheckArgs", healthcheck_members());
}

cli::Command define_create_token_args(cli::Command cmd) {
  return define_grouped(std::move(cmd), "CreateTokenArgs", create_token_members());
}

cli::Command define_config_init_command(cli::Command cmd) {
  // `init` takes no options, which is why `read_config_command` looks at its name and reads
  // nothing from its matches.
  cli::Command init("init");
  init.about(
      "Print an annotated marlith.toml to stdout. Every knob is present, commented out with its default, so you `> "
      "marlith.toml` and uncomment the lines you want");
  cmd.subcommand(std::move(init));
  return cmd;
}

cli::Command define_config_args(cli::Command cmd) {
  cmd.group(group("ConfigArgs"));
  cmd = define_config_init_command(std::move(cmd));
  // A bare `marlith config` shows the help, and `config` with arguments but no subcommand is
  // refused by the parser.
  cmd.subcommand_required().arg_required_else_help();
  return cmd;
}

cli::Command define_origin_release_args(cli::Command cmd) {
  // The group lists just the positional argument; the storage options that follow bring their own
  // `StorageArgs` group. The about text they leave on the command is replaced in
  // `with_subcommand`.
  cmd.group(group("OriginReleaseArgs", {"package"}));
  cmd.arg(Arg::positional("package").required().help("Package name to release (PEP 503 normalization is applied)"));
  return define_storage_args(std::move(cmd));
}

namespace {

// Adds `sub` under `cmd` with its about text and no long one.
cli::Command with_subcommand(cli::Command cmd, cli::Command sub, std::string about) {
  // Must come after `sub` has been fully defined, as the storage group embedded in `release` and
  // `migrate` has already set an about text that would otherwise be shown.
  sub.about(std::move(about));
  sub.long_about(std::nullopt);
  cmd.subcommand(std::move(sub));
  return cmd;
}

// A command that only groups subcommands: one of them is required.
cli::Command define_command_group(cli::Command cmd, std::string id, cli::Command (*define_subcommands)(cli::Command)) {
  cmd.group(group(std::move(id)));
  // The function passed in adds the nested commands. It is the same shape that
  // `define_config_args` spells out by hand.
  cmd = define_subcommands(std::move(cmd));
  cmd.subcommand_required().arg_required_else_help();
  return cmd;
}

}  // namespace

cli::Command define_origin_release_command(cli::Command cmd) {
  return with_subcommand(
      std::move(cmd), define_origin_release_args(cli::Command("release")),
      "Release an empty package claim for deliberate private/mirror repurposing. Every configured bucket must be "
      "reachable and empty");
}

cli::Command define_origin_args(cli::Command cmd) {
  return define_command_group(std::move(cmd), "OriginArgs", define_origin_release_command);
}

cli::Command define_buckets_migrate_args(cli::Command cmd) {
  return define_grouped(std::move(cmd), "BucketsMigrateArgs", buckets_migrate_members());
}

cli::Command define_buckets_migrate_command(cli::Command cmd) {
  return with_subcommand(
      std::move(cmd), define_buckets_migrate_args(cli::Command("migrate")),
      "Bump the topology generation and conditionally re-stamp every reachable configured bucket after adding, "
      "removing, or reordering buckets");
}

cli::Command define_buckets_args(cli::Command cmd) {
  return define_command_group(std::move(cmd), "BucketsArgs", define_buckets_migrate_command);
}

// ---- reading back ----------------------------------------------------------------------

CliResult<Cli> read_cli(cli::Matches& m) {
  Cli out;
  // Looks at the name without taking the subcommand, since `read_command` takes it afterwards.
  // With no subcommand, or one not in `kCommandNames`, reading still succeeds and leaves `command`
  // empty, so the caller must check for that. Calling `read_command` directly reports both cases
  // as errors.
  if (auto name = m.subcommand_name();
      name && std::find(kCommandNames.begin(), kCommandNames.end(), *name) != kCommandNames.end()) {
    auto command = read_command(m);
    if (!command) return std::unexpected(std::move(command.error()));
    out.command = std::move(*command);
  }
  // Both global options are read from the top-level result, even though the user may write them
  // after the subcommand, so this relies on the parser making them available at this level.
  out.config = m.take_path("config");
  auto format = m.take_choice<LogFormat>("log_format");
  // The definition supplies a default, so this error is reached only with a parse result from a
  // definition that lacks it.
  if (!format) return std::unexpected(missing_argument("log_format"));
  out.log_format = *format;
  return out;
}

CliResult<Command> read_command(cli::Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  // Both references point into the local `sub`, so they hold until this function returns; the
  // records built below take their values out and keep no reference to it.
  auto& sm = sub->matches;
  const std::string& name = sub->name;
  // Boxes a record read by `reader` into the variant `V`.
  auto boxed = [&sm]<typename V>(std::type_identity<V>, auto reader) -> CliResult<Command> {
    // The variant type comes in through a `std::type_identity` argument so that it can be deduced
    // in an ordinary call. The record type is deduced from the reader's result, and its reference
    // is stripped because `*r` is an lvalue. The record is moved to the heap, so the variant holds
    // just a pointer.
    auto r = reader(sm);
    if (!r) return std::unexpected(std::move(r.error()));
    return Command(V{std::make_unique<std::remove_cvref_t<decltype(*r)>>(std::move(*r))});
  };
  // Dispatch is by spelling, so these literals must match `kCommandNames` exactly. Here the order
  // of the tests has no effect.
  if (name == "serve") return boxed(std::type_identity<commands::Serve>{}, read_serve_args);
  if (name == "sync") return boxed(std::type_identity<commands::Sync>{}, read_sync_args);
  if (name == "verify-index") return boxed(std::type_identity<commands::VerifyIndex>{}, read_verify_args);
  if (name == "rebuild-index")
    return boxed(std::type_identity<commands::RebuildIndex>{}, [](cli::Matches& m) -> CliResult<RebuildIndexArgs> {
      // `RebuildIndexArgs` is just the storage record in a wrapper, so it has no member list and
      // is assembled by hand. `m` is the lambda's own parameter, the subcommand's matches, and
      // hides the outer `m`, which belongs to the program.
      auto storage = read_storage_args(m);
      if (!storage) return std::unexpected(std::move(storage.error()));
      return RebuildIndexArgs{std::move(*storage)};
    });
  if (name == "verify-chain") return boxed(std::type_identity<commands::VerifyChain>{}, read_verify_chain_args);
  if (name == "healthcheck") {
    // `Healthcheck`, `CreateToken` and `Config` hold their records by value, so these three
    // branches build the variant directly and do not use `boxed`.
    auto r = read_members(sm, healthcheck_members());
    if (!r) return std::unexpected(std::move(r.error()));
    return Command(commands::Healthcheck{std::move(*r)});
  }
  if (name == "create-token") {
    auto r = read_create_token_args(sm);
    if (!r) return std::unexpected(std::move(r.error()));
    return Command(commands::CreateToken{std::move(*r)});
  }
  if (name == "config") {
    auto r = read_config_command(sm);
    if (!r) return std::unexpected(std::move(r.error()));
    return Command(commands::Config{*r});
  }
  if (name == "origin") return boxed(std::type_identity<commands::Origin>{}, read_origin_command);
  if (name == "buckets") return boxed(std::type_identity<commands::Buckets>{}, read_buckets_command);
  // A call through `read_cli` gets here only if a name is in `kCommandNames` but has no branch
  // above, as other names are filtered out there first.
  return std::unexpected(unknown_subcommand(name));
}

CliResult<ServeArgs> read_serve_args(cli::Matches& m) { return read_members(m, serve_members()); }
CliResult<StorageArgs> read_storage_args(cli::Matches& m) { return read_members(m, storage_members()); }
CliResult<PrivateArgs> read_private_args(cli::Matches& m) { return read_members(m, private_members()); }
CliResult<MirrorArgs> read_mirror_args(cli::Matches& m) { return read_members(m, mirror_members()); }
CliResult<SyncArgs> read_sync_args(cli::Matches& m) { return read_members(m, sync_members()); }
CliResult<VerifyArgs> read_verify_args(cli::Matches& m) { return read_members(m, verify_members()); }
CliResult<VerifyChainArgs> read_verify_chain_args(cli::Matches& m) { return read_members(m, verify_chain_members()); }

CliResult<CreateTokenArgs> read_create_token_args(cli::Matches& m) { return read_members(m, create_token_members()); }

CliResult<ConfigArgs> read_config_command(cli::Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  // The result is just an enum value. A second `config` subcommand would need a value there, a
  // branch here and an entry in `define_config_init_command` or beside it.
  if (sub->name == "init") return ConfigArgs{ConfigCommand::Init};
  return std::unexpected(unknown_subcommand(sub->name));
}

CliResult<OriginReleaseArgs> read_origin_release_args(cli::Matches& m) {
  OriginReleaseArgs out;
  auto package = m.take_string("package");
  // Checked before the storage options are read, so when both are at fault the package is the one
  // reported.
  if (!package) return std::unexpected(missing_argument("package"));
  out.package = std::move(*package);
  // The storage options are defined on the `release` command itself, so they are read from the
  // same matches as the package name.
  auto storage = read_storage_args(m);
  if (!storage) return std::unexpected(std::move(storage.error()));
  out.storage = std::move(*storage);
  return out;
}

CliResult<OriginArgs> read_origin_command(cli::Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  // The name is checked first, so the arguments of an unknown nested command are not read. They
  // come from `sub->matches`, because `release` has its own parse result below that of `origin`.
  if (sub->name != "release") return std::unexpected(unknown_subcommand(sub->name));
  auto args = read_origin_release_args(sub->matches);
  if (!args) return std::unexpected(std::move(args.error()));
  return OriginArgs{OriginRelease{std::move(*args)}};
}

CliResult<BucketsMigrateArgs> read_buckets_migrate_args(cli::Matches& m) {
  return read_members(m, buckets_migrate_members());
}

CliResult<BucketsArgs> read_buckets_command(cli::Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  // Follows the same steps as `read_origin_command`; another nested command would turn this test
  // into a branch per name and need its own alternative in `BucketsArgs`.
  if (sub->name != "migrate") return std::unexpected(unknown_subcommand(sub->name));
  auto args = read_buckets_migrate_args(sub->matches);
  if (!args) return std::unexpected(std::move(args.error()));
  return BucketsArgs{BucketsMigrate{std::move(*args)}};
}

}  // namespace marlith
