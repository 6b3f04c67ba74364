// The precompiled header of what builds on the client: the common header, JSON, the schemas' codec and the
// client's device layer, parsed in about half of our units. Only clang takes it: clang reads from a precompiled
// header what a unit uses, where g++ loads all of it into every unit.
#pragma once

#include "common.hpp"

#include "zarn/nlohmann_json.hpp"

#include "zarn/core/json/value.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/core/schemas/registry.hpp"

#include "zarn/client/capability/model.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/manager/device_manager.hpp"
