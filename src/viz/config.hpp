#pragma once
// The one settings record of `viz`: filled once with its defaults and handed to the runtimes, the
// viewer endpoint, the hand and glove viewers and the viewer models. No option changes it.

#include <array>
#include <chrono>
#include <cstdint>

#include "zarn/velna/component.hpp"

namespace zarn::cli::viz {

using Vec3 = velna::Vec3;
using Color = velna::Color;

// A viewer eye: where it sits, what it looks at, which way is up and how fast it moves.
struct EyeConfig {
  Vec3 position{};
  Vec3 look_target{};
  Vec3 up{};
  float speed = 0;
  friend bool operator==(const EyeConfig&, const EyeConfig&) = default;
};

// An arrow's shaft radius, cone radius and largest cone length (metres).
struct ArrowShape {
  float shaft_radius = 0;
  float cone_radius = 0;
  float max_cone_length = 0;
  friend bool operator==(const ArrowShape&, const ArrowShape&) = default;
};

// Two values of a setting: for normalized and for newton readings.
struct ByUnit {
  float normalized = 0;
  float newton = 0;
  friend bool operator==(const ByUnit&, const ByUnit&) = default;
};

struct VizConfig {
  std::chrono::nanoseconds chart_window{};
  std::chrono::nanoseconds stale_limit{};
  std::chrono::nanoseconds flush_interval{};
  std::chrono::nanoseconds shutdown_flush_timeout{};
  std::chrono::nanoseconds zero_poll_interval{};
  std::chrono::nanoseconds zero_timeout{};
  std::uint64_t grpc_memory_limit = 0;  // bytes of the viewer's history (the data server's memory limit)
  std::array<float, 2> history_column_shares{};
  std::array<float, 2> root_row_shares{};
  EyeConfig pose_eye;
  EyeConfig fingertip_eye;
  ByUnit taxel_arrow_scale;
  float hand_resultant_scale = 0;
  float panel_resultant_scale = 0;
  ByUnit taxel_color_full_scale;
  float resultant_color_full_scale = 0;  // newtons
  float taxel_radius = 0;
  ArrowShape taxel_arrow;
  ArrowShape hand_resultant_arrow;
  ArrowShape panel_resultant_arrow;
  float series_line_width = 0;
  Color mesh_color;
  Color taxel_color;
  Color background_color;
  std::array<Color, 3> force_color_stops{};
  std::array<Color, 5> series_colors{};  // thumb .. pinky
  Vec3 panel_axis_signs{};
  float panel_reference_value = 0;
  float eye_spin_speed = 0;
  std::uint16_t render_rate_hz = 0;
  bool line_grid_visible = false;

  friend bool operator==(const VizConfig&, const VizConfig&) = default;
};

VizConfig make_viz_config();

// The period 1/rate, computed in double precision and rounded to the nearest nanosecond.
std::chrono::nanoseconds duration_from_rate(double rate_hz);

}  // namespace zarn::cli::viz
