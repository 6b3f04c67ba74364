/*
 * Judges each finger's EMF signal over a series of frames and turns the result into a check tree.
 * emf_disconnect_check drops frames of the wrong length, puts each finger's 3x3 matrix into one
 * class per frame, and derives a ratio, status and verdict from the counts. emf_finger_finding
 * renders one finger, and run_emf_check groups the findings, adds a note on invalid frames and
 * writes the summary. The frames themselves are not changed, and no state is kept between calls.
 */
#include "zarn/doctor/diagnosis/device/zarn_glove/emf.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "diagnosis/record_json.hpp"

namespace zarn::doctor {
namespace {

// The distance between the blocks of two fingers in a frame. classify reads the first nine values
// of a block, so finger number 2 is judged on values 36 to 44.
constexpr std::size_t kValuesPerFinger = 18;
// Also serves as a marker: emf_finger_finding compares the verdict with this text to decide
// whether to add RX and TX children.
constexpr std::string_view kAllLowVerdict = "whole finger signal all low (data line broken / module fault)";
constexpr std::string_view kRxVerdict = "RX receiver fault (coil / lead broken)";
constexpr std::string_view kTxVerdict = "TX transmitter fault (needs cross-finger + TX feedback confirmation)";

enum class MatrixClass { normal, all_low, rx_row, tx_col };

// First match wins: all nine low, a row all low, a column all low.
MatrixClass classify(const float* m, float amp_low) {
  std::array<bool, 9> low{};
  bool all = true;
  for (std::size_t i = 0; i < 9; ++i) {
    // A NaN or infinite value counts as low, so a broken reading is treated like a missing signal.
    low[i] = !std::isfinite(m[i]) || m[i] < amp_low;
    all = all && low[i];
  }
  // This test must come first, since a matrix that is all low would also match the row test.
  if (all) return MatrixClass::all_low;
  for (std::size_t r = 0; r < 3; ++r) {
    // Values 3, 4 and 5 all low make row 1 an RX fault. If a whole column is low in the same
    // frame, the row still wins and the column is not counted.
    if (low[3 * r] && low[3 * r + 1] && low[3 * r + 2]) return MatrixClass::rx_row;
  }
  for (std::size_t c = 0; c < 3; ++c) {
    if (low[c] && low[3 + c] && low[6 + c]) return MatrixClass::tx_col;
  }
  return MatrixClass::normal;
}

// Names the class seen most often, with ties going to all-low first and then to RX: counts of 2, 2
// and 1 give the all-low verdict. Call it only with at least one abnormal frame, because three
// zero counts would also tie as all-low.
std::string fault_verdict(const FingerDiagnosis& d) {
  if (d.all_low_frames >= d.rx_row_frames && d.all_low_frames >= d.tx_col_frames) return std::string(kAllLowVerdict);
  if (d.rx_row_frames >= d.tx_col_frames) return std::string(kRxVerdict);
  return std::string(kTxVerdict);
}

}  // namespace

std::string_view to_string(EmfFinger finger) {
  // Indexed by the enumerator's value, so the names must stay in the order of EmfFinger.
  constexpr std::string_view names[] = {"thumb", "index", "middle", "ring", "pinky"};
  return names[static_cast<std::size_t>(finger)];
}

std::string_view display_name(EmfFinger finger) {
  constexpr std::string_view names[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
  return names[static_cast<std::size_t>(finger)];
}

std::optional<CheckDetail> detail_of(const EmfHealth& detail) { return record_json::detail(detail); }

EmfHealth emf_disconnect_check(const std::vector<std::vector<float>>& frames, float amp_low, float fail_ratio) {
  EmfHealth health{.sampled_frames = frames.size()};
  // Entries are made before any frame is read, so each finger is reported even when no frame is
  // valid.
  for (const auto finger : kEmfFingers) health.fingers.push_back({.finger = finger});
  for (const auto& frame : frames) {
    // The length must be checked before classify, which indexes the frame through a raw pointer
    // without bounds.
    if (frame.size() != kEmfFrameValues) {
      ++health.invalid_frames;
      continue;
    }
    ++health.analyzed_frames;
    for (auto& d : health.fingers) {
      switch (classify(frame.data() + kValuesPerFinger * static_cast<std::size_t>(d.finger), amp_low)) {
        case MatrixClass::all_low: ++d.all_low_frames; break;
        case MatrixClass::rx_row: ++d.rx_row_frames; break;
        case MatrixClass::tx_col: ++d.tx_col_frames; break;
        case MatrixClass::normal: break;
      }
    }
  }
  for (auto& d : health.fingers) {
    d.total_frames = health.analyzed_frames;
    // A frame adds to at most one of the three counts, so the sum never exceeds total_frames and
    // the ratio stays within 0 and 1.
    d.abnormal_frames = d.all_low_frames + d.rx_row_frames + d.tx_col_frames;
    d.abnormal_ratio = d.total_frames == 0 ? 0.0F
                                           : static_cast<float>(d.abnormal_frames) / static_cast<float>(d.total_frames);
    // The ratio must exceed fail_ratio to fail; equality is a warning. With a limit of 0.5 and 10
    // frames, 5 abnormal frames warn and 6 fail.
    if (d.total_frames == 0) {
      d.status = CheckStatus::skip;
      d.verdict = fmt::format("No valid frames analyzed; expected {} values per frame", kEmfFrameValues);
    } else if (d.abnormal_ratio > fail_ratio) {
      d.status = CheckStatus::fail;
      d.verdict = fault_verdict(d);
    } else if (d.abnormal_frames > 0) {
      d.status = CheckStatus::warn;
      d.verdict = fault_verdict(d);
    } else {
      d.status = CheckStatus::pass;
      d.verdict = "Normal";
    }
    if (d.status == CheckStatus::warn || d.status == CheckStatus::fail) health.abnormal_fingers.push_back(d.finger);
  }
  return health;
}

DiagnosisCheck emf_finger_finding(const FingerDiagnosis& d) {
  const std::string label(display_name(d.finger));
  if (d.status == CheckStatus::pass) return new_finding(label, CheckLayer::device, d.status, "normal");
  // These cases have one cause for the whole finger, so they stay a single line without children.
  if (d.status == CheckStatus::skip || d.verdict == kAllLowVerdict) {
    return new_finding(label, CheckLayer::device, d.status, d.verdict);
  }
  // Both children can appear although the verdict names one fault: 3 RX frames and 1 TX frame list
  // RX and TX under the RX verdict. All-low frames in such a mix get no child of their own.
  std::vector<DiagnosisCheck> children;
  if (d.rx_row_frames > 0) {
    children.push_back(new_finding("RX", CheckLayer::device, d.status, "receiver fault (coil / lead broken)"));
  }
  if (d.tx_col_frames > 0) {
    children.push_back(new_finding("TX", CheckLayer::device, d.status,
                                   "transmitter fault (needs cross-finger + TX feedback confirmation)"));
  }
  return with_summary(group_check({}, label, CheckLayer::device, std::move(children)), d.verdict);
}

DiagnosisCheck run_emf_check(const std::vector<std::vector<float>>& frames, const EmfConfig& config) {
  EmfHealth health = emf_disconnect_check(frames, config.amp_low, config.fail_ratio);
  std::vector<DiagnosisCheck> children;
  for (const auto& d : health.fingers) children.push_back(emf_finger_finding(d));
  if (health.invalid_frames > 0) {
    children.push_back(
        health.analyzed_frames > 0
            ? new_finding("Frame shape", CheckLayer::device, CheckStatus::warn,
                          fmt::format("ignored {} invalid frame(s); expected {} values per frame", health.invalid_frames,
                                      kEmfFrameValues))
            : new_finding("Frame shape", CheckLayer::device, CheckStatus::skip,
                          fmt::format("all {} frame(s) invalid; expected {} values per frame", health.invalid_frames,
                                      kEmfFrameValues)));
  }
  DiagnosisCheck check = group_check("emf_disconnect", "EMF disconnect check", CheckLayer::device, std::move(children));
  if (health.analyzed_frames == 0) {
    check.summary = "no data: frame length mismatch";
  } else {
    const std::size_t abnormal = health.abnormal_fingers.size();
    // Counts fingers with a warning as well as failed ones.
    check.summary = abnormal > 0 ? fmt::format("{} finger(s) abnormal", abnormal) : "all 5 fingers normal";
    if (health.invalid_frames > 0) check.summary += " (partial data)";
  }
  // Invalid frames alone bring no advice about coils or modules.
  if (!health.abnormal_fingers.empty()) {
    check.fix = "If the issue persists, it may indicate a faulty coil or module, please contact support";
  }
  return with_detail(std::move(check), health);
}

}  // namespace zarn::doctor
