// quarantine_set.hpp: this node's in-memory set of quarantined projects, which the
// project status route moves projects into and out of.
//
// The shared copy of the set in storage belongs to the advisory subsystem; until it is
// built, a change only reaches this node's memory, so publish_change cannot fail yet.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith {

class QuarantineSet {
 public:
  virtual ~QuarantineSet() = default;

  bool contains(std::string_view project) const;
  // Sorted.
  std::vector<std::string> names() const;

  // Puts `project` into this node's set (blocked) or takes it out, at once, then makes
  // the change known beyond this node. The in-memory change stands even when that
  // second half fails; the failure is returned so the caller can say so.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> publish_change(storage::StorageHandle storage,
                                                                           std::string project, bool blocked);

 protected:
  void apply(std::string_view project, bool blocked);

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;
};

}  // namespace marlith
