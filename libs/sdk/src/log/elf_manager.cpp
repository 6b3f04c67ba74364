#include "zarn/sdk/log/elf_manager.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <zarn/nlohmann_json.hpp>

#include "log/atomic_file.hpp"
#include "log/diag.hpp"
#include "log/elf_check.hpp"
#include "log/home_dir.hpp"

namespace zarn::sdk::log {
namespace {

constexpr std::string_view kElfManagerTarget = "zarn_sdk::log::elf_manager";

// Shows a device-supplied value in an error text with control bytes made visible.
std::string visible(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// A device-supplied value may become one path component only when it cannot leave the cache directory or hide
// control characters in a file name.
bool is_plain_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

ElfFetchError network_error(std::string cause) {
  ElfFetchError e;
  e.kind = ElfFetchErrorKind::Network;
  e.cause = std::move(cause);
  return e;
}

ElfFetchError io_error(std::filesystem::path path, std::string text) {
  ElfFetchError e;
  e.kind = ElfFetchErrorKind::Io;
  e.path = std::move(path);
  e.io_error = std::move(text);
  return e;
}

ElfFetchError firmware_error(ElfFetchErrorKind kind, std::string_view sn, std::string_view version) {
  ElfFetchError e;
  e.kind = kind;
  e.sn = sn;
  e.version = version;
  return e;
}

std::uint16_t clamp_status(long status) {
  return static_cast<std::uint16_t>(status < 0 ? 0 : (status > 0xFFFF ? 0xFFFF : status));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The id of the first listing element of the version whose "id" is a text, and whether it has an ELF.
struct ListingMatch {
  std::string id;
  bool has_elf = false;
};

std::optional<ListingMatch> find_firmware(const nlohmann::json& listing, std::string_view version) {
  if (!listing.is_object()) return std::nullopt;
  const auto data = listing.find("data");
  if (data == listing.end() || !data->is_array()) return std::nullopt;
  for (const auto& element : *data) {
    if (!element.is_object()) continue;
    const auto v = element.find("version");
    const auto id = element.find("id");
    if (v == element.end() || !v->is_string() || v->get_ref<const std::string&>() != version) continue;
    if (id == element.end() || !id->is_string()) continue;
    const auto has_elf = element.find("has_elf");
    return ListingMatch{id->get<std::string>(),
                        has_elf != element.end() && has_elf->is_boolean() && has_elf->get<bool>()};
  }
  return std::nullopt;
}

}  // namespace

std::string ElfFetchError::message() const {
  switch (kind) {
    case ElfFetchErrorKind::Network: return "network error";
    case ElfFetchErrorKind::NotAvailable: return fmt::format("ELF not available for {} v{} (HTTP {})", sn, version, status);
    case ElfFetchErrorKind::DownloadFailed:
      return fmt::format("ELF download failed for firmware {} (HTTP {})", firmware_id, status);
    case ElfFetchErrorKind::Io: return fmt::format("IO error at {}: {}", path.string(), io_error);
    case ElfFetchErrorKind::NoPublishedFirmware: return fmt::format("no published firmware found for {} v{}", sn, version);
    case ElfFetchErrorKind::NoElf: return fmt::format("firmware {} v{} does not have an ELF file", sn, version);
  }
  return "network error";
}

std::filesystem::path default_elf_cache_dir() { return home_dir() / ".zarn" / "elf"; }

std::expected<std::filesystem::path, ElfFetchError> elf_cache_path(const std::filesystem::path& cache_dir,
                                                                   std::string_view sn, std::string_view version) {
  if (!is_plain_name(sn)) {
    return std::unexpected(io_error(cache_dir, fmt::format("serial number \"{}\" is not a plain file name", visible(sn))));
  }
  if (!is_plain_name(version)) {
    return std::unexpected(
        io_error(cache_dir, fmt::format("firmware version \"{}\" is not a plain file name", visible(version))));
  }
  const auto dir = cache_dir / std::string(sn);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir / fmt::format("zadoro-{}-v{}.elf", sn, version);
}

struct ElfManager::Impl {
  std::filesystem::path cache_dir;
  std::string base_url;
  net::HttpLimits limits;

  explicit Impl(ElfManagerOptions options)
      : cache_dir(std::move(options.cache_dir)), base_url(std::move(options.base_url)), limits(options.limits) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);
  }

  // A failure to send the request or to read its whole body is the network error, its cause kept.
  std::expected<net::HttpResponse, ElfFetchError> get(std::string url, std::stop_token stop) const {
    auto response = net::fetch({.url = std::move(url), .limits = limits, .stop = std::move(stop)});
    if (!response) return std::unexpected(network_error(response.error().text()));
    return std::move(*response);
  }

  std::expected<std::filesystem::path, ElfFetchError> fetch(std::string_view sn, std::string_view version,
                                                            std::stop_token stop) const {
    auto path = elf_cache_path(cache_dir, sn, version);
    if (!path) return std::unexpected(path.error());
    if (elf_file_is_complete(*path)) return *path;

    diag::emit(diag::Level::Info, kElfManagerTarget, fmt::format("Downloading ELF for {} v{}...", sn, version));
    auto listing = get(fmt::format("{}/v1/firmwares?sn={}", base_url, net::url_encode(sn)), stop);
    if (!listing) return std::unexpected(listing.error());
    if (!is_success(listing->status)) {
      auto e = firmware_error(ElfFetchErrorKind::NotAvailable, sn, version);
      e.status = clamp_status(listing->status);
      return std::unexpected(e);
    }
    const auto json = nlohmann::json::parse(listing->body, nullptr, false);
    if (json.is_discarded()) return std::unexpected(network_error("the firmware listing is not JSON"));
    const auto match = find_firmware(json, version);
    if (!match) return std::unexpected(firmware_error(ElfFetchErrorKind::NoPublishedFirmware, sn, version));
    if (!match->has_elf) return std::unexpected(firmware_error(ElfFetchErrorKind::NoElf, sn, version));

    auto elf = get(fmt::format("{}/v1/firmwares/{}/elf", base_url, net::url_encode(match->id)), stop);
    if (!elf) return std::unexpected(elf.error());
    if (!is_success(elf->status)) {
      ElfFetchError e;
      e.kind = ElfFetchErrorKind::DownloadFailed;
      e.firmware_id = match->id;
      e.status = clamp_status(elf->status);
      return std::unexpected(e);
    }
    if (stop.stop_requested()) return std::unexpected(network_error("request cancelled"));
    if (auto written = write_file_atomically(*path, elf->body); !written) {
      return std::unexpected(io_error(*path, written.error()));
    }
    diag::emit(diag::Level::Info, kElfManagerTarget, fmt::format("ELF downloaded to {}", path->string()));
    return *path;
  }
};

ElfManager::ElfManager() : ElfManager(ElfManagerOptions{}) {}
ElfManager::ElfManager(ElfManagerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
ElfManager::~ElfManager() = default;
ElfManager::ElfManager(ElfManager&&) noexcept = default;
ElfManager& ElfManager::operator=(ElfManager&&) noexcept = default;

const std::filesystem::path& ElfManager::cache_dir() const { return impl_->cache_dir; }
const std::string& ElfManager::base_url() const { return impl_->base_url; }

std::expected<std::filesystem::path, ElfFetchError> ElfManager::fetch_elf(std::string_view sn,
                                                                          std::string_view version,
                                                                          std::stop_token stop) const {
  return impl_->fetch(sn, version, std::move(stop));
}

}  // namespace zarn::sdk::log
