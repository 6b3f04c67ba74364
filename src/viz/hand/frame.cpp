/*
 * Writes one tick of the hand view to the recording stream. log_hand_frame sets the time, then
 * writes joint transforms, each finger's geometry and arrows, and last the arrows for the whole
 * hand, which depend on what the finger pass did. The viewer remembers what has been logged, and
 * those entries change only after the write succeeded, so a failure does not mark data as logged.
 * Force vectors have their z negated for drawing, while colours and magnitudes use the unscaled
 * length.
 */
#include "viz/hand/frame.hpp"

#include <cfenv>
#include <cmath>
#include <limits>
#include <string>

#include "viz/scene.hpp"

namespace zarn::cli::viz {
namespace {

constexpr std::size_t kMovingJoints = 20;

bool usable(const FingertipDecoders& decoders, const FingertipReadings& readings, std::size_t f) {
  // The digests must agree because forces are matched to the decoder's taxels by index alone; a
  // reading made for another layout would land on the wrong taxels.
  return decoders[f] && readings[f] && readings[f]->digest == decoders[f]->digest;
}

// (k, s): metres per unit of the reading, and the colour's full scale.
std::pair<float, float> taxel_scales(const VizConfig& c, ForceUnit unit) {
  return unit == ForceUnit::Normalized ? std::pair{c.taxel_arrow_scale.normalized, c.taxel_color_full_scale.normalized}
                                            : std::pair{c.taxel_arrow_scale.newton, c.taxel_color_full_scale.newton};
}

std::expected<void, Error> log_new_reading(velna::RecordingStream& s, const VizConfig& c, const HandVizModel& model, std::size_t f,
                                           const FingertipDecoder& decoder, const FingertipReading& reading) {
  const std::string path = fingertip_entity_path(f);
  auto tip = fingertip_transform(model, f, decoder);
  if (!tip) return std::unexpected(std::move(tip).error());
  const auto [k, full] = taxel_scales(c, reading.point_unit);
  const std::size_t n = std::min<std::size_t>({decoder.point_count, decoder.points.size(), reading.point_forces.size()});
  std::vector<ArrowSpec> taxels;
  taxels.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = reading.point_forces[i];
    // The vector is flipped in the taxel's frame, then turned by its orientation and scaled. A
    // force (0, 0, 2) with k = 0.01 and no rotation gives an arrow (0, 0, -0.02), coloured by the
    // length 2.
    const Eigen::Vector3f v(f[0], f[1], -f[2]);
    taxels.push_back({decoder.points[i].position, k * (decoder.points[i].orientation * v), force_color(c, v.norm(), full)});
  }
  const auto arrows = build_arrow_geometry(taxels, c.taxel_arrow.shaft_radius, c.taxel_arrow.cone_radius, c.taxel_arrow.max_cone_length);
  const Eigen::Vector3f r(reading.aggregate_force.data());
  const float kp = c.panel_resultant_scale;
  // One arrow at the pad's anchor, in the pad's coordinates and without a taxel orientation. The
  // colour takes the unscaled length, so kp changes only the arrow's size.
  const ArrowSpec panel[] = {{taxel_anchor(decoder), {r.x() * kp, r.y() * kp, -r.z() * kp}, force_color(c, r.norm(), c.resultant_color_full_scale)}};
  const auto resultant = build_arrow_geometry(panel, c.panel_resultant_arrow.shaft_radius, c.panel_resultant_arrow.cone_radius,
                                              c.panel_resultant_arrow.max_cone_length);
  if (auto w = logged(s.log(path, transform_from_matrix(*tip), arrow_cylinders(arrows), arrow_cone_mesh(arrows))); !w) return w;
  return logged(s.log(panel_resultant_path(path), arrow_cylinders(resultant), arrow_cone_mesh(resultant)));
}

}  // namespace

