// op_counters.hpp: the storage-call counters of the process's metrics, which the
// counting wrapper feeds.
#pragma once

#include <atomic>
#include <cstdint>

namespace marlith::storage {

// The four storage-call counters of the process's metrics; they only grow, by
// one atomic increment each, from any task.
struct StorageOpCounters {
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> write{0};
  std::atomic<std::uint64_t> list{0};
  std::atomic<std::uint64_t> del{0};
};

}  // namespace marlith::storage
