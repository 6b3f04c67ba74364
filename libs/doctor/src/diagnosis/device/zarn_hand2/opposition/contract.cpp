/*
 * Collects the samples and commands of an opposition run and judges them finger by finger.
 * ingest_observation sorts samples into force stages and a release phase, where accumulate_sample
 * keeps running sums and a window of positions, while record_stage_command marks which forces were
 * sent. Afterwards evaluate_fingers turns the sums into means and named criteria, and
 * build_qc_report combines these with the completion flags into a verdict. Throughout, 0 is good,
 * 1 is a failure and 2 means there was not enough to judge, except in a stage's validity, where 1
 * marks invalid samples and 2 none.
 */
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/contract.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace zarn::doctor::opposition {
namespace {

// Returned where a projection has no meaning. Added to a sum it makes the whole sum NaN, which
// stage_mean then refuses.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Joints lie in blocks of four with the thumb first: the thumb covers 0 to 3, finger 1 covers 4 to
// 7 and finger 4 covers 16 to 19.
template <class F>
void for_joints(std::size_t finger, bool thumb, F f) {
  const std::size_t first = thumb ? 0 : 4 * finger;
  for (std::size_t j = first; j < first + 4; ++j) f(j);
}

double direction_norm(const JointValues& d, std::size_t finger, bool thumb) {
  double s = 0;
  for_joints(finger, thumb, [&](std::size_t j) { s += d[j] * d[j]; });
  return std::sqrt(s);
}

// Gives the current along the expected direction, using the four joints of the thumb or the
// finger. Currents 1, 2, 0, 0 and direction 0, 3, 0, 0 give 6 / 3 = 2, so the length of the
// direction does not scale the result.
double projection(const JointSample& sample, const std::optional<JointValues>& d, std::size_t finger, bool thumb) {
  if (!d) return kNan;
  const double n = direction_norm(*d, finger, thumb);
  // A direction of almost zero length would make the division below meaningless.
  if (!std::isfinite(n) || n <= 1e-12) return kNan;
  double s = 0;
  for_joints(finger, thumb, [&](std::size_t j) { s += sample.currents[j] * (*d)[j]; });
  return s / n;
}

bool usable(const StageStats& s) { return s.count > 0 && !s.invalid; }

}  // namespace

QcThresholds default_qc_thresholds() { return QcThresholds{}; }

OppositionQcState new_qc_state(std::uint8_t side) {
  OppositionQcState s;
  s.side = side;
  return s;
}

OppositionQcState new_thumb_opposition_tracker(std::uint8_t side) {
  return new_thumb_opposition_tracker(side, std::chrono::steady_clock::now());
}

OppositionQcState new_thumb_opposition_tracker(std::uint8_t side, std::chrono::steady_clock::time_point start) {
  OppositionQcState s = new_qc_state(side);
  s.start = start;
  return s;
}

// Matches within 0.01 so that small rounding differences still find their stage. A force near none
// of the stages returns empty, which callers treat as not belonging to the sequence.
std::optional<std::size_t> stage_of_force(double force_n) {
  for (std::size_t k = 0; k < kForceStages; ++k) {
    if (std::abs(force_n - kStageForces[k]) <= 0.01) return k;
  }
  return std::nullopt;
}

// A command counts only if it was sent, for a finger from 1 to 4 and at a stage force. Anything
// else sets a flag that is never cleared here and that fails all_commands_sent for all four
// fingers. Repeating a command is harmless, as it sets the same mark again.
void record_stage_command(OppositionQcState& state, std::uint8_t finger, double force_n, bool sent) {
  const auto stage = stage_of_force(force_n);
  if (finger >= 1 && finger <= 4 && stage && sent) {
    state.commands[finger - 1][*stage] = true;
  } else {
    state.unexpected_command = true;
  }
}

void accumulate_sample(StageStats& stats, std::size_t finger, const JointSample& sample,
                       const std::optional<JointValues>& direction) {
  if (stats.count < std::numeric_limits<std::uint64_t>::max()) ++stats.count;
  // One bad sample marks the whole stage invalid for good, and its means then read as missing. Bad
  // means no direction, a non-finite position, current or direction in any of the 20 joints, or a
  // direction with no length over the thumb or the finger.
  bool bad = !direction;
  for (std::size_t j = 0; j < 20; ++j) {
    bad = bad || !std::isfinite(sample.positions[j]) || !std::isfinite(sample.currents[j]);
    bad = bad || (direction && !std::isfinite((*direction)[j]));
  }
  if (direction) {
    bad = bad || !(direction_norm(*direction, finger, true) > 1e-12) || !(direction_norm(*direction, finger, false) > 1e-12);
  }
  if (bad) stats.invalid = true;
  const bool online = std::all_of(sample.online.begin(), sample.online.end(), [](bool b) { return b; });
  // The first sample sets the flag and later ones can only clear it. This relies on count having
  // been raised above.
  stats.all_online = (stats.count == 1 || stats.all_online) && online;
  stats.thumb_sum += projection(sample, direction, finger, true);
  stats.finger_sum += projection(sample, direction, finger, false);
  double inactive = 0;
  for (std::size_t j = 4; j < 20; ++j) {
    // Integer division gives the finger that owns a joint, so joint 9 belongs to finger 2.
    // Starting at 4 leaves the thumb out, as it is active in each opposition.
    if (j / 4 != finger) inactive += sample.currents[j] * sample.currents[j];
  }
  stats.inactive_sum += std::sqrt(inactive);
  stats.window.push_back({sample.time_ms, sample.positions});
  for (std::uint16_t code : sample.error_codes) stats.blocking_error = stats.blocking_error || code >= 0x1000;
}

void ingest_observation(OppositionQcState& state, const OppositionObservation& o) {
  const ApproachMetrics& a = o.approach;
  // Bad approach numbers flag the whole run but do not stop this sample from being stored.
  if (!std::isfinite(a.position_error) || !std::isfinite(a.normal_dot) || !std::isfinite(a.axis_alignment)) {
    state.invalid_observation = true;
  }
  // Returns here because the finger number is used as an index below.
  if (o.finger < 1 || o.finger > 4) {
    state.invalid_observation = true;
    return;
  }
  if (o.phase != 4 && o.phase != 5) return;
  FingerQc& f = state.fingers[o.finger - 1];
  f.reached = true;
  // Release samples are projected on the direction last stored during the force stages, so the
  // release mean is comparable with theirs. With none stored, the release becomes invalid.
  if (o.phase == 5) {
    accumulate_sample(f.release, o.finger, o.sample, f.expected_direction);
    return;
  }
  if (o.stage_state == 1) {
    f.stages_started = true;
    return;
  }
  if (o.stage_state != 2) return;
  // The approach is taken from the first sample in this stage state and then frozen, so movement
  // under load does not alter the geometry being judged.
  if (!f.approach_captured) {
    f.approach = a;
    f.approach_captured = true;
  }
  // Noted before the force target is looked at, so saturation counts even in samples that belong
  // to no force stage.
  f.lead_saturated = f.lead_saturated || o.lead_saturated;
  if (!o.force_target) return;
  const auto stage = stage_of_force(*o.force_target);
  if (!stage) return;
  if (o.expected_direction) f.expected_direction = o.expected_direction;
  accumulate_sample(f.stages[*stage], o.finger, o.sample, o.expected_direction);
}

// Empty when the stage has no samples, has a bad one or its sum is not finite, which also avoids
// dividing by zero.
std::optional<double> stage_mean(const StageStats& s, double sum) {
  if (!usable(s) || !std::isfinite(sum)) return std::nullopt;
  return sum / static_cast<double>(s.count);
}

// Returns the largest position range of any thumb or finger joint once the motion should have
// settled. With stamps from 1000 to 3000 ms, a settle time of 500 and a window of 1000, the start
// is the later of 1500 and 2000, so samples from 2000 on count.
std::optional<double> motion_plateau(const StageStats& s, std::size_t finger, const QcThresholds& t) {
  if (!usable(s) || s.window.size() < 2) return std::nullopt;
  const std::uint64_t first = s.window.front().time_ms, last = s.window.back().time_ms;
  // The comparison comes before the addition so that a huge first stamp stops at the maximum and
  // does not wrap to a small time.
  const std::uint64_t settled =
      first > std::numeric_limits<std::uint64_t>::max() - t.settle_time_ms ? std::numeric_limits<std::uint64_t>::max()
                                                                            : first + t.settle_time_ms;
  const std::uint64_t tail = last > t.plateau_window_ms ? last - t.plateau_window_ms : 0;
  const std::uint64_t start = std::max(settled, tail);
  std::vector<const WindowSample*> kept;
  for (const WindowSample& w : s.window) {
    if (w.time_ms >= start) kept.push_back(&w);
  }
  // A single sample has a range of 0 and would look perfectly still, so with fewer than two left
  // the whole window is judged.
  if (kept.size() < 2) {
    kept.clear();
    for (const WindowSample& w : s.window) kept.push_back(&w);
  }
  double plateau = 0;
  auto range_of = [&](std::size_t j) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const WindowSample* w : kept) {
      if (std::isnan(w->positions[j])) continue;
      lo = std::min(lo, w->positions[j]);
      hi = std::max(hi, w->positions[j]);
    }
    // If each position of a joint was NaN, hi stays below lo and the joint adds nothing.
    if (hi >= lo) plateau = std::max(plateau, hi - lo);
  };
  for_joints(finger, true, range_of);
  for_joints(finger, false, range_of);
  return plateau;
}

