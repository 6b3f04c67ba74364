#pragma once
// The glove viewer's layout: the hands in 3D beside the raw tactile matrix in 2D, with the 3D camera on the
// hands, the 2D bounds on the taxel grid and the tactile point clouds hidden until switched on. Sent to the
// live stream as one transmission, the activation (active and default) last.

#include <expected>
#include <string>

#include "error/error.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::cli::viz {

// The point clouds the layout hides in the 3D view.
inline constexpr const char* GLOVE_TACTILE_ENTITIES[2] = {"world/waist/l_wrist/hand/tactile", "world/waist/r_wrist/hand/tactile"};

// Every failure under "failed to configure the Velna visualization blueprint".
std::expected<void, Error> build_glove_layout(velna::RecordingStream& live);

}  // namespace zarn::cli::viz
