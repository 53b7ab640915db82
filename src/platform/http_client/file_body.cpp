// file_body.cpp: the file range of a request body as a BodySource.
#include "platform/http_client/file_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/runtime.hpp"

namespace marlith::platform::http_client_detail {

// Opens a file and checks the range up front, then returns a BodySource whose reader fetches the
// range piece by piece with pread. The descriptor and the cursor sit behind shared pointers that
// the reader captures, so copies of it advance one common position and the file closes with the
// last of them. The cursor moves only after a successful read, so a call must finish before the
// next begins.
Result<BodySource> open_file_source(const FileRange& range) {
  int fd = ::open(range.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Io, "opening request body {}: {}", range.path.string(), std::strerror(errno));
  auto closer = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(ErrorKind::Io, "reading request body {}: {}", range.path.string(), std::strerror(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Subtracts instead of adding offset and length, which could overflow. With 100 bytes, offset 90
  // and length 20, 20 > 10 is refused; offset 100 without a length passes as an empty body.
  if (range.offset > size || (range.length && *range.length > size - range.offset))
    return fail(ErrorKind::InvalidInput, "request body {}: range {}+{} lies beyond its {} bytes", range.path.string(),
                range.offset, range.length.value_or(0), size);
  std::uint64_t length = range.length.value_or(size - range.offset);
  struct Cursor {
    std::uint64_t offset, remaining;
  };
  auto cursor = std::make_shared<Cursor>(Cursor{range.offset, length});
  auto path = range.path;
  BodySource src;
  src.length = length;
  src.read = [closer, cursor, path](std::span<char> buf) -> asio::awaitable<Result<std::size_t>> {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cursor->remaining));
    // Zero marks the end of the range, and is also the answer to an empty buffer.
    if (want == 0) co_return std::size_t{0};
    int fd = *closer;
    auto off = cursor->offset;
    auto pread = [fd, buf, want, off]() -> ssize_t {
      for (;;) {
        ssize_t r = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
        if (r >= 0) return r;
        if (errno != EINTR) return -errno;  // errno stays on the pool's thread
      }
    };
    auto n = co_await run_blocking(std::move(pread));
    if (n < 0)
      co_return fail(ErrorKind::Io, "reading request body {}: {}", path.string(), std::strerror(static_cast<int>(-n)));
    // `want` is above zero here, so a read of 0 bytes means the file is now shorter than the range
    // checked at opening.
    if (n == 0) co_return fail(ErrorKind::Io, "reading request body {}: the file ended early", path.string());
    cursor->offset += static_cast<std::uint64_t>(n);
    cursor->remaining -= static_cast<std::uint64_t>(n);
    co_return static_cast<std::size_t>(n);
  };
  return src;
}

}  // namespace marlith::platform::http_client_detail
