/*
 * Reaches the five digits by number and converts the hand model to and from a flat vector of 61
 * values. to_vec and from_vec must share one layout: six transmitter values, then eleven per
 * digit, thumb first.
 */
#include "zarn/gauge/algo/hand.hpp"

#include "contract.hpp"

namespace zarn::gauge {

const FingerModel& HandModel::finger(std::size_t f) const {
  GAUGE_EXPECT(f < kFingerCount, "finger index out of range");
  // Digits 1 to 4 map to fingers[0] to fingers[3].
  return f == 0 ? thumb : fingers[f - 1];
}

FingerModel& HandModel::finger(std::size_t f) {
  GAUGE_EXPECT(f < kFingerCount, "finger index out of range");
  return f == 0 ? thumb : fingers[f - 1];
}

std::array<double, kNumParams> HandModel::to_vec() const {
  std::array<double, kNumParams> v{};
  for (int i = 0; i < 3; ++i) {
    v[i] = emf_tx_pos[i];
    v[3 + i] = emf_tx_rpy[i];
  }
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerModel& m = finger(f);
    double* b = v.data() + finger_param_offset(f);
    b[0] = m.meta_pos.x();
    // The y of meta_pos has no slot, so the vector alone cannot restore it.
    b[1] = m.meta_pos.z();
    b[2] = m.bones.proximal;
    b[3] = m.bones.middle;
    b[4] = m.bones.distal;
    for (int i = 0; i < 3; ++i) {
      b[5 + i] = m.emf_rx_pos[i];
      b[8 + i] = m.emf_rx_rpy[i];
    }
  }
  return v;
}

HandModel HandModel::from_vec(const HandModel& tmpl, std::span<const double> values) {
  GAUGE_EXPECT(values.size() == kNumParams, "HandModel::from_vec expects 61 parameters");
  // Starting from the template keeps what the vector lacks, such as the y of each meta_pos. The
  // size check above is exact, so angles appended to the parameters are refused.
  HandModel m = tmpl;
  for (int i = 0; i < 3; ++i) {
    m.emf_tx_pos[i] = values[i];
    m.emf_tx_rpy[i] = values[3 + i];
  }
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    FingerModel& fm = m.finger(f);
    const double* b = values.data() + finger_param_offset(f);
    fm.meta_pos.x() = b[0];
    fm.meta_pos.z() = b[1];
    fm.bones = {b[2], b[3], b[4]};
    for (int i = 0; i < 3; ++i) {
      fm.emf_rx_pos[i] = b[5 + i];
      fm.emf_rx_rpy[i] = b[8 + i];
    }
  }
  return m;
}

}  // namespace zarn::gauge
