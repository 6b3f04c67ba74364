/*
 * Turns the text of a wear mode into a WearMode and builds the help text for the same modes.
 * parse_wear_mode cuts off the first word as the kind, checks the remaining words against the
 * kWear lists and returns either the mode or an error that names the accepted words. Poses,
 * motions and fingers in the help come from those same lists, so a new entry reaches parsing,
 * errors and help together. The palm variants are spelled out by hand in the help and in the last
 * error, and must be kept in step with their lists.
 */
#include "zarn/sim/wear_mode.hpp"

#include <algorithm>
#include <cstdint>

namespace zarn::sim {
namespace {

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  // The separator goes before every name but the first, so nothing has to be trimmed at the end.
  for (std::string_view n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The first word of `text` and the rest, without the blanks between.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  // Without a blank, find gives npos, substr(0, npos) is the whole text and the rest is empty.
  // Blanks at the end of the rest stay, so a name followed by a blank does not match its list.
  const std::size_t blank = text.find(' ');
  std::string_view rest = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  return {text.substr(0, blank), rest};
}

// A variant word, or the first of the list when none is given.
template <std::size_t N>
std::expected<std::string, std::string> variant_of(std::string_view word, const std::array<std::string_view, N>& names,
                                                   std::string_view mode) {
  // The order of the list matters: its first entry is the default, so the list must not be empty.
  if (word.empty()) return std::string(names[0]);
  if (!listed(names, word)) {
    return std::unexpected("unknown " + std::string(mode) + " variant '" + std::string(word) + "': expected " +
                           joined(names));
  }
  return std::string(word);
}

}  // namespace

// Kinds that take no name match only when nothing follows them, so "cycle x" falls through to the
// last error instead of having its extra word ignored. A bare "hold" goes on to the pose check
// with an empty name.
std::expected<WearMode, std::string> parse_wear_mode(std::string_view text) {
  const auto [kind, name] = split_word(text);
  if (kind == "cycle" && name.empty()) return WearMode{};
  if (kind == "hold") {
    if (!listed(kWearPoses, name)) {
      return std::unexpected("unknown pose '" + std::string(name) + "': expected " + joined(kWearPoses));
    }
    return WearMode{WearMode::Kind::Hold, std::string(name), {}};
  }
  if (kind == "motion") {
    if (!listed(kWearMotions, name)) {
      return std::unexpected("unknown motion '" + std::string(name) + "': expected " + joined(kWearMotions));
    }
    return WearMode{WearMode::Kind::Motion, std::string(name), {}};
  }
  if (kind == "imu_rest" && name.empty()) return WearMode{WearMode::Kind::ImuRest, {}, {}};
  if (kind == "fidget" && name.empty()) return WearMode{WearMode::Kind::Fidget, {}, {}};
  if (kind == "imu_finger") {
    // A second split separates the finger from its facing. Anything after the facing stays part of
    // it, so a third word makes the variant unknown rather than being dropped.
    const auto [finger, facing] = split_word(name);
    if (!listed(kWearFingers, finger)) {
      return std::unexpected("unknown finger '" + std::string(finger) + "': expected " + joined(kWearFingers));
    }
    auto variant = variant_of(facing, kWearPalmFacings, "imu_finger");
    if (!variant) return std::unexpected(variant.error());
    return WearMode{WearMode::Kind::ImuFinger, std::string(finger), std::move(*variant)};
  }
  if (kind == "imu_palm") {
    auto variant = variant_of(name, kWearPalmTurns, "imu_palm");
    if (!variant) return std::unexpected(variant.error());
    return WearMode{WearMode::Kind::ImuPalm, {}, std::move(*variant)};
  }
  return std::unexpected(
      "expected cycle, hold POSE, motion NAME, imu_rest, imu_finger FINGER [palm-down|palm-side], "
      "imu_palm [three-axis|one-axis] or fidget, got '" +
      std::string(text) + "'");
}

std::string wear_modes_help() {
  return "  cycle         the hand opens and closes on its own (the default)\n"
         "  hold POSE     takes and holds POSE: " + joined(kWearPoses) + "\n"
         "  motion NAME   repeats NAME: " + joined(kWearMotions) + "\n"
         "  imu_rest      holds the hand still, palm down\n"
         "  imu_finger FINGER [palm-down|palm-side]\n"
         "                repeats, the palm still: rest, flex and extend FINGER, rest, sweep it sideways toward the\n"
         "                thumb first, rest; FINGER: " + joined(kWearFingers) + "\n"
         "  imu_palm [three-axis|one-axis]\n"
         "                repeats: rest, turn the hand with the fingertips planted (in pitch, roll and twist, or\n"
         "                about one axis), rest\n"
         "  fidget        never still\n";
}

}  // namespace zarn::sim
