// cached_read.cpp: preadv2 with RWF_NOWAIT, and what its errors mean.
#include "platform/cached_read.hpp"

#include <sys/uio.h>

#include <cerrno>

namespace marlith::platform {

CachedRead read_if_cached(int fd, std::span<char> into, std::uint64_t offset) {
  iovec v{into.data(), into.size()};
  for (;;) {
    const ssize_t n = ::preadv2(fd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n >= 0) return {CachedRead::Kind::Read, static_cast<std::size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {CachedRead::Kind::NotCached, 0, 0};
    // An old kernel refuses the call or the flag; some file systems refuse the flag.
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return {CachedRead::Kind::Unsupported, 0, 0};
    return {CachedRead::Kind::Failed, 0, errno};
  }
}

}  // namespace marlith::platform
