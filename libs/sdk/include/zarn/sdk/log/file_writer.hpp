#pragma once
// The device communication log: every log frame a device streams is appended, unchanged, to a daily file
// "device_<date>.bin" by one process-wide writer thread, so device tasks never wait for the disk.
// Record layout (little-endian, back to back, no file header): u64 timestamp, u16 payload length n, n payload bytes.
// FlashLogRecords (flash_export.hpp) reads the records back.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace zarn::sdk::log {

inline constexpr std::size_t kDeviceLogQueueCapacity = 1024;
inline constexpr std::size_t kDeviceLogRecordHeaderLen = 10;
inline constexpr std::size_t kMaxDeviceLogPayload = 65535;

// ".zarn/logs" under the home directory (HOME, else the account's home, else ".").
std::filesystem::path device_log_dir();
// dir / "device_<local date %Y-%m-%d>.bin", the date taken at the time of the call.
std::filesystem::path device_log_file_path(const std::filesystem::path& dir);

struct DeviceLogFrame {
  std::filesystem::path path;
  std::vector<std::uint8_t> payload;
  std::uint64_t timestamp = 0;
};

// One writer thread ("zarn-devlog-writer") fed by a bounded queue. The process uses one instance through
// enqueue_device_log_frame; tests may make their own.
class DeviceLogWriter {
 public:
  // Starts the thread; when it cannot be started a warning is logged and every enqueue is refused.
  DeviceLogWriter();
  // Closes the queue, writes what is still queued and joins the thread.
  ~DeviceLogWriter();
  DeviceLogWriter(const DeviceLogWriter&) = delete;
  DeviceLogWriter& operator=(const DeviceLogWriter&) = delete;

  // Never blocks: false (the frame dropped) when the writer is not running or the queue is full or closed.
  bool enqueue(DeviceLogFrame frame);
  bool running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Queues one frame for the process-wide writer, starting it on first use.
bool enqueue_device_log_frame(const std::filesystem::path& path, std::uint64_t timestamp,
                              std::span<const std::uint8_t> payload);

}  // namespace zarn::sdk::log
