// store_failure.hpp: what a client is told of a failed storage call. The store's own
// answer, the keys and the request belong to the log; the client reads a short reason.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace marlith {

// One of a few fixed texts ("the store is unavailable; try again", ...) for the text
// after a refusal's colon; logs the whole failure (ERROR "storage failure answered to a
// client", fields `reason` and `error`).
std::string_view store_failure_reason(const Error& error);

}  // namespace marlith
