#pragma once
// A URDF robot description read into its links, their visuals and its joints: each joint with its
// type, parent and child links, origin, axis and limits. The strict reader checks that the joints form one tree; the
// lenient one takes what the document holds (duplicate names, unknown links, cycles) so that a caller
// can name such faults itself. Neither expands a DTD or its entities: the text is outside input.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

struct UrdfLimit {
  double lower = 0.0;
  double upper = 0.0;
  double effort = 0.0;
  double velocity = 0.0;
};

struct UrdfJoint {
  enum class Type : std::uint8_t { Fixed, Revolute, Continuous, Prismatic, Floating, Planar };

  std::string name;
  Type type = Type::Fixed;
  std::string parent;  // link names
  std::string child;
  Vec3 origin_xyz = Vec3::Zero();
  Vec3 origin_rpy = Vec3::Zero();
  Vec3 axis = Vec3::UnitX();  // as written (URDF's default is x)
  std::optional<UrdfLimit> limit;
};

// One <visual> of a link. Only a mesh carries a file name and a scale.
struct UrdfVisual {
  enum class Geometry : std::uint8_t { Mesh, Box, Cylinder, Sphere, Other };  // Other: absent or unknown

  std::string link;
  Vec3 origin_xyz = Vec3::Zero();
  Vec3 origin_rpy = Vec3::Zero();
  Geometry geometry = Geometry::Other;
  std::string mesh_filename;       // exactly as written
  std::optional<Vec3> mesh_scale;  // none when the file gives no scale
};

struct UrdfTree {
  std::string name;                // the robot's name
  std::vector<std::string> links;  // in document order
  std::vector<UrdfJoint> joints;   // in document order
  std::vector<UrdfVisual> visuals;  // link by link in document order, each link's in its order
  std::string root;                // the one link that is no joint's child

  [[nodiscard]] const UrdfJoint* joint(std::string_view name) const;
  // The joint whose child is the link, or null for the root.
  [[nodiscard]] const UrdfJoint* parent_joint(std::string_view link) const;
};

std::expected<UrdfTree, Error> read_urdf(std::string_view text);
// Document order, every joint and link kept (`joint()` finds the first of a name); `root` is the first
// link that is no joint's child, empty when there is none.
std::expected<UrdfTree, Error> read_urdf_lenient(std::string_view text);
std::expected<UrdfTree, Error> read_urdf_file(const std::filesystem::path& path);

}  // namespace zarn::gauge
