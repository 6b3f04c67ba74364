#include "device/device_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace zarn::cli::device {
namespace {

constexpr std::array<DeviceTypeEntry, 3> kTable{{
    {.code = 1, .name = "zarn_glove", .model_code = "ZG1", .glove = true, .dump_supported = false, .rollback = false},
    {.code = 2, .name = "zarn_hand_2", .model_code = "ZH2", .glove = false, .dump_supported = true, .rollback = true},
    {.code = 3, .name = "zarn_hand", .model_code = "ZH1", .glove = false, .dump_supported = false, .rollback = false},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::span<const DeviceTypeEntry> device_types() { return kTable; }

const DeviceTypeEntry* device_type_entry(std::uint16_t code) {
  for (const auto& e : kTable) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

std::string_view device_type_name(std::uint16_t code) {
  const auto* e = device_type_entry(code);
  return e != nullptr ? e->name : "unknown";
}

bool device_type_is_glove(std::uint16_t code) {
  const auto* e = device_type_entry(code);
  return e != nullptr && e->glove;
}
bool device_type_dump_supported(std::uint16_t code) {
  const auto* e = device_type_entry(code);
  return e != nullptr && e->dump_supported;
}
bool device_type_rollback_supported(std::uint16_t code) {
  const auto* e = device_type_entry(code);
  return e != nullptr && e->rollback;
}

const DeviceTypeEntry* device_type_by_model_code(std::string_view text) {
  for (const auto& e : kTable) {
    if (text.starts_with(e.model_code)) return &e;
  }
  return nullptr;
}

const DeviceTypeEntry* device_type_by_name(std::string_view text) {
  const std::string wanted = lower(text);
  for (const auto& e : kTable) {
    if (lower(e.name) == wanted) return &e;
  }
  return nullptr;
}

std::expected<std::string_view, Error> parse_device_type(std::string_view text) {
  if (const auto* e = device_type_by_name(text)) return e->model_code;
  return std::unexpected(Error("unknown device type '" + std::string(text) + "'"));
}

std::string_view device_type_name_for_sn(std::string_view sn) {
  const auto* e = device_type_by_model_code(sn);
  return e != nullptr ? e->name : "unknown";
}

std::string_view device_type_display_word(std::uint16_t code) {
  switch (code) {
    case 1: return "Glove";
    case 2: return "Hand 2";
    default: return "device";
  }
}

}  // namespace zarn::cli::device
