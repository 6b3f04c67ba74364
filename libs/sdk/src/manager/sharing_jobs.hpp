#pragma once
// The threads of one manager's bridge-down jobs (takeover and re-check). They call the manager, so none may
// outlive it: its destructor stops them (a job asleep wakes at once and ends without calling the manager again)
// and joins every one before the manager's members go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn::sdk::sharing {

class SharingJobs {
 public:
  SharingJobs() = default;
  SharingJobs(const SharingJobs&) = delete;
  SharingJobs& operator=(const SharingJobs&) = delete;
  ~SharingJobs();

  // Runs `job` on a new thread; false, and nothing started, once stopped.
  bool start(std::function<void()> job);
  // Sleeps for `d`, or until stopped.
  void sleep_for(std::chrono::milliseconds d);
  bool stopped() const;
  // Wakes the sleeping jobs, refuses new ones and joins every thread (but the caller's own).
  void stop_and_join();

 private:
  void finished(std::uint64_t id);

  mutable std::mutex m_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> done_;  // ended, not yet joined
};

}  // namespace zarn::sdk::sharing
