#pragma once
// The bundle's archive as an import reads it: the central directory checked whole before anything is written,
// then every entry streamed into the staging directory through a counter of the bytes actually inflated.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "zarn/sdk/error.hpp"

struct zip;

namespace zarn::sdk {

class BundleZip {
 public:
  // PathNotFound "bundle not found: {path}", Internal "failed to open {path}: {err}", InvalidData
  // "failed to read bundle zip: {err}".
  static std::expected<BundleZip, SdkError> open(const std::filesystem::path& bundle);

  // InvalidData: "bundle has too many entries" (over 10,000), "unsupported zip entry: {name}" (encrypted, or
  // neither stored nor DEFLATE), "unsafe zip entry: {name}" (a link or other special file, or an unsafe name),
  // "duplicate zip entry: {name}" (two entries with one sanitized name).
  std::expected<void, SdkError> check_entries() const;

  // Every entry below the staging directory (its canonical path and an open descriptor of it), files mode 0600;
  // at most 64 MiB an entry and 2 GiB in all.
  std::expected<void, SdkError> extract_to(const std::filesystem::path& staging, int staging_fd) const;

 private:
  struct Close {
    void operator()(zip* z) const;
  };
  explicit BundleZip(zip* z) : zip_(z) {}
  std::unique_ptr<zip, Close> zip_;
};

}  // namespace zarn::sdk
