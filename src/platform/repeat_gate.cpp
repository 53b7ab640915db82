// repeat_gate.cpp: one line per change of a lasting condition, slow reminders between.
#include "platform/repeat_gate.hpp"

#include <vector>

namespace marlith::platform {

RepeatGate::RepeatGate(const Clock& clock, Options options) : clock_(&clock), options_(options) {}

RepeatGate::Verdict RepeatGate::met(std::string_view key, std::string_view state) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != state) {
    Entry fresh{.state = std::string(state), .logged_at = now, .unlogged = 0, .total = 1};
    if (it == entries_.end()) entries_.emplace(std::string(key), std::move(fresh));
    else it->second = std::move(fresh);
    return Verdict{.log = true, .repeats = 1};
  }
  Entry& e = it->second;
  ++e.unlogged;
  ++e.total;
  // A clock read earlier than the last line (never with a steady clock) counts as due.
  if (now >= e.logged_at && now - e.logged_at < options_.remind_every) return Verdict{};
  Verdict v{.log = true, .repeats = e.unlogged};
  e.unlogged = 0;
  e.logged_at = now;
  return v;
}

std::optional<std::uint64_t> RepeatGate::cleared(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const std::uint64_t total = it->second.total;
  entries_.erase(it);
  return total;
}

void log_lasting(RepeatGate& gate, std::string_view key, std::string_view state, log::Level level,
                 std::string_view target, std::string_view message, log::Fields fields) {
  auto verdict = gate.met(key, state);
  if (!verdict.log || !log::enabled(level, target)) return;
  std::vector<log::Field> all(fields.begin(), fields.end());
  if (verdict.repeats > 1) all.push_back({"repeats", verdict.repeats});
  log::event(level, target, message, all);
}

void log_ended(RepeatGate& gate, std::string_view key, std::string_view target, std::string_view message,
               log::Fields fields) {
  auto ended = gate.cleared(key);
  if (!ended || !log::enabled(log::Level::Info, target)) return;
  std::vector<log::Field> all(fields.begin(), fields.end());
  all.push_back({"failures", *ended});
  log::event(log::Level::Info, target, message, all);
}

}  // namespace marlith::platform
