#pragma once
// The hand viewer's layout: the pose view, and on a tactile hand the resultant chart and one panel per
// fingertip whose camera shows its taxel pad at the scale of the reference finger's. Written to an
// in-memory layout stream and sent to the live stream as one transmission, activation (active and default)
// last.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "error/error.hpp"
#include "viz/config.hpp"
#include "viz/tactile/fingertip_decoder.hpp"
#include "zarn/velna/layout.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::cli::viz {

struct PanelEye {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  Eigen::Vector3f target = Eigen::Vector3f::Zero();
  Eigen::Vector3f up = Eigen::Vector3f::Zero();
  float speed = 0;
};
PanelEye panel_eye(const EyeConfig& eye);

struct FingertipPanel {
  std::size_t finger = 0;
  std::string entity_path;  // fingertip_entity_path
  std::string view_name;    // "{Finger} fingertip"
  PanelEye eye;
};

// The taxel positions, then for every taxel the four corners that keep its longest arrow in view; empty
// without a decoder. The same points are logged as the fingertip's invisible bounds.
std::vector<Eigen::Vector3f> panel_geometry(const VizConfig& config, const FingertipDecoder* decoder);

// Five panels, thumb .. pinky; the first finger with geometry is the reference.
std::vector<FingertipPanel> fingertip_panels(const VizConfig& config, std::span<const std::optional<FingertipDecoder>, 5> decoders);

std::expected<void, Error> make_view(velna::LayoutStream& layout, std::string_view view_id, std::string_view view_class,
                                     std::string_view display_name, std::string_view origin, const PanelEye* eye,
                                     const VizConfig& config);
std::expected<void, Error> make_container(velna::LayoutStream& layout, std::string_view container_id, velna::ContainerKind kind,
                                          std::string_view display_name, std::vector<std::string> children,
                                          std::vector<float> column_shares, std::vector<float> row_shares,
                                          std::optional<std::uint32_t> grid_columns);
// The view draws both the shafts and the cones of an arrow entity.
std::expected<void, Error> set_arrow_visualizers(velna::LayoutStream& layout, std::string_view view_path, std::string_view entity_path);

// No panels: the pose view alone.
std::expected<void, Error> build_hand_layout(velna::RecordingStream& live, const std::string& application_id,
                                             const std::string& serial_number, const VizConfig& config,
                                             std::span<const FingertipPanel> panels);

}  // namespace zarn::cli::viz
