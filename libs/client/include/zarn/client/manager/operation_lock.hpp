#pragma once
// A per-device lock for a long operation (a firmware upgrade, a tactile calibration) that is only ever tried,
// never waited for. The holder keeps the guard; it may release it on any thread, which a std::mutex forbids and
// a coroutine that resumes on another worker needs.
//
//   auto guard = device.tactile_calibration_guard().try_acquire();
//   if (!guard) return already_running();
//   ...                                      // guard released when it goes, on whatever thread
//   if (device.upgrade_guard().held()) skip_poll();

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace zarn::client {

class OperationLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        flag_ = std::exchange(other.flag_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (flag_) std::exchange(flag_, nullptr)->store(false, std::memory_order_release);
    }

   private:
    friend class OperationLock;
    explicit Guard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    // Shared with the lock, so a guard that outlives its device record stays valid.
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  // The guard, or none when another holder has it.
  std::optional<Guard> try_acquire() const {
    bool expected = false;
    if (!flag_->compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    return Guard(flag_);
  }
  bool held() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zarn::client
