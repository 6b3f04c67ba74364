#pragma once
// Reading and copying the files of a run for a support bundle through a descriptor opened without following a
// final link and checked again on the descriptor as a regular file, so a file swapped for a link after the
// caller's checks is refused. Copies are streamed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zarn::cli::logs {

// The step that failed, so each caller words it in its own texts; `cause` is the system's text (empty for
// NotRegular).
enum class FileStep : std::uint8_t { Open, Inspect, NotRegular, Read, Create, Write, Interrupted };
struct FileFailure {
  FileStep step;
  std::string cause;
};

class RegularFile {
 public:
  // A final link is NotRegular.
  static std::expected<RegularFile, FileFailure> open(const std::filesystem::path& path);
  RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  std::expected<std::string, FileFailure> read_all();
  // `replace`: an existing destination is truncated; otherwise it must not exist yet (Create). `stop` is asked
  // between slices: true ends the copy (Interrupted, cause "interrupted") and removes what it wrote.
  std::expected<void, FileFailure> copy_to(const std::filesystem::path& to, bool replace,
                                           const std::function<bool()>& stop = {});

 private:
  explicit RegularFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A new file (or the existing one truncated) holding the bytes: Create or Write.
std::expected<void, FileFailure> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Both opened and copied; a new destination file only.
std::expected<void, FileFailure> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const std::function<bool()>& stop = {});

}  // namespace zarn::cli::logs
