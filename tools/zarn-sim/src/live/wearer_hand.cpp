#include "live/wearer_hand.hpp"

#include <cstdlib>

#include "live/noise.hpp"
#include "zarn/gauge/algo/skeleton.hpp"

namespace zarn::sim::live {
namespace {

gauge::Vec3 spread(std::uint64_t seed, std::uint64_t salt, std::uint64_t f, double half_range) {
  return half_range * gauge::Vec3(noise(seed, salt, f, 0), noise(seed, salt, f, 1), noise(seed, salt, f, 2));
}

}  // namespace

gauge::HandModel builtin_hand() {
  auto model = gauge::parse_skeleton_json(gauge::builtin_skeleton(false));
  if (!model) std::abort();  // the built-in document is part of the program
  return *model;
}

gauge::HandModel wearer_hand(std::uint64_t hand_seed) {
  gauge::HandModel m = builtin_hand();
  if (hand_seed == 0) return m;
  // The spread of people's hands about the built-in one, as far as the calibration's parameters go: a few
  // millimetres and degrees for the transmitter, a millimetre or two per bone, less for the coils on the nails.
  // The metacarpal positions stay, as the calibration holds them.
  m.emf_tx_pos += spread(hand_seed, 0x4A1, 0, 4.0);
  m.emf_tx_rpy += spread(hand_seed, 0x4A2, 0, 0.04);
  for (std::size_t f = 0; f < gauge::kFingerCount; ++f) {
    gauge::FingerModel& fm = m.finger(f);
    fm.bones.proximal += 1.5 * noise(hand_seed, 0x4A3, f, 0);
    fm.bones.middle += 1.5 * noise(hand_seed, 0x4A3, f, 1);
    fm.bones.distal += 1.5 * noise(hand_seed, 0x4A3, f, 2);
    fm.emf_rx_pos += spread(hand_seed, 0x4A4, f, 0.8);
    fm.emf_rx_rpy += spread(hand_seed, 0x4A5, f, 0.02);
  }
  return m;
}

}  // namespace zarn::sim::live