std::expected<void, Error> set_timeline_duration(velna::RecordingStream& stream, std::string_view timeline, std::uint64_t seconds,
                                                 std::uint32_t nanos) {
  return logged(stream.set_time_duration(timeline, seconds, nanos));
}

std::pair<std::uint64_t, std::uint32_t> sensor_duration(std::uint64_t elapsed_us) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The limit is tested before multiplying, because an unsigned product would wrap round to a
  // small time.
  std::uint64_t ns = elapsed_us > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : elapsed_us * 1000;
  if (ns > kMax) ns = 9'223'372'036'854'775'000ull;
  // 1,500,000 us gives 1.5e9 ns, then 1.5 s, and returns {1, 500000000}. Seconds in a double are
  // rounded, so for very long times the last digits of the nanoseconds can change.
  const double seconds = static_cast<double>(ns) / 1e9;
  const double whole = std::floor(seconds);
  double frac = std::nearbyint((seconds - whole) * 1e9);  // the default rounding: to nearest, ties to even
  auto s = static_cast<std::uint64_t>(whole);
  // A fraction that rounds up to a full 1e9 is carried, which keeps the nanoseconds below one
  // second.
  if (frac >= 1e9) ++s, frac -= 1e9;
  return {s, static_cast<std::uint32_t>(frac)};
}

std::expected<void, Error> log_resultant_arrows(velna::RecordingStream& stream, const VizConfig& config, const HandVizModel& model,
                                                const FingertipDecoders& decoders, const FingertipReadings& readings,
                                                bool with_magnitudes) {
  std::vector<ArrowSpec> arrows;
  velna::Scalars magnitudes;
  for (std::size_t f = 0; f < 5; ++f) {
    const bool use = usable(decoders, readings, f);
    magnitudes.values.push_back(use ? static_cast<double>(Eigen::Vector3f(readings[f]->aggregate_force.data()).norm()) : std::nan(""));
    if (!decoders[f]) {
      // Zero-length transparent arrows hold the places of fingers without data, so an arrow's
      // index stays the finger number.
      arrows.push_back({Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(), velna::Color{0, 0, 0, 0}});
      continue;
    }
    auto m = fingertip_transform(model, f, *decoders[f]);
    if (!m) return std::unexpected(std::move(m).error());
    const Eigen::Vector3f origin = (*m * taxel_anchor(*decoders[f]).homogeneous()).head<3>();
    if (!use) {
      arrows.push_back({origin, Eigen::Vector3f::Zero(), velna::Color{0, 0, 0, 0}});
      continue;
    }
    const Eigen::Vector3f r(readings[f]->aggregate_force.data());
    // The anchor is a point and takes the full transform; the force is a direction and takes only
    // the 3x3 part, without the translation.
    const Eigen::Vector3f v = m->topLeftCorner<3, 3>() * Eigen::Vector3f(r.x(), r.y(), -r.z()) * config.hand_resultant_scale;
    arrows.push_back({origin, v, force_color(config, r.norm(), config.resultant_color_full_scale)});
  }
  const auto& a = config.hand_resultant_arrow;
  const auto g = build_arrow_geometry(arrows, a.shaft_radius, a.cone_radius, a.max_cone_length);
  if (with_magnitudes) return logged(stream.log("viz/hand/resultants", arrow_cylinders(g), arrow_cone_mesh(g), magnitudes));
  return logged(stream.log("viz/hand/resultants", arrow_cylinders(g), arrow_cone_mesh(g)));
}

