#pragma once
// Draws the calibration pose pictures from gauge's built-in hand: each pose's joint positions by forward
// kinematics, projected onto the palm plane seen slightly from the fingertips' side (so that a bend shows),
// plotted as braille dots (2 x 4 per cell) with one colour per finger. The left hand is the right one mirrored.

#include <string>
#include <vector>

#include "console/pose_illustration.hpp"

namespace zarn::cli::test {

struct GeneratedPicture {
  std::string pose;
  console::PictureSide side;
  std::string text;
};

// The twelve pictures, in pose order, right before left.
std::vector<GeneratedPicture> generate_pose_pictures();

// The table as console/pose_pictures.inc holds it.
std::string pose_pictures_source(const std::vector<GeneratedPicture>& pictures);

}  // namespace zarn::cli::test
