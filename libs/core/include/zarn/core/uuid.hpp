#pragma once

#include <string>

namespace zarn::core {

// A fresh random version-4 UUID in its canonical hyphenated lower-case text form.
std::string random_uuid();

}  // namespace zarn::core
