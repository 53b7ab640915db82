// verify_chain.cpp: the verify-chain command over the configured buckets.
#include "provenance/verify_chain.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "storage/batch_reads.hpp"
#include "storage/open_storage.hpp"

namespace marlith::provenance {

std::string escape_report_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: where plain char is signed, the bytes of a multi-byte UTF-8
  // character would be negative, pass the `< 0x20` test and be escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// Collects every finding instead of stopping at the first. An empty list gives none, so a bucket
// without links counts as valid here; reference_chain skips it separately.
std::vector<Violation> check_chain_structure(const std::vector<LoadedLink>& links) {
  std::vector<Violation> out;
  auto add = [&](std::string kind, std::string message) {
    // The bucket stays empty because this function doesn't know it; check_structures fills it in.
    out.push_back({"", "", std::move(message), std::move(kind)});
  };
  for (std::size_t j = 0; j < links.size(); ++j) {
    const LoadedLink& l = links[j];
    // l.seq comes from the storage key and l.link.seq from the parsed body, so a link stored under
    // another number's key shows up here.
    if (l.link.seq != l.seq)
      add("seq-mismatch", fmt::format("link file seq {} but its body says {}", l.seq, l.link.seq));
    // The lowest link has no predecessor to compare with, so it gets the genesis checks instead. A
    // chain that starts at seq 3 is reported with links 0..2 missing; the subtraction can't wrap,
    // as seq is nonzero there.
    if (j == 0) {
      if (!l.link.prev_sha256.empty())
        add("bad-genesis", fmt::format("lowest link seq {} must have an empty prev-sha256", l.seq));
      if (l.seq != 0)
        add("bad-genesis", fmt::format("chain starts at seq {}, not 0: links 0..{} are missing and the chain cannot "
                                       "be replayed from its genesis",
                                       l.seq, l.seq - 1));
      continue;
    }
    const LoadedLink& prev = links[j - 1];
    // A duplicate number lands here too: 5 followed by 5 is not 5 + 1.
    if (l.seq != prev.seq + 1) add("gap", fmt::format("seq jumps from {} to {}", prev.seq, l.seq));
    // The digest is taken over the stored bytes, not over the parsed link, so any change to the
    // predecessor's file breaks the match.
    if (l.link.prev_sha256 != link_digest(prev.bytes))
      add("broken-link", fmt::format("seq {} prev-sha256 does not match seq {}'s bytes", l.seq, prev.seq));
  }
  return out;
}

// Takes the bucket by value so that the coroutine frame owns it across the suspensions; `context`
// refers to that copy. A bucket with no chain keys gives an empty vector, not an error.
asio::awaitable<Result<std::vector<LoadedLink>>> load_chain(ChainBucket bucket) {
  auto context = [&](Error e) { return std::move(e).contextf("loading chain from bucket {}", bucket.identity); };
  auto listed = co_await bucket.storage->list_all(kChainPrefix);
  if (!listed) co_return fail(context(std::move(listed.error())));
  std::vector<LoadedLink> links;
  // Keys that don't parse as a chain link name are passed over silently. The bytes and the parsed
  // link stay empty until the batch loop below fills them.
  for (auto& entry : *listed)
    if (auto seq = parse_chain_key_seq(entry.key)) links.push_back({*seq, std::move(entry.key), {}, {}});
  // The structure checks and each use of back().seq as the head rely on this ascending order.
  // Links with equal numbers keep their listing order.
  std::stable_sort(links.begin(), links.end(), [](const LoadedLink& a, const LoadedLink& b) { return a.seq < b.seq; });
  // Read in batches, taken in seq order: the first failure is the one a link-by-link read meets.
  constexpr std::size_t kLinkBatch = 64;
  // With 150 links the batches cover indexes 0..63, 64..127 and 128..149.
  for (std::size_t start = 0; start < links.size(); start += kLinkBatch) {
    const std::size_t end = std::min(links.size(), start + kLinkBatch);
    std::vector<std::string> keys;
    keys.reserve(end - start);
    // The keys are copied, not moved, because a parse failure below still names l.key.
    for (std::size_t j = start; j < end; ++j) keys.push_back(links[j].key);
    auto read = co_await storage::get_many(bucket.storage, std::move(keys));
    for (std::size_t j = start; j < end; ++j) {
      LoadedLink& l = links[j];
      // Results are matched to links by position: read[0] belongs to links[start].
      auto& bytes = read[j - start];
      if (!bytes) co_return fail(context(std::move(bytes.error())));
      // The raw bytes are kept beside the parsed link, since link_digest needs them later for the
      // structure check and the comparison between buckets.
      l.bytes = std::move(*bytes);
      auto parsed = parse_chain_link(l.bytes);
      if (!parsed) co_return fail(context(std::move(parsed.error()).contextf("parsing chain link {}", l.key)));
      l.link = std::move(*parsed);
    }
  }
  co_return links;
}

namespace {

// One line of four tab-separated columns: bucket, kind, location, message. Each is escaped on its
// own, so the separating tabs stay real.
void print_violation(std::string& out, const Violation& v) {
  out += fmt::format("{}\t{}\t{}\t{}\n", escape_report_field(v.bucket), escape_report_field(v.kind),
                     escape_report_field(v.location), escape_report_field(v.message));
}

using Chains = std::vector<std::vector<LoadedLink>>;

// Loads the buckets one after another and keeps their order: chains[b] belongs to buckets[b],
// which the functions below depend on. The first bucket that fails ends the whole load.
asio::awaitable<Result<Chains>> load_chains(const std::vector<ChainBucket>& buckets) {
  Chains chains;
  chains.reserve(buckets.size());
  for (const auto& bucket : buckets) {
    auto loaded = co_await load_chain(bucket);
    if (!loaded) co_return fail(std::move(loaded.error()));
    chains.push_back(std::move(*loaded));
  }
  co_return chains;
}

// Each chain's own structure checked; the violations go to `violations`. Which chains
// are invalid.
std::vector<bool> check_structures(const std::vector<ChainBucket>& buckets, const Chains& chains,
                                   std::vector<Violation>& violations) {
  std::vector<bool> invalid(buckets.size(), false);
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    auto found = check_chain_structure(chains[b]);
    if (!found.empty()) invalid[b] = true;
    for (auto& v : found) {
      v.bucket = buckets[b].identity;
      violations.push_back(std::move(v));
    }
  }
  return invalid;
}

// The longest valid chain (the last of equal ones); none when no bucket holds one.
std::optional<std::size_t> reference_chain(const Chains& chains, const std::vector<bool>& invalid) {
  std::optional<std::size_t> reference;
  for (std::size_t b = 0; b < chains.size(); ++b) {
    // An empty chain isn't marked invalid, so it has to be skipped here, also because back() needs
    // an element.
    if (invalid[b] || chains[b].empty()) continue;
    // Comparing heads compares lengths, as a valid chain runs from 0 without gaps. With heads 7, 9
    // and 9 the third bucket wins through `>=`.
    if (!reference || chains[b].back().seq >= chains[*reference].back().seq) reference = b;
  }
  return reference;
}

// A bucket whose chain is a shorter prefix of the reference; `head` is none when it holds no link
// at all.
struct Lagging {
  std::string identity;
  std::optional<std::uint64_t> head;
};

// Every other valid chain against the reference: one that parts from it is a
// violation, one that is a shorter prefix of it lags.
std::vector<Lagging> compare_to_reference(const std::vector<ChainBucket>& buckets, const Chains& chains,
                                          const std::vector<bool>& invalid, std::size_t reference,
                                          std::vector<Violation>& violations) {
  // The reference must be a non-empty chain, which reference_chain ensures; otherwise back() below
  // would be undefined.
  const auto& ref_links = chains[reference];
  const std::string& ref_id = buckets[reference].identity;
  const std::uint64_t ref_head = ref_links.back().seq;
  std::map<std::uint64_t, std::string> ref_digests;
  for (const auto& l : ref_links) ref_digests.emplace(l.seq, link_digest(l.bytes));

  std::vector<Lagging> lagging;
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    // Invalid chains already have their structural violations and aren't compared as well.
    if (b == reference || invalid[b]) continue;
    const auto& links = chains[b];
    std::optional<std::uint64_t> parted;
    for (const auto& l : links) {
      auto it = ref_digests.find(l.seq);
      // Stops at the lowest number whose bytes differ, the point where the histories part. The
      // end() test must come first, as it guards the dereference.
      if (it == ref_digests.end() || it->second != link_digest(l.bytes)) {
        parted = l.seq;
        break;
      }
    }
    // Stays none for an empty chain. None compares unequal to ref_head, so such a bucket lags,
    // while a full copy of the reference gets no entry. A parted chain has at least one link, so
    // *head is set in its message.
    std::optional<std::uint64_t> head;
    if (!links.empty()) head = links.back().seq;
    if (parted) {
      violations.push_back({buckets[b].identity, "",
                            fmt::format("histories part at link seq {}: bucket {} holds one branch (head seq {}), "
                                        "bucket {} another (head seq {}). No file is implicated. Decide out of band "
                                        "which branch is your history — nothing merges them automatically",
                                        *parted, buckets[b].identity, *head, ref_id, ref_head),
                            "chain-diverged"});
    } else if (head != ref_head) {
      lagging.push_back({buckets[b].identity, head});
    }
  }
  return lagging;
}

