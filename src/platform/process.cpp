// process.cpp: flushed exits.
#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace marlith::platform {

void exit_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  // A null argument flushes every open output stream, which _Exit need not do.
  std::fflush(nullptr);
  std::_Exit(status);
}

void panic(std::string_view message) {
  std::cout.flush();
  std::fflush(stdout);
  // The precision bounds the read, since a string_view need not end in a null byte.
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  exit_process(101);
}

}  // namespace marlith::platform
