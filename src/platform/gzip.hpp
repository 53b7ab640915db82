// gzip.hpp: gzip (RFC 1952) over zlib: one-shot compression and capped streaming decompression.
//
// Both are CPU-bound: asynchronous callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace marlith::platform::gzip {

// `data` as one gzip member at `level` (0 to 9, or -1 for zlib's default). The header
// carries no name, modification time 0 and the Unix OS byte, so one build gives the same
// bytes for the same input and level. Fails (InvalidInput) for another level, or when the
// compressor fails.
[[nodiscard]] Result<std::string> compress(std::string_view data, int level);

// Inflates one gzip member fed in pieces, checking its header, its deflate data and its
// CRC-32 and length trailer, and refusing to produce more than `max_output` bytes.
class Decompressor {
 public:
  explicit Decompressor(std::uint64_t max_output);
  ~Decompressor();
  Decompressor(Decompressor&&) noexcept;
  Decompressor& operator=(Decompressor&&) noexcept;

  // Inflates `input`, appending what it yields to `out`. Fails (InvalidInput) for bytes
  // that are not gzip or are damaged, a trailer that disagrees with the data, output
  // beyond `max_output`, and any byte after the member's end. After a failure every
  // call fails the same way.
  [[nodiscard]] Result<void> write(std::string_view input, std::string& out);
  // Fails (InvalidInput) unless the whole member, trailer included, has been read.
  [[nodiscard]] Result<void> finish();

  bool done() const { return done_; }
  std::uint64_t total_out() const { return total_out_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::uint64_t max_output_;
  std::uint64_t total_out_ = 0;
  bool done_ = false;
  std::unique_ptr<Error> error_;
};

// The content of `data`, one complete gzip member, with Decompressor's checks.
[[nodiscard]] Result<std::string> decompress(std::string_view data, std::uint64_t max_output);

}  // namespace marlith::platform::gzip
