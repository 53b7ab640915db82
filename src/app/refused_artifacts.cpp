// refused_artifacts.cpp: one process-wide table, under a mutex held for no I/O.
#include "app/refused_artifacts.hpp"

#include <map>
#include <mutex>

namespace marlith {
namespace {

// Maps artifact keys to intent ids for the whole process; each operation takes this mutex before
// it touches the table.
std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string, std::less<>>& table() {
  static std::map<std::string, std::string, std::less<>> t;
  return t;
}

}  // namespace

void note_refused_artifact(std::string_view key, std::string_view intent_id) {
  std::lock_guard lock(table_mutex());
  // Noting a key again replaces its earlier id.
  table().insert_or_assign(std::string(key), std::string(intent_id));
}

void forget_refused_artifact(std::string_view key) {
  std::lock_guard lock(table_mutex());
  // Forgetting an unknown key does nothing.
  if (auto it = table().find(key); it != table().end()) table().erase(it);
}

std::optional<std::string> refused_artifact_intent(std::string_view key) {
  std::lock_guard lock(table_mutex());
  auto it = table().find(key);
  if (it == table().end()) return std::nullopt;
  // Copied under the lock, since another thread may erase the entry afterwards.
  return it->second;
}

}  // namespace marlith
