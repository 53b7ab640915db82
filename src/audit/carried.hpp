// carried.hpp: checkpoint entries an audit could not commit, parked in process memory
// under the storage handle the audit wrote through, for the next audit on that handle.
// Handles are compared by identity and held weakly: a rebuilt bucket set starts afresh.
#pragma once

#include <memory>

#include "model/chain_link.hpp"
#include "storage/storage.hpp"

namespace marlith::audit {

// Project -> file name -> lower-case hex SHA-256: a link's packages.
using CheckpointEntries = ChainPackages;

// Parks `entries`; a project already parked for the handle is replaced whole.
void carry_checkpoint_entries(const storage::StorageHandle& storage, CheckpointEntries entries);

// Moves the handle's parked entries into `entries`, keeping the caller's files of a
// project both hold, and forgets them.
void take_carried_checkpoint_entries(const storage::StorageHandle& storage, CheckpointEntries& entries);

// Holds entries taken from the carry while a sweep works with them: unless released, it
// parks them again when destroyed, so a sweep dropped in between loses nothing.
class CarriedGuard {
 public:
  CarriedGuard(storage::StorageHandle storage, CheckpointEntries taken)
      : storage_(std::move(storage)), taken_(std::move(taken)) {}
  CarriedGuard(const CarriedGuard&) = delete;
  CarriedGuard& operator=(const CarriedGuard&) = delete;
  ~CarriedGuard() {
    if (armed_ && !taken_.empty()) carry_checkpoint_entries(storage_, std::move(taken_));
  }
  const CheckpointEntries& taken() const { return taken_; }
  // The entries were committed or parked by their holder.
  void release() { armed_ = false; }

 private:
  storage::StorageHandle storage_;
  CheckpointEntries taken_;
  bool armed_ = true;
};

}  // namespace marlith::audit
