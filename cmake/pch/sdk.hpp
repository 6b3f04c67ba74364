// The precompiled header of what builds on the SDK: the client's, with the SDK's manager and device, and Eigen,
// which the calibrations and the hand models use.
#pragma once

#include "client.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/subscription/subscription.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
