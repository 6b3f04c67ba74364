#pragma once
// Number texts of gauge's fixed messages, reports and URDF output. One place, so every text prints
// NaN as "NaN" and infinities as "inf" whatever the precision (printf would say "nan").

#include <string>

namespace zarn::gauge::fmt {

// Fixed point with exactly `decimals` digits, ties to even from the exact binary value.
std::string fixed(double v, int decimals);
// The same with an explicit sign: "+" for zero and positive values ("+inf" too).
std::string fixed_signed(double v, int decimals);

}  // namespace zarn::gauge::fmt
