// quarantine_set.cpp: the in-memory quarantine set.
#include "records/quarantine_set.hpp"

namespace marlith {

// Keeps project names in a sorted set behind one mutex, which each operation holds just for its
// own duration, so an answer from contains or names can be out of date once returned.
bool QuarantineSet::contains(std::string_view project) const {
  std::lock_guard lock(mutex_);
  return names_.contains(project);
}

std::vector<std::string> QuarantineSet::names() const {
  std::lock_guard lock(mutex_);
  return {names_.begin(), names_.end()};
}

void QuarantineSet::apply(std::string_view project, bool blocked) {
  std::lock_guard lock(mutex_);
  if (blocked) {
    names_.emplace(project);
  } else if (auto it = names_.find(project); it != names_.end()) {
    names_.erase(it);
  }
}

boost::asio::awaitable<Result<void>> QuarantineSet::publish_change(storage::StorageHandle, std::string project,
                                                                   bool blocked) {
  // apply takes and releases the mutex itself; holding it here too would deadlock, because
  // std::mutex is not recursive.
  apply(project, blocked);
  co_return Result<void>{};
}

}  // namespace marlith
