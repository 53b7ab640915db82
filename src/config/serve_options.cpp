// serve_options.cpp: the table of `serve`'s options.
#include "config/serve_options.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/limits.hpp"

namespace marlith {

namespace {

using S = ServeArgs;
using F = config::ServeConfig;

// A check of one option's value, told the option's file key for its message.
template <typename T>
using ValueCheck = Result<void> (*)(std::string_view key, const T& value);

// An option that merges with a [serve] key of the same name.
template <typename T, typename U>
ServeOption opt(T S::*field, std::optional<U> F::*file, cli::Arg arg, ValueCheck<T> check = nullptr) {
  // `T` and `U` are separate because the argument field and the file key may hold different types.
  // `T` is deduced from both `field` and `check`, so the two must agree exactly:
  // `leave_failures_check`, which takes a 32-bit count, doesn't compile on a 64-bit field. That is
  // why the checks below spell out their integer types.
  ServeOption o = file_option(field, file, std::move(arg));
  // Wraps a check of one typed value in a callable that takes the whole `ServeArgs`, so options of
  // different types can sit in the same table. The captures are by value because the row outlives
  // this call; a reference to `field` or `check` would dangle once `opt` returns. The field is
  // read when the check is called, not when the row is built, so the check judges whatever the
  // given `ServeArgs` holds at that moment. Without a check, the row keeps what `file_option` gave
  // it.
  if (check) o.check = [field, check, key = o.file_key()](const S& a) { return check(key, a.*field); };
  return o;
}

// A credential: the command line and the environment only, never the file.
template <typename T>
ServeOption credential(T S::*field, cli::Arg arg) {
  // `F` has to be spelled out because there is no file-key pointer to deduce it from, as there is
  // in `opt`. `serve_credential_keys` later recognises these rows by their empty file key, so a
  // secret declared with `opt` instead would gain a file key and drop out of that list.
  return cli_only_option<F>(field, std::move(arg));
}

// Adapts functions that return a computed value to the `Result<void>` that a check must return.
// The value is dropped and only the verdict is kept, so an option can be judged by the very
// function that computes its setting, without a second copy of the limits that could drift from
// the first.
template <typename T>
Result<void> passed(const Result<T>& r) {
  // The error is passed on unchanged, so the wording comes from the function that refused the
  // value. `r` is const, so its error is copied and the caller's result stays intact.
  if (!r) return fail(r.error());
  return {};
}

// A period of a loop or a lease: at least a second, and within the clocks.
Result<void> seconds_check(std::string_view key, const std::uint64_t& secs) {
  // Five options share this check: the worker, lease, reconcile, quarantine and repair-sweep
  // periods. The key is passed on so that a refusal can say which of them was wrong. Options that
  // give 0 a meaning of their own, such as `login_cooldown_secs` and `malware_probe_secs`, where
  // it disables the feature, must not use this check, because it demands at least one second.
  return passed(config::setting_secs(key, secs));
}

// Checked whether or not counting is on: a later switch must not meet a value that
// was accepted unseen.
Result<void> retention_check(std::string_view, const std::int64_t& days) {
  // Only the day count comes in, so the outcome cannot depend on `download_stats`. The count is
  // signed, which leaves the ruling on a negative number to `retention_span`. The key goes unnamed
  // because `retention_span` takes just the value, and the span it works out is discarded here.
  return passed(config::retention_span(days));
}

// The value counts units of 64 MiB, not uploads or bytes: the default of 4 stands for 4 x 64 = 256
// MiB, which admits four 64 MiB files or about forty of 6 MiB. Zero is a documented setting that
// means no bound, so a plain lower limit of one would be wrong for this option.
Result<void> upload_budget_check(std::string_view, const std::uint64_t& units) {
  // The whole conversion is run just to learn whether the number is acceptable. A bad number is
  // thus reported as a bad option value, by the same rule that turns units into a budget.
  return passed(config::artifact_write_budget(units));
}

// Needs a rule of its own because `seconds_check` asks only for at least a second, while the
// template note for this option gives the range as 3..9223372036854775807. The upper end is the
// largest signed 64-bit number, and the unsigned type here can hold about twice that, so the type
// alone does not enforce it. The note is plain text: if the limits in `check_intent_grace` change,
// it has to be changed by hand.
Result<void> intent_grace_check(std::string_view, const std::uint64_t& secs) {
  // No `passed` is needed, since this function already returns a bare verdict and has no value to
  // drop.
  return config::check_intent_grace(secs);
}

// The value is a count of failures in a row, not a time, so the period check doesn't fit. The
// parameter is 32 bits wide to match the option's field; widening one without the other stops the
// table row from compiling.
Result<void> leave_failures_check(std::string_view, const std::uint32_t& failures) {
  // The verdict is returned as it comes. The key is not passed on, so any name in the message has
  // to come from `check_bucket_leave_failures` itself.
  return config::check_bucket_leave_failures(failures);
}

}  // namespace

const std::vector<ServeSection>& serve_option_table() {
  static const std::vector<ServeSection> table{
      {"Server and HTTP",
       {
           opt(&S::bind_addr, &F::bind_addr,
               option_arg("bind_addr")
                   .default_value("0.0.0.0:8080")
                   .help("Address and port to bind the server to (HOST:PORT)"))
               .with_template({.lead = {"Address to listen on."}}),
           opt(&S::trusted_proxy, &F::trusted_proxy,
               switch_arg("trusted_proxy")
                   .help(
                       "Honor `X-Forwarded-For`/`X-Real-IP` for the logged client IP. Off by default: those headers are "
                       "client-settable, so trusting them ungated lets a direct caller forge its audit-logged address. "
                       "Enable only when marlith sits behind a reverse proxy that sets them. It also takes "
                       "`X-Forwarded-Host`/`X-Forwarded-Proto` for the absolute links of pages, so behind a TLS proxy "
                       "they name the https address clients use"))
               .with_template({.lead = {"The client address may be taken from X-Forwarded-For or X-Real-IP, but only",
                                        "behind a proxy that overwrites those headers; otherwise any caller can forge",
                                        "its logged address."}}),
           opt(&S::artifact_delivery, &F::artifact_delivery,
               option_arg("artifact_delivery")
                   .default_value(default_artifact_delivery())
                   .help("How artifact bytes reach clients. `stream`: proxy through this node (URL-keyed HTTP caches "
                         "like pip's stay effective). `redirect`: 302 to presigned S3 URLs so this node never touches "
                         "wheel bytes. `auto` (default): per-client \u2014 redirect clients whose caches are immune to "
                         "presigned-URL churn (uv), stream everyone else. Disk backend always streams."))
               .with_template(
                   {.lead = {"How artifact bytes reach clients: auto, redirect or stream. auto redirects",
                             "cache-immune clients (uv) to presigned URLs and streams the rest; redirect",
                             "always answers 302, so the node never touches bytes; stream always proxies", "them."}}),
           opt(&S::spool_dir, &F::spool_dir,
               option_arg("spool_dir")
                   .help(
                       "Directory for upload spool files (defaults to the system temp dir). Point this at real disk on "
                       "distros where /tmp is a RAM-backed tmpfs \u2014 otherwise large uploads spool into memory and "
                       "defeat streaming"))
               .with_template({.lead = {"The upload spool directory, by default the system's temporary directory.",
                                        "Point it at real disk where /tmp is a RAM-backed tmpfs, or multi-GB wheels",
                                        "spool into memory."},
                               .example = "\"/var/tmp/marlith-spool\""}),
           opt(&S::wait_on_upload, &F::wait_on_upload,
               switch_arg("wait_on_upload")
                   .help("Wait for the uploaded file to appear in the index before returning 200 (publish-then-install "
                         "CI pipelines)"))
               .with_template({}),
           opt(&S::wait_on_upload_secs, &F::wait_on_upload_secs,
               option_arg("wait_on_upload_secs")
                   .default_value("10")
                   .help("Bound on the wait-on-upload poll, in seconds"))
               .with_template({}),
           opt(&S::max_concurrent_artifact_writes, &F::max_concurrent_artifact_writes,
               option_arg("max_concurrent_artifact_writes")
                   .default_value("4")
                   .help(
                       "RAM budget for uploads in flight, in 64 MiB units. On an object-store backend an artifact at "
                       "or under the 64 MiB single-PUT ceiling is read fully into memory before the conditional PUT (a "
                       "larger one holds a ~41 MiB multipart window), so unbounded concurrent uploads can OOM a small "
                       "node. Each upload is charged its own footprint, so the default of 4 (~256 MiB) admits four 64 "
                       "MiB uploads or ~40 6 MiB ones at once. Only object-store backends are gated \u2014 disk "
                       "hardlinks the spool and is never serialized. `0` means unbounded"),
               upload_budget_check)
               .with_template({.lead = {"The memory budget for uploads in progress, in 64 MiB units: on an",
                                        "object-store backend a file of up to 64 MiB is read fully into memory for",
                                        "one conditional PUT. Each upload is charged its own size, so 4 (about 256",
                                        "MiB) admits four 64 MiB files or about 40 small ones at once. Disk storage",
                                        "hard-links the spool and is never gated. 0 turns the budget off."}}),
           opt(&S::allow_legacy_versions, &F::allow_legacy_versions,
               switch_arg("allow_legacy_versions")
                   .help(
                       "Accept uploads whose version string is not valid PEP 440 (legacy versions). Off by default: an "
                       "unparseable version is refused at upload with a clear error, keeping malformed versions out of "
                       "the store. It keys on the version string, not the file type \u2014 an .egg/.exe/.msi (or any "
                       "wheel/sdist) with a valid PEP 440 version is still accepted; only a non-PEP-440 version is "
                       "refused, and every modern build tool emits PEP 440. Turn this on to store legacy versions as "
                       "before. Mirror uploads bypass this gate; they are governed by the syncing client's own "
                       "`--allow-legacy-versions`"))
               .with_template({.lead = {"Uploads whose version string is not valid PEP 440 are rejected by default,",
                                        "keyed on the version, not the file type: a legacy version is refused, an",
                                        ".egg, .exe or .msi with a valid version is accepted. This covers direct",
                                        "uploads only; mirror uploads follow sync's own allow-legacy-versions. true",
                                        "accepts legacy versions as before."}}),
           opt(&S::login_cooldown_secs, &F::login_cooldown_secs,
               option_arg("login_cooldown_secs")
                   .default_value("300")
                   .help(
                       "Failed-login cooldown in seconds. An address that fails login five times, each within this "
                       "window of the last, is refused further credential-bearing requests (429 with Retry-After) "
                       "until the window passes. Successful logins are never counted and anonymous requests are never "
                       "throttled. Enforced per instance. 0 disables (rely on an edge rate limit instead)"))
               .with_template({.lead = {"Failed-login cool-down: five failed logins from one address, each within",
                                        "this window of the last, lock that address out of logging in for the window."},
                               .note = "0 disables"}),
           opt(&S::index_cache_ttl_secs, &F::index_cache_ttl_secs,
               option_arg("index_cache_ttl_secs")
                   .default_value("1")
                   .help("Staleness bound on the in-memory index/page caches, in seconds. Only matters multi-node: a "
                         "node's own writes invalidate its caches exactly, so the TTL bounds how long ANOTHER node's "
                         "index write can go unseen here. Single-node deployments can raise it freely to drop the "
                         "once-per-TTL revalidation read"))
               .with_template({.note = "staleness bound on page caches; single-node can raise freely"}),
       }},
      {"Storage",
       {
           OptionGroup::Storage,
       }},
      {"Credentials",
       {
           credential(
               &S::uploader_user,
               option_arg("uploader_user")
                   .help(
                       "Uploader credential username \u2014 may publish (ordinary uploads). With no credential of any "
                       "kind configured, the server is read-only")),
           credential(
               &S::uploader_pass,
               option_arg("uploader_pass").hide_env_value().help("Uploader credential password (see --uploader-user)")),
           credential(
               &S::admin_user,
               option_arg("admin_user")
                   .help("Admin credential username \u2014 may do everything an uploader can, plus the privileged "
                         "operations: mirror uploads (backdating + `mirror` origin), deletion, and yank. Configuring a "
                         "password is what enables those operations; the username defaults to `admin` when only the "
                         "password is set")),
           credential(&S::admin_pass,
                      option_arg("admin_pass").hide_env_value().help("Admin credential password (see --admin-user)")),
           credential(
               &S::read_user,
               option_arg("read_user")
                   .help("Read credential username \u2014 when set, the simple indexes and artifact downloads require "
                         "basic auth (this credential, the uploader, or the admin all work). When unset, reads are "
                         "public. Usernames support `+tag` subaddressing (e.g. `reader+billing-api`) for per-project "
                         "traffic attribution in /metrics and the request logs")),
           credential(&S::read_pass,
                      option_arg("read_pass").hide_env_value().help("Read credential password (see --read-user)")),
           credential(
               &S::token_signing_key,
               option_arg("token_signing_key")
                   .hide_env_value()
                   .help(
                       "Secret key for signing short-lived install tokens. When set, clients may `POST /tokens` to mint "
                       "a 5-minute bearer token (presented as basic-auth username `__token__`); when unset, token "
                       "minting and verification are disabled. Tokens are stateless \u2014 the key must be identical "
                       "across nodes, like the other credentials. Generate with e.g. `openssl rand -hex 32`")),
       }},
      {"Private names",
       {
           OptionGroup::PrivateNames,
       }},
      {"Background work",
       {
           opt(&S::worker_interval_secs, &F::worker_interval_secs,
               option_arg("worker_interval_secs")
                   .default_value("1")
                   .help(
                       "Worker interval in seconds. The nudge path makes same-process writes visible at rebuild speed "
                       "regardless; this is the marker-poll cadence for peer nodes' writes. 1s costs ~$0.45/month in "
                       "S3 LISTs"),
               seconds_check)
               .with_template({.note = "cadence for noticing peer nodes' writes"}),
           opt(&S::lease_ttl_secs, &F::lease_ttl_secs,
               option_arg("lease_ttl_secs")
                   .default_value("30")
                   .help("Leader lease TTL in seconds (multi-node S3 only; sloppy by design)"),
               seconds_check)
               .with_template({.note = "leader lease TTL (multi-node S3)"}),
           opt(&S::reconcile_interval_secs, &F::reconcile_interval_secs,
               option_arg("reconcile_interval_secs")
                   .default_value("86400")
                   .help(
                       "Seconds between audit sweeps. Day-to-day freshness rides the event markers; the audit only "
                       "catches out-of-band storage changes, so daily is plenty. Fingerprint shards make an unchanged "
                       "corpus cost a flat listing and nothing else"),
               seconds_check)
               .with_template({.note = "audit sweep interval (an unchanged corpus is ~free)"}),
           opt(&S::audit_on_boot, &F::audit_on_boot,
               option_arg("audit_on_boot")
                   .default_value("true")
                   .help(
                       "Run an audit sweep as soon as this node becomes leader (heals a restored backup or a crashed "
                       "predecessor without waiting an interval). On by default; disable with `--audit-on-boot false` "
                       "(or `MARLITH_AUDIT_ON_BOOT=false`)"))
               .with_template({.note = "self-heal sweep when a node becomes leader"}),
           opt(&S::transparency, &F::transparency,
               option_arg("transparency")
                   .default_value("true")
                   .help("Write tamper-evident checkpoints: each audit appends a hash-chained link under "
                         "`_transparency/chain/` committing the sha256 of every changed package's files, so `marlith "
                         "verify-chain` can later catch an out-of-band artifact rewrite. On by default; disable with "
                         "`--transparency false` (or `MARLITH_TRANSPARENCY=false`). Off only stops new links \u2014 "
                         "verify-chain still checks whatever chain exists"))
               .with_template({.note = "write tamper-evident checkpoints (marlith verify-chain)"}),
           opt(&S::intent_grace_secs, &F::intent_grace_secs,
               option_arg("intent_grace_secs")
                   .default_value("900")
                   .help("Seconds an in-flight write may hold off its package's rebuild before the worker assumes the "
                         "writer crashed and rebuilds anyway. Must exceed the slowest expected upload"),
               intent_grace_check)
               .with_template({.note = "upload/replication crash grace; range 3..9223372036854775807"}),
       }},
      {"Upstream proxy",
       {
           opt(&S::proxy_upstream, &F::proxy_upstream,
               option_arg("proxy_upstream")
                   .help(
                       "Serve unknown (non-private) packages on demand from this upstream simple index (e.g. "
                       "https://pypi.org/simple): package pages are answered from upstream metadata and artifacts are "
                       "downloaded, verified, and cached in storage as `mirror`-origin packages on first request. "
                       "Names claimed `private` (or reserved by --private-prefix / --private-pattern) never fall "
                       "through. When a package scope is set (`--include-package`/`[mirror].include-packages`), only "
                       "those names fall through and the rest are 404'd (fail-closed). Off by default"))
               .with_template({.lead = {"Proxy: packages the index does not hold (non-private ones) are served on",
                                        "demand from this upstream, each artifact verified and cached on first",
                                        "request; the proxy is off unless this is set. The [mirror] table scopes what",
                                        "it serves."},
                               .example = "\"https://pypi.org/simple\""}),
           opt(&S::allow_insecure_upstream, &F::allow_insecure_upstream,
               switch_arg("allow_insecure_upstream")
                   .help(
                       "Allow a plaintext `http://` proxy upstream. Off by default: over http a network MITM controls "
                       "both the artifact bytes and the sha256 we verify them against, so the hash check stops being a "
                       "security control"))
               .with_template({.lead = {"A plaintext http:// upstream is refused unless allowed here: over http a man",
                                        "in the middle controls both the bytes and the sha256 used to verify them."}}),
           opt(&S::upstream_ca_cert, &F::upstream_ca_cert,
               option_arg("upstream_ca_cert")
                   .value_name("PEM")
                   .help("PEM bundle of extra CA certificates to trust for **upstream** TLS \u2014 the private root a "
                         "corporate forwarding TLS proxy (a MITM appliance) presents. Augments the built-in roots (a "
                         "direct fetch of public PyPI keeps working); it does not replace them. Applied to the proxy "
                         "upstream fetch and the advisory feed/probe. Loaded fail-closed at startup: a missing or "
                         "unparseable bundle refuses to start"))
               .with_template(
                   {.lead = {"Extra CA certificates (PEM) to trust for upstream, sync-source and advisory",
                             "TLS \u2014 the root a corporate TLS-intercepting proxy presents. They add to the",
                             "built-in roots; a relative path resolves next to this file."},
                    .example = "\"corp-ca.pem\""}),
           opt(&S::proxy_stream_threshold, &F::proxy_stream_threshold,
               option_arg("proxy_stream_threshold")
                   .default_value("16MiB")
                   .help(
                       "Start sending an uncached artifact this size or larger to the client while it is still "
                       "downloading from upstream, instead of waiting for the whole file. The last bytes are held back "
                       "until the sha256 check passes, so a complete download is always a verified one. Accepts sizes "
                       "like `64MB` or `1GiB`; `off` waits for every file"))
               .with_template({.lead = {"A large uncached file starts streaming to the client while it still",
                                        "downloads from upstream; the last bytes wait for the hash check, so a",
                                        "finished download is a verified one. \"off\" waits for every file."}}),
           opt(&S::proxy_allow_host, &F::proxy_allow_host,
               option_arg("proxy_allow_host")
                   .value_delimiter(',')
                   .help(
                       "Permit the proxy to fetch listing-derived URLs (artifact, `.metadata`, `.provenance`, redirect "
                       "targets) whose host matches this exact value, even if it resolves to a private/internal "
                       "address. Repeatable; comma-separated in the env var. Empty by default: only the configured "
                       "upstream host is exempt. For a fully-internal deployment whose files live on a different "
                       "private host than the index"))
               .with_template({.example = "[\"pypi-cache.internal\"]"}),
           opt(&S::proxy_allow_cidr, &F::proxy_allow_cidr,
               option_arg("proxy_allow_cidr")
                   .value_delimiter(',')
                   .help(
                       "Permit the proxy to fetch listing-derived URLs whose IP falls in this CIDR (e.g. `10.0.0.0/8`), "
                       "even though it is otherwise private. Repeatable; comma-separated in the env var. Empty by "
                       "default. Same escape hatch as `--proxy-allow-host`, keyed by address range instead of host "
                       "name"))
               .with_template({.example = "[\"10.0.0.0/8\"]"}),
       }},
      {"Proxy mirror filters",
       {
           OptionGroup::MirrorFilters,
       }},
      {"Advisories",
       {
           opt(&S::advisory_feed, &F::advisory_feed,
               option_arg("advisory_feed")
                   .help(
                       "Advisory feed (OSV PyPI export): a URL or a local path. Powers malware blocking and the org "
                       "audit. Defaults to the OSV PyPI export URL (the startup log names the URL it will poll); `\"\"` "
                       "disables the feature entirely."))
               // Written, the feed is one the operator asked for: start-up waits for its
               // snapshot and stops without one, where the default polls in the background.
               .with_template({.example = fmt::format("\"{}\"", kDefaultAdvisoryFeed),
                               .note = "\"\" disables the feature",
                               .after = {"  (the default feed, polled in the background; written here, start-up",
                                         "  waits for its snapshot and stops when none can be had)"}}),
           opt(&S::malware_block, &F::malware_block,
               option_arg("malware_block")
                   .help(
                       "Refuse to serve or cache artifacts whose (name, version) is in the feed's malware block set. "
                       "Default true. Requires a snapshot source \u2014 the feed, or a previously delivered "
                       "`_advisories/` copy. With `--advisory-feed \"\"` the default is off: only an explicit "
                       "`true` arms it: from the stored `_advisories/` snapshot, or from the embedded floor until one "
                       "is delivered. A restart without it leaves a stored snapshot unused."))
               .with_template({.example = "true",
                               .note = "refuse to serve/cache files in the feed's malware block set",
                               .after = {"  (default true; written here, start-up waits for the feed's snapshot and",
                                         "  stops when none can be had; with advisory-feed = \"\" the default is off,",
                                         "  and only an explicit true arms it, from a snapshot stored under",
                                         "  _advisories/ or the embedded floor)"}}),
           opt(&S::malware_probe_secs, &F::malware_probe_secs,
               option_arg("malware_probe_secs")
                   .default_value("120")
                   .help(
                       "How often (seconds) each node probes OSV's per-advisory feed to block a newly-published malware "
                       "advisory within minutes, ahead of the daily feed refresh. Near-zero bandwidth (a conditional "
                       "CSV GET that 304s most polls) and no persisted state. `0` disables; inert unless the feed is "
                       "the OSV `all.zip` URL. Default 120"))
               .with_template({.note = "block new OSV malware within minutes, ahead of the daily feed; 0 disables"}),
           opt(&S::quarantine_poll_secs, &F::quarantine_poll_secs,
               option_arg("quarantine_poll_secs")
                   .default_value("30")
                   .help(
                       "Seconds between checks of the shared PEP 792 quarantined set. This is how long a project frozen "
                       "on one node takes to be refused by the rest of the fleet; the node that received the freeze "
                       "refuses immediately. One 1-key listing per node per interval, so raising it only matters on "
                       "very large fleets. Kept separate from the audit sweep, which runs on "
                       "`--reconcile-interval-secs` and can sit behind a 32 MB advisory refetch"),
               seconds_check)
               .with_template({.note = "max delay before other nodes adopt a project freeze"}),
       }},
      {"Replication",
       {
           opt(&S::node_region, &F::node_region,
               option_arg("node_region")
                   .help("This node's region label. Cloud nodes auto-detect it from the platform (environment then "
                         "instance metadata); set this to override detection, e.g. for on-prem or MinIO fleets. Region "
                         "only steers reads to a near bucket \u2014 it never changes where writes go"))
               .with_template({.example = "\"eu-west-1\"",
                               .note = "this node's region, matched to bucket @region labels",
                               .note_more = {"to pick the bucket it reads from; cloud nodes detect it"}}),
           opt(&S::bucket_leave_failures, &F::bucket_leave_failures,
               option_arg("bucket_leave_failures")
                   .default_value("3")
                   .help(
                       "Consecutive availability failures before leaving the selected bucket. Only timeouts, connection "
                       "failures, and 5xx count; auth/CAS/KMS/quota/ config errors alarm without changing selection"),
               leave_failures_check)
               .with_template({.note = "consecutive timeout/connect/5xx failures before switching"}),
           opt(&S::bucket_return_healthy_secs, &F::bucket_return_healthy_secs,
               option_arg("bucket_return_healthy_secs")
                   .default_value("300")
                   .help("Continuous healthy seconds required before returning to a recovered, more-preferred bucket. "
                         "The long return window prevents flap oscillation"))
               .with_template(
                   {.note = "stable recovery required before returning to a preferred bucket", .note_column = 46}),
           opt(&S::fanout_grace_secs, &F::fanout_grace_secs,
               option_arg("fanout_grace_secs")
                   .default_value("30")
                   .help(
                       "Grace period a synchronous multi-bucket fan-out gives each secondary bucket, measured from the "
                       "moment the selected bucket's write completed. A secondary that cannot converge within it gets "
                       "a durable `_repl/` repair note (drained by the sweep) instead of blocking the ack further, so "
                       "one slow or hung bucket adds at most this much upload latency"))
               .with_template(
                   {.note = "pre-ack fan-out grace per secondary bucket before a repair note", .note_column = 46}),
           opt(&S::repl_sweep_interval_secs, &F::repl_sweep_interval_secs,
               option_arg("repl_sweep_interval_secs")
                   .default_value("300")
                   .help("Seconds between periodic `_repl/` repair-note sweeps (multi-bucket only). Decoupled from "
                         "`--worker-interval-secs`: notes exist only after a fan-out failure, and the sweep also fires "
                         "immediately when an unhealthy bucket heals, so the 1 s tick never has to drive `_repl/` "
                         "LISTs"),
               seconds_check)
               .with_template(
                   {.note = "_repl/ repair-note sweep backstop (also fires on bucket heal)", .note_column = 46}),
       }},
      {"Counters and metrics",
       {
           opt(&S::download_stats, &F::download_stats,
               option_arg("download_stats")
                   .default_value("true")
                   .help(
                       "Count per-package/version downloads per day into the S3-backed counter store (`_counters/`). "
                       "A best-effort derived analytic \u2014 lossy by design, never truth. Adds a periodic small PUT "
                       "per node. On by default; disable with `--download-stats false` (or "
                       "`MARLITH_DOWNLOAD_STATS=false`)"))
               .with_template({}),
           opt(&S::counters_resolution, &F::counters_resolution,
               option_arg("counters_resolution")
                   .default_value("1d")
                   .help("Counter resolution (intra-day bucket width): a whole number of minutes dividing a day, e.g. "
                         "`1d`, `1h`, `30m`, `2h`. Coarser is cheaper; changing it is non-destructive (old days keep "
                         "their granularity)"))
               .with_template({.note = "bucket width: 1d | 1h | 30m | 2h"}),
           opt(&S::counters_flush_interval_secs, &F::counters_flush_interval_secs,
               option_arg("counters_flush_interval_secs")
                   .default_value("300")
                   .help(
                       "Seconds between counter flushes (every node). Lower = fresher and less loss on crash, at more "
                       "S3 PUTs. The dominant cost knob"))
               .with_template({.note = "how often each node flushes (the main cost knob)"}),
           opt(&S::counters_rollup_interval_secs, &F::counters_rollup_interval_secs,
               option_arg("counters_rollup_interval_secs")
                   .default_value("3600")
                   .help("Seconds between leader compaction passes (freeze finished days, prune)"))
               .with_template({.note = "how often finished days are compacted"}),
           opt(&S::counters_retention_days, &F::counters_retention_days,
               option_arg("counters_retention_days")
                   .default_value("90")
                   .help("Days of per-day counter history to keep before deletion"),
               retention_check)
               .with_template({}),
           opt(&S::metrics_project_labels, &F::metrics_project_labels,
               switch_arg("metrics_project_labels")
                   .help(
                       "Emit per-client `project` attribution labels on `/metrics` (`marlith_project_requests_total`). "
                       "Off by default: `/metrics` is unauthenticated, and the label is derived from the basic-auth "
                       "username subaddress, so exposing it lets any scraper enumerate internal project names"))
               .with_template(
                   {.lead = {"Per-client project labels on /metrics (marlith_project_requests_total). Off",
                             "by default: /metrics is unauthenticated and the label is the Basic-auth user",
                             "name's subaddress, so enabling it lets any scraper enumerate project names."}}),
       }},
      {"Logging",
       {
           opt(&S::access_log, &F::access_log,
               switch_arg("access_log")
                   .help(fmt::format(
                       "Also log reads (index listings, downloads) \u2014 the full access log. By default only mutations "
                       "(uploads, deletes, yanks, status changes) are logged, since reads can become the workload at high "
                       "rps. Either way `/health` and `/metrics` log only at debug. Each line carries method, path, "
                       "status, latency, size, client IP, project tag, and User-Agent on the `marlith::access` target "
                       "(tunable via `{}`)",
                       kLogFilterVariable)))
               .with_template({.lead = {"Logging: by default only mutations (uploads, deletes, yanks) are logged;",
                                        "turning this on logs every request, the full access log."}}),
           opt(&S::access_log_format, &F::access_log_format,
               option_arg("access_log_format")
                   .default_value(default_access_log_format())
                   .help(
                       "Access-log rendering when `--access-log` is on: `structured` (default; key=value in text mode, "
                       "JSON under `--log-format json`) or `clf` (Combined Log Format on stdout, for "
                       "GoAccess/lnav/awstats)"))
               .with_template({.note = "structured | clf"}),
           InheritedOption{"log_format"},
       }},
  };
  return table;
}

// Flattens the sections into one list in table order, from `bind_addr` to `access_log_format`. The
// pointers are never null and belong to the table, so callers must not delete them and may keep
// them after the returned vector is gone. Moving a row in the table moves it here as well, and in
// the list of credential keys built from this one.
std::vector<const ServeOption*> serve_options() {
  // A fresh vector for each call, holding only pointers, so a caller can filter or reorder its own
  // list without touching the table or another caller's list.
  std::vector<const ServeOption*> out;
  // Both loops must go by reference: with a copied section or row, the stored address would point
  // into a loop variable that dies at the next step. `get_if` gives null for a row that is an
  // option group or an inherited option, and such rows are skipped. "Storage", "Private names" and
  // "Proxy mirror filters" hold just a group and so add nothing, while "Logging" adds two of its
  // three rows, leaving out `log_format`. Code that needs the grouped options as well has to walk
  // the table itself.
  for (const ServeSection& section : serve_option_table())
    for (const ServeRow& row : section.rows)
      if (const auto* o = std::get_if<ServeOption>(&row)) out.push_back(o);
  // With the table as it stands this holds 46 options: 10 for the server, 7 credentials, 6 for
  // background work, 6 for the proxy, 4 for advisories, 5 for replication, 6 for counters and 2
  // for logging.
  return out;
}

// The choice of rows is left to `file_rows`, which gets the full list, credentials included. That
// list is a temporary, but the pointers in it lead to the static table, so they stay valid in the
// result after the temporary is gone.
std::vector<const ServeOption*> serve_file_options() { return file_rows(serve_options()); }

// Derives the credential names from the table, so a new row made with `credential` shows up here
// without a second list to maintain. The result holds names only, never the values of the
// credentials, since no `ServeArgs` is read. With the present table it has seven entries, from
// `uploader_user` to `token_signing_key`.
std::vector<CredentialKey> serve_credential_keys() {
  // Owns its entries, unlike the pointer lists above: each `CredentialKey` is made on the spot
  // from the option's id.
  std::vector<CredentialKey> out;
  // An empty file key is the whole test, and the section title plays no part. It works as long as
  // credentials are the only options in the table without a file key; a harmless command-line-only
  // option added to another section would be listed as a credential too. Each match is given in
  // two spellings, the kebab-case one, as in `uploader_user` to `uploader-user`, and the
  // environment variable's name, both built from the same id so that they cannot disagree.
  for (const ServeOption* o : serve_options())
    if (o->file_key().empty()) out.push_back({kebab_case(o->id()), option_env_name(o->id())});
  // The order is that of the table, user name before password in each pair and the signing key
  // last. If no option lacked a file key, the list would simply be empty, with no error.
  return out;
}

}  // namespace marlith
