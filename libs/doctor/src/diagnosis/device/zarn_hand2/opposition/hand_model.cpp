/*
 * Maps a hand side to its baked model, shared by reference, and builds a fresh
 * OppositionModelState on top of it for callers that need their own joint state.
 */
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/hand_model.hpp"

#include "diagnosis/device/zarn_hand2/opposition/baked_models.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/pure_model.hpp"

namespace zarn::doctor::opposition {

const OppositionHandModel& left_hand_model() { return baked::kLeft; }
const OppositionHandModel& right_hand_model() { return baked::kRight; }
const OppositionHandModel& hand_model(HandSide side) {
  return side == HandSide::right ? baked::kRight : baked::kLeft;
}

OppositionModelState model_for_side(HandSide side) {
  return model_state_for(hand_model(side), side == HandSide::right);
}

}  // namespace zarn::doctor::opposition
