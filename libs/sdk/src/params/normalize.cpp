#include "zarn/sdk/params/normalize.hpp"

#include <array>
#include <cmath>

#include "zarn/sdk/params/definitions.hpp"

namespace zarn::sdk {
namespace {

// One UTF-8 code point at s[i] (lenient: a stray byte counts as itself), and its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return {c, 1};
  std::uint32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Unicode's White_Space code points.
bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, len] = decode_at(s, 0);
    if (!is_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    const auto [cp, len] = decode_at(s, start);
    if (start + len != s.size() || !is_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool is_blank_text(const ParamValue& v) {
  const auto* s = v.get_if<std::string>();
  return s != nullptr && trim(*s).empty();
}

bool is_blank_text_at(const ParamTable& t, std::string_view key) {
  const auto v = param_table_get_path(t, key);
  return v && is_blank_text(*v);
}

// The old key always goes; its value lands under the new key unless that already holds a non-blank path or the
// old value is itself blank.
void move_key(ParamTable& t, std::string_view old_key, std::string_view new_key) {
  const auto old = param_table_remove_path(t, old_key);
  if (!old || is_blank_text(*old)) return;
  const auto current = param_table_get_path(t, new_key);
  if (!current || is_blank_text(*current)) (void)param_table_set_path(t, new_key, *old);
}

void normalize_hand_profile(ParamTable& t) {
  constexpr std::string_view key = "calibration.hand_profile";
  const auto v = param_table_get_path(t, key);
  if (!v) return;
  if (const auto* i = v->get_if<std::int64_t>()) {
    if (*i == 1) (void)param_table_set_path(t, key, "zarnhand");
    if (*i == 2) (void)param_table_set_path(t, key, "zarnhand2");
  } else if (const auto* s = v->get_if<std::string>()) {
    const std::string_view trimmed = trim(*s);
    if (trimmed == "zarnhand1") (void)param_table_set_path(t, key, "zarnhand");
    if (trimmed.empty()) param_table_remove_path(t, key);
  }
}

bool near_default(const std::optional<ParamValue>& v, const std::array<double, 3>& expected) {
  if (!v) return false;
  const auto* a = v->get_if<ParamArray>();
  if (a == nullptr || a->size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto x = (*a)[i].as_number();
    if (!x || !(std::fabs(*x - expected[i]) < 1e-6)) return false;
  }
  return true;
}

// The two offset pairs that were once written as defaults carry no choice of the user's.
void drop_former_default_offsets(ParamTable& t) {
  constexpr std::string_view position_key = "visualization.waist_to_wrist_offset.position";
  constexpr std::string_view rpy_key = "visualization.waist_to_wrist_offset.rpy";
  const auto position = param_table_get_path(t, position_key);
  const auto rpy = param_table_get_path(t, rpy_key);
  const bool left_default = near_default(position, {0.1, 0.15, 0.05}) && near_default(rpy, {0.0, 0.0, -90.0});
  const bool right_default = near_default(position, {0.1, -0.15, 0.05}) && near_default(rpy, {0.0, 0.0, 90.0});
  if (left_default || right_default) {
    param_table_remove_path(t, position_key);
    param_table_remove_path(t, rpy_key);
  }
}

void migrate_glove(ParamTable& t) {
  param_table_remove_path(t, kHandModelContentKey);
  param_table_remove_path(t, "calibration.tip_offsets");
  if (is_blank_text_at(t, kHandModelPathKey)) param_table_remove_path(t, kHandModelPathKey);
  param_table_remove_path(t, "algorithms.tactile_binary.model_dir");
  for (const std::string_view key :
       {"calibration.hand_model_paths.zarnhand", "calibration.hand_model_paths.zarnhand2"}) {
    if (is_blank_text_at(t, key)) param_table_remove_path(t, key);
  }
  move_key(t, "calibration.hand_model_paths.hand_1", "calibration.hand_model_paths.zarnhand");
  move_key(t, "calibration.hand_model_paths.hand_2", "calibration.hand_model_paths.zarnhand2");
  normalize_hand_profile(t);
  constexpr std::string_view sensitivity_key = "algorithms.tactile_binary.sensitivity";
  if (const auto s = param_table_get_path(t, sensitivity_key)) {
    if (const auto x = s->as_number(); x && std::fabs(*x - 1.0) < 1e-9) param_table_remove_path(t, sensitivity_key);
  }
  drop_former_default_offsets(t);
}

}  // namespace

bool param_store_normalize(std::uint8_t device_type, ParamTable& table) {
  const bool was_empty = table.empty();
  ParamTable before = table;
  before.erase("meta");
  prune_empty_tables(before);

  table.erase("meta");
  if (device_type == kGloveDeviceType) migrate_glove(table);
  prune_empty_tables(table);
  return table != before || (!was_empty && table.empty());
}

}  // namespace zarn::sdk
