#pragma once
// NumPy .npz archives: a ZIP whose members are .npy files named "<array>.npy".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/tactile_calibrator/contract.hpp"

namespace zarn::tactile_calibrator::npz {

// Builds an archive in memory, every member stored uncompressed, in the order added, with the fixed
// 1980-01-01 time stamp so that equal arrays give equal bytes.
class Writer {
 public:
  std::expected<void, std::string> add(std::string_view array_name, std::span<const std::uint8_t> npy_file);
  Bytes finish();

 private:
  struct CentralEntry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };
  Bytes out_;
  std::vector<CentralEntry> entries_;
};

// Reads members of an archive held in memory (stored or deflated members).
class Reader {
 public:
  // The reader keeps its own copy of the archive.
  static std::expected<Reader, std::string> open(std::span<const std::uint8_t> archive);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The bytes of "<array_name>.npy"; nullopt when the archive has no such member.
  std::expected<std::optional<Bytes>, std::string> member(std::string_view array_name) const;

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Members larger than this are refused rather than inflated.
inline constexpr std::uint64_t kMaxMemberBytes = 64ULL << 20;

}  // namespace zarn::tactile_calibrator::npz
