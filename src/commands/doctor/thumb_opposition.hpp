#pragma once
// The body of the doctor's thumb_opposition item: the ZH2 driver of the doctor library on the leased hand, its
// release-guard warnings printed as warnings.

#include "commands/doctor/items.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/item.hpp"

namespace zarn::cli::doctor {

// `waits` gives the driver's waits (tests shorten them); its time limit caps the command's.
ItemEntry thumb_opposition_entry(zarn::doctor::ThumbOppositionContext waits = {});

}  // namespace zarn::cli::doctor
