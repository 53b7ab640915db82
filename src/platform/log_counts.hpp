// log_counts.hpp: what the log facility has written, for a command's exit status.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/log.hpp"

namespace marlith::platform::log {

// How many error events were written since the process began: a command whose work
// logged an error does not report success. Repairs are not counted.
std::uint64_t errors_written();

// Damage that the caller has just set right (a record restored, a leftover dropped):
// written at the error level like any error, but not counted by errors_written, since
// nothing stays wrong.
void repaired(std::string_view target, std::string_view message, Fields fields = {});

}  // namespace marlith::platform::log
