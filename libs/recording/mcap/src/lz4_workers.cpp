#include "lz4_workers.hpp"

#include "crc32.hpp"

#include <lz4.h>
#include <lz4frame.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zarn::recording::mcap {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;  // the frame's block size, and how far back a block may refer
// Records are handed over in runs of about this much: each run pays for loading its dictionary (about a
// fifth of compressing 64 KiB), and the last run of a chunk is what the chunk's end waits for.
constexpr std::size_t kRunSize = 128 * 1024;
constexpr std::uint32_t kUncompressedBlock = 0x80000000u;

// The frame header of the library's defaults, the same for every frame (no content size is given).
struct FrameHeader {
  std::array<std::uint8_t, LZ4F_HEADER_SIZE_MAX> bytes{};
  std::size_t size = 0;
};
const FrameHeader& frame_header() {
  static const FrameHeader header = [] {
    FrameHeader h;
    LZ4F_cctx* cctx = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&cctx, LZ4F_VERSION))) std::abort();
    const LZ4F_preferences_t prefs{};
    const std::size_t n = LZ4F_compressBegin(cctx, h.bytes.data(), h.bytes.size(), &prefs);
    LZ4F_freeCompressionContext(cctx);
    if (LZ4F_isError(n)) std::abort();
    h.size = n;
    return h;
  }();
  return header;
}

std::span<const std::uint8_t> last_block_of(std::span<const std::uint8_t> bytes) {
  return bytes.size() > kBlockSize ? bytes.subspan(bytes.size() - kBlockSize) : bytes;
}

// The last 64 KiB of `before` followed by `after`, copied.
std::shared_ptr<const std::vector<std::uint8_t>> keep_tail(std::span<const std::uint8_t> before,
                                                           std::span<const std::uint8_t> after) {
  auto kept = std::make_shared<std::vector<std::uint8_t>>();
  after = last_block_of(after);
  before = last_block_of(before);
  if (after.size() < kBlockSize) {
    before = before.subspan(before.size() - std::min(before.size(), kBlockSize - after.size()));
    kept->assign(before.begin(), before.end());
  }
  kept->insert(kept->end(), after.begin(), after.end());
  return kept;
}

// One run: blocks of at most 64 KiB, each stored as it is where compressing does not make it smaller (as
// the frame format allows and the library does).
void compress_blocks(LZ4_stream_t* stream, std::span<const std::uint8_t> dictionary, std::span<const std::uint8_t> records,
                     ByteBuffer& out) {
  if (dictionary.empty()) {
    LZ4_resetStream_fast(stream);
  } else {
    LZ4_loadDict(stream, reinterpret_cast<const char*>(dictionary.data()), static_cast<int>(dictionary.size()));
  }
  out.clear();
  for (std::size_t at = 0; at < records.size();) {
    const std::size_t n = std::min(kBlockSize, records.size() - at);
    const auto* src = reinterpret_cast<const char*>(records.data() + at);
    auto room = out.spare(4 + n);
    const int stored = LZ4_compress_fast_continue(stream, src, reinterpret_cast<char*>(room.data() + 4),
                                                  static_cast<int>(n), static_cast<int>(n) - 1, 1);
    if (stored > 0) {
      store_le(room.data(), static_cast<std::uint32_t>(stored));
      out.advance(4 + static_cast<std::size_t>(stored));
    } else {
      store_le(room.data(), static_cast<std::uint32_t>(n) | kUncompressedBlock);
      std::memcpy(room.data() + 4, src, n);
      out.advance(4 + n);
    }
    at += n;
  }
}

}  // namespace

// The CRC too, while the records are at hand.
void Lz4Workers::compress(LZ4_stream_u* stream, Run& run) {
  compress_blocks(stream, run.dictionary, run.records, run.blocks);
  run.crc = crc32(run.records);
}

void Lz4Workers::FreeStream::operator()(LZ4_stream_u* s) const { LZ4_freeStream(s); }

Lz4Workers::StreamPtr Lz4Workers::new_stream() {
  StreamPtr s(LZ4_createStream());
  if (s == nullptr) throw std::bad_alloc();
  return s;
}

Lz4Workers::Lz4Workers(std::size_t threads) {
  (void)frame_header();
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { work(); });
    pthread_setname_np(threads_.back().native_handle(), "mcap-lz4");
  }
}

