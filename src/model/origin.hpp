// origin.hpp: a project's origin claim document ("packages/{pkg}/.origin") with its
// per-write nonce, and the state names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace marlith {

enum class OriginState : std::uint8_t { Unclaimed = 0, Mirror = 1, Private = 2 };

// "unclaimed", "mirror", "private".
std::string_view origin_state_name(OriginState state);

// {"origin":NAME,"nonce":32 lower-case hex}; every call carries a new nonce.
std::string encode_origin_claim(OriginState state);

// A JSON body (after trimming Unicode white space, one starting with '{') or a bare state
// name. Refusals: the UTF-8 decoder's, the JSON reader's (expected "struct ClaimBody"),
// "origin claim nonce must be 128-bit hex", and parse_origin_state's.
[[nodiscard]] Result<OriginState> parse_origin_claim(std::string_view body);

// Exact names only; another text: "invalid origin claim state '{}'".
[[nodiscard]] Result<OriginState> parse_origin_state(std::string_view name);

// mirror or private; "unclaimed" gives "cannot claim a package as unclaimed".
[[nodiscard]] Result<OriginState> parse_claim_target(std::string_view name);

// The 32 hexadecimal digits that make a claim body unique: two SipHash-1-3 values over
// the time, a process-wide counter and the process id, under this thread's keys.
std::string new_claim_nonce();

}  // namespace marlith
