// cli.hpp: the program's command line: its definition, the records read back from a
// parse result, and the enumerations of closed value sets with their lazy defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cli_parser.hpp"

namespace marlith {

namespace cli = platform::cli;

template <typename T>
using CliResult = std::expected<T, cli::ParseError>;

// ---- value enumerations -------------------------------------------------------------

enum class LogFormat : std::uint8_t { Text, Json };
enum class ArtifactDelivery : std::uint8_t { Auto, Redirect, Stream };
enum class AccessLogFormat : std::uint8_t { Structured, Clf };
enum class SourceKind : std::uint8_t { Simple, Pypicloud };

cli::PossibleValue log_format_value(LogFormat v);
cli::PossibleValue artifact_delivery_value(ArtifactDelivery v);
cli::PossibleValue access_log_format_value(AccessLogFormat v);
cli::PossibleValue source_kind_value(SourceKind v);

inline cli::PossibleValue describe(LogFormat v) { return log_format_value(v); }
inline cli::PossibleValue describe(ArtifactDelivery v) { return artifact_delivery_value(v); }
inline cli::PossibleValue describe(AccessLogFormat v) { return access_log_format_value(v); }
inline cli::PossibleValue describe(SourceKind v) { return source_kind_value(v); }

// Every value of an enumeration, in index order (the order help lists and parsing tries).
template <typename E>
std::span<const E> all_values();
template <>
std::span<const LogFormat> all_values<LogFormat>();
template <>
std::span<const ArtifactDelivery> all_values<ArtifactDelivery>();
template <>
std::span<const AccessLogFormat> all_values<AccessLogFormat>();
template <>
std::span<const SourceKind> all_values<SourceKind>();

// The descriptions handed to the parser.
template <typename E>
std::vector<cli::PossibleValue> possible_values() {
  std::vector<cli::PossibleValue> out;
  for (E v : all_values<E>()) out.push_back(describe(v));
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The case-insensitive parse used for configuration-file values; a miss is
// "invalid variant: {text}".
template <typename E>
std::expected<E, std::string> parse_value_ignoring_case(std::string_view text) {
  for (E v : all_values<E>()) {
    cli::PossibleValue d = describe(v);
    if (equal_ignoring_ascii_case(d.name, text)) return v;
    for (const auto& alias : d.aliases)
      if (equal_ignoring_ascii_case(alias, text)) return v;
  }
  return std::unexpected(fmt::format("invalid variant: {}", text));
}

// Default texts: the name of each enumeration's first value, computed once per process.
const std::string& default_log_format();
const std::string& default_artifact_delivery();
const std::string& default_access_log_format();

// ---- option records -----------------------------------------------------------------
// Groups still without options hold nothing yet; their definitions register the group.

struct StorageArgs {};
struct PrivateArgs {};
struct MirrorArgs {};

struct ServeArgs {
  StorageArgs storage;
  PrivateArgs private_names;
  MirrorArgs mirror;
};

struct SyncArgs {
  PrivateArgs private_names;
};

struct VerifyArgs {
  StorageArgs storage;
};

struct RebuildIndexArgs {
  StorageArgs storage;
};

struct VerifyChainArgs {
  StorageArgs storage;
};

struct HealthcheckArgs {
  std::optional<std::string> url;
};

struct CreateTokenArgs {
  std::string url;
  std::string role;
  std::optional<std::string> auth;
  std::optional<std::string> repo;
  std::optional<std::string> commit;
  std::optional<std::string> user;
};

enum class ConfigCommand : std::uint8_t { Init };
struct ConfigArgs {
  ConfigCommand command = ConfigCommand::Init;
};

struct OriginReleaseArgs {
  std::string package;
  StorageArgs storage;
};
struct OriginRelease {
  OriginReleaseArgs args;
};
using OriginCommand = std::variant<OriginRelease>;
struct OriginArgs {
  OriginCommand command;
};

struct BucketsMigrateArgs {
  StorageArgs storage;
};
struct BucketsMigrate {
  BucketsMigrateArgs args;
};
using BucketsCommand = std::variant<BucketsMigrate>;
struct BucketsArgs {
  BucketsCommand command;
};

// ---- the top level ------------------------------------------------------------------

namespace commands {
struct Serve { std::unique_ptr<ServeArgs> args; };
struct Sync { std::unique_ptr<SyncArgs> args; };
struct VerifyIndex { std::unique_ptr<VerifyArgs> args; };
struct RebuildIndex { std::unique_ptr<RebuildIndexArgs> args; };
struct VerifyChain { std::unique_ptr<VerifyChainArgs> args; };
struct Healthcheck { HealthcheckArgs args; };
struct CreateToken { CreateTokenArgs args; };
struct Config { ConfigArgs args; };
struct Origin { std::unique_ptr<OriginArgs> args; };
struct Buckets { std::unique_ptr<BucketsArgs> args; };
}  // namespace commands

// One variant per subcommand, in the order help lists them.
using Command = std::variant<commands::Serve, commands::Sync, commands::VerifyIndex, commands::RebuildIndex,
                             commands::VerifyChain, commands::Healthcheck, commands::CreateToken, commands::Config,
                             commands::Origin, commands::Buckets>;

// The subcommand names, in variant order.
std::span<const std::string_view> command_names();

struct Cli {
  std::optional<Command> command;
  std::optional<std::filesystem::path> config;
  LogFormat log_format = LogFormat::Text;
};

// ---- definitions ---------------------------------------------------------------------
// Each takes the command under construction and returns it extended.

// A fresh, complete definition of `marlith`.
cli::Command cli_command();
cli::Command define_cli(cli::Command cmd);
cli::Command define_commands(cli::Command cmd);

cli::Command define_serve_args(cli::Command cmd);
cli::Command define_storage_args(cli::Command cmd);
cli::Command define_private_args(cli::Command cmd);
cli::Command define_mirror_args(cli::Command cmd);
cli::Command define_sync_args(cli::Command cmd);
cli::Command define_verify_args(cli::Command cmd);
cli::Command define_verify_chain_args(cli::Command cmd);
cli::Command define_healthcheck_args(cli::Command cmd);
cli::Command define_create_token_args(cli::Command cmd);
cli::Command define_config_args(cli::Command cmd);
cli::Command define_config_init_command(cli::Command cmd);
cli::Command define_origin_args(cli::Command cmd);
cli::Command define_origin_release_args(cli::Command cmd);
cli::Command define_buckets_args(cli::Command cmd);
cli::Command define_buckets_migrate_args(cli::Command cmd);

// ---- reading back ----------------------------------------------------------------------
// Each takes values out of the parse result it is given; pass a copy to keep the original.

[[nodiscard]] CliResult<Cli> read_cli(cli::Matches& m);
[[nodiscard]] CliResult<Command> read_command(cli::Matches& m);

[[nodiscard]] CliResult<ServeArgs> read_serve_args(cli::Matches& m);
[[nodiscard]] CliResult<StorageArgs> read_storage_args(cli::Matches& m);
[[nodiscard]] CliResult<PrivateArgs> read_private_args(cli::Matches& m);
[[nodiscard]] CliResult<MirrorArgs> read_mirror_args(cli::Matches& m);
[[nodiscard]] CliResult<SyncArgs> read_sync_args(cli::Matches& m);
[[nodiscard]] CliResult<VerifyArgs> read_verify_args(cli::Matches& m);
[[nodiscard]] CliResult<VerifyChainArgs> read_verify_chain_args(cli::Matches& m);
[[nodiscard]] CliResult<CreateTokenArgs> read_create_token_args(cli::Matches& m);
[[nodiscard]] CliResult<ConfigArgs> read_config_command(cli::Matches& m);
[[nodiscard]] CliResult<OriginArgs> read_origin_command(cli::Matches& m);
[[nodiscard]] CliResult<OriginReleaseArgs> read_origin_release_args(cli::Matches& m);
[[nodiscard]] CliResult<BucketsArgs> read_buckets_command(cli::Matches& m);
[[nodiscard]] CliResult<BucketsMigrateArgs> read_buckets_migrate_args(cli::Matches& m);

}  // namespace marlith
