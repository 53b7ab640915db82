// carried.cpp: the process-wide registry of carried checkpoint entries.
#include "audit/carried.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace marlith::audit {

namespace {

// One record stands for one storage handle: carrying merges into the matching record or appends a
// new one, and taking removes it. The weak pointer keeps a parked record from prolonging the
// storage's life.
struct Record {
  std::weak_ptr<storage::Storage> storage;
  CheckpointEntries entries;
};

struct Registry {
  std::mutex mutex;
  std::vector<Record> records;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: audits may run during exit
  return *r;
}

// Locking first means an expired record matches nothing, even if a new storage object now sits at
// the old address.
bool same(const Record& r, const storage::StorageHandle& h) {
  auto live = r.storage.lock();
  return live && live.get() == h.get();
}

}  // namespace

void carry_checkpoint_entries(const storage::StorageHandle& storage, CheckpointEntries entries) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& r : reg.records) {
    if (!same(r, storage)) continue;
    for (auto& [project, files] : entries) r.entries.insert_or_assign(project, std::move(files));
    return;
  }
  reg.records.push_back(Record{storage, std::move(entries)});
}

void take_carried_checkpoint_entries(const storage::StorageHandle& storage, CheckpointEntries& entries) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Records of vanished storages are swept here, before the search, because erasing would
  // invalidate the iterator it returns.
  std::erase_if(reg.records, [](const Record& r) { return r.storage.expired(); });
  auto it = std::find_if(reg.records.begin(), reg.records.end(), [&](const Record& r) { return same(r, storage); });
  if (it == reg.records.end()) return;
  CheckpointEntries carried = std::move(it->entries);
  // Fills the gap with the last record, as order does not matter. The test avoids moving a record
  // onto itself when the match is already last.
  if (std::next(it) != reg.records.end()) *it = std::move(reg.records.back());
  reg.records.pop_back();
  for (auto& [project, files] : carried) entries.try_emplace(project, std::move(files));
}

}  // namespace marlith::audit
