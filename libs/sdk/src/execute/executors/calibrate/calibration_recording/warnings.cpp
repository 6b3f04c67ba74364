/*
 * Collects warnings from several threads under one mutex, without repeating a text, and remembers
 * whether one of them meant lost data in full.mcap.
 */
#include "execute/executors/calibrate/calibration_recording/warnings.hpp"

#include <algorithm>

namespace zarn::sdk::calibration_recording {

std::string once_warning_text(OnceWarning kind) {
  switch (kind) {
    case OnceWarning::FrameQueueFull:
      return "calibration recording frame queue is full; full.mcap is incomplete";
    case OnceWarning::WriterUnavailable:
      return "calibration recording writer is unavailable; full.mcap is incomplete";
  }
  return {};
}

void RecordingWarnings::warn(std::string text) { add(std::move(text), false); }

void RecordingWarnings::warn_incomplete(std::string text) { add(std::move(text), true); }

void RecordingWarnings::warn_once_incomplete(OnceWarning kind) {
  // exchange returns the old value, so exactly one caller per kind sees false and goes on.
  if (warned_[static_cast<std::size_t>(kind)].exchange(true)) return;
  warn_incomplete(once_warning_text(kind));
}

void RecordingWarnings::add(std::string text, bool incomplete) {
  const std::lock_guard lock(mutex_);
  // The flag is set before the duplicate test, so a text first added by warn still marks the
  // recording incomplete when warn_incomplete repeats it.
  if (incomplete) incomplete_ = true;
  if (std::ranges::find(texts_, text) == texts_.end()) texts_.push_back(std::move(text));
}

std::vector<std::string> RecordingWarnings::list() const {
  const std::lock_guard lock(mutex_);
  return texts_;
}

bool RecordingWarnings::incomplete() const {
  const std::lock_guard lock(mutex_);
  return incomplete_;
}

}  // namespace zarn::sdk::calibration_recording
