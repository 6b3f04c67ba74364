/*
 * Hands sync requests to one worker thread through flags under a mutex, which is released during
 * the sync itself so that request() need not wait for the disk.
 */
#include "sync_thread.hpp"

#include <utility>

#include "output_file.hpp"

namespace zarn::recording::mcap {

SyncThread::SyncThread(int fd, std::shared_ptr<const FileHooks> hooks)
    : fd_(fd), hooks_(std::move(hooks)), thread_([this] { run(); }) {}

SyncThread::~SyncThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SyncThread::request() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  wake_.notify_one();
}

std::error_code SyncThread::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !pending_ && !busy_; });
  return error_;
}

void SyncThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || stop_; });
    // Tests pending_, not stop_: a request still pending at destruction is synced first.
    if (!pending_) return;
    // Cleared before the sync, so that a request arriving during it causes another.
    pending_ = false;
    busy_ = true;
    lock.unlock();
    const std::error_code cause = sync_fd(fd_, SyncKind::Data, hooks_.get());
    lock.lock();
    busy_ = false;
    if (cause && !error_) error_ = cause;
    if (!pending_) idle_.notify_all();
  }
}

}  // namespace zarn::recording::mcap
