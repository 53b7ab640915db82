// shared_options.cpp: the tables of the option groups shared between commands.
#include "config/shared_options.hpp"

#include "config/mirror.hpp"

namespace marlith {

// Builds the three option tables that commands share: storage, private names and mirror filters. A
// row ties a member of the parsed arguments to the member of the file's configuration that feeds
// it, together with the command-line argument, its help and the text for the configuration
// template; the Azure access key is the exception, with no file member. Other code walks the rows,
// as merge_storage_config does to lay the file's values under the command line. Each table is a
// local static, built on the first call of its function and constant from then on, and none
// depends on another, so the calls may come in any order.
const std::vector<StorageOption>& storage_option_table() {
  using S = StorageArgs;
  using F = config::ServeConfig;
  static const std::vector<StorageOption> table{
      file_option(
          &S::data_dir, &F::data_dir,
          option_arg("data_dir").help("Root data directory for disk storage (defaults to $HOME/.marlith/packages)"))
          .with_template({.implied_default = "~/.marlith/packages", .note = "disk: root folder"}),
      file_option(
          &S::storage_prefix, &F::storage_prefix,
          option_arg("storage_prefix")
              .help("Store everything under this key prefix, so marlith can share a bucket (e.g. \"pypi\" \u2192 "
                    "\"pypi/packages/...\"). On disk, a subdirectory of --data-dir"))
          .with_template({.example = "\"tenant-a\"", .note = "share a bucket: keys become tenant-a/packages/..."}),
      file_option(
          &S::buckets, &F::buckets,
          option_arg("buckets").value_name("URI").value_delimiter(',').help(
              "Object storage: one or more bucket URIs, any mix of backends. Scheme required: `s3://name[@region]`, "
              "`gs://name[@region]`, or `az://container[@region]`, comma-separated. The optional `@region` labels "
              "the bucket's region (and selects the S3 signing region). Order is preference \u2014 the first bucket "
              "is preferred. A single entry is ordinary single-bucket mode; several enable replication and "
              "failover. Unset means disk at `--data-dir`"))
          .with_template({.lead = {"Object storage: a list of bucket URIs, any mix of backends. The scheme is",
                                   "required (s3://, gs://, az://). An @region suffix labels a bucket's region:",
                                   "it steers in-region reads, and on S3 it also signs requests. One entry is",
                                   "single-bucket mode; several enable replication and failover, with the first",
                                   "entry preferred. Credentials come from each backend's native chain (AWS",
                                   "chain, ADC, Azure environment); the endpoint and account keys below apply",
                                   "per backend. Buckets must exist."},
                          .example = "[\"s3://acme-packages@us-east-1\"]"}),
      file_option(&S::s3_endpoint_url, &F::s3_endpoint_url,
                  option_arg("s3_endpoint_url")
                      .help("S3 endpoint URL (for S3-compatible services); applies to every s3:// bucket"))
          .with_template({.example = "\"http://localhost:9000\"", .note = "point at an S3-compatible endpoint"}),
      file_option(&S::s3_force_path_style, &F::s3_force_path_style,
                  switch_arg("s3_force_path_style").help("Force S3 path-style addressing"))
          .with_template({}),
      file_option(
          &S::gcs_service_account_path, &F::gcs_service_account_path,
          option_arg("gcs_service_account_path")
              .help("Path to a GCS service-account JSON key. Without it, Application Default Credentials are used "
                    "\u2014 but presigned URLs are then unavailable"))
          .with_template({.example = "\"/etc/marlith/gcs-key.json\""}),
      file_option(
          &S::gcs_endpoint_url, &F::gcs_endpoint_url,
          option_arg("gcs_endpoint_url").help("GCS endpoint URL (for a local emulator such as fake-gcs-server)"))
          .with_template(
              {.example = "\"http://localhost:4443\"", .note = "point at a local emulator", .note_column = 49}),
      file_option(&S::azure_account, &F::azure_account, option_arg("azure_account").help("Azure storage account name"))
          .with_template({.example = "\"acmepackages\""}),
      cli_only_option<F>(&S::azure_access_key,
                         option_arg("azure_access_key")
                             .hide_env_value()
                             .help("Azure storage account access key. Enables presigned (SAS) URLs")),
      file_option(&S::azure_endpoint_url, &F::azure_endpoint_url,
                  option_arg("azure_endpoint_url").help("Azure endpoint URL (for a local emulator such as Azurite)"))
          .with_template({.example = "\"http://127.0.0.1:10000/devstoreaccount1\""}),
      file_option(
          &S::azure_use_emulator, &F::azure_use_emulator,
          switch_arg("azure_use_emulator").help("Use the Azurite storage emulator (well-known dev account and key)"))
          .with_template({}),
  };
  // The reference is to the same vector on each call. merge_storage_config works with pointers to
  // these rows, which stay valid because the table outlives the call and is not changed after it
  // is built. Returning the vector by value would leave such pointers aimed at a destroyed copy.
  return table;
}

// The file side here is ConfigFile, the top level of the file, and not its [serve] table, so
// `serve` and `sync` read the same reserved names. The serve merge leaves these options alone:
// load_private_patterns hands the command line's values and the file to the pattern loader
// separately, because patterns given on the command line replace the file's list, and a merge
// beforehand would hide which side they came from. That function passes on exactly the three
// members listed here, so a fourth source of names would have to be added there as well.
const std::vector<PrivateOption>& private_option_table() {
  using P = PrivateArgs;
  using F = config::ConfigFile;
  // private_pattern names its key because the flag is singular and the file's list plural; the
  // other two rows have the same name on both sides and need none. Splitting at commas loses
  // nothing, since a PEP 503-normalized name holds no comma: "acme-*,globex-*" in the environment
  // variable gives the same two patterns as a list in the file. The prefix is narrower than a
  // pattern "acme*" would be: "acme" reserves "acme" and "acme-tools" but not "acmetools".
  static const std::vector<PrivateOption> table{
      file_option(
          &P::private_prefix, &F::private_prefix,
          option_arg("private_prefix")
              .value_name("PREFIX")
              .help("Reserve a private namespace: `<prefix>` and `<prefix>-*` (PEP 503-normalized) are yours alone "
                    "\u2014 never proxied or mirrored, and new private packages must land on a reserved name"))
          .with_template({.example = "\"acme\""}),
      file_option(
          &P::private_pattern, &F::private_patterns,
          option_arg("private_pattern")
              .value_name("PATTERN")
              .value_delimiter(',')
              .help("Reserve private names by whole-name pattern: `*` matches any substring of the PEP "
                    "503-normalized name (`norrbeck-*`, `tamsel`). Repeatable; comma-separated in the env var. A bare "
                    "`*` is refused. Any pattern given here (or via --private-patterns-from) replaces the config "
                    "file's list rather than merging with it"),
          {.key = "private-patterns"})
          .with_template({.example = "[\"acme-*\", \"globex-*\", \"internal-tools\"]"}),
      file_option(&P::private_patterns_from, &F::private_patterns_from,
                  option_arg("private_patterns_from")
                      .value_name("FILE")
                      .help("File of private-name patterns, one per line. Blank lines and lines beginning with `#` are "
                            "ignored"))
          .with_template({.example = "\"private-patterns.txt\"", .note = "one per line; resolves next to this file"}),
  };
  // The first call builds the table and later calls return the same one. Should two threads make
  // the first call together, the language has one wait until the other has finished building, so
  // callers need no lock of their own, and none is needed for reading because the vector is const.
  return table;
}

const std::vector<MirrorOption>& mirror_option_table() {
  using M = MirrorArgs;
  using F = config::UpstreamConfig;
  // include_package and exclude_package have no value_delimiter, unlike the format and tag rows,
  // because a comma belongs to the specifier: split, "django>=4.2,<5" would become "django>=4.2"
  // and a stray "<5". Both also name a plural key, as the flag is singular. The template default
  // of exclude_newer comes from kDefaultExcludeNewer, but the help and the lead text spell out
  // "7", so a new value must be changed there too. Sizes for exclude_larger count in powers of
  // 1024: "250MB" is 250 * 1024 * 1024 = 262144000 bytes.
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
          {.key = "include-packages"})
          .with_template({.example = "[\"django>=4.2,<5\", \"requests\"]"}),
      file_option(&M::include_packages_from, &F::include_packages_from,
                  option_arg("include_packages_from")
                      .value_name("FILE")
                      .help("File of package specs to include, one per line; same syntax as `--include-package`. Blank "
                            "lines and lines beginning with `#` are ignored"))
          .with_template(
              {.example = "\"mirror-packages.txt\"", .note = "one spec per line; resolves next to this file"}),
      file_option(
          &M::exclude_package, &F::exclude_packages,
          option_arg("exclude_package")
              .value_name("SPEC")
              .help("Exclude these packages from the include set; same syntax as `--include-package`. Bare names "
                    "deny the whole project; specifiers deny only matching versions"),
          {.key = "exclude-packages"})
          .with_template({.example = "[\"tensorflow\", \"numpy<1.20\"]"}),
      file_option(&M::exclude_packages_from, &F::exclude_packages_from,
                  option_arg("exclude_packages_from")
                      .value_name("FILE")
                      .help("File of package specs to exclude, one per line; same syntax as `--exclude-package`"))
          .with_template({.example = "\"mirror-exclude.txt\""}),
      file_option(&M::include_format, &F::include_format,
                  option_arg("include_format")
                      .value_name("VALUE")
                      .value_delimiter(',')
                      .help("Artifact formats to include: wheel, sdist, other. Comma-separated or repeatable"))
          .with_template({.example = "[\"wheel\", \"sdist\"]", .note = "wheel | sdist | other"}),
      file_option(
          &M::include_python_tag, &F::include_python_tag,
          option_arg("include_python_tag")
              .value_name("TAG")
              .value_delimiter(',')
              .help("Include wheels whose python tag matches any of these (e.g. py3, cp311). Comma-separated or "
                    "repeatable. Tag filters never drop sdists; use --include-format wheel for that"))
          .with_template({.example = "[\"cp311\", \"cp312\"]"}),
      file_option(&M::include_abi_tag, &F::include_abi_tag,
                  option_arg("include_abi_tag")
                      .value_name("TAG")
                      .value_delimiter(',')
                      .help("Include wheels whose ABI tag matches any of these (e.g. none, cp311). Comma-separated or "
                            "repeatable"))
          .with_template({.example = "[\"cp312\", \"abi3\"]"}),
      file_option(&M::include_platform_tag, &F::include_platform_tag,
                  option_arg("include_platform_tag")
                      .value_name("TAG")
                      .value_delimiter(',')
                      .help("Include wheels whose platform tag matches any of these (e.g. any, manylinux2014_x86_64, "
                            "macosx_*_arm64, win_amd64). Supports '*' wildcard"))
          .with_template({.example = "[\"manylinux*\", \"any\"]"}),
      file_option(
          &M::exclude_python_tag, &F::exclude_python_tag,
          option_arg("exclude_python_tag")
              .value_name("TAG")
              .value_delimiter(',')
              .help("Exclude wheels whose python tags all match these (e.g. pp* drops PyPy; py2 keeps py2.py3). "
                    "Supports '*' wildcard"))
          .with_template({.example = "[\"pp*\"]", .note = "e.g. drop PyPy wheels"}),
      file_option(
          &M::exclude_abi_tag, &F::exclude_abi_tag,
          option_arg("exclude_abi_tag")
              .value_name("TAG")
              .value_delimiter(',')
              .help("Exclude wheels whose ABI tags all match these (e.g. pypy* drops PyPy). Supports '*' wildcard"))
          .with_template({.example = "[\"cp27*\"]"}),
      file_option(
          &M::exclude_platform_tag, &F::exclude_platform_tag,
          option_arg("exclude_platform_tag")
              .value_name("TAG")
              .value_delimiter(',')
              .help("Exclude wheels whose platform tags all match these: a universal2 or manylinux+musllinux wheel "
                    "survives while one of its tags does. Supports '*' wildcard"))
          .with_template({.example = "[\"win*\", \"macosx*\"]", .note = "drop Windows and macOS wheels"}),
      file_option(
          &M::exclude_newer, &F::exclude_newer,
          option_arg("exclude_newer")
              .value_name("WHEN")
              .help("Only mirror/proxy files received upstream before this cutoff (the mirroring twin of uv's "
                    "--exclude-newer). Defaults to \"7\" \u2014 a sliding 7-day quarantine so freshly published (and "
                    "quickly-yanked) releases are held back; pass \"\" to disable. Accepts an RFC 3339 timestamp, a "
                    "bare date (2008-12-03), a bare integer of days ago (7), a friendly duration (\"30 days\", \"24 "
                    "hours\", \"1 week\"), or an ISO 8601 duration (P30D, PT24H); durations are relative to now. "
                    "Calendar months/years are not allowed"))
          .with_template({.lead = {"Dependency cool-down: only files first seen upstream before the cutoff",
                                   "remain, so a freshly published release (one perhaps soon yanked) is held",
                                   "back until it has had time to be vetted. The default \"7\" is a sliding 7-day",
                                   "window. A timestamp, a date, a day count or a duration is accepted; an empty",
                                   "text mirrors right up to now."},
                          .implied_default = std::string(config::kDefaultExcludeNewer)}),
      file_option(&M::exclude_older, &F::exclude_older,
                  option_arg("exclude_older")
                      .value_name("WHEN")
                      .help("Only mirror/proxy files received upstream at or after this cutoff. Same formats as "
                            "--exclude-newer"))
          .with_template({.example = "\"2020-01-01\"", .note = "keep only files at or after this cutoff"}),
      file_option(
          &M::exclude_python_below, &F::exclude_python_below,
          option_arg("exclude_python_below")
              .value_name("X.Y")
              .help("Skip wheels built only for Python older than this floor (e.g. \"3.10\" drops cp36\u2013cp39 "
                    "and python-2 wheels). Version-agnostic wheels (py3, py2.py3), forward-compatible abi3 wheels, "
                    "and all sdists are kept"))
          .with_template({.example = "\"3.9\"", .note = "drop wheels built only for older Pythons"}),
      file_option(&M::exclude_dev, &F::exclude_dev,
                  switch_arg("exclude_dev").help("Skip PEP 440 dev releases (any version with a `.devN` segment)"))
          .with_template({.note = "drop .devN releases"}),
      file_option(&M::exclude_windows, &F::exclude_windows,
                  switch_arg("exclude_windows")
                      .help("Skip Windows artifacts: wheels with a win32/win_amd64/win_arm64 platform tag, plus legacy "
                            "Windows installers (.exe/.msi and .winXX filenames)"))
          .with_template({.note = "drop .exe/.msi and Windows wheels"}),
      file_option(&M::exclude_prereleases, &F::exclude_prereleases,
                  switch_arg("exclude_prereleases")
                      .help("Skip PEP 440 pre-releases: alpha/beta/rc *and* dev releases. The strict superset of "
                            "--exclude-dev (keep stable releases only)"))
          .with_template({.note = "drop alpha/beta/rc/dev releases"}),
      file_option(
          &M::exclude_larger, &F::exclude_larger,
          option_arg("exclude_larger")
              .value_name("SIZE")
              .help("Skip artifacts larger than this size (e.g. 250MB, 1.5GiB, 1048576). Units are powers of 1024 "
                    "(KB == KiB); a bare number is bytes. A file whose size is absent from the upstream listing is "
                    "kept"))
          .with_template({.example = "\"2GiB\"", .note = "drop artifacts larger than this"}),
      file_option(
          &M::include_yanked, &F::include_yanked,
          switch_arg("include_yanked")
              .help("Mirror files yanked upstream (PEP 592). Yanked files are *excluded by default*; pass this to "
                    "pull them anyway (still flagged yanked, so a pinned install resolves). Either way, files "
                    "already mirrored are never removed \u2014 the filter only gates what a run pulls in"))
          .with_template({.note = "yanked files aren't fetched by default",
                          .note_more = {"(a version yanked after you cached it still installs;",
                                        "proxying, an uncached one lists but won't download)"}}),
  };
  // The rows refer to members of MirrorArgs and UpstreamConfig, not to objects, so the table holds
  // no settings of a particular run. The filter values live in the caller's own structs, and for
  // that reason one shared constant table can serve several commands, or several argument structs
  // in the same process, without one affecting another.
  return table;
}

}  // namespace marlith