// What the report says of a chain that replayed: the lagging buckets, the fingerprint
// changes, every violation, then the summary line.
struct ReplaySummary {
  // A reference, not a copy: the string must outlive the summary. verify_buckets points it into
  // its own bucket list.
  const std::string& ref_id;
  std::size_t ref_links = 0;
  std::uint64_t ref_head = 0;
  std::size_t file_count = 0;
  std::size_t buckets = 0;
};

void write_replay_report(std::string& out, const ReplaySummary& summary, const std::vector<Lagging>& lagging,
                         const std::vector<FingerprintChange>& changes, const std::vector<Violation>& violations,
                         bool strict) {
  const std::uint64_t ref_head = summary.ref_head;
  // Lagging buckets are printed as OK and don't enter the violations, so they leave the verdict
  // unchanged.
  for (const auto& l : lagging) {
    if (l.head)
      out += fmt::format("chain-lagging\t{}\thead seq {} of {} — a prefix of the longest chain (OK)\n",
                         escape_report_field(l.identity), *l.head, ref_head);
    else
      out += fmt::format("chain-lagging\t{}\tno chain yet; longest is seq {} (OK)\n", escape_report_field(l.identity),
                         ref_head);
  }
  // `strict` changes just the wording here; verify_buckets decides whether the changes fail the
  // check.
  if (!changes.empty()) {
    out += fmt::format(
        "fingerprint-changes: {} in-chain sha change(s), {}. Each is EITHER a legitimate "
        "mirror->private supersede OR a forged re-commit of tampered bytes; check every one against "
        "the supersedes you expect.\n",
        changes.size(), strict ? "a violation under --strict" : "NOT a violation by default — review each");
    for (const auto& c : changes)
      out += fmt::format("fingerprint-changed\t{}\t{}\t{} -> {} (seq {} -> {})\n", escape_report_field(c.project),
                         escape_report_field(c.filename), escape_report_field(c.old_sha256),
                         escape_report_field(c.new_sha256), c.old_seq, c.new_seq);
  }
  for (const auto& v : violations) print_violation(out, v);
  out += fmt::format(
      "verify-chain: {} bucket(s), reference bucket {} ({} link(s), {} committed file(s)), {} lagging, {} "
      "fingerprint-change(s), {} violation(s)\n",
      summary.buckets, escape_report_field(summary.ref_id), summary.ref_links, summary.file_count, lagging.size(),
      changes.size(), violations.size());
}

}  // namespace

