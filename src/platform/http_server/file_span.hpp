// file_span.hpp: a run of bytes of an open file, as a stored body describes itself and
// as the connection hands it to the kernel.
#pragma once

#include <cstdint>
#include <memory>

namespace marlith::platform::http {

// A run of bytes of an open regular file, which the connection may hand to
// the kernel (sendfile) instead of reading it through user space. `owner`
// keeps the descriptor open while a send is in flight.
struct FileSpan {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<const void> owner;
  // A sealed in-memory file: its bytes never wait for a disk.
  bool in_memory = false;
};

}  // namespace marlith::platform::http
