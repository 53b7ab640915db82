// exception_text.hpp: what a caught exception was, for a log line.
#pragma once

#include <exception>
#include <string>

namespace marlith::platform {

struct ExceptionText {
  bool cancelled = false;  // an aborted asynchronous operation (cancellation, shutdown)
  std::string what;
};

// Never throws; a null pointer or an exception of no known type reads "unknown exception".
ExceptionText describe_exception(std::exception_ptr e) noexcept;

}  // namespace marlith::platform
