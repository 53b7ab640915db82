// presence_memory.hpp: what the shared state needs of the upstream proxy's presence
// cache: a deletion makes it forget a key. The proxy owns the cache.
#pragma once

#include <string_view>

namespace marlith {

class PresenceMemory {
 public:
  virtual ~PresenceMemory() = default;
  virtual void remove(std::string_view key) = 0;
};

}  // namespace marlith