// Each mean must exceed the one before by at least step. With a step of 0.5, means of 1.0, 1.5 and
// 2.25 pass, while 1.0, 1.5 and 1.75 fail at the last.
bool current_steps_up(const std::array<std::optional<double>, kForceStages>& m, double step) {
  for (const auto& v : m) {
    if (!v || !std::isfinite(*v)) return false;
  }
  return *m[1] >= *m[0] + step && *m[2] >= *m[1] + step;
}

// Applies the criteria to each finger on its own, except that the completion flag and the
// unexpected-command flag come from the whole run. The booleans start at their passing value and a
// single stage can spoil them.
std::array<FingerQcResult, 4> evaluate_fingers(const OppositionQcState& state, const QcThresholds& t) {
  std::array<FingerQcResult, 4> out;
  for (std::size_t n = 1; n <= 4; ++n) {
    const FingerQc& f = state.fingers[n - 1];
    FingerQcResult& r = out[n - 1];
    r.finger = static_cast<std::uint8_t>(n);
    r.release_count = f.release.count;
    std::array<std::optional<double>, kForceStages> thumb, finger;
    bool all_usable = true, online = true, blocking = false, means = true, positive = true, isolated = true,
         plateau_ok = true;
    for (std::size_t k = 0; k < kForceStages; ++k) {
      const StageStats& s = f.stages[k];
      StageResult& sr = r.stages[k];
      thumb[k] = stage_mean(s, s.thumb_sum);
      finger[k] = stage_mean(s, s.finger_sum);
      sr.thumb_mean = thumb[k];
      sr.finger_mean = finger[k];
      sr.inactive_mean = stage_mean(s, s.inactive_sum);
      sr.plateau = motion_plateau(s, n, t);
      sr.count = s.count;
      sr.validity = s.count == 0 ? 2 : s.invalid ? 1 : 0;
      sr.force_n = kStageForces[k];
      all_usable = all_usable && usable(s);
      online = online && usable(s) && s.all_online;
      blocking = blocking || s.blocking_error;
      means = means && thumb[k] && finger[k];
      positive = positive && thumb[k] && finger[k] && *thumb[k] > 0 && *finger[k] > 0;
      // The limit scales with the stronger of the two means: with 0.5 and a ratio of 0.25, idle
      // fingers may average up to 0.125. Missing means count as 0.
      const double larger = std::max(thumb[k].value_or(0.0), finger[k].value_or(0.0));
      isolated = isolated && sr.inactive_mean && *sr.inactive_mean <= t.inactive_ratio_max * larger;
      plateau_ok = plateau_ok && usable(s) && sr.plateau && *sr.plateau <= t.plateau_max;
    }
    const auto& a = f.approach;
    const bool approach = f.stages_started && f.approach_captured && a && std::isfinite(a->position_error) &&
                          a->position_error <= t.approach_error_max && std::isfinite(a->normal_dot) &&
                          a->normal_dot <= t.approach_normal_dot_max && std::isfinite(a->axis_alignment) &&
                          a->axis_alignment >= t.compression_alignment_min;
    // Compares the finger's mean current after release with that of the third force stage. If
    // either is missing the criterion fails.
    const auto release_mean = stage_mean(f.release, f.release.finger_sum);
    const bool release = finger[2] && usable(f.release) && release_mean &&
                         *release_mean <= t.release_ratio_max * *finger[2];
    const bool commands = state.sequence_completed && f.reached && !state.unexpected_command &&
                          std::all_of(state.commands[n - 1].begin(), state.commands[n - 1].end(),
                                      [](bool b) { return b; });
    r.criteria = {{"approach_and_geometry", approach},
                  {"force_stages_complete", all_usable},
                  {"current_step_response", current_steps_up(thumb, t.current_step_min) &&
                                                current_steps_up(finger, t.current_step_min)},
                  {"current_mean_availability", means},
                  {"current_direction_alignment", positive},
                  {"inactive_finger_isolation", isolated},
                  {"motion_plateau", plateau_ok},
                  {"release_response", release},
                  {"online_coverage", online},
                  {"no_blocking_error_codes", !blocking},
                  {"no_command_lead_saturation", !f.lead_saturated},
                  {"all_commands_sent", commands}};
    // The failed names are also looked up as strings in build_qc_report, so renaming
    // release_response or all_commands_sent has to be done in both places.
    for (const QcCriterion& c : r.criteria) {
      if (!c.passed) r.failed.push_back(c.name);
    }
    // Without usable samples in each stage and in the release, or with an unfinished sequence, the
    // finger gets verdict 2 even though criteria are listed as failed. Lack of data is thereby
    // kept apart from a measured failure.
    const bool determinate = all_usable && usable(f.release) && state.sequence_completed;
    r.verdict = !determinate ? 2 : r.failed.empty() ? 0 : 1;
  }
  return out;
}

