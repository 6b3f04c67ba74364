#pragma once
// A chunk's compression off the caller's thread, so that the writer's caller lays out the next
// records while the last ones are compressed: compressing is most of a chunk's cost. LZ4 runs on a few
// threads at once (Lz4Workers), Zstandard on one thread of its own, its pieces in the order given. The
// caller waits for them (settle) only before it reuses their bytes and at a chunk's end, so that every
// chunk is still written, and every failure still reported, by the call that ends it. Without
// compression there is nothing to gain and the pieces are taken in at once.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "chunk_compressor.hpp"
#include "crc32.hpp"
#include "lz4_workers.hpp"

namespace zarn::recording::mcap {

class CompressorThread {
 public:
  explicit CompressorThread(Compression kind);
  CompressorThread(const CompressorThread&) = delete;
  CompressorThread& operator=(const CompressorThread&) = delete;
  ~CompressorThread();  // drops the queued pieces, lets a running one end, then joins

  std::string_view name() const { return compressor_.name(); }
  std::uint64_t bound(std::uint64_t size) const { return compressor_.bound(size); }

  // Starts a chunk (after the pieces of the last one are done).
  std::expected<void, Error> begin();
  // Queues the next piece of the chunk's records. Its bytes must stay where they are, unchanged, until
  // settle() returns; with `stays_in_place` also until the next piece is done (LZ4 reads back into them).
  // Gives the chunk's first failure so far, if there was one: the chunk is then void.
  std::expected<void, Error> add(std::span<const std::uint8_t> records, bool stays_in_place);
  // Waits until every queued piece is done; the chunk's first failure, if any.
  std::expected<void, Error> settle();
  // Settles and ends the chunk: its stored bytes, valid until the next begin(), and the CRC of its
  // records (worked out where they are compressed).
  struct Ended {
    std::span<const std::uint8_t> stored;
    std::uint32_t records_crc;
  };
  std::expected<Ended, Error> end();

 private:
  using Piece = std::span<const std::uint8_t>;
  void take(const Piece& piece);  // on the thread (or the caller's, without compression)
  void run();

  ChunkCompressor compressor_;  // the thread's while pieces are queued or running, else the caller's
  std::optional<Lz4Workers> lz4_;  // in place of the thread for LZ4
  std::uint32_t crc_state_ = kCrc32Init;  // of the records, but for LZ4
  bool background_;
  std::mutex mutex_;
  std::optional<Error> failure_;  // the rest under mutex_
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Piece> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is set up
};

}  // namespace zarn::recording::mcap
