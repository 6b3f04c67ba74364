/*
 * Builds the glove viewer's layout, a 3D view of the hands beside a 2D view of the raw taxel
 * matrix, and sends it over the live stream. The records are first collected in a separate layout
 * stream and refer to one another by path. The first failure ends the work, so a partly written
 * layout is never sent.
 */
#include "viz/glove/blueprint.hpp"

#include "viz/scene.hpp"
#include "zarn/velna/ids.hpp"
#include "zarn/velna/layout.hpp"

namespace zarn::cli::viz {
namespace {

std::expected<void, Error> write_layout(velna::RecordingStream& live) {
  velna::LayoutStream layout(live.application_id().empty() ? "zarn_viz" : live.application_id());
  // The random ids are drawn anew on each call. Each path must be kept and reused below, because a
  // view's contents, its properties and its place in the container are tied together only by it.
  const std::string hands = velna::view_path(velna::random_uuid());
  const std::string matrix = velna::view_path(velna::random_uuid());
  const std::string root = velna::container_path(velna::random_uuid());

  if (auto r = logged(layout.log(velna::view_property_path(hands, "ViewContents"), velna::ViewContents{{"world/**"}})); !r) return r;
  if (auto r = logged(layout.log(hands, velna::ViewRecord{"3D", "Zarn Glove", "world"})); !r) return r;
  // $origin stands for the view's own origin, the tactile/display/raw given in the next record,
  // whereas the 3D view names its world subtree outright.
  if (auto r = logged(layout.log(velna::view_property_path(matrix, "ViewContents"), velna::ViewContents{{"$origin/**"}})); !r) return r;
  if (auto r = logged(layout.log(matrix, velna::ViewRecord{"2D", "Raw 24x31", "tactile/display/raw"})); !r) return r;
  // The shares pair with the children by position: 45 of 100 parts of the width go to the hands
  // and 55 to the matrix.
  if (auto r = logged(layout.log(root, velna::ContainerRecord{velna::ContainerKind::Horizontal, "", {hands, matrix}, {45, 55}, {}, std::nullopt}));
      !r) {
    return r;
  }
  if (auto r = logged(layout.log(velna::kViewportPath, velna::ViewportRecord{root, false, false})); !r) return r;

  // Metres in the world frame, Z up: from behind and above the waist, onto the hands.
  const velna::EyeControls3D eye{velna::EyeKind::Orbital, {-0.2836858f, 0.2934891f, 0.646536f}, {0.21f, -0.015f, 0.0f}, {0, 0, 1},
                                 std::nullopt, std::nullopt};
  if (auto r = logged(layout.log(velna::view_property_path(hands, "EyeControls3D"), eye)); !r) return r;
  // The 31 x 24 taxel grid, enlarged by 20/17 about its centre.
  const velna::VisualBounds2D bounds{-2.735294117647058, 33.73529411764706, -2.117647058823529, 26.11764705882353};
  // The order is x from and to, then y from and to. The width is 31 * 20/17 = 36.47 about centre
  // 15.5, and the height 24 * 20/17 = 28.24 about centre 12.
  if (auto r = logged(layout.log(velna::view_property_path(matrix, "VisualBounds2D"), bounds)); !r) return r;
  for (const char* entity : GLOVE_TACTILE_ENTITIES) {
    // The override path is built from the hands view, so the setting applies to these entities in
    // that view alone.
    if (auto r = logged(layout.log(velna::override_path(hands, entity), velna::EntityBehavior{false})); !r) return r;
  }
  return logged(live.send_layout(layout.take(), layout.id()));
}

}  // namespace

std::expected<void, Error> build_glove_layout(velna::RecordingStream& live) {
  // Whichever record failed, its error keeps its own cause and gains this sentence as context.
  if (auto r = write_layout(live); !r) return std::unexpected(std::move(r).error().context("failed to configure the Velna visualization blueprint"));
  return {};
}

}  // namespace zarn::cli::viz