// Covers the force stages and releases of all fingers. Both ends are empty when no sample was
// stored.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> sample_stamp_span(
    const OppositionQcState& state) {
  std::optional<std::uint64_t> lo, hi;
  auto take = [&](const StageStats& s) {
    for (const WindowSample& w : s.window) {
      lo = lo ? std::min(*lo, w.time_ms) : w.time_ms;
      hi = hi ? std::max(*hi, w.time_ms) : w.time_ms;
    }
  };
  for (const FingerQc& f : state.fingers) {
    for (const StageStats& s : f.stages) take(s);
    take(f.release);
  }
  return {lo, hi};
}

OppositionQcReport build_qc_report(const OppositionQcState& state, const QcThresholds& thresholds, QcRunInfo info) {
  OppositionQcReport r;
  std::tie(r.first_time_ms, r.last_time_ms) = sample_stamp_span(state);
  r.fingers = evaluate_fingers(state, thresholds);
  if (state.invalid_observation) r.missing.push_back("invalid_public_observation");
  for (std::size_t n = 1; n <= 4; ++n) {
    const FingerQcResult& f = r.fingers[n - 1];
    for (std::size_t k = 0; k < kForceStages; ++k) {
      // Stage index 1 of finger 3 is listed as "finger_3_force_4N". The label computes the force
      // from the index, so it has to agree with kStageForces.
      if (f.stages[k].validity != 0) r.missing.push_back(fmt::format("finger_{}_force_{}N", n, 2 * (k + 1)));
    }
    auto failed = [&](std::string_view name) {
      return std::find(f.failed.begin(), f.failed.end(), name) != f.failed.end();
    };
    // A release is also listed when samples exist but the finger could not be judged and the
    // comparison failed.
    if (f.release_count == 0 || (f.verdict == 2 && failed("release_response"))) {
      r.missing.push_back(fmt::format("finger_{}_release", n));
    }
    if (failed("all_commands_sent")) r.missing.push_back(fmt::format("finger_{}_commands", n));
  }
  r.has_missing = !r.missing.empty();
  r.thresholds = thresholds;
  r.info = std::move(info);
  r.side = state.side;
  // The order sets which reason wins: an unfinished sequence comes before an unclean finish, and
  // both come before missing data. Criteria are only turned into a failure once all three are
  // ruled out.
  if (!state.sequence_completed) {
    r.verdict = 2, r.reason = 1;
  } else if (!state.clean_finish) {
    r.verdict = 2, r.reason = 2;
  } else if (r.has_missing) {
    r.verdict = 2, r.reason = 1;
  } else if (std::any_of(r.fingers.begin(), r.fingers.end(), [](const FingerQcResult& f) { return f.verdict != 0; })) {
    r.verdict = 1, r.reason = 0;
  } else {
    r.verdict = 0;
  }
  return r;
}

// Works on a copy, so the caller's state keeps its own flags. The flags must be set before the
// report is built because the finger verdicts read them, and the time span from the input replaces
// the one computed from the samples.
OppositionQcReport evaluate_opposition_qc(const OppositionQcInput& input) {
  OppositionQcState state = input.state;
  state.sequence_completed = input.sequence_completed;
  state.clean_finish = input.clean_finish;
  OppositionQcReport r = build_qc_report(state, input.thresholds, input.info);
  r.device_type = input.device_type;
  r.topics = input.topics;
  r.first_time_ms = input.span.first;
  r.last_time_ms = input.span.second;
  return r;
}

std::string_view finger_result_label(std::uint8_t verdict) {
  switch (verdict) {
    case 0: return "PASS";
    case 1: return "FAIL";
    default: return "NOT_RUN";
  }
}

// Invalid and missing stages share one label, so the text does not tell them apart.
std::string_view stage_label(std::uint8_t validity) { return validity == 0 ? "COMPLETE" : "NOT_RUN"; }

std::uint8_t result_kind(std::uint8_t report_verdict) { return report_verdict == 0 ? 0 : report_verdict == 1 ? 1 : 2; }

}  // namespace zarn::doctor::opposition
