/*
 * Supplies the settings that the viewer code shares, plus the conversion from a rate to a period.
 * The record is built afresh and returned by value on each call, so callers share no state here.
 */
#include "viz/config.hpp"

#include <cmath>

namespace zarn::cli::viz {

using namespace std::chrono_literals;

VizConfig make_viz_config() {
  // Designated initializers must follow the order in which the fields are declared, so a new
  // setting goes in at its declared position; one left out here falls back to its member default.
  // The chrono literals widen to nanoseconds without loss, and 8u << 20 is 8,388,608 bytes.
  return VizConfig{
      .chart_window = 60s,
      .stale_limit = 1s,
      .flush_interval = 16ms,
      .shutdown_flush_timeout = 250ms,
      .zero_poll_interval = 100ms,
      .zero_timeout = 10s,
      .grpc_memory_limit = 8u << 20,
      .history_column_shares = {1.55f, 1.0f},
      .root_row_shares = {1.75f, 1.0f},
      .pose_eye = {{0.02f, -0.27f, 0.085f}, {0.02f, -0.03f, 0.085f}, {0, 0, 1}, 0.24f},
      .fingertip_eye = {{0.00155f, 0.02068f, -0.04947f}, {0.00055f, 0.01166f, -0.01417f}, {0, 1, 0}, 0.0664f},
      .taxel_arrow_scale = {0.1f, 0.02f},
      .hand_resultant_scale = 0.003f,
      .panel_resultant_scale = 0.002f,
      .taxel_color_full_scale = {0.2f, 1.0f},
      .resultant_color_full_scale = 10.0f,
      .taxel_radius = 0.0005f,
      .taxel_arrow = {0.00008f, 0.0003f, 0.0006f},
      .hand_resultant_arrow = {0.001f, 0.002f, 0.004f},
      .panel_resultant_arrow = {0.0003f, 0.0006f, 0.0012f},
      .series_line_width = 2.5f,
      .mesh_color = {144, 144, 144, 255},
      .taxel_color = {255, 255, 255, 255},
      .background_color = {0, 0, 0, 255},
      .force_color_stops = {Color{34, 197, 94, 255}, Color{250, 204, 21, 255}, Color{239, 68, 68, 255}},
      .series_colors = {Color{230, 126, 34, 255}, Color{52, 152, 219, 255}, Color{46, 204, 113, 255},
                        Color{155, 89, 182, 255}, Color{231, 76, 60, 255}},
      .panel_axis_signs = {1, 1, -1},
      .panel_reference_value = 0.21f,
      .eye_spin_speed = 0,
      .render_rate_hz = 60,
      .line_grid_visible = false,
  };
}

std::chrono::nanoseconds duration_from_rate(double rate_hz) {
  // The rate must be positive and not so small that the quotient overflows 64 bits. For example,
  // 60 Hz gives 16,666,666.67, which rounds to 16,666,667 ns, where a plain cast would cut it to
  // 16,666,666.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(1e9 / rate_hz)));
}

}  // namespace zarn::cli::viz