std::expected<void, Error> log_hand_frame(HandViewer& viewer, const HandFrameInput& in) {
  auto& s = viewer.live.stream;
  const auto& c = viewer.config;
  // 1. Sensor time: the first frame that carries data sets the origin.
  bool carries = in.has_joints;
  for (const auto& r : in.readings) carries = carries || (r && r->timestamp_us != 0);
  // The render loop falls back to its own clock when there is no device stamp. Waiting for a frame
  // with data keeps such a stamp from becoming the origin, which stays fixed once set.
  if (carries && !viewer.time_origin_us) viewer.time_origin_us = in.sensor_stamp_us;
  // Stamps at or before the origin count as 0, since the unsigned difference would wrap. Origin
  // 5,000,000 and stamp 5,250,000 give 250,000 us.
  const std::uint64_t elapsed_us =
      viewer.time_origin_us && in.sensor_stamp_us > *viewer.time_origin_us ? in.sensor_stamp_us - *viewer.time_origin_us : 0;
  const auto [sec, nanos] = sensor_duration(elapsed_us);
  if (auto r = set_timeline_duration(s, "sensor_time", sec, nanos); !r) return r;
  // Rounding in sensor_duration can lift the largest times past the signed range, hence the clamp
  // before the cast.
  const auto time_ns = static_cast<std::int64_t>(std::min<std::uint64_t>(sec * 1'000'000'000ull + nanos, std::numeric_limits<std::int64_t>::max()));

  // 2. Joint transforms for a new joint stamp.
  bool joints_changed = false;
  // The empty optional makes the first call log the pose even when the stamp is 0.
  if (!viewer.last_joint_stamp || *viewer.last_joint_stamp != in.joint_stamp) {
    auto joints = moving_joint_list(in.model);
    if (!joints) return std::unexpected(std::move(joints).error());
    if (joints->size() != kMovingJoints) {
      return std::unexpected(Error("hand model produced " + std::to_string(joints->size()) + " dynamic joints instead of " + std::to_string(kMovingJoints)));
    }
    if (auto r = log_transform_chunk(s, "viz/hand/transforms", *joints, true, time_ns); !r) return r;
    viewer.last_joint_stamp = in.joint_stamp;
    joints_changed = true;
  }

  // 3. Per finger: geometry refresh, then a new reading's arrows or a moved fingertip.
  bool drawn = false, stale = false;
  for (std::size_t f = 0; f < 5; ++f) {
    const auto& decoder = in.decoders[f];
    // The flag separates no decoder from a digest of 0. When a decoder goes away, only this record
    // changes and nothing is written.
    const LoggedGeometry now{decoder.has_value(), decoder ? decoder->digest : 0};
    if (now != viewer.logged_geometry[f]) {
      if (decoder) {
        if (auto r = log_fingertip_geometry(s, c, f, *decoder); !r) return r;
        if (auto r = log_fingertip_bounds(s, c, f, *decoder); !r) return r;
      }
      viewer.logged_geometry[f] = now;
    }
    if (!usable(in.decoders, in.readings, f)) continue;
    const auto& reading = *in.readings[f];
    const LoggedReading mine{reading.digest, reading.seq};
    // The same digest and sequence number mean that the arrows are already logged. They are
    // relative to the fingertip, so after a joint move a new transform is enough.
    if (viewer.logged_readings[f] == mine) {
      if (joints_changed) {
        auto tip = fingertip_transform(in.model, f, *decoder);
        if (!tip) return std::unexpected(std::move(tip).error());
        if (auto r = logged(s.log(fingertip_entity_path(f), transform_from_matrix(*tip))); !r) return r;
        stale = true;
      }
      continue;
    }
    if (decoder->point_count != reading.point_forces.size()) {
      return std::unexpected(Error(std::string(FINGER_NAMES[f]) + " geometry/frame count changed after validation"));
    }
    if (auto r = log_new_reading(s, c, in.model, f, *decoder, reading); !r) return r;
    viewer.logged_readings[f] = mine;
    drawn = true;
  }

  // 4. The hand's resultants: with magnitudes after a new reading, without after a move alone.
  if (drawn) return log_resultant_arrows(s, c, in.model, in.decoders, in.readings, true);
  // The forces have not changed here, so leaving out the magnitudes keeps the chart from getting
  // another sample of an old reading.
  if (stale) return log_resultant_arrows(s, c, in.model, in.decoders, in.readings, false);
  return {};
}

}  // namespace zarn::cli::viz
