#pragma once
// The progress log the opposition controller shares with the check item: text lines behind their own lock, so
// that a reader never waits for a control step.

#include <mutex>
#include <string>
#include <vector>

namespace zarn::doctor::opposition {

class OppositionLog {
 public:
  void push(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline void push_opposition_log(OppositionLog& log, std::string line) { log.push(std::move(line)); }

}  // namespace zarn::doctor::opposition
