// sync_options.cpp: the table of `sync`'s options.
#include "config/sync_options.hpp"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>

namespace marlith {

// Builds the table of `sync`'s options and offers narrower views of it. The table mixes two kinds
// of entry: option rows, which tie a SyncArgs member to its flag, help text and, where the file
// can set it, a SyncConfig member, and OptionGroup markers, which stand where a shared group is
// embedded. sync_options() drops the markers, and sync_file_options() passes what remains to
// file_rows. Both hand out pointers into the one static table rather than copies, so they depend
// on it staying unchanged. sync_enum_error() stands apart and words the refusal of a bad
// enumeration value.
const std::vector<SyncRow>& sync_option_table() {
  using S = SyncArgs;
  using F = config::SyncConfig;
  // The table is built on the first call, and the language makes that initialisation thread-safe.
  // file_option deduces both structs from its member pointers; cli_only_option gets no SyncConfig
  // member, so F is spelled out to give it the same row type. Where the two structs name a setting
  // differently, the row overrides both spellings: src_base pairs with F::from and sets the flag
  // and the key to "from", and dst_base does the same with "to". Defaults quoted in the help and
  // in the template come from the same constants, so the two texts agree; kDefaultSyncConcurrency
  // feeds both concurrency rows, and changing it changes both.
  static const std::vector<SyncRow> table{
      file_option(
          &S::src_base, &F::from,
          option_arg("src_base")
              .long_flag("from")
              .env("MARLITH_SYNC_FROM")
              .help(fmt::format("Source index base (default: {}). Read over the PEP 691 Simple API "
                                "(`/simple/<name>/`), so any PEP 691 index works \u2014 PyPI, another marlith, etc",
                                kPublicIndexBase)),
          {.key = "from"})
          .with_template({.implied_default = std::string(kPublicIndexBase), .note = "source PEP 691 index"}),
      file_option(
          &S::source_kind, &F::source_kind,
          option_arg("source_kind")
              .help("Source protocol. `simple` reads the PEP 691 Simple API. `pypicloud` reads pypicloud's package "
                    "API and requires `--as-private` plus an exact package list and/or `--private-pattern`"))
          .with_template({.implied_default = "simple", .note = "simple or pypicloud", .note_column = 46}),
      file_option(
          &S::source_user, &F::source_user,
          option_arg("source_user")
              .env("MARLITH_SYNC_SOURCE_USER")
              .help("Username for an authenticated source index (a private devpi, Artifactory, or Nexus). Attaches "
                    "basic-auth to the source, scoped to the source host \u2014 never sent on an off-host redirect. "
                    "Requires `--source-pass`"))
          .with_template({.example = "\"mirror-bot\""}),
      file_option(
          &S::source_pass, &F::source_pass,
          option_arg("source_pass")
              .env("MARLITH_SYNC_SOURCE_PASS")
              .hide_env_value()
              .help("Password for an authenticated source index. Prefer the `MARLITH_SYNC_SOURCE_PASS` env var over "
                    "the CLI. Requires `--source-user`"))
          .with_template({.example = "\"change-me\"", .note = "better: set MARLITH_SYNC_SOURCE_PASS"}),
      file_option(
          &S::allow_insecure_source, &F::allow_insecure_source,
          switch_arg("allow_insecure_source")
              .help("Send `--source-user`/`--source-pass` to a plaintext `http://` source. Off by default: over http "
                    "the credential goes out in the clear, and a network MITM who takes it controls both the "
                    "artifact bytes and the sha256 they are verified against. Set it only for a source you reach "
                    "over a trusted network (an internal mirror on a private link)"))
          .with_template({.note = "send that credential to a plaintext http:// source"}),
      file_option(&S::dst_base, &F::to,
                  option_arg("dst_base")
                      .long_flag("to")
                      .env("MARLITH_SYNC_TO")
                      .help("Destination marlith base URL. Sync mirrors over HTTP: each file is POSTed to the server's "
                            "`/legacy/`, authenticated with the server's admin credential. Required (here or as "
                            "`[sync].to`)"),
                  {.key = "to"})
          .with_template({.lead = {"The destination server, required for sync (here or through --to); the",
                                   "[mirror] table decides what gets mirrored."},
                          .example = "\"http://localhost:8080\""}),
      file_option(&S::admin_user, &F::admin_user,
                  option_arg("admin_user")
                      .env("MARLITH_SYNC_ADMIN_USER")
                      .help("Admin username for the destination (mirroring is admin-only)"))
          .with_template({.implied_default = "admin"}),
      file_option(&S::admin_pass, &F::admin_pass,
                  option_arg("admin_pass")
                      .env("MARLITH_SYNC_ADMIN_PASS")
                      .hide_env_value()
                      .help("Admin password for the destination (mirroring is admin-only)"))
          .with_template({.example = "\"change-me\"", .note = "better: set MARLITH_SYNC_ADMIN_PASS"}),
      OptionGroup::PrivateNames,
      file_option(
          &S::as_private, &F::as_private,
          switch_arg("as_private")
              .env("MARLITH_SYNC_AS_PRIVATE")
              .help("Migrate the source into marlith's *private* namespace instead of mirroring it. Each drained "
                    "package lands `origin = private` \u2014 your own package, not a PyPI mirror \u2014 so it is "
                    "served from your index and never falls through to an upstream. Use it to move packages off a "
                    "private devpi/Artifactory/Nexus. Preserves source upload times when available, but not yank "
                    "state. When the destination reserves private names, every migrated name must be a reserved "
                    "one"))
          .with_template({.lead = {"Migrate the source into the private namespace instead of mirroring it;",
                                   "required with source-kind \"pypicloud\". Source upload dates are kept when",
                                   "available, the yank state is not."}}),
      cli_only_option<F>(
          &S::repair_upload_times,
          switch_arg("repair_upload_times")
              .env("MARLITH_SYNC_REPAIR_UPLOAD_TIMES")
              .help("Repair upload dates on existing private files, after matching SHA-256. Requires --as-private; "
                    "copies no new files. Use --dry-run to preview")),
      file_option(
          &S::advisory_feed, &F::advisory_feed,
          option_arg("advisory_feed")
              .value_name("URL|PATH")
              .help("Ferry the advisory snapshot (the OSV malware/vulnerability feed) to the destination alongside "
                    "the packages. Unset (the default): relay the source server's snapshot \u2014 `GET "
                    "<from>/advisories/feed` \u2014 when `--from` is set, so a plain marlith\u2192marlith sync "
                    "carries security metadata across the air gap on its own. A URL or local path fetches that feed "
                    "instead (e.g. the OSV export on the connected side); `\"\"` disables the relay. Whatever is "
                    "obtained is pushed to the destination's admin `PUT /advisories/feed`, etag-conditioned so an "
                    "unchanged feed transfers nothing. Best-effort: a source or destination without a feed warns, "
                    "and the package sync proceeds"))
          .with_template({.lead = {"The advisory relay: the advisory snapshot (the OSV malware and vulnerability",
                                   "feed) is ferried across the air gap to the destination's PUT",
                                   "/advisories/feed, conditioned on its entity tag, so an unchanged feed",
                                   "transfers nothing. Unset (the default), the source server's snapshot (GET of",
                                   "the source's /advisories/feed) is relayed when --from is set, so the relay is",
                                   "on by default. A URL or a local path fetches that feed instead; an empty text",
                                   "disables the relay."},
                          .example = "\"https://osv-vulnerabilities.storage.googleapis.com/PyPI/all.zip\""}),
      file_option(&S::concurrency, &F::concurrency,
                  option_arg("concurrency")
                      .env("MARLITH_SYNC_CONCURRENCY")
                      .help(fmt::format("Files downloading/uploading at once across the whole sync (default {}). One "
                                        "package with many files can use every free slot",
                                        kDefaultSyncConcurrency)),
                  {.int_name = "usize"})
          .with_template({.implied_default = std::to_string(kDefaultSyncConcurrency),
                          .note = "files transferring at once, all packages"}),
      file_option(
          &S::package_concurrency, &F::package_concurrency,
          option_arg("package_concurrency")
              .env("MARLITH_SYNC_PACKAGE_CONCURRENCY")
              .help(fmt::format(
                  "Packages worked on in parallel (default {}): index lookups and per-package "
                  "bookkeeping. The "
                  "long tail of any real mirror is hundreds of thousands of 2-file packages, so these round-trips "
                  "run ahead of the file transfers, which `--concurrency` bounds",
                  kDefaultSyncConcurrency)),
          {.int_name = "usize"})
          .with_template(
              {.implied_default = std::to_string(kDefaultSyncConcurrency), .note = "packages checked in parallel"}),
      file_option(
          &S::spool_dir, &F::spool_dir,
          option_arg("spool_dir")
              .env("MARLITH_SYNC_SPOOL_DIR")
              .help("Directory for download spool files (default: the system temp dir). Sync streams each artifact "
                    "to a spool file before re-uploading, so RAM stays bounded regardless of wheel size \u2014 "
                    "point this at real disk, not a tmpfs, when mirroring large (multi-GB) wheels"))
          .with_template({.example = "\"/var/tmp/marlith-sync\"",
                          .note = "download spool; real disk, not tmpfs, for multi-GB wheels"}),
      cli_only_option<F>(
          &S::dry_run,
          switch_arg("dry_run").env("MARLITH_SYNC_DRY_RUN").help("Print actions without downloading/uploading")),
      cli_only_option<F>(
          &S::full,
          switch_arg("full")
              .env("MARLITH_SYNC_FULL")
              .help("Ignore the conditional-fetch memo: re-fetch every project unconditionally and fully reconcile "
                    "(yank/status/removed) what is already mirrored. Run periodically as the self-heal \u2014 a "
                    "normal run only reconciles projects whose upstream listing actually changed")),
      cli_only_option<F>(
          &S::no_progress,
          switch_arg("no_progress")
              .env("MARLITH_SYNC_NO_PROGRESS")
              .help("Disable the live progress meter (files/bytes, rate, and ETA on stderr). The meter is on by "
                    "default; the end-of-run summary always prints")),
      file_option(
          &S::allow_legacy_versions, &F::allow_legacy_versions,
          switch_arg("allow_legacy_versions")
              .help("Mirror files whose version can't be read from the filename as valid PEP 440. Off by default: "
                    "sync infers each file's version from its filename, and one it can't parse as PEP 440 is skipped "
                    "(logged, left out of selection) so one ancient upstream release can't break a mirror run. This "
                    "includes every legacy binary format (.egg/.exe/.msi/.rpm/.dmg/.deb), whose version can't be "
                    "inferred from the filename at all \u2014 those are always skipped by default. This is decided "
                    "entirely on the syncing side: the destination does not re-check mirror uploads, so it stores "
                    "whatever `sync` sends. Set this to mirror those files. Also `[sync].allow-legacy-versions`"))
          .with_template({.lead = {"Upstream files whose version string is not valid PEP 440 are skipped by",
                                   "default, so one ancient release cannot break a mirror run. This is decided",
                                   "entirely on this side: the destination does not re-check mirror uploads.",
                                   "true mirrors legacy versions."}}),
      cli_only_option<F>(
          &S::list_legacy_skips,
          switch_arg("list_legacy_skips")
              .env("MARLITH_SYNC_LIST_LEGACY_SKIPS")
              .help("Log each file skipped for a non-PEP-440 version. Off by default: an old project can have "
                    "hundreds, so the run only counts them in its summary")),
      file_option(
          &S::upstream_ca_cert, &F::upstream_ca_cert,
          option_arg("upstream_ca_cert")
              .value_name("PEM")
              .help("PEM bundle of extra CA certificates to trust for the **source** TLS \u2014 the private root a "
                    "corporate forwarding TLS proxy (a MITM appliance) presents. Augments the built-in roots (a "
                    "direct fetch of public PyPI keeps working); it does not replace them. Loaded fail-closed at "
                    "startup: a missing or unparseable bundle aborts the run"))
          .with_template(
              {.example = "\"corp-ca.pem\"", .note = "extra CA bundle for the source TLS; resolves next to this file"}),
      OptionGroup::MirrorFilters,
  };
  // Every call returns a reference to the same vector. It is const and never grows, so a row's
  // address stays valid until static objects are destroyed at exit, which is what lets
  // sync_options() hand out raw pointers. Returning the vector by value would leave those pointers
  // aimed at a temporary. A vector built from a braced list copies its elements, so the row type
  // has to stay copyable.
  return table;
}

// Flattens the table to its option rows, building a new vector on each call while the rows
// themselves stay where they are. The pointers are never null and the caller must not delete them.
// Positions shift past each marker: admin_pass is entry 7 in both lists, the PrivateNames marker
// is entry 8 of the table, and as_private is entry 9 there but entry 8 here. An index into one
// list must therefore not be used on the other.
std::vector<const SyncOption*> sync_options() {
  std::vector<const SyncOption*> out;
  // The loop variable has to be a reference of exactly the element type. With a copy, std::get_if
  // would return an address inside the loop variable, and the stored pointer would dangle after
  // that pass. std::get_if gives null when the variant holds an OptionGroup, so markers are
  // skipped without the exception that std::get would throw. A third alternative added to SyncRow
  // would be left out here just as quietly.
  for (const SyncRow& row : sync_option_table())
    if (const auto* o = std::get_if<SyncOption>(&row)) out.push_back(o);
  // The result has 20 pointers for the table's 22 entries, the other two being the PrivateNames
  // and MirrorFilters markers. The options behind those markers are not in this list; code that
  // needs them has to walk sync_option_table() and deal with the markers itself. Relative order is
  // kept, so a row moved in the table moves here too.
  return out;
}

// Five rows are made with cli_only_option and have no SyncConfig member to read:
// repair_upload_times, dry_run, full, no_progress and list_legacy_skips. The other 15 are made
// with file_option. Selecting and ordering the rows is left to file_rows, because the table itself
// follows the order of the help. The list passed in is a temporary, but its pointers address rows
// of the static table, so a row pointer taken from it remains usable after the temporary is gone.
std::vector<const SyncOption*> sync_file_options() { return file_rows(sync_options()); }

// Only builds the error; returning or reporting it is up to the caller. The accepted names come
// from the refusal rather than from a list kept here, so an enumeration that gains a value needs
// no edit in this function. With key "source-kind", text "ftp" and the names "simple" and
// "pypicloud", the message reads: invalid [sync] source-kind 'ftp': use simple or pypicloud.
Error sync_enum_error(const EnumRefusal& refusal) {
  // fmt::join makes a view over refusal.names instead of a string, so it has to be consumed while
  // the refusal is alive, as it is within this one expression. The separator goes between every
  // pair, so three names read "a or b or c", and one name stands alone. The refused text is an
  // argument and not part of the format string, so braces in it are printed as they are.
  return Error(
      fmt::format("invalid [sync] {} '{}': use {}", refusal.key, refusal.text, fmt::join(refusal.names, " or ")));
}

}  // namespace marlith
