#pragma once

// The angle units and the square that the cost terms, the IK solve and the reports share.
namespace zarn::gauge {

inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kDegToRad = 0.017453292519943295;

inline double sq(double v) { return v * v; }

}  // namespace zarn::gauge
