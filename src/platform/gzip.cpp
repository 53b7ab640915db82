// gzip.cpp: zlib's deflate and inflate in gzip framing, with output caps.
#include "platform/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace marlith::platform::gzip {
namespace {

// zlib counts in 32-bit units; longer inputs go in slices.
constexpr std::size_t kMaxSlice = std::numeric_limits<uInt>::max();
// Size of the stack buffer one inflate call writes into, and so the most that is inflated before
// write() checks the output cap again.
constexpr std::size_t kOutChunk = 64 * 1024;
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip header and trailer

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::InvalidInput); }

// Returns an owned copy of zlib's text, so callers can end the stream and still report the
// message. zlib leaves msg null for some failures; the numeric code stands in then.
std::string zlib_message(const z_stream& s, int rc) {
  if (s.msg != nullptr) return s.msg;
  return fmt::format("zlib error {}", rc);
}

}  // namespace

// One deflate stream runs over the whole input. s.total_out doubles as the write position in
// `out`, and in_pos counts the bytes handed to zlib, which may be ahead of those it has consumed.
Result<std::string> compress(std::string_view data, int level) {
  if (level < -1 || level > 9) return fail(invalid(fmt::format("gzip level {} is not between 0 and 9", level)));
  z_stream s{};
  int rc = deflateInit2(&s, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return fail("gzip: could not start the compressor: {}", zlib_message(s, rc));
  // A first guess at a quarter of the input: 1000 bytes start with 250, then 500, then 1000 if
  // needed. The floor of 64 gives empty input a buffer that doubling can grow.
  std::string out(std::max<std::size_t>(data.size() / 4, 64), '\0');
  std::size_t in_pos = 0;
  for (;;) {
    if (s.avail_in == 0 && in_pos < data.size()) {
      std::size_t n = std::min(kMaxSlice, data.size() - in_pos);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      s.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    // Growing can move the buffer, so next_out is computed afresh from out.data() each round.
    if (s.total_out == out.size()) out.resize(out.size() * 2);
    std::size_t room = std::min(kMaxSlice, out.size() - static_cast<std::size_t>(s.total_out));
    s.next_out = reinterpret_cast<Bytef*>(out.data() + s.total_out);
    s.avail_out = static_cast<uInt>(room);
    // Z_FINISH applies once the last slice is handed over, and stays in force on later rounds
    // because in_pos no longer changes. Empty input finishes from the first call.
    rc = deflate(&s, in_pos == data.size() ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means that no progress was possible this time; the next round brings more
    // room or input.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string why = zlib_message(s, rc);
      deflateEnd(&s);
      return fail("gzip: compression failed: {}", why);
    }
  }
  out.resize(static_cast<std::size_t>(s.total_out));
  deflateEnd(&s);
  return out;
}

// zlib's internal state points back at its z_stream, so the struct lives on the heap, where moving
// a Decompressor leaves its address unchanged. `started` limits inflateEnd to streams that
// inflateInit2 accepted.
struct Decompressor::Stream {
  z_stream z{};
  bool started = false;
  ~Stream() {
    if (started) inflateEnd(&z);
  }
};

// A constructor cannot return a Result, so a failed start is kept in error_ and comes out of the
// first write() or finish().
Decompressor::Decompressor(std::uint64_t max_output) : stream_(std::make_unique<Stream>()), max_output_(max_output) {
  int rc = inflateInit2(&stream_->z, kGzipWindow);
  if (rc != Z_OK) {
    error_ = std::make_unique<Error>(
        fmt::format("gzip: could not start the decompressor: {}", zlib_message(stream_->z, rc)));
    return;
  }
  stream_->started = true;
}

// Defaulted here rather than in the header, because destroying stream_ needs the complete Stream
// type.
Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

Result<void> Decompressor::write(std::string_view input, std::string& out) {
  if (error_) return fail(*error_);
  // Stores a copy before handing the error back, which is what makes every later call fail the
  // same way.
  auto refuse = [&](Error e) -> Result<void> {
    error_ = std::make_unique<Error>(e);
    return fail(std::move(e));
  };
  if (done_) {
    if (!input.empty()) return refuse(invalid("gzip: bytes after the end of the compressed data"));
    return {};
  }
  z_stream& z = stream_->z;
  std::array<char, kOutChunk> chunk;
  std::size_t in_pos = 0;
  for (;;) {
    if (z.avail_in == 0 && in_pos < input.size()) {
      std::size_t n = std::min(kMaxSlice, input.size() - in_pos);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + in_pos));
      z.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = chunk.size() - z.avail_out;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR)
      return refuse(invalid(fmt::format("gzip: damaged data: {}", zlib_message(z, rc))));
    if (rc == Z_MEM_ERROR) return refuse(Error("gzip: out of memory"));
    // total_out_ never exceeds max_output_, so this subtraction cannot wrap, as adding the two
    // counts could. With a cap of 100 and 90 already out, a chunk of 11 is refused before it is
    // appended; earlier chunks stay in `out`.
    if (produced > max_output_ - total_out_)
      return refuse(invalid(fmt::format("gzip: data inflates past {} bytes", max_output_)));
    total_out_ += produced;
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      done_ = true;
      // Surplus input can sit in the slice zlib holds or in slices not yet handed over, so both
      // are checked.
      if (z.avail_in > 0 || in_pos < input.size())
        return refuse(invalid("gzip: bytes after the end of the compressed data"));
      return {};
    }
    // A full output chunk may leave more output pending inside zlib; otherwise stop
    // once every input byte is in.
    if (z.avail_out != 0 && z.avail_in == 0 && in_pos == input.size()) break;
  }
  return {};
}

// done_ is set only on Z_STREAM_END, which zlib reports after the trailer has matched, so a member
// cut off inside its trailer fails here too.
Result<void> Decompressor::finish() {
  if (error_) return fail(*error_);
  if (!done_) {
    error_ = std::make_unique<Error>(invalid("gzip: data ends before the end of the compressed stream"));
    return fail(*error_);
  }
  return {};
}

Result<std::string> decompress(std::string_view data, std::uint64_t max_output) {
  Decompressor d(max_output);
  std::string out;
  if (auto w = d.write(data, out); !w) return fail(std::move(w.error()));
  if (auto f = d.finish(); !f) return fail(std::move(f.error()));
  return out;
}

}  // namespace marlith::platform::gzip
