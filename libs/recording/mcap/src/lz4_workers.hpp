#pragma once
// A chunk's LZ4 frame, its blocks compressed on a few threads at once, so that a recording is not held to
// what one core compresses. The frame is the library's default one (64 KiB linked blocks, no checksums):
// each run of records is compressed with the frame's previous 64 KiB as its dictionary, which is just
// what a reader of linked blocks keeps, so the runs need not wait for each other. Their blocks are laid
// into the frame in order as they come back.
//
// The caller's contract is CompressorThread's: a run's bytes stay where they are until settle(), and
// bytes added as staying in place also until the next run is done (it reads back into them).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "byte_buffer.hpp"

union LZ4_stream_u;

namespace zarn::recording::mcap {

class Lz4Workers {
 public:
  explicit Lz4Workers(std::size_t threads);
  Lz4Workers(const Lz4Workers&) = delete;
  Lz4Workers& operator=(const Lz4Workers&) = delete;
  ~Lz4Workers();  // drops the runs not started, lets the running ones end, then joins

  // Starts a frame (after the runs of the last one are done).
  void begin();
  // The next records of the frame.
  void add(std::span<const std::uint8_t> records, bool stays_in_place);
  // Waits until every run handed over is done, compressing those not started yet itself.
  void settle();
  // Settles and ends the frame: its bytes, valid until the next begin(), and the CRC of its records.
  struct Frame {
    std::span<const std::uint8_t> bytes;
    std::uint32_t records_crc;
  };
  Frame end();

 private:
  struct Run {
    std::span<const std::uint8_t> records;
    std::span<const std::uint8_t> dictionary;  // the frame's bytes just before the records
    std::shared_ptr<const std::vector<std::uint8_t>> kept;  // holds the dictionary when the caller's bytes go
    ByteBuffer blocks;
    std::uint32_t crc = 0;  // of the records
    bool done = false;
  };
  struct FreeStream {
    void operator()(LZ4_stream_u* s) const;
  };
  using StreamPtr = std::unique_ptr<LZ4_stream_u, FreeStream>;
  static StreamPtr new_stream();
  void hand_over();  // the gathered records become a run
  void work();
  static void compress(LZ4_stream_u* stream, Run& run);
  // Takes the first run not started (under mutex_, held by `lock`), compresses it outside the lock, lays out
  // what is done.
  void compress_next(std::unique_lock<std::mutex>& lock, LZ4_stream_u* stream);
  void lay_out_done();  // under mutex_

  // The caller's side.
  std::span<const std::uint8_t> gathered_;  // records that follow each other in place, not yet handed over
  std::span<const std::uint8_t> last_added_;
  // The frame's latest bytes (at most 64 KiB): in the caller's memory, or a copy once it may be reused.
  std::span<const std::uint8_t> history_;
  std::shared_ptr<const std::vector<std::uint8_t>> history_kept_;
  StreamPtr own_stream_;  // for the runs settle() takes on

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::unique_ptr<Run>> in_order_;  // handed over, not yet laid out in frame_
  std::deque<Run*> waiting_;                   // not yet started
  std::vector<std::unique_ptr<Run>> spare_;    // for reuse, with their buffers
  ByteBuffer frame_;
  std::uint32_t frame_crc_ = 0;  // of the records laid out so far
  bool stop_ = false;
  std::vector<std::thread> threads_;  // last: started once the rest is set up
};

}  // namespace zarn::recording::mcap
