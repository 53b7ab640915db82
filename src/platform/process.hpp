// process.hpp: ending the process: a flushed exit and the last-resort failure path.
#pragma once

#include <string_view>

namespace marlith::platform {

// Flushes standard output and standard error, then ends the process with
// `status` at once. Safe from any thread: no static destructors run, so
// worker threads still running cannot trip over torn-down globals.
[[noreturn]] void exit_process(int status);

// A broken internal invariant: writes "internal error: {message}" to standard
// error and exits with status 101.
[[noreturn]] void panic(std::string_view message);

}  // namespace marlith::platform
