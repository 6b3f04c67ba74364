#pragma once

#include <string>

namespace zarn::velna {

// A random version-4 UUID in its lower-case text form.
std::string random_uuid();

}  // namespace zarn::velna
