// fault_storage.cpp: the write budget and the abort before the write that exceeds it.
#include "storage/fault_storage.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace marlith::storage {

void FaultStorage::charge(std::string_view op, std::string_view key) {
  if (budget_->fetch_sub(1, std::memory_order_relaxed) - 1 >= 0) return;
  std::string line = "fault injection: aborting before ";
  line.append(op).append(" ").append(key).append("\n");
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A crash, not a shutdown: nothing may run after the budget is spent.
  std::abort();
}

std::optional<std::int64_t> fault_budget_from_env(const EnvLookup& env) {
  auto value = env("MARLITH_FAULT_ABORT_AFTER_WRITES");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  // from_chars takes a "-" but no "+".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

asio::awaitable<void> FaultStorage::around(const StorageOpInfo& op, PendingOp& call) {
  if (op.klass == OpClass::Write || op.klass == OpClass::Delete || op.klass == OpClass::Copy) charge(op.name, op.key);
  co_await call.run();
}

}  // namespace marlith::storage
