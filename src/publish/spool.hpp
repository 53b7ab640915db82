// spool.hpp: upload spools: a distribution file streamed to a uniquely named local file
// while its SHA-256 and (unless left out) MD5 are computed, never held whole in memory.
//
//   open_spool --> UploadSpool (open) --spool_write*--> finish_spool --> FinishedSpool
//        any failure, or the UploadSpool dropped:   file closed and removed
//        FinishedSpool dropped:                     file removed
//
// The file is "marlith-upload-{nanos}-{pid}-{counter}.spool" directly in the spool
// directory, created exclusively with mode 0600 (uploads may be private packages).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace marlith {

inline constexpr std::size_t kSpoolBufferBytes = 256 * 1024;
inline constexpr unsigned kSpoolNameAttempts = 8;

// "marlith-upload-{unix_nanos}-{pid}-{counter}.spool".
std::string spool_file_name(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter);

// Where a spool's name comes from. Null members: the real clock and the process-wide spool
// counter (its own, shared with no other identifier). Tests hold both still.
struct SpoolNaming {
  const platform::Clock* clock = nullptr;
  std::atomic<std::uint64_t>* counter = nullptr;
};

// A complete, closed spool file. It owns the file and removes it when dropped, so a
// spool handed to a store, a fill or a copy is gone whichever way that work ends.
class FinishedSpool {
 public:
  FinishedSpool(std::string path, std::string sha256, std::string md5, std::uint64_t size);
  ~FinishedSpool();
  FinishedSpool(FinishedSpool&& other) noexcept;
  FinishedSpool& operator=(FinishedSpool&& other) noexcept;
  FinishedSpool(const FinishedSpool&) = delete;
  FinishedSpool& operator=(const FinishedSpool&) = delete;

  const std::string& path() const { return path_; }
  const std::string& sha256() const { return sha256_; }  // 64 lower-case hex digits
  const std::string& md5() const { return md5_; }        // 32 lower-case hex digits; empty without MD5
  std::uint64_t size() const { return size_; }

  // Hands the file over: the caller removes it (remove_spool_file) when done.
  std::string release_path() &&;

 private:
  std::string path_;  // empty once released or moved from
  std::string sha256_;
  std::string md5_;
  std::uint64_t size_ = 0;
};

// An open spool being written; belongs to one task. Dropping it unfinished closes and
// removes its file.
class UploadSpool {
 public:
  struct State;
  explicit UploadSpool(std::shared_ptr<State> state);
  ~UploadSpool();
  UploadSpool(UploadSpool&&) noexcept;
  UploadSpool& operator=(UploadSpool&&) noexcept;
  UploadSpool(const UploadSpool&) = delete;
  UploadSpool& operator=(const UploadSpool&) = delete;

  const std::string& path() const;
  // Bytes accepted so far.
  std::uint64_t size() const;

 private:
  friend boost::asio::awaitable<Result<void>> spool_write(UploadSpool& spool, std::string_view chunk);
  friend boost::asio::awaitable<Result<void>> spool_write_through(UploadSpool& spool, std::string_view chunk);
  friend boost::asio::awaitable<Result<std::string>> spool_hand_piece(UploadSpool& spool, std::string piece,
                                                                      std::size_t size);
  friend void spool_on_written(UploadSpool& spool, std::function<void(std::uint64_t)> written);
  friend Result<void> spool_pass_piece(UploadSpool& spool, std::string piece, std::size_t size);
  friend std::optional<std::string> spool_spare_piece(UploadSpool& spool, std::size_t capacity);
  friend void spool_on_room(UploadSpool& spool, std::function<void()> room);
  friend boost::asio::awaitable<Result<void>> spool_rest(UploadSpool& spool);
  friend boost::asio::awaitable<Result<FinishedSpool>> finish_spool(UploadSpool spool, bool fsync_spool);
  void discard();
  std::shared_ptr<State> state_;
};

// Which digests a spool computes. A proxy fill checks only the SHA-256, and MD5 is the
// slower of the two by far.
enum class SpoolDigests : std::uint8_t { Sha256AndMd5, Sha256Only };

// When a spool's bytes head for the disk. Early: each buffer written is sent on at once
// (nothing waits for it), so that a spool synced at the finish has little left to wait
// for; for spools that will be synced. Lazy: when the kernel chooses.
enum class SpoolWriteback : std::uint8_t { Lazy, Early };

