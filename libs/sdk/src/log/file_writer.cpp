/*
 * Saves device log frames to disk from a background thread, so the caller does not wait for file
 * I/O. enqueue_device_log_frame hands a frame to one process-wide DeviceLogWriter, whose queue and
 * closed flag are guarded by a mutex shared with the thread. The thread takes frames out in order
 * and passes them to a FileSink, which opens the file named in the frame and appends one binary
 * record. Failures to open or write end as warnings in the diag log and do not reach the caller.
 */
#include "zarn/sdk/log/file_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log/diag.hpp"
#include "log/home_dir.hpp"
#include "support/errno_text.hpp"

namespace zarn::sdk::log {
namespace {

constexpr std::string_view kFileWriterTarget = "zarn_sdk::log::file_writer";
constexpr const char* kThreadName = "zarn-devlog-writer";

void warn(const std::string& text) { diag::emit(diag::Level::Warn, kFileWriterTarget, text); }

// Linux keeps 15 bytes of a thread name: keep its start.
void name_this_thread(std::string_view name) {
  // pthread_setname_np refuses a longer name and leaves the old one in place, so
  // "zarn-devlog-writer" is cut to "zarn-devlog-wri".
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Layout: timestamp in 8 bytes, payload length in 2, then the payload, numbers with the low byte
// first. A 300-byte payload (0x012C) stores its length as 2C 01. FlashLogRecords::next reads the
// same layout, so the two must change together.
std::vector<std::uint8_t> encode_record(std::uint64_t timestamp, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> record(kDeviceLogRecordHeaderLen + payload.size());
  for (int i = 0; i < 8; ++i) record[i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  record[8] = static_cast<std::uint8_t>(payload.size());
  record[9] = static_cast<std::uint8_t>(payload.size() >> 8);
  std::copy(payload.begin(), payload.end(), record.begin() + kDeviceLogRecordHeaderLen);
  return record;
}

// Owned by the writer thread alone.
class FileSink {
 public:
  ~FileSink() { close_file(); }

  void write(const DeviceLogFrame& frame) {
    // A path that failed is skipped without another try or warning, so a full disk does not log
    // once per frame. Just the latest failed path is remembered; a frame with a different path,
    // such as the next day's file, gets its own attempt.
    if (failed_path_ && *failed_path_ == frame.path) return;
    if (fd_ < 0 || open_path_ != frame.path) {
      if (!open(frame.path)) return;
    }
    write_record(frame);
  }

 private:
  bool open(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    int fd = -1;
    if (!ec) {
      do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) ec = std::error_code(errno, std::generic_category());
    }
    if (fd < 0) {
      warn(fmt::format("Failed to open log file {}: {}", path.string(), ec.message()));
      // Remembering the path is what makes write() drop later frames for it. The previously opened
      // file is closed too, as the frames have moved on from it.
      failed_path_ = path;
      close_file();
      return false;
    }
    diag::emit(diag::Level::Debug, kFileWriterTarget, fmt::format("Device log file opened: {}", path.string()));
    close_file();
    fd_ = fd;
    open_path_ = path;
    return true;
  }

  void write_record(const DeviceLogFrame& frame) {
    const auto& path = frame.path;
    // This has to come before encoding: the header has 16 bits for the length, so 65536 would be
    // stored as 0 and readers would take the payload for new records.
    if (frame.payload.size() > kMaxDeviceLogPayload) {
      warn(fmt::format("Failed to write log frame to {}: data length {} exceeds u16::MAX (65535)", path.string(),
                       frame.payload.size()));
      return;
    }
    // One write of the whole record: with O_APPEND it lands in one piece even when another process appends to the
    // same daily file, and a failure cannot leave a header without its payload.
    const auto record = encode_record(frame.timestamp, frame.payload);
    ssize_t n;
    do {
      n = ::write(fd_, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    // Nothing was appended here, so the file's framing is intact: the frame is lost, but the file
    // stays open and the next frame is tried.
    if (n < 0) {
      warn(fmt::format("Failed to write log frame to {}: {}", path.string(), errno_text(errno)));
      return;
    }
    if (static_cast<std::size_t>(n) != record.size()) {
      // A torn record would shift the framing of everything appended after it: stop writing to this file.
      warn(fmt::format("Failed to write log frame to {}: short write ({} of {} bytes); no further frames are "
                       "written to this file",
                       path.string(), n, record.size()));
      failed_path_ = path;
      close_file();
    }
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_path_.clear();
  }

  int fd_ = -1;
  std::filesystem::path open_path_;
  std::optional<std::filesystem::path> failed_path_;
};

}  // namespace

// Held by shared_ptr: the writer and its thread each keep a reference. The mutex guards queue and
// closed.
struct DeviceLogWriter::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<DeviceLogFrame> queue;
  bool closed = false;
  std::thread thread;

  void run() {
    name_this_thread(kThreadName);
    FileSink sink;
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return closed || !queue.empty(); });
      // Reached with an empty queue only when closed is set, so frames queued before the shutdown
      // are still written before the thread ends.
      if (queue.empty()) return;
      DeviceLogFrame frame = std::move(queue.front());
      queue.pop_front();
      // The file is written without the lock, so a slow disk does not block enqueue().
      lock.unlock();
      sink.write(frame);
      lock.lock();
    }
  }
};

DeviceLogWriter::DeviceLogWriter() : state_(std::make_shared<State>()) {
  diag::touch_registry();
  try {
    state_->thread = std::thread([state = state_] { state->run(); });
  } catch (const std::system_error& e) {
    warn(fmt::format("Device log writer thread failed to start ({}); device logs will not be saved to file",
                     e.what()));
    // No lock is needed, as no thread runs and the object is still being constructed. From here on
    // enqueue() returns false, and the destructor finds nothing to join.
    state_->closed = true;
  }
}

DeviceLogWriter::~DeviceLogWriter() {
  {
    // Setting the flag under the mutex keeps the change from falling between the thread's check
    // and its sleep, which would lose the wake-up and hang the join.
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

bool DeviceLogWriter::enqueue(DeviceLogFrame frame) {
  {
    std::lock_guard lock(state_->mutex);
    // A full queue drops the new frame and keeps the older ones; the caller learns of it from
    // false and is never made to wait for room.
    if (state_->closed || state_->queue.size() >= kDeviceLogQueueCapacity) return false;
    state_->queue.push_back(std::move(frame));
  }
  state_->ready.notify_one();
  return true;
}

bool DeviceLogWriter::running() const {
  std::lock_guard lock(state_->mutex);
  return !state_->closed;
}

std::filesystem::path device_log_dir() { return home_dir() / ".zarn" / "logs"; }

// The name carries the local date, so the path changes at local midnight and the sink then
// switches files. The 16-byte buffer holds the ten characters of YYYY-MM-DD and the terminator.
std::filesystem::path device_log_file_path(const std::filesystem::path& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return dir / fmt::format("device_{}.bin", date);
}

bool enqueue_device_log_frame(const std::filesystem::path& path, std::uint64_t timestamp,
                              std::span<const std::uint8_t> payload) {
  // Created with its thread on the first call and destroyed at normal process exit, where the
  // destructor waits until the queued frames are written.
  static DeviceLogWriter writer;
  return writer.enqueue(DeviceLogFrame{path, {payload.begin(), payload.end()}, timestamp});
}

}  // namespace zarn::sdk::log
