// lazy_parts.hpp: a test node's parts, made from its state as a node without the
// server makes them (`node_parts`).
#pragma once

#include <memory>
#include <optional>

#include "server/node_parts.hpp"

namespace marlith::testing {

// Made on first use, so a test may set the state's fields first; made again for a state
// that replaced the one they were made for.
class LazyParts {
 public:
  NodeParts& of(const std::shared_ptr<AppState>& state) {
    if (!parts_ || made_for_ != state) {
      parts_ = node_parts(*state);
      made_for_ = state;
    }
    return *parts_;
  }

 private:
  std::shared_ptr<AppState> made_for_;
  std::optional<NodeParts> parts_;
};

}  // namespace marlith::testing
