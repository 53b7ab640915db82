// origin_rules.hpp: the decisions an upload makes about its project's origin claim,
// as pure functions: a claim reading (or the error of reading it) in, a decision out.
// The storing step does the reads and writes and acts on what these return.
//
//   admission --Admitted(expected)------------------------------> pre-write check
//       | NeedsSettlement(hint)
//   [open intent] claim_origin
//       --> settle_upload_claim --Settled(expected)-------------> pre-write check
//                  | Reread
//              read_origin_claim --> adopt_reread_claim --------> pre-write check
//   pre-write check --ok--> write ... [mirror] post-publish check --ok--> commit
//
// Invariants:
//  1. Admission writes nothing and never sees an intent marker.
//  2. The expected claim is always one of the upload's own origin.
//  3. Every refusal made while an intent is open says whether to close it: ownership
//     refusals (403, 409) close it; storage failures (500, 503) leave it to the worker.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "model/origin.hpp"
#include "platform/error.hpp"

namespace marlith {

enum class UploadOrigin : std::uint8_t { Private, Mirror };

// "private" or "mirror".
std::string_view upload_origin_label(UploadOrigin origin);

// A stored claim as compared here: its state and the entity tag of the ".origin"
// object (never the nonce). Equal when both are equal byte for byte.
struct ClaimReading {
  std::string etag;
  OriginState state = OriginState::Unclaimed;
  bool operator==(const ClaimReading&) const = default;
};

// What claim_origin settled on: the holder's label and, when that call wrote the claim,
// the new object's entity tag.
struct ClaimSettlement {
  std::string state;
  std::optional<std::string> etag;
};

// A refusal with its answer. `close_warning` is set when an intent marker is open and
// must be closed first; it is the warning to log when closing fails. Unset, an open
// intent stays open for the worker to heal.
struct PublishRefusal {
  unsigned status = 0;
  std::string message;
  std::optional<std::string_view> close_warning;
  bool operator==(const PublishRefusal&) const = default;
};

// Whole-name match; '*' matches any run of bytes, including none; every other byte only
// itself (no case folding). The first matching pattern answers true.
bool is_reserved_private_name(std::span<const std::string> patterns, std::string_view name);

// The claim when present and its state's label is exactly `label`; none otherwise.
std::optional<ClaimReading> origin_state_matches(std::optional<ClaimReading> claim, std::string_view label);

// The project is already held by the upload's origin: `expected` is its claim.
struct Admitted {
  ClaimReading expected;
};
// The project must be claimed; `hint` is an explicit "unclaimed" record that was read.
struct NeedsSettlement {
  std::optional<ClaimReading> hint;
};
using Admission = std::variant<Admitted, NeedsSettlement, PublishRefusal>;

// Before any marker exists. `read` is read_origin_claim's outcome for the project.
// Refusals: 503 "storage error reading origin: {}", 403 "'{}' is a reserved private
// name; mirrors may not touch it" (whatever the claim), 403 "Package '{}' is {}-owned;
// {} uploads are rejected", 403 "Package '{}' is not a reserved private name
// (reserved: {})".
Admission admit_upload(const Result<std::optional<ClaimReading>>& read, std::string_view package, UploadOrigin origin,
                       std::span<const std::string> reserved);

// This call's write made the claim: `expected` is it, and with several buckets the other
// buckets must be told they owe the new ".origin" (a failure to tell them only logs).
struct Settled {
  ClaimReading expected;
  bool note_replication = false;
};
// The claim was settled without this call's write: read it again, then
// adopt_reread_claim.
struct Reread {};
using Settlement = std::variant<Settled, Reread, PublishRefusal>;

// The intent is open. `claimed` is claim_origin's outcome. Refusals: 500 "Failed to claim
// origin: {}" (intent left open), 403 "Package '{}' is {}-owned; {} uploads are rejected"
// (intent closed).
Settlement settle_upload_claim(const Result<ClaimSettlement>& claimed, std::string_view package, UploadOrigin origin,
                               std::size_t bucket_count);

// After Reread. Refusals: 503 "storage error re-reading origin claim: {}" (left open),
// 409 "Package '{}' changed origin while claiming" (closed).
std::expected<ClaimReading, PublishRefusal> adopt_reread_claim(const Result<std::optional<ClaimReading>>& reread,
                                                               std::string_view package, UploadOrigin origin);

// Just before the artifact write, with a fresh read. Refusals: 503 "storage error
// re-checking origin claim: {}" (left open), 409 "Package '{}' changed origin during
// upload" (closed); none: go on.
std::optional<PublishRefusal> check_claim_before_write(const Result<std::optional<ClaimReading>>& read,
                                                       const ClaimReading& expected, std::string_view package);

// Whether the claim read back after a mirror publish (read_origin_claim) is still the
// expected one: true only when the two are equal. With fewer than two buckets the caller answers true without reading.
bool claim_still_expected(const std::optional<ClaimReading>& stored, const ClaimReading& expected);
inline bool claim_check_reads_storage(std::size_t bucket_count) { return bucket_count >= 2; }

// After a mirror upload's sidecar, with claim_still_expected's outcome (or the read's
// error). Refusals:
// 503 "storage error re-checking mirror claim after publish: {}" (left open), 409
// "Package '{}' changed origin during mirror upload" (closed; what was written stays).
std::optional<PublishRefusal> check_claim_after_mirror_publish(const Result<bool>& unchanged, std::string_view package);

}  // namespace marlith
