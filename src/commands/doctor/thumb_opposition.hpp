#pragma once
// The body of the doctor's thumb_opposition item: the ZH2 driver of the doctor library on the leased hand.

#include "commands/doctor/items.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/item.hpp"

namespace zarn::cli::doctor {

// Printed before the hand moves, and the first warning of every report of a run.
inline constexpr std::string_view kStandInModelWarning =
    "the thumb-opposition verdict rests on a stand-in model of the hand (hand2-verude-mjcf-baked/v1), not on the "
    "maker's description; see the README";

// `waits` gives the driver's waits (tests shorten them); its time limit caps the command's. The run's progress
// goes to the entry's progress sink; its warnings, the stand-in model's first, go into the outcome.
ItemEntry thumb_opposition_entry(zarn::doctor::ThumbOppositionContext waits = {});

}  // namespace zarn::cli::doctor
