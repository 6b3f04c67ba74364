#pragma once
// Number texts of gauge's fixed messages, reports and URDF output. One place, so every text prints
// NaN as "NaN" and infinities as "inf" whatever the precision (printf would say "nan").

#include <string>

namespace zarn::gauge::fmt {

// Fixed point with exactly `decimals` digits, ties to even from the exact binary value.
std::string fixed(double v, int decimals);
// The same with an explicit sign: "+" for zero and positive values ("+inf" too).
std::string fixed_signed(double v, int decimals);

// The shortest text that reads back as the same value, in plain decimal notation without an
// exponent; integral values have no fraction ("1", "-0.5", "0.0000001").
std::string shortest(double v);
// Scientific notation with `decimals` digits after the point and a bare exponent ("1.23e-5", "0.00e0").
std::string scientific(double v, int decimals);

}  // namespace zarn::gauge::fmt
