#pragma once
// 32-bit floats as the doctor writes them: the fewest digits that read back as the same float, not the digits
// of the double it widens to (0.3, not 0.30000001192092896).

#include <optional>
#include <string>

namespace zarn::doctor {

// Plain decimal notation, never an exponent ("-1", "1.5", "0.00001"); "inf", "-inf", "NaN".
std::string f32_plain(float value);
// The double whose shortest text is the float's own; none for NaN and the infinities (JSON null).
std::optional<double> f32_json(float value);

}  // namespace zarn::doctor
