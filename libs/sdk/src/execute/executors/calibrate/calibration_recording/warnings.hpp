#pragma once
// The recording's warning list: distinct texts in order of first occurrence, and whether full.mcap lost data.
// Producers on any thread add to it; the worker copies it into the manifest.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::sdk::calibration_recording {

// The two warnings a busy run would otherwise repeat for every frame it drops.
enum class OnceWarning : std::uint8_t { FrameQueueFull = 0, WriterUnavailable = 1 };

class RecordingWarnings {
 public:
  void warn(std::string text);
  // Also marks full.mcap incomplete.
  void warn_incomplete(std::string text);
  // warn_incomplete of the kind's fixed text, the first time only, however many threads race for it.
  void warn_once_incomplete(OnceWarning kind);

  std::vector<std::string> list() const;
  bool incomplete() const;

 private:
  void add(std::string text, bool incomplete);

  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  bool incomplete_ = false;
  std::array<std::atomic<bool>, 2> warned_{};
};

// "calibration recording frame queue is full; full.mcap is incomplete", ...
std::string once_warning_text(OnceWarning kind);

}  // namespace zarn::sdk::calibration_recording
