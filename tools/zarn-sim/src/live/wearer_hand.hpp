#pragma once
// The glove wearer's own hand: the built-in hand model with the parameters a hand-model calibration fits
// (transmitter pose, bone lengths, coil poses) moved by amounts the hand seed sets, so that a calibration has
// something to find. Hand seed 0 is the built-in hand itself.

#include <cstdint>

#include "zarn/gauge/algo/hand.hpp"

namespace zarn::sim::live {

gauge::HandModel builtin_hand();
gauge::HandModel wearer_hand(std::uint64_t hand_seed);

}  // namespace zarn::sim::live
