#pragma once
// f32 values in the JSON the SDK writes (result summaries, metric lists): written in the float's own shortest
// form, 0.06 and not 0.05999999865889549, which a plain widening to double would print.
//
//   if (auto v = json_f32(rms)) out["position_rms_mm"] = *v; else out["position_rms_mm"] = nullptr;

#include <optional>

namespace zarn::sdk {

// The double whose shortest decimal form is the float's own; none for NaN and the infinities (JSON has no
// such numbers).
std::optional<double> json_f32(float value);

}  // namespace zarn::sdk