Lz4Workers::~Lz4Workers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    waiting_.clear();  // the chunk they belong to is being dropped
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Lz4Workers::begin() {
  settle();
  gathered_ = {};
  last_added_ = {};
  history_ = {};
  history_kept_.reset();
  std::lock_guard lock(mutex_);
  frame_.clear();
  frame_crc_ = 0;
  const auto& header = frame_header();
  frame_.append(header.bytes.data(), header.size);
}

void Lz4Workers::add(std::span<const std::uint8_t> records, bool stays_in_place) {
  if (records.empty()) return;
  const bool follows = !gathered_.empty() && gathered_.data() + gathered_.size() == records.data();
  if (!gathered_.empty() && !follows) hand_over();
  gathered_ = follows ? std::span(gathered_.data(), gathered_.size() + records.size()) : records;
  last_added_ = records;
  // Bytes that may be reused once this call returns are handed over at once, their end kept as a copy.
  if (!stays_in_place || gathered_.size() >= kRunSize) hand_over();
  if (!stays_in_place) {
    if (!history_kept_) {
      history_kept_ = keep_tail({}, history_);
      history_ = *history_kept_;
    }
    last_added_ = {};
  }
}

void Lz4Workers::hand_over() {
  if (gathered_.empty()) return;
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      run = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!run) run = std::make_unique<Run>();
  run->records = gathered_;
  run->dictionary = history_;
  run->kept = history_kept_;
  run->done = false;
  // What the next run refers back to: in place where the bytes are contiguous, else a copy.
  if (!history_.empty() && history_.data() + history_.size() == gathered_.data() && !history_kept_) {
    history_ = last_block_of({history_.data(), history_.size() + gathered_.size()});
  } else if (history_.empty() || gathered_.size() >= kBlockSize) {
    history_ = last_block_of(gathered_);
    history_kept_.reset();
  } else {
    history_kept_ = keep_tail(history_, gathered_);
    history_ = *history_kept_;
  }
  gathered_ = {};
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(run.get());
    in_order_.push_back(std::move(run));
  }
  wake_.notify_one();
}

void Lz4Workers::settle() {
  hand_over();
  {
    // Runs not started yet are compressed here meanwhile: the caller would only wait for them.
    std::unique_lock lock(mutex_);
    if (!waiting_.empty() && own_stream_ == nullptr) own_stream_ = new_stream();
    while (!waiting_.empty()) compress_next(lock, own_stream_.get());
    idle_.wait(lock, [&] { return in_order_.empty(); });
  }
  // From here only the last bytes added in place stay (until the next run is done).
  if (!history_kept_) {
    const auto* end = history_.data() + history_.size();
    const bool in_last = !last_added_.empty() && end == last_added_.data() + last_added_.size();
    history_ = in_last ? last_block_of(last_added_) : std::span<const std::uint8_t>();
  }
}

Lz4Workers::Frame Lz4Workers::end() {
  settle();
  std::lock_guard lock(mutex_);
  const std::uint32_t end_mark = 0;
  frame_.append(&end_mark, sizeof end_mark);
  return {frame_.bytes(), frame_crc_};
}

void Lz4Workers::compress_next(std::unique_lock<std::mutex>& lock, LZ4_stream_u* stream) {
  Run* run = waiting_.front();
  waiting_.pop_front();
  lock.unlock();
  compress(stream, *run);
  lock.lock();
  run->done = true;
  lay_out_done();
}

void Lz4Workers::lay_out_done() {
  while (!in_order_.empty() && in_order_.front()->done) {
    frame_.append(in_order_.front()->blocks.bytes());
    frame_crc_ = crc32_combine(frame_crc_, in_order_.front()->crc, in_order_.front()->records.size());
    in_order_.front()->kept.reset();
    spare_.push_back(std::move(in_order_.front()));
    in_order_.pop_front();
  }
  if (in_order_.empty()) idle_.notify_all();
}

void Lz4Workers::work() {
  const auto stream = new_stream();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !waiting_.empty() || stop_; });
    if (stop_) break;
    compress_next(lock, stream.get());
  }
}

}  // namespace zarn::recording::mcap
