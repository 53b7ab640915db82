// state_part.hpp: the parts of the shared state that subsystems above app/ own. The
// state only holds a part; its owner reaches it through a getter of its own, so app/
// never names the owner's types.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace marlith {

class StatePart {
 public:
  virtual ~StatePart() = default;
};

// One part of the state: set at start-up, or made by its owner on first use.
class PartSlot {
 public:
  PartSlot() = default;
  PartSlot(const PartSlot&) = delete;
  PartSlot& operator=(const PartSlot&) = delete;

  // Only before the state is shared: a part already handed out is never replaced.
  PartSlot& operator=(std::shared_ptr<StatePart> part) {
    std::lock_guard lock(mutex_);
    raw_.store(part.get(), std::memory_order_release);
    part_ = std::move(part);
    return *this;
  }

  StatePart* get() const { return raw_.load(std::memory_order_acquire); }
  explicit operator bool() const { return get() != nullptr; }

  std::shared_ptr<StatePart> shared() const {
    std::lock_guard lock(mutex_);
    return part_;
  }

  // The part, which `make` (returning a shared_ptr to a part) makes when there is none
  // yet; callers on several threads get the same one.
  template <typename Make>
  StatePart& get_or_make(Make&& make) const {
    if (auto* part = get()) return *part;
    std::lock_guard lock(mutex_);
    if (!part_) {
      part_ = std::forward<Make>(make)();
      raw_.store(part_.get(), std::memory_order_release);
    }
    return *part_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<StatePart> part_;
  mutable std::atomic<StatePart*> raw_{nullptr};
};

}  // namespace marlith
