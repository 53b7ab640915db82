// shared_options.cpp: the tables of the option groups shared between commands.
#include "config/shared_options.hpp"

namespace marlith {

const std::vector<StorageOption>& storage_option_table() {
  using S = StorageArgs;
  using F = config::ServeConfig;
  static const std::vector<StorageOption> table{
      file_option(
          &S::data_dir, &F::data_dir,
          option_arg("data_dir").help("Root data directory for disk storage (defaults to $HOME/.marlith/packages)")),
      file_option(
          &S::storage_prefix, &F::storage_prefix,
          option_arg("storage_prefix")
              .help("Store everything under this key prefix, so marlith can share a bucket (e.g. \"pypi\" \u2192 "
                    "\"pypi/packages/...\"). On disk, a subdirectory of --data-dir")),
      file_option(
          &S::buckets, &F::buckets,
          option_arg("buckets").value_name("URI").value_delimiter(',').help(
              "Object storage: one or more bucket URIs, any mix of backends. Scheme required: `s3://name[@region]`, "
              "`gs://name[@region]`, or `az://container[@region]`, comma-separated. The optional `@region` labels "
              "the bucket's region (and selects the S3 signing region). Order is preference \u2014 the first bucket "
              "is preferred. A single entry is ordinary single-bucket mode; several enable replication and "
              "failover. Unset means disk at `--data-dir`")),
      file_option(&S::s3_endpoint_url, &F::s3_endpoint_url,
                  option_arg("s3_endpoint_url")
                      .help("S3 endpoint URL (for S3-compatible services); applies to every s3:// bucket")),
      file_option(&S::s3_force_path_style, &F::s3_force_path_style,
                  switch_arg("s3_force_path_style").help("Force S3 path-style addressing")),
      file_option(
          &S::gcs_service_account_path, &F::gcs_service_account_path,
          option_arg("gcs_service_account_path")
              .help("Path to a GCS service-account JSON key. Without it, Application Default Credentials are used "
                    "\u2014 but presigned URLs are then unavailable")),
      file_option(
          &S::gcs_endpoint_url, &F::gcs_endpoint_url,
          option_arg("gcs_endpoint_url").help("GCS endpoint URL (for a local emulator such as fake-gcs-server)")),
      file_option(&S::azure_account, &F::azure_account, option_arg("azure_account").help("Azure storage account name")),
      cli_only_option<F>(&S::azure_access_key,
                         option_arg("azure_access_key")
                             .hide_env_value()
                             .help("Azure storage account access key. Enables presigned (SAS) URLs")),
      file_option(&S::azure_endpoint_url, &F::azure_endpoint_url,
                  option_arg("azure_endpoint_url").help("Azure endpoint URL (for a local emulator such as Azurite)")),
      file_option(
          &S::azure_use_emulator, &F::azure_use_emulator,
          switch_arg("azure_use_emulator").help("Use the Azurite storage emulator (well-known dev account and key)")),
  };
  return table;
}

const std::vector<PrivateOption>& private_option_table() {
  using P = PrivateArgs;
  using F = config::ConfigFile;
  static const std::vector<PrivateOption> table{
      file_option(
          &P::private_prefix, &F::private_prefix,
          option_arg("private_prefix")
              .value_name("PREFIX")
              .help("Reserve a private namespace: `<prefix>` and `<prefix>-*` (PEP 503-normalized) are yours alone "
                    "\u2014 never proxied or mirrored, and new private packages must land on a reserved name")),
      file_option(
          &P::private_pattern, &F::private_patterns,
          option_arg("private_pattern")
              .value_name("PATTERN")
              .value_delimiter(',')
              .help("Reserve private names by whole-name pattern: `*` matches any substring of the PEP "
                    "503-normalized name (`norrbeck-*`, `tamsel`). Repeatable; comma-separated in the env var. A bare "
                    "`*` is refused. Any pattern given here (or via --private-patterns-from) replaces the config "
                    "file's list rather than merging with it"),
          {.key = "private-patterns"}),
      file_option(&P::private_patterns_from, &F::private_patterns_from,
                  option_arg("private_patterns_from")
                      .value_name("FILE")
                      .help("File of private-name patterns, one per line. Blank lines and lines beginning with `#` are "
                            "ignored")),
  };
  return table;
}

const std::vector<MirrorOption>& mirror_option_table() {
  using M = MirrorArgs;
  using F = config::UpstreamConfig;
  static const std::vector<MirrorOption> table{
      file_option(
          &M::include_package, &F::include_packages,
          option_arg("include_package")
              .value_name("SPEC")
              .help("Include these packages: a name with optional PEP 440 specifiers (e.g. `requests>=2.20,<3`); "
                    "repeatable. `sync` mirrors exactly these; the `serve` proxy serves only these from upstream and "
                    "404s the rest (fail-closed). Commas belong to the specifier \u2014 pass multiple packages as "
                    "repeated `--include-package`, not a comma-joined list (unlike the comma-splitting tag/format "
                    "flags). A CLI include package source (`--include-package` and/or `--include-packages-from`) "
                    "replaces the config file's `[mirror].include-packages`/`include-packages-from` entirely"),
          {.key = "include-packages"}),
      file_option(&M::include_packages_from, &F::include_packages_from,
                  option_arg("include_packages_from")
                      .value_name("FILE")
                      .help("File of package specs to include, one per line; same syntax as `--include-package`. Blank "
                            "lines and lines beginning with `#` are ignored")),
      file_option(
          &M::exclude_package, &F::exclude_packages,
          option_arg("exclude_package")
              .value_name("SPEC")
              .help("Exclude these packages from the include set; same syntax as `--include-package`. Bare names "
                    "deny the whole project; specifiers deny only matching versions"),
          {.key = "exclude-packages"}),
      file_option(&M::exclude_packages_from, &F::exclude_packages_from,
                  option_arg("exclude_packages_from")
                      .value_name("FILE")
                      .help("File of package specs to exclude, one per line; same syntax as `--exclude-package`")),
      file_option(&M::include_format, &F::include_format,
                  option_arg("include_format")
                      .value_name("VALUE")
                      .value_delimiter(',')
                      .help("Artifact formats to include: wheel, sdist, other. Comma-separated or repeatable")),
      file_option(
          &M::include_python_tag, &F::include_python_tag,
          option_arg("include_python_tag")
              .value_name("TAG")
              .value_delimiter(',')
              .help("Include wheels whose python tag matches any of these (e.g. py3, cp311). Comma-separated or "
                    "repeatable. Tag filters never drop sdists; use --include-format wheel for that")),
      file_option(&M::include_abi_tag, &F::include_abi_tag,
                  option_arg("include_abi_tag")
                      .value_name("TAG")
                      .value_delimiter(',')
                      .help("Include wheels whose ABI tag matches any of these (e.g. none, cp311). Comma-separated or "
                            "repeatable")),
      file_option(&M::include_platform_tag, &F::include_platform_tag,
                  option_arg("include_platform_tag")
                      .value_name("TAG")
                      .value_delimiter(',')
                      .help("Include wheels whose platform tag matches any of these (e.g. any, manylinux2014_x86_64, "
                            "macosx_*_arm64, win_amd64). Supports '*' wildcard")),
      file_option(
          &M::exclude_python_tag, &F::exclude_python_tag,
          option_arg("exclude_python_tag")
              .value_name("TAG")
              .value_delimiter(',')
              .help("Exclude wheels whose python tags all match these (e.g. pp* drops PyPy; py2 keeps py2.py3). "
                    "Supports '*' wildcard")),
      file_option(
          &M::exclude_abi_tag, &F::exclude_abi_tag,
          option_arg("exclude_abi_tag")
              .value_name("TAG")
              .value_delimiter(',')
              .help("Exclude wheels whose ABI tags all match these (e.g. pypy* drops PyPy). Supports '*' wildcard")),
      file_option(
          &M::exclude_platform_tag, &F::exclude_platform_tag,
          option_arg("exclude_platform_tag")
              .value_name("TAG")
              .value_delimiter(',')
              .help("Exclude wheels whose platform tags all match these: a universal2 or manylinux+musllinux wheel "
                    "survives while one of its tags does. Supports '*' wildcard")),
      file_option(
          &M::exclude_newer, &F::exclude_newer,
          option_arg("exclude_newer")
              .value_name("WHEN")
              .help("Only mirror/proxy files received upstream before this cutoff (the mirroring twin of uv's "
                    "--exclude-newer). Defaults to \"7\" \u2014 a sliding 7-day quarantine so freshly published (and "
                    "quickly-yanked) releases are held back; pass \"\" to disable. Accepts an RFC 3339 timestamp, a "
                    "bare date (2008-12-03), a bare integer of days ago (7), a friendly duration (\"30 days\", \"24 "
                    "hours\", \"1 week\"), or an ISO 8601 duration (P30D, PT24H); durations are relative to now. "
                    "Calendar months/years are not allowed")),
      file_option(&M::exclude_older, &F::exclude_older,
                  option_arg("exclude_older")
                      .value_name("WHEN")
                      .help("Only mirror/proxy files received upstream at or after this cutoff. Same formats as "
                            "--exclude-newer")),
      file_option(
          &M::exclude_python_below, &F::exclude_python_below,
          option_arg("exclude_python_below")
              .value_name("X.Y")
              .help("Skip wheels built only for Python older than this floor (e.g. \"3.10\" drops cp36\u2013cp39 "
                    "and python-2 wheels). Version-agnostic wheels (py3, py2.py3), forward-compatible abi3 wheels, "
                    "and all sdists are kept")),
      file_option(&M::exclude_dev, &F::exclude_dev,
                  switch_arg("exclude_dev").help("Skip PEP 440 dev releases (any version with a `.devN` segment)")),
      file_option(&M::exclude_windows, &F::exclude_windows,
                  switch_arg("exclude_windows")
                      .help("Skip Windows artifacts: wheels with a win32/win_amd64/win_arm64 platform tag, plus legacy "
                            "Windows installers (.exe/.msi and .winXX filenames)")),
      file_option(&M::exclude_prereleases, &F::exclude_prereleases,
                  switch_arg("exclude_prereleases")
                      .help("Skip PEP 440 pre-releases: alpha/beta/rc *and* dev releases. The strict superset of "
                            "--exclude-dev (keep stable releases only)")),
      file_option(
          &M::exclude_larger, &F::exclude_larger,
          option_arg("exclude_larger")
              .value_name("SIZE")
              .help("Skip artifacts larger than this size (e.g. 250MB, 1.5GiB, 1048576). Units are powers of 1024 "
                    "(KB == KiB); a bare number is bytes. A file whose size is absent from the upstream listing is "
                    "kept")),
      file_option(
          &M::include_yanked, &F::include_yanked,
          switch_arg("include_yanked")
              .help("Mirror files yanked upstream (PEP 592). Yanked files are *excluded by default*; pass this to "
                    "pull them anyway (still flagged yanked, so a pinned install resolves). Either way, files "
                    "already mirrored are never removed \u2014 the filter only gates what a run pulls in")),
  };
  return table;
}

}  // namespace marlith