// Creates the spool file in `dir` (on the blocking pool). Refusals: "open upload spool"
// with the operating system's error as cause; "open upload spool: name kept colliding"
// after eight names in a row were taken. With `reserve`, the blocks for that many bytes
// are allocated up front (the size stays 0 until written; blocks past a shorter end are
// given back at the finish), which makes the writes cheaper: a disk that cannot hold them
// is "reserve upload spool" with the system's error, while a file system without the call
// just goes on. Nothing is left behind on failure.
[[nodiscard]] boost::asio::awaitable<Result<UploadSpool>> open_spool(std::string dir, SpoolNaming naming = {},
                                                                     SpoolDigests digests = SpoolDigests::Sha256AndMd5,
                                                                     SpoolWriteback writeback = SpoolWriteback::Lazy,
                                                                     std::uint64_t reserve = 0);

// Appends `chunk` (which must stay valid until this completes) through the 256 KiB buffer;
// the buffer is written out on the blocking pool whenever it fills (this waits for the
// write), and each digest hashes it there while the next ones fill. A failure (a zero-byte write counts as one) is returned; the caller
// then drops the spool.
[[nodiscard]] boost::asio::awaitable<Result<void>> spool_write(UploadSpool& spool, std::string_view chunk);

// Writes `chunk` (valid until this completes) straight to the file after anything
// buffered, hashing it in the same job on the blocking pool: when it completes, a reader of
// the file sees every byte accepted so far. For a writer that reports progress after each
// piece; it may receive the next piece meanwhile.
[[nodiscard]] boost::asio::awaitable<Result<void>> spool_write_through(UploadSpool& spool, std::string_view chunk);

// Pieces in flight at most with spool_hand_piece, counting the one the writer fills.
inline constexpr std::size_t kPipedPieces = 4;

// Pipelined writes, for a writer that receives whole pieces: each handed piece is written
// to the file, in order, by one lane on the blocking pool and hashed, in order, by a
// lane per digest, while the writer receives the next. `piece` holds the bytes in its first
// `size` bytes; its length is kept. Gives back a buffer of the same kind to receive the
// next piece into: a new one while fewer than kPipedPieces are in flight, else the first
// one through every lane (waiting for it). A failed write of an earlier piece is
// returned here or by finish_spool. Not mixed with spool_write or spool_write_through.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> spool_hand_piece(UploadSpool& spool, std::string piece,
                                                                           std::size_t size);

// The parts of spool_hand_piece that never wait, for a writer that runs where it must
// not block (one thread at a time): spool_pass_piece queues a piece for every lane (a
// failed earlier write is returned instead); spool_spare_piece gives a buffer for the next
// one as spool_hand_piece does, or none while kPipedPieces are in flight. After such a
// none, the callback set by spool_on_room (before the first piece) runs once, on a lane,
// when the next piece has passed every lane; it must not block.
[[nodiscard]] Result<void> spool_pass_piece(UploadSpool& spool, std::string piece, std::size_t size);
[[nodiscard]] std::optional<std::string> spool_spare_piece(UploadSpool& spool, std::size_t capacity);
void spool_on_room(UploadSpool& spool, std::function<void()> room);

// For a writer whose source went quiet: waits until every piece passed is written and
// hashed, then frees the spare buffers, so the spool holds no piece while the writer
// waits; the writer's next buffer is its own again, as before its first piece. A failed
// write is returned.
[[nodiscard]] boost::asio::awaitable<Result<void>> spool_rest(UploadSpool& spool);

// Set before the first spool_hand_piece: called on the write lane after each piece is in
// the file, with the bytes in the file so far. It runs on another thread than the writer.
void spool_on_written(UploadSpool& spool, std::function<void(std::uint64_t)> written);

// Writes out the rest, forces the file to stable storage when `fsync_spool` is set, closes
// it and renders both digests. On failure the file is removed; a sync job that died is
// "background task failed".
[[nodiscard]] boost::asio::awaitable<Result<FinishedSpool>> finish_spool(UploadSpool spool, bool fsync_spool);

// Removes a finished spool's file; any failure (a file already gone) is ignored.
void remove_spool_file(const std::string& path);

// Removes every spool file of this process that is still there, for a command stopped
// by a signal on its way out; answers how many were removed. Any thread.
std::size_t remove_live_spool_files();

// At start-up: removes the spool files that a crashed earlier process left in `dir`:
// every file named like a spool whose process id is this process's own (an earlier
// process with the same id) or names no running process. Spools of live processes
// sharing the directory are kept. Blocking; returns how many files were removed. A
// missing directory removes nothing; a directory that cannot be listed is an error.
[[nodiscard]] Result<std::size_t> sweep_stale_spool_files(const std::string& dir);

}  // namespace marlith
