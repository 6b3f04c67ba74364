#pragma once
// The firmware ELF cache: device log frames decode only against the symbol table of the firmware build on the
// device, so its ELF file is fetched once from the firmware catalog API and kept under ".zarn/elf".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "zarn/sdk/net/http_client.hpp"

namespace zarn::sdk::log {

// The built-in base address of the firmware and update API (no trailing slash). The upgrade command's API uses
// the same value when ZARN_API_URL is not set; the ELF manager never reads that variable.
inline constexpr std::string_view kDefaultFirmwareApiBaseUrl = "https://firmware.zarn.example";

enum class ElfFetchErrorKind : std::uint8_t {
  Network,
  NotAvailable,
  DownloadFailed,
  Io,
  NoPublishedFirmware,
  NoElf,
};

struct ElfFetchError {
  ElfFetchErrorKind kind = ElfFetchErrorKind::Network;
  std::string sn;
  std::string version;
  std::string firmware_id;
  std::uint16_t status = 0;
  std::filesystem::path path;
  std::string io_error;
  // What the transport reported for a network error; not part of the fixed text.
  std::string cause;

  // The fixed text of the variant: "network error", "ELF not available for {sn} v{version} (HTTP {status})", ...
  std::string message() const;
};

// home / ".zarn/elf" (HOME, else the account's home, else ".").
std::filesystem::path default_elf_cache_dir();

// cache_dir / sn / "zadoro-{sn}-v{version}.elf", creating the serial number's directory (a failure shows later,
// when the file is written). The serial number and version come from the device: each must be a plain,
// printable file-name part, otherwise the result is the I/O error naming the cache directory.
std::expected<std::filesystem::path, ElfFetchError> elf_cache_path(const std::filesystem::path& cache_dir,
                                                                   std::string_view sn, std::string_view version);

// The limits of each catalog request: 10 s to connect, 60 s for the whole request, and a cap on the body well
// above any firmware's ELF, so that a hostile or broken service cannot fill the memory.
inline constexpr net::HttpLimits kElfRequestLimits{.connect_timeout = std::chrono::seconds(10),
                                                   .idle_timeout = std::chrono::seconds(60),
                                                   .total_timeout = std::chrono::seconds(60),
                                                   .max_body = std::uint64_t{64} << 20};

struct ElfManagerOptions {
  std::filesystem::path cache_dir = default_elf_cache_dir();
  std::string base_url{kDefaultFirmwareApiBaseUrl};
  net::HttpLimits limits = kElfRequestLimits;
};

class ElfManager {
 public:
  // The default cache directory and base address. Never fails and does no network access.
  ElfManager();
  explicit ElfManager(ElfManagerOptions options);
  ~ElfManager();
  ElfManager(ElfManager&&) noexcept;
  ElfManager& operator=(ElfManager&&) noexcept;

  const std::filesystem::path& cache_dir() const;
  const std::string& base_url() const;

  // Blocking: the cached file when it is a complete ELF, otherwise a download into the cache.
  // Meant to run on a blocking thread; a stop request abandons the fetch without touching the cache.
  std::expected<std::filesystem::path, ElfFetchError> fetch_elf(std::string_view sn, std::string_view version,
                                                                std::stop_token stop = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::sdk::log
