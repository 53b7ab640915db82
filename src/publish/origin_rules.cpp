// origin_rules.cpp: admission, settlement and the re-checks of an upload's origin claim.
#include "publish/origin_rules.hpp"
#include "app/store_failure.hpp"

#include "publish/rules.hpp"

#include <fmt/format.h>

namespace marlith {

namespace {

// PublishRefusal keeps its close_warning as a view, so these texts need static storage; a view
// into a temporary string would dangle once the refusal is returned.
constexpr std::string_view kRefusedClaimWarning = "legacy: failed to close refused-claim intent marker";
constexpr std::string_view kAbandonedWarning = "legacy: failed to close abandoned intent marker";
constexpr std::string_view kPostPublishWarning = "legacy: failed to close post-publish origin race";

// Never yields Unclaimed, so a claim built or compared through this mapping always names an owner.
OriginState state_of(UploadOrigin origin) {
  return origin == UploadOrigin::Mirror ? OriginState::Mirror : OriginState::Private;
}

// `unreserved`: the node reserves private names and this is not one of them, so the
// upload that ends the way out would be refused in turn unless the name is reserved first.
PublishRefusal owned_by_other(std::string_view package, std::string_view holder, UploadOrigin origin,
                              std::optional<std::string_view> close_warning, bool unreserved = false) {
  std::string text =
      fmt::format("Package '{}' is {}-owned; {} uploads are rejected", package, holder, upload_origin_label(origin));
  // The way out of a name the proxy or a mirror sync took first, short enough for a
  // reason phrase; a private name is the owner's to give up, so its refusal stays bare.
  if (holder == "mirror" && origin == UploadOrigin::Private && unreserved)
    // The whole way out would not fit a reason phrase, which clients cut at 200 bytes:
    // the next upload's refusal gives the rest.
    text +=
        ". To make it private, first reserve it (--private-pattern) and restart the server; the next upload's "
        "refusal says the rest";
  else if (holder == "mirror" && origin == UploadOrigin::Private)
    text += fmt::format(
        ". To make it private: remove packages/{}/* but .origin, run `marlith origin release {}`, then upload "
        "again",
        package, package);
  return {403, std::move(text), close_warning};
}

// Iterative glob with one backtrack point: on a mismatch the latest '*' takes one more byte.
bool glob_match(std::string_view pattern, std::string_view name) {
  // With pattern "a*bc" and name "abbc", the star first takes nothing and 'b' matches, then 'c'
  // meets the second 'b'. The search returns to just after the star with n = 2, and "bc" matches
  // the rest.
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star;
  std::size_t star_n = 0;
  while (n < name.size()) {
    // The star is tested before the literal comparison. Otherwise a '*' byte in the name would
    // match it as plain text and no backtrack point would be kept.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star) {
      // Returning to the latest star is enough: an earlier star that took more bytes would only
      // leave less of the name for the rest of the pattern.
      p = *star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so a leftover literal fails: pattern "ab" against "a" stops at p = 1
  // of 2.
  return p == pattern.size();
}

}  // namespace

std::string_view upload_origin_label(UploadOrigin origin) {
  return origin == UploadOrigin::Mirror ? "mirror" : "private";
}

// An empty list matches nothing, which is why admit_upload tests for emptiness before it demands a
// match.
bool is_reserved_private_name(std::span<const std::string> patterns, std::string_view name) {
  for (const std::string& p : patterns)
    if (glob_match(p, name)) return true;
  return false;
}

std::optional<ClaimReading> origin_state_matches(std::optional<ClaimReading> claim, std::string_view label) {
  if (claim && origin_state_name(claim->state) == label) return claim;
  return std::nullopt;
}

Admission admit_upload(const Result<std::optional<ClaimReading>>& read, std::string_view package, UploadOrigin origin,
                       std::span<const std::string> reserved) {
  if (!read)
    return PublishRefusal{503, fmt::format("storage error reading origin: {}", store_failure_reason(read.error())),
                          std::nullopt};
  if (origin == UploadOrigin::Mirror && is_reserved_private_name(reserved, package))
    return PublishRefusal{403, fmt::format("'{}' is a reserved private name; mirrors may not touch it", package),
                          std::nullopt};
  const std::optional<ClaimReading>& claim = *read;
  if (claim && claim->state != OriginState::Unclaimed) {
    if (claim->state == state_of(origin)) return Admitted{*claim};
    return owned_by_other(
        package, origin_state_name(claim->state), origin, std::nullopt,
        origin == UploadOrigin::Private && !reserved.empty() && !is_reserved_private_name(reserved, package));
  }
  if (origin == UploadOrigin::Private && !reserved.empty() && !is_reserved_private_name(reserved, package)) {
    std::string list;
    for (const std::string& p : reserved) {
      if (!list.empty()) list += ", ";
      list += p;
    }
    return PublishRefusal{403, fmt::format("Package '{}' is not a reserved private name (reserved: {})", package, list),
                          std::nullopt};
  }
  return NeedsSettlement{claim};
}

Settlement settle_upload_claim(const Result<ClaimSettlement>& claimed, std::string_view package, UploadOrigin origin,
                               std::size_t bucket_count) {
  if (!claimed)
    return PublishRefusal{write_failure_status(claimed.error(), 500),
                          fmt::format("Failed to claim origin: {}", store_failure_reason(claimed.error())),
                          std::nullopt};
  if (claimed->state != upload_origin_label(origin))
    return owned_by_other(package, claimed->state, origin, kRefusedClaimWarning);
  if (claimed->etag) return Settled{ClaimReading{*claimed->etag, state_of(origin)}, bucket_count >= 2};
  return Reread{};
}

std::expected<ClaimReading, PublishRefusal> adopt_reread_claim(const Result<std::optional<ClaimReading>>& reread,
                                                               std::string_view package, UploadOrigin origin) {
  if (!reread)
    return std::unexpected(PublishRefusal{
        503, fmt::format("storage error re-reading origin claim: {}", store_failure_reason(reread.error())),
        std::nullopt});
  if (auto claim = origin_state_matches(*reread, upload_origin_label(origin))) return *claim;
  return std::unexpected(
      PublishRefusal{409, fmt::format("Package '{}' changed origin while claiming", package), kRefusedClaimWarning});
}

std::optional<PublishRefusal> check_claim_before_write(const Result<std::optional<ClaimReading>>& read,
                                                       const ClaimReading& expected, std::string_view package) {
  if (!read)
    return PublishRefusal{503,
                          fmt::format("storage error re-checking origin claim: {}", store_failure_reason(read.error())),
                          std::nullopt};
  if (*read && **read == expected) return std::nullopt;
  return PublishRefusal{409, fmt::format("Package '{}' changed origin during upload", package), kAbandonedWarning};
}

// A claim that has disappeared counts as changed.
bool claim_still_expected(const std::optional<ClaimReading>& stored, const ClaimReading& expected) {
  return stored && *stored == expected;
}

std::optional<PublishRefusal> check_claim_after_mirror_publish(const Result<bool>& unchanged,
                                                               std::string_view package) {
  if (!unchanged)
    return PublishRefusal{503,
                          fmt::format("storage error re-checking mirror claim after publish: {}",
                                      store_failure_reason(unchanged.error())),
                          std::nullopt};
  if (*unchanged) return std::nullopt;
  return PublishRefusal{409, fmt::format("Package '{}' changed origin during mirror upload", package),
                        kPostPublishWarning};
}

}  // namespace marlith
