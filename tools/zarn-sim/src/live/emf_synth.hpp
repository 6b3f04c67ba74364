#pragma once
// The EMF synthesis (zarn/sim/emf_synth.hpp) under the names the live data uses.

#include "live/motion_cycle.hpp"
#include "zarn/sim/emf_synth.hpp"

namespace zarn::sim::live {

static_assert(kEmfChannels == kFingers);
using sim::CoilPose;
using sim::emf_calibration;
using sim::emf_raw_frame;
using sim::kEmfChannels;
using sim::kEmfFrameValues;

}  // namespace zarn::sim::live
