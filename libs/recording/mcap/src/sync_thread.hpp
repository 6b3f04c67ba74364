#pragma once
// Data syncs of one file on a thread of their own, so that the writer's caller never waits for the
// disk. Requests that arrive while a sync runs are folded into one more sync.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "zarn/recording/mcap/types.hpp"

namespace zarn::recording::mcap {

class SyncThread {
 public:
  SyncThread(int fd, std::shared_ptr<const FileHooks> hooks);
  SyncThread(const SyncThread&) = delete;
  SyncThread& operator=(const SyncThread&) = delete;
  ~SyncThread();  // lets a running sync end, then joins; the file must stay open until then

  void request();
  // Waits until no sync runs or is pending; gives the first failure of any sync so far.
  std::error_code drain();

 private:
  void run();

  int fd_;
  std::shared_ptr<const FileHooks> hooks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool pending_ = false;
  bool busy_ = false;
  bool stop_ = false;
  std::error_code error_;
  std::thread thread_;
};

}  // namespace zarn::recording::mcap
