#include "compressor_thread.hpp"

#include <pthread.h>

#include <thread>

namespace zarn::recording::mcap {
namespace {
// Threads that compress one LZ4 chunk together: two stay ahead of one writer laying out records. On a
// machine of two cores or fewer one, so that the recording leaves a core to the sources it records.
std::size_t lz4_threads() { return std::thread::hardware_concurrency() > 2 ? 2 : 1; }
}  // namespace

CompressorThread::CompressorThread(Compression kind)
    : compressor_(kind), background_(kind == Compression::Zstd) {
  if (kind == Compression::Lz4) lz4_.emplace(lz4_threads());
  if (!background_) return;
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "mcap-compress");
}

CompressorThread::~CompressorThread() {
  if (!background_) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();  // the chunk they belong to is being dropped
  }
  wake_.notify_one();
  thread_.join();
}

std::expected<void, Error> CompressorThread::begin() {
  if (lz4_) {
    lz4_->begin();
    return {};
  }
  (void)settle();
  crc_state_ = kCrc32Init;
  std::lock_guard lock(mutex_);
  failure_.reset();
  if (auto ok = compressor_.begin(); !ok) {
    failure_ = ok.error();
    return ok;
  }
  return {};
}

void CompressorThread::take(const Piece& piece) {
  auto ok = compressor_.add(piece);
  if (!ok) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(ok.error());
  }
}

std::expected<void, Error> CompressorThread::add(std::span<const std::uint8_t> records, bool stays_in_place) {
  if (lz4_) {
    lz4_->add(records, stays_in_place);
    return {};
  }
  crc_state_ = crc32_update(crc_state_, records);
  if (!background_) {
    if (!failure_) take(records);
  } else {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!failure_) {
        wake = queue_.empty() && !busy_;
        queue_.push_back(records);
      }
    }
    if (wake) wake_.notify_one();
  }
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::expected<void, Error> CompressorThread::settle() {
  if (lz4_) {
    lz4_->settle();
    return {};
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::expected<CompressorThread::Ended, Error> CompressorThread::end() {
  if (lz4_) {
    const auto frame = lz4_->end();
    return Ended{frame.bytes, frame.records_crc};
  }
  if (auto ok = settle(); !ok) return std::unexpected(ok.error());
  auto stored = compressor_.end();
  if (!stored) return std::unexpected(stored.error());
  return Ended{*stored, crc32_final(crc_state_)};
}

void CompressorThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || stop_; });
    if (queue_.empty()) return;
    const Piece piece = queue_.front();
    queue_.pop_front();
    busy_ = true;
    const bool skip = failure_.has_value();  // the chunk is void: the rest of it is not worth the work
    lock.unlock();
    if (!skip) take(piece);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace zarn::recording::mcap
