// shared_body.hpp: a response body that is a view of bytes many responses share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http_server/message.hpp"

namespace marlith::platform::http {

// The bytes go out straight from `bytes`, which the body keeps alive until it
// is sent: a cached page costs no copy per answer. On the wire it is the same
// as a body of owned bytes (its length is known).
StreamedBody shared_body(std::shared_ptr<const std::string> bytes);

// Bytes many answers share, kept as well in a sealed in-memory file when they
// are large: over HTTP/1.1 the body is then a file span the kernel sends
// (sendfile), so an answer costs no copy from user space into the socket.
class SealedBytes {
 public:
  // Smaller bodies are copied faster than a sendfile is set up.
  static constexpr std::size_t seal_from = 32 * 1024;

  // Keeps only the string below `seal_from` or when no such file can be made.
  explicit SealedBytes(std::string bytes);
  ~SealedBytes();
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;

  const std::string& bytes() const { return bytes_; }
  // The sealed file, or -1 without one.
  int fd() const { return fd_; }
  // Memory held, the file's copy included.
  std::uint64_t footprint() const { return bytes_.size() * (fd_ >= 0 ? 2 : 1); }

 private:
  std::string bytes_;
  int fd_ = -1;
};

// As above; over HTTP/1.1 the bytes go out of the sealed file when there is one.
StreamedBody shared_body(std::shared_ptr<const SealedBytes> bytes);

}  // namespace marlith::platform::http
