/*
 * Scoped helpers here change something outside themselves and put it back on destruction: a
 * directory on disk, an environment variable, the default logger's level and sink list. The last
 * two are process-wide, so overlapping instances have to end in reverse order of creation for the
 * old state to return. LogCapture reads its records from a RecordSink it hangs on that logger.
 * Bytes and rzcobs_encode only build byte vectors.
 */
#pragma once
// Small fixtures shared by the log tests: temporary directories, environment overrides, captured diagnostic
// records, little-endian byte building and an rzCOBS encoder (the firmware's side of the stream).

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zarn::sdk::log::test {

#ifdef ZARN_FIXTURE_DIR
inline std::filesystem::path fixture(const std::string& variant) {
  return std::filesystem::path(ZARN_FIXTURE_DIR) / ("defmt_" + variant + ".elf");
}
#endif

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::random_device rd;
    path_ = parent / ("zarn-sdk-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before the change, because the pointer from getenv may not outlive
    // setenv. Without an old value the destructor unsets the name.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Record {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

class RecordSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    // base_sink holds this same mutex_ around sink_it_, so the copy never sees a record half
    // added.
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only refers to its name and text for the duration of the call, hence the copies.
    records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

// Captures every record sent to the default logger while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<RecordSink>()) {
    auto logger = spdlog::default_logger();
    old_level_ = logger->level();
    logger->set_level(spdlog::level::debug);
    // spdlog does not lock its sink list, so create a capture before the threads whose records it
    // should hold.
    logger->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto logger = spdlog::default_logger();
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger->set_level(old_level_);
  }
  std::vector<Record> records() { return sink_->records(); }
  std::vector<std::string> texts(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level) out.push_back(r.text);
    }
    return out;
  }

 private:
  std::shared_ptr<RecordSink> sink_;
  spdlog::level::level_enum old_level_;
};

// Little-endian bytes, built field by field.
class Bytes {
 public:
  template <typename T>
  Bytes& le(T value, std::size_t width = sizeof(T)) {
    // Widening to 128 bits keeps the shift defined for widths up to 16, beyond the size of T.
    // u16(0x0102) appends 02 01.
    for (std::size_t i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(static_cast<unsigned __int128>(value) >> (8 * i)));
    return *this;
  }
  Bytes& u8(std::uint8_t v) { return le(v); }
  Bytes& u16(std::uint16_t v) { return le(v); }
  Bytes& u32(std::uint32_t v) { return le(v); }
  Bytes& raw(std::initializer_list<std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes);
    return *this;
  }
  Bytes& text(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  const std::vector<std::uint8_t>& get() const { return out_; }
  operator std::vector<std::uint8_t>() const { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

// The firmware's side of rzCOBS: 7-byte groups with a zero-flag header after each; a zero-free run of 7 or more
// bytes becomes the run and one header (which stands for the zero that ends it). Ends with the 0x00 delimiter.
inline std::vector<std::uint8_t> rzcobs_encode(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    std::size_t k = 0;
    while (i + k < n && in[i + k] != 0 && k < 134) ++k;
    // A run of 7 to 133 bytes gets header 0x80 | (k - 7), so 10 bytes give 0x83, and the zero
    // after it, if there is one, is skipped as implied. A run capped at 134 gets 0xFF, which
    // implies no zero, so only the run is consumed.
    if (k >= 7) {
      out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + k));
      if (k == 134) {
        out.push_back(0xFF);
        i += k;
      } else {
        out.push_back(static_cast<std::uint8_t>(0x80 | (k - 7)));
        i += k + (i + k < n ? 1 : 0);
      }
      continue;
    }
    const std::size_t r = std::min<std::size_t>(7, n - i);
    std::uint8_t zeros = 0;
    for (std::size_t j = 0; j < r; ++j) {
      if (in[i + j] == 0) zeros |= static_cast<std::uint8_t>(1u << j);
      else out.push_back(in[i + j]);
    }
    // Positions past the end of the input are flagged as zeros: {1, 0, 2} sends 01 02, flags 0x02
    // and adds 0x78, giving 0x7A. This also keeps the header from being 0x00, the delimiter; a
    // full group without zeros has already taken the run branch.
    if (r < 7) zeros |= static_cast<std::uint8_t>((0xFFu << r) & 0x7F);
    out.push_back(zeros);
    i += r;
  }
  out.push_back(0x00);
  return out;
}

}  // namespace zarn::sdk::log::test
