#pragma once
// How the readers' messages show a number they met.

#include <string>

namespace zarn::core::json {

// A float as the readers' messages name it: its shortest digits in plain notation, with ".0" when it
// has no fraction ("1.0", "18446744073709552000.0"); "inf", "-inf" and "NaN" for the others.
std::string display_float(double v);

}  // namespace zarn::core::json
