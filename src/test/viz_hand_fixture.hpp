#pragma once
// A small right hand for the hand viewer's tests: a root link, five fixed tip sensor frames, one revolute
// joint and two visuals; fingertip decoders with taxel grids.

#include <cmath>
#include <memory>
#include <vector>

#include "viz/model/hand.hpp"
#include "viz/tactile/fingertip_decoder.hpp"
#include "zarn/velna/sink.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::cli::viz::test {

inline HandVizModel small_hand(HandSide side = HandSide::Right) {
  HandVizModel m;
  m.side = side;
  m.root_link = "base_link";
  // The 20 table joints, each turning about z from the root to a link of its own (the first: "thumb_link").
  for (std::size_t i = 0; i < hand_joint_count; ++i) {
    gauge::UrdfJoint j;
    j.name = hand_joint_name(side, i);
    j.type = gauge::UrdfJoint::Type::Revolute;
    j.parent = "base_link";
    j.child = i == 0 ? "thumb_link" : "link_" + std::to_string(i);
    j.origin_xyz = {0.01, 0.0, 0.02};
    j.origin_rpy = {0.0, 0.0, M_PI / 2};
    j.axis = {0, 0, 1};
    m.joints.push_back(j);
    m.joint_index[j.name] = i;
  }
  for (std::size_t f = 0; f < finger_count; ++f) {
    gauge::UrdfJoint j;
    j.name = "tip_" + std::to_string(f);
    j.parent = "base_link";
    j.child = tip_sensor_frame_name(side, f);
    j.origin_xyz = {0.02 * static_cast<double>(f), 0.0, 0.1};
    m.joints.push_back(j);
    m.link_poses[j.child] = origin_to_transform(j.origin_xyz, j.origin_rpy);
  }
  auto mesh = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'s', 't', 'l'});
  Transform scaled = origin_to_transform({0, 0, 0.05}, {0, 0, 0});
  scaled(0, 0) = 2;  // a visual scaled 2 along x
  m.visuals = {{Transform::Identity(), mesh, "viz/hand/model/visual_00", "base_link"}, {scaled, mesh, "viz/hand/model/visual_01", "thumb_link"}};
  return m;
}

// An n x n grid of taxels `pitch` apart in x-y around (0, 0, z), identity orientations.
inline FingertipDecoder grid_decoder(int n, float pitch, std::uint32_t digest = 0xABCD, float z = 0) {
  FingertipDecoder d;
  d.digest = digest;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      d.points.push_back({{pitch * (static_cast<float>(i) - static_cast<float>(n - 1) / 2), pitch * (static_cast<float>(j) - static_cast<float>(n - 1) / 2), z},
                          Eigen::Quaternionf::Identity()});
    }
  }
  d.point_count = d.points.size();
  return d;
}

inline velna::RecordingStream memory_stream(const std::shared_ptr<velna::Sink>& sink, const std::string& app = "Zarn Hand 2 SN-1") {
  return *velna::RecordingStreamBuilder(app).batcher(velna::BatcherConfig::never()).open(sink);
}

}  // namespace zarn::cli::viz::test