// Loads all chains, checks each structure, picks a reference, compares the others with it and
// replays its files. Text gathers in `out` and reaches `report` at the end, so an error leaves
// `report` untouched.
asio::awaitable<Result<bool>> verify_buckets(std::vector<ChainBucket> buckets, bool strict, std::string& report) {
  auto chains = co_await load_chains(buckets);
  if (!chains) co_return fail(std::move(chains.error()));

  std::vector<Violation> violations;
  const std::vector<bool> invalid = check_structures(buckets, *chains, violations);
  const std::optional<std::size_t> reference = reference_chain(*chains, invalid);

  std::string out;
  if (!reference) {
    // No reference and no violations means that every chain is empty. That passes, and
    // verify_chain looks for this exact text to print its hint.
    if (violations.empty()) {
      report += "no chain\n";
      co_return true;
    }
    for (const auto& v : violations) print_violation(out, v);
    out += fmt::format("verify-chain: {} bucket(s), no valid chain to replay ({} violation(s))\n", buckets.size(),
                       violations.size());
    report += out;
    co_return false;
  }

  const auto& ref_links = (*chains)[*reference];
  const std::vector<Lagging> lagging = compare_to_reference(buckets, *chains, invalid, *reference, violations);

  // The files and the fingerprint changes come from the reference chain alone; the other buckets'
  // links don't add to them.
  auto files = committed_files(ref_links);
  auto changes = fingerprint_changes(ref_links);
  // Counted now because the next line moves `files` away.
  const std::size_t file_count = files.size();
  auto replayed = co_await replay_committed_files(buckets, std::move(files));
  if (!replayed) co_return fail(std::move(replayed.error()));
  for (auto& v : *replayed) violations.push_back(std::move(v));

  const ReplaySummary summary{.ref_id = buckets[*reference].identity,
                              .ref_links = ref_links.size(),
                              .ref_head = ref_links.back().seq,
                              .file_count = file_count,
                              .buckets = buckets.size()};
  write_replay_report(out, summary, lagging, changes, violations, strict);
  report += out;
  // Without --strict, fingerprint changes are reported but still pass: one change and no
  // violations gives true, and false under --strict.
  co_return violations.empty() && !(strict && !changes.empty());
}

