#pragma once
// The files a self-update keeps beside the installed program while it runs: the downloaded archive and the
// staging directory of the new pair. Both live in the install directory (one file system, so that the final
// renames are atomic) under the prefix ".zarn-update-", and each is removed by its owner on every path.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::update {

inline constexpr std::string_view kUpdateEntryPrefix = ".zarn-update-";
// The two files of the installed program: the front the user runs and the program it hands commands to.
inline constexpr std::string_view kFrontName = "zarn";
inline constexpr std::string_view kCommandName = "zarn-command";

// The directory of the running program (links resolved); "cannot locate current executable" around the cause.
std::expected<std::filesystem::path, Error> install_directory();
// "cannot write to <dir> (try re-running the install script or check permissions)" around `cause`.
Error cannot_write_to(const std::filesystem::path& dir, Error cause);

// An open file ".zarn-update-XXXXXX<suffix>" (mode 0600), removed when the owner goes away.
class TempFile {
 public:
  static std::expected<TempFile, Error> create(const std::filesystem::path& dir, std::string_view suffix);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// A directory ".zarn-update-XXXXXX" (mode 0700), removed with its contents when the owner goes away.
class StagingDir {
 public:
  static std::expected<StagingDir, Error> create(const std::filesystem::path& dir);
  StagingDir(StagingDir&& o) noexcept;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Lower-case hex SHA-256 of the file's bytes.
std::expected<std::string, Error> sha256_file(const std::filesystem::path& path);

}  // namespace zarn::cli::update
