#pragma once
// A URDF text written to a new file ".tmpXXXXXX.urdf" in the system's temporary directory, for the
// readers that take a path. The file is removed when the holder goes away.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::gauge {

struct TempFileError {
  enum class Step : std::uint8_t { Create, Write };
  Step step;
  std::string reason;  // the system's error text

  // "tempfile create" or "tempfile write".
  [[nodiscard]] std::string_view step_name() const { return step == Step::Create ? "tempfile create" : "tempfile write"; }
};

class TempUrdfFile {
 public:
  static std::expected<TempUrdfFile, TempFileError> write(std::string_view text);

  TempUrdfFile(TempUrdfFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempUrdfFile& operator=(TempUrdfFile&&) = delete;
  TempUrdfFile(const TempUrdfFile&) = delete;
  ~TempUrdfFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempUrdfFile(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace zarn::gauge
