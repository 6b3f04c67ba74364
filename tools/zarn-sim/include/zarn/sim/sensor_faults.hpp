#pragma once
// A glove's broken sensors, as the doctor's glove checks look for them:
//   EMF      "FINGER:row|col|all[:N]": that finger's receiver row 0, transmitter column 0 or whole amplitude
//            matrix reads 0 (below any amplitude), in every frame or every N-th;
//   tactile  "high:R,C" (a jammed pixel reading 1.0), "row:R" or "col:C" (a broken line reading 0 in every frame).
// Each is a named switch; several add up.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sim {

struct EmfFault {
  enum class Part : std::uint8_t { Row, Col, All };
  std::size_t finger = 0;  // thumb 0 ... pinky 4
  Part part = Part::All;
  std::uint32_t every = 1;  // every frame (1) or every N-th
};

struct TactileFault {
  enum class Kind : std::uint8_t { High, Row, Col };
  Kind kind = Kind::High;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
};

struct SensorFaults {
  std::vector<EmfFault> emf;
  std::vector<TactileFault> tactile;
};

std::expected<EmfFault, std::string> parse_emf_fault(std::string_view text);
std::expected<TactileFault, std::string> parse_tactile_fault(std::string_view text);

// On one EMF frame's data (per finger nine amplitudes first) of sequence number `seq`.
void apply_emf_faults(std::span<float> data, std::span<const EmfFault> faults, std::uint32_t seq);
// On one tactile frame of 24 rows by 31 columns, row-major.
void apply_tactile_faults(std::span<float> grid, std::span<const TactileFault> faults);

}  // namespace zarn::sim
