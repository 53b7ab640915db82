// cached_read.hpp: reading a file only as far as its bytes are in the page cache, so the
// read can run on an event loop without waiting for a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace marlith::platform {

struct CachedRead {
  enum class Kind : std::uint8_t {
    Read,         // `bytes` read (0 at the end of the file); fewer than asked when only a prefix is cached
    NotCached,    // the first byte would wait for the disk
    Unsupported,  // this file system or kernel cannot tell: only a read that may wait can say
    Failed,       // `error` holds the errno
  };
  Kind kind = Kind::Read;
  std::size_t bytes = 0;
  int error = 0;
};

// Reads up to `into.size()` bytes of `fd` at `offset` (preadv2 with RWF_NOWAIT).
CachedRead read_if_cached(int fd, std::span<char> into, std::uint64_t offset);

}  // namespace marlith::platform
