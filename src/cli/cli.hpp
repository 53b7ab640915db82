// cli.hpp: the program's command line: its definition and the records read back from
// a parse result.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "config/options.hpp"
#include "platform/cli_parser.hpp"

namespace marlith {

// ---- the top level ------------------------------------------------------------------

namespace commands {
struct Serve {
  std::unique_ptr<ServeArgs> args;
};
struct Sync {
  std::unique_ptr<SyncArgs> args;
};
struct VerifyIndex {
  std::unique_ptr<VerifyArgs> args;
};
struct RebuildIndex {
  std::unique_ptr<RebuildIndexArgs> args;
};
struct VerifyChain {
  std::unique_ptr<VerifyChainArgs> args;
};
struct Healthcheck {
  HealthcheckArgs args;
};
struct CreateToken {
  CreateTokenArgs args;
};
struct Config {
  ConfigArgs args;
};
struct Origin {
  std::unique_ptr<OriginArgs> args;
};
struct Buckets {
  std::unique_ptr<BucketsArgs> args;
};
}  // namespace commands

// One variant per subcommand, in the order help lists them.
using Command =
    std::variant<commands::Serve, commands::Sync, commands::VerifyIndex, commands::RebuildIndex, commands::VerifyChain,
                 commands::Healthcheck, commands::CreateToken, commands::Config, commands::Origin, commands::Buckets>;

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
cli::Command define_buckets_migrate_command(cli::Command cmd);
cli::Command define_origin_release_command(cli::Command cmd);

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
