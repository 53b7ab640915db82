// repeat_gate.hpp: how often a lasting condition is logged. A loop that meets the same
// failure every turn writes one line when it starts or changes, then a reminder at a
// slow pace with the count of turns the log did not show, and one line when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/time.hpp"

namespace marlith::platform {

struct RepeatGateOptions {
  std::chrono::steady_clock::duration remind_every = std::chrono::minutes(5);
};

class RepeatGate {
 public:
  using Options = RepeatGateOptions;
  struct Verdict {
    bool log = false;
    // Turns the condition was met since the last line written, this one included.
    std::uint64_t repeats = 0;
  };

  explicit RepeatGate(const Clock& clock = real_clock(), Options options = {});

  // The condition `key` (a loop and what it fails on, e.g. a bucket) holds now, in
  // `state` (a short text: what kind of failure). A new key or a new state is written
  // at once; the same state again only once the reminder is due.
  [[nodiscard]] Verdict met(std::string_view key, std::string_view state);
  // The condition `key` no longer holds: how many turns it held, all told (write its
  // end once), or none when it did not hold.
  [[nodiscard]] std::optional<std::uint64_t> cleared(std::string_view key);

 private:
  struct Entry {
    std::string state;
    std::chrono::steady_clock::time_point logged_at;
    std::uint64_t unlogged = 0;
    std::uint64_t total = 0;
  };
  const Clock* clock_;
  Options options_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // under mutex_
};

// `message` at `level` with `fields` when the gate lets the condition through, a
// reminder carrying the field "repeats"; nothing otherwise.
void log_lasting(RepeatGate& gate, std::string_view key, std::string_view state, log::Level level,
                 std::string_view target, std::string_view message, log::Fields fields);
// `message` at info level, with `fields` and "failures" (the turns it held), when the
// condition `key` held until now.
void log_ended(RepeatGate& gate, std::string_view key, std::string_view target, std::string_view message,
               log::Fields fields);

}  // namespace marlith::platform
