#pragma once
// The files a bundle is made of and unpacked into: opened through descriptors that never follow a link, so a
// link planted in a user's tree or in the staging directory is a missing file, never a way elsewhere.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zarn/runtime/fd.hpp"

namespace zarn::sdk {

// A regular file for reading (relative to `dir` when it is given); the error is the system's text, or
// "not a regular file".
std::expected<rt::Fd, std::string> open_source_file(const std::filesystem::path& path, int dir = -1);

struct SourceBytes {
  std::vector<std::uint8_t> bytes;
  bool over_limit = false;  // more than `limit` bytes: `bytes` holds limit + 1 of them
};
// Reads at most limit + 1 bytes of a regular file; the error is the system's text.
std::expected<SourceBytes, std::string> read_source_file(const std::filesystem::path& path, std::uint64_t limit,
                                                         int dir = -1);

// SHA-256 over bytes fed in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // 64 lowercase hex digits; the stream is spent.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};
// The whole regular file's digest and size, read in pieces; the error is the system's text.
std::expected<FileDigest, std::string> digest_source_file(const std::filesystem::path& path);

}  // namespace zarn::sdk
