// log.cpp: placeholder sink (writes message lines to standard error) until the real facility lands.
#include "platform/log.hpp"

#include <cstdio>

namespace marlith::platform::log {

bool enabled(Level level, std::string_view) { return level >= Level::Info; }

void event(Level, std::string_view target, std::string_view message, Fields) {
  std::fprintf(stderr, "%.*s: %.*s\n", int(target.size()), target.data(), int(message.size()), message.data());
}

SpanGuard::SpanGuard(std::string_view, Fields) {}
SpanGuard::~SpanGuard() = default;

Result<void> install(const Setup&) { return {}; }

void set_status_line(std::string) {}

}  // namespace marlith::platform::log
