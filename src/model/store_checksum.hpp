// store_checksum.hpp: a checksum an object store computed over a stored object (its MD5 as it reports it).
#pragma once

#include <string>

namespace marlith {

struct StoreChecksum {
  std::string algo;
  std::string value;
  bool operator==(const StoreChecksum&) const = default;
};

}  // namespace marlith
