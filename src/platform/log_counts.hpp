// log_counts.hpp: what the log facility has written, for a command's exit status.
#pragma once

#include <cstdint>

namespace marlith::platform::log {

// How many error events were written since the process began: a command whose work
// logged an error does not report success.
std::uint64_t errors_written();

}  // namespace marlith::platform::log
