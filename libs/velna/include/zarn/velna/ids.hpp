#pragma once

#include "zarn/core/uuid.hpp"

namespace zarn::velna {

using core::random_uuid;

}  // namespace zarn::velna
