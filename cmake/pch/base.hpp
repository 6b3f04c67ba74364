// The precompiled header of what builds on JSON but not on the runtime (the schemas, the kinematics, the command
// line's grammar): the standard library's common parts and JSON. Only clang takes it (see client.hpp).
#pragma once

#include "std.hpp"

#include "zarn/nlohmann_json.hpp"
