// error_codes.log: the process-wide writer thread, fed through a bounded queue whose producers never wait, and
// the one append step it runs per line.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "devices/error_code_log.hpp"
#include "log/home_dir.hpp"
#include "zarn/runtime/file_lock.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::sdk::error_codes {
namespace {

namespace log = rt::log;

std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::Error: return "ERROR";
    case log::Level::Warn: return "WARN";
    case log::Level::Info: return "INFO";
    default: return "DEBUG";
  }
}

std::string local_time_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

// One thread, started on the first line; it lives until the process ends.
class Writer {
 public:
  static Writer* instance() {
    static Writer* w = [] {
      auto* candidate = new Writer;  // never destroyed: lines may arrive while the process exits
      try {
        std::thread([candidate] { candidate->run(); }).detach();
      } catch (const std::system_error&) {
        delete candidate;
        return static_cast<Writer*>(nullptr);
      }
      return candidate;
    }();
    return w;
  }

  bool offer(std::string line) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kQueueLines) return false;
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    rt::set_current_thread_name("zarn-error-history");
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        line = std::move(queue_.front());
        queue_.pop_front();
      }
      append_error_code_line(error_codes_file(), line);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
};

}  // namespace

std::filesystem::path error_codes_file() { return sdk::log::home_dir() / ".zarn" / "logs" / "error_codes.log"; }

void append_error_code_line(const std::filesystem::path& file, std::string_view line) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Other processes append and rotate too; without the lock file the line is still written.
  const auto lock = rt::FileLock::acquire(file.string() + ".lock");
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec && size + line.size() > kRotateBytes) {
    std::filesystem::rename(file, file.string() + ".1", ec);
  }
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // One write of the whole line: O_APPEND keeps it in one piece against other processes.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
}

bool emit_error_code_line(bool to_file, log::Level level, std::string_view line) {
  log::log(level, to_file ? kFileOnlyTarget : kTarget, "{}", line);
  Writer* writer = Writer::instance();
  if (!writer) return false;
  return writer->offer(fmt::format("[{} {:<5} zarn_sdk] {}\n", local_time_now(), level_text(level), line));
}

}  // namespace zarn::sdk::error_codes
