#pragma once
// Packing a directory tree into one ZIP archive: only safe relative entry names, never the archive itself, and
// never a half-written archive at the destination (it is built under a temporary name beside it and renamed).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "zarn/doctor/error.hpp"

namespace zarn::doctor {

struct ZipArchiveResult {
  std::filesystem::path path;  // as the caller passed it
  std::uint64_t file_count = 0;
  std::uint64_t size_bytes = 0;  // of the archive; the packed files' total when its size cannot be read
};

inline constexpr int kZipCompressionLevel = 6;

// The regular files below dir (links are neither followed nor listed), sorted component by component.
std::expected<std::vector<std::filesystem::path>, IoError> list_files_recursive(const std::filesystem::path& dir);

// `stop` is asked between the slices of every file packed; true ends the write with IoError::interrupted() and no
// archive (nor its temporary file) left.
std::expected<ZipArchiveResult, IoError> write_zip_archive(const std::filesystem::path& input_dir,
                                                           const std::filesystem::path& output, int level,
                                                           const StopCheck& stop = {});
inline std::expected<ZipArchiveResult, IoError> write_zip_archive(const std::filesystem::path& input_dir,
                                                                  const std::filesystem::path& output) {
  return write_zip_archive(input_dir, output, kZipCompressionLevel);
}

}  // namespace zarn::doctor
