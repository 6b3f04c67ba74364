#pragma once
// The thumb preparation presets of the opposition check (plain constants, so that the joint-limit table and the
// simulator can read them without linking). Joint angles in rad, four per quadruple; target fingers 1 to 4.

#include <array>

namespace zarn::doctor::opposition {

using Quadruple = std::array<double, 4>;

struct ThumbPreset {
  std::array<Quadruple, 4> thumb_preparation;  // by target finger - 1
  std::array<Quadruple, 4> finger_preparation;
  std::array<Quadruple, 4> thumb_opposition_reference;
  std::array<Quadruple, 4> finger_opposition_reference;
  Quadruple initial_thumb{};
  std::array<double, 5> approach_error_threshold_m{};  // by finger, the thumb's entry unused
  double thumb_regularization_scale = 1.0;
};

namespace presets {

inline constexpr std::array<Quadruple, 4> kDefaultThumb{{{-0.087, 0.134, 0.9, 0.677},
                                                          {0.931, -0.546, 0.815, 0.297},
                                                          {0.753, -0.617, 0.695, 0.461},
                                                          {0.981, -0.62, 0.651, 0.628}}};
inline constexpr std::array<Quadruple, 4> kDefaultFinger{{{0.807, 0.196, 1.4, 1.109},
                                                           {0.705, 0.367, 1.176, 0.266},
                                                           {0.857, -0.371, 0.794, 0.085},
                                                           {0.558, -0.505, 1.176, -0.299}}};

constexpr std::array<Quadruple, 4> with_index(std::array<Quadruple, 4> set, Quadruple index) {
  set[0] = index;
  return set;
}

inline constexpr ThumbPreset kDefault{kDefaultThumb, kDefaultFinger, kDefaultThumb, kDefaultFinger, {},
                                      {0.0025, 0.0055, 0.004, 0.0045, 0.0052}, 1.0};
// Presets 1 and 2 change only the thumb's quadruple for the index finger; every preset's opposition references of
// the thumb equal its preparation postures.
inline constexpr auto kPreset1Thumb = with_index(kDefaultThumb, {-0.087, 0.134, 1.1, -0.2});
inline constexpr auto kPreset2Thumb = with_index(kDefaultThumb, {-0.3, 0.55, 1.35, 0.25});
inline constexpr ThumbPreset kPreset1{kPreset1Thumb, kDefaultFinger, kPreset1Thumb, kDefaultFinger, {},
                                      {0.0025, 0.0047, 0.004, 0.0045, 0.0052}, 1.0};
inline constexpr ThumbPreset kPreset2{kPreset2Thumb, kDefaultFinger, kPreset2Thumb, kDefaultFinger, {},
                                      {0.0025, 0.0078, 0.004, 0.0045, 0.0052}, 3.0};
inline constexpr std::array<Quadruple, 4> kPreset4Thumb{{{0.738, -0.595, 0.168, 0.089},
                                                          {0.79, -0.48, 0.395, -0.004},
                                                          {0.952, -0.405, 0.337, 0.029},
                                                          {1.155, -0.676, 1.149, -0.688}}};
inline constexpr ThumbPreset kPreset4{kPreset4Thumb,
                                      {{{1.257, -0.447, 0.287, -0.02},
                                        {1.119, -0.431, 0.242, 0.102},
                                        {1.009, -0.538, 0.236, 0.237},
                                        {0.618, -0.305, 1.467, -0.86}}},
                                      kPreset4Thumb,
                                      {{{1.307, -0.447, 0.287, -0.02},
                                        {1.169, -0.431, 0.242, 0.102},
                                        {1.059, -0.538, 0.236, 0.237},
                                        {0.668, -0.305, 1.467, -0.86}}},
                                      {},
                                      {0.0025, 0.005, 0.01, 0.0077, 0.0043},
                                      1.0};

}  // namespace presets

// Presets 1, 2 and 4 as given; every other number (3 among them) the default set.
constexpr const ThumbPreset& thumb_preset(int number) {
  switch (number) {
    case 1: return presets::kPreset1;
    case 2: return presets::kPreset2;
    case 4: return presets::kPreset4;
    default: return presets::kDefault;
  }
}

}  // namespace zarn::doctor::opposition