asio::awaitable<Result<bool>> verify_chain(VerifyChainArgs args) {
  if (auto dir = storage::require_existing_data_dir(args.storage); !dir) co_return fail(std::move(dir.error()));
  auto opened = co_await storage::open_bucket_storage(args.storage);
  if (!opened) co_return fail(std::move(opened.error()));
  auto identities = storage::configured_buckets(args.storage);
  // The two lists are paired by index below, so a difference in size must stop here before
  // identities[i] could run past its end.
  if (identities.size() != opened->size()) co_return fail("the configured buckets do not match the opened storage");
  std::vector<ChainBucket> buckets;
  for (std::size_t i = 0; i < opened->size(); ++i) buckets.push_back({(*opened)[i], identities[i]});
  std::string report;
  auto clean = co_await verify_buckets(std::move(buckets), args.strict, report);
  if (!clean) co_return fail(std::move(clean.error()));
  // The flush is checked too, since stdout may be buffered and a write error may surface only
  // then. A report that wasn't fully written is an error, whatever the verdict.
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0)
    co_return fail(ErrorKind::Io, "writing the verify-chain report to standard output failed");
  // A fresh index has no link yet; say where the first one comes from (the report itself stays one line).
  if (report == "no chain\n")
    std::fputs(
        "verify-chain: no checkpoint link yet; the first is written by the leader's next audit "
        "(--reconcile-interval-secs, with --transparency on) or by `marlith rebuild-index`\n",
        stderr);
  co_return *clean;
}

}  // namespace marlith::provenance
