// file_read.cpp: reading a whole small file with the system's error.
#include "platform/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace marlith::platform {

// Reads a file to its end with plain system calls and turns a failed open or read into an Io error
// worded by os_error_text(), for example "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Io, "{}", os_error_text(errno));
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(ErrorKind::Io, "{}", os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace marlith::platform
