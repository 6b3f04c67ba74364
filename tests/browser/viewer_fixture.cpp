// Known scenes for the browser tests: logs through velna to the viewer's data server, serves the
// page and prints "url {viewer URL}". Runs until its standard input closes or it is told to stop
// (SIGINT, SIGTERM).
//
//   zarn_viewer_fixture [box | hand | hand-pose | glove | hand-viewer | hand-viewer-left]
//
// box (the default): a red STL box (binary, 40 mm) at world/box slides along x by a timed
// transform (a 3 s sawtooth of ±15 mm), inside four invisible points that fix what the page frames.
// hand, hand-pose: the hand viewer's layouts (built by the hand viewer's own layout code, tactile
// and not) over a red 20 mm box at the pose eye's look target; the tactile one also has taxel
// points in each fingertip panel and the resultant chart's five series, 50 s of history logged at
// once (the thumb NaN from 20 s to 30 s of every minute) and then live.
// hand-viewer, hand-viewer-left: the real hand viewer started on a small hand of grey boxes (a
// palm and five fingers) with a 3 x 3 taxel pad on every fingertip, in its still start pose.
// glove: the real glove viewer started, then a short glove sequence drawn through it: a skeleton with its
// tensor, EMF receivers with their boxes, a pressed point cloud that the layout hides, and the 31 x 24 raw
// matrix whose cells (3, 2) and (27, 20) hold 1.0 and 0.1.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "viz/hand/blueprint.hpp"
#include "viz/endpoint.hpp"
#include "viz/glove/viewer.hpp"
#include "viz/hand/viewer.hpp"
#include "viz/web.hpp"

namespace {

using namespace zarn;
using namespace zarn::cli::viz;
using velna::Color;
using velna::Vec3;

volatile std::sig_atomic_t stop_requested = 0;

void put_f32(std::vector<std::uint8_t>& out, float v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

// A cube of half size h as a binary STL.
std::vector<std::uint8_t> box_stl(float h) {
  const std::array<std::array<float, 3>, 8> v = {{{-h, -h, -h}, {h, -h, -h}, {h, h, -h}, {-h, h, -h}, {-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h}}};
  const std::array<std::array<int, 3>, 12> faces = {{{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                                     {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}}};
  // An 80-byte header, then the triangle count.
  std::vector<std::uint8_t> out(84, 0);
  const std::uint32_t n = faces.size();
  std::memcpy(out.data() + 80, &n, sizeof n);
  for (const auto& f : faces) {
    for (int k = 0; k < 3; ++k) put_f32(out, 0);  // the reader works the normals out
    for (int i : f) {
      for (float c : v[static_cast<std::size_t>(i)]) put_f32(out, c);
    }
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

int fail(const cli::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.alternate().c_str());
  return 1;
}

bool ok(bool all) {
  if (!all) std::fprintf(stderr, "error: the fixture scene was not logged\n");
  return all;
}

// Prints the page's URL, then waits until standard input closes or a stop signal comes.
void serve_until_stopped(const std::string& url) {
  std::printf("url %s\n", url.c_str());
  std::fflush(stdout);
  while (!stop_requested) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 100) > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
}

using Tick = std::function<bool(std::int64_t ns)>;

Tick box_scene(velna::RecordingStream& s) {
  velna::Points3D corners;
  for (float x : {-0.1f, 0.1f}) {
    for (float y : {-0.1f, 0.1f}) corners.positions.push_back({x, y, 0});
  }
  corners.colors = {Color{0, 0, 0, 0}};
  corners.radii = {0};
  if (!ok(s.log_static("world", velna::ViewCoordinates::right_forward_up()) && s.log_static("world/bounds", corners) &&
          s.log_static("world/box", velna::Asset3D{box_stl(0.02f), "model/stl", Color{220, 40, 40, 255}}))) {
    return {};
  }
  return [&s](std::int64_t t) {
    constexpr std::int64_t kPeriodNs = 3'000'000'000;
    const float phase = static_cast<float>(t % kPeriodNs) / static_cast<float>(kPeriodNs);
    return s.set_time_duration_ns("sensor_time", t) &&
           s.log("world/box", velna::Transform3D{Vec3{0.015f * (2 * phase - 1), 0, 0}, std::nullopt, std::nullopt});
  };
}

constexpr std::int64_t kHistoryNs = 50'000'000'000;

// The resultant magnitudes at t: series s about s + 1 newtons; the thumb is NaN from 20 s to 30 s of each minute.
velna::Scalars resultants(std::int64_t t) {
  const double sec = static_cast<double>(t) / 1e9;
  velna::Scalars v;
  for (int f = 0; f < 5; ++f) v.values.push_back(f + 1 + 0.2 * std::sin(sec + f));
  const double in_minute = std::fmod(sec, 60.0);
  if (in_minute >= 20 && in_minute < 30) v.values[0] = std::nan("");
  return v;
}

Tick hand_scene(velna::RecordingStream& s, bool tactile) {
  bool all = s.log_static("viz/hand", velna::ViewCoordinates::right_forward_up()) &&
             s.log_static("viz/hand/box", velna::Transform3D{Vec3{0.02f, -0.03f, 0.085f}, std::nullopt, std::nullopt},
                          velna::Asset3D{box_stl(0.01f), "model/stl", Color{220, 40, 40, 255}});
  if (tactile) {
    const char* fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
    for (int f = 0; f < 5 && all; ++f) {
      const std::string tip = std::string("viz/hand/tactile/") + fingers[f];
      velna::Points3D taxels;
      for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) taxels.positions.push_back({0.00055f + 0.002f * i, 0.01166f + 0.002f * j, 0.01417f});
      }
      taxels.colors = {Color{255, 255, 255, 255}};
      taxels.radii = {0.0005f};
      all = s.log_static(tip, velna::ViewCoordinates::right_up_back(),
                         velna::Transform3D{Vec3{-0.03f + 0.015f * static_cast<float>(f), 0.0f, 0.16f}, std::nullopt, std::nullopt}) &&
            s.log_static(tip + "/taxels", taxels);
    }
    all = all && s.log_static("viz/hand/resultants",
                              velna::SeriesLines{{"Thumb |F|", "Index |F|", "Middle |F|", "Ring |F|", "Pinky |F|"},
                                                 {{230, 126, 34, 255}, {52, 152, 219, 255}, {46, 204, 113, 255}, {155, 89, 182, 255}, {231, 76, 60, 255}},
                                                 {2.5f}});
    for (std::int64_t t = 0; t < kHistoryNs && all; t += 100'000'000) {
      all = s.set_time_duration_ns("sensor_time", t) && s.log("viz/hand/resultants", resultants(t));
    }
  }
  if (!ok(all)) return {};
  return [&s, tactile](std::int64_t t) {
    if (!s.set_time_duration_ns("sensor_time", kHistoryNs + t)) return false;
    return tactile ? static_cast<bool>(s.log("viz/hand/resultants", resultants(kHistoryNs + t)))
                   : static_cast<bool>(s.log("viz/hand/box", velna::Transform3D{Vec3{0.02f, -0.03f, 0.085f}, std::nullopt, std::nullopt}));
  };
}

// A short glove sequence drawn by the glove viewer itself: the left wrist at the eye's look target with its
// EMF transmitter beside it, a skeleton of confidence 0.9, a fully pressed point cloud and a raw matrix.
std::vector<GloveFrameItem> glove_items() {
  namespace cs = core::schemas;
  std::vector<GloveFrameItem> items;
  items.push_back(GloveStaticTransforms{{{1, "waist", "l_wrist", {0, 0, 0, 1}, {0.21f, -0.015f, -0.1f}},
                                         {1, "l_wrist", "l_hand_emf_tx", {0, 0, 0, 1}, {0.05f, 0.06f, 0.0f}}}});
  GloveEmfPoses emf{{1, 1'000, "l_hand_emf_tx"}, {}};
  for (int i = 0; i < 3; ++i) emf.poses.push_back({{{0.02f * static_cast<float>(i), 0.0f, 0.0f}, {0, 0, 0, 1}}, 0.8f});
  items.push_back(emf);
  GloveSkeleton skeleton{{1, 1'000, "l_wrist"}, {}};
  for (int j = 0; j < 21; ++j) {
    skeleton.joints.push_back({"joint_" + std::to_string(j), {{-0.06f, -0.04f + 0.004f * static_cast<float>(j), 0.0f}, {0, 0, 0, 1}}, 0.9f});
  }
  items.push_back(skeleton);
  GlovePointCloud cloud{{1, 1'000, "l_wrist"}, {}};
  for (std::size_t k = 0; k < GLOVE_CLOUD_POINTS; ++k) {
    const auto i = static_cast<float>(k % 23) - 11.0f, j = static_cast<float>(k / 23) - 11.0f;
    cloud.points.push_back({0.003f * i, 0.003f * j, 0.0f, 1.0f});
  }
  items.push_back(cloud);
  GloveTactileMatrix matrix{{1, 1'000, ""}, std::vector<float>(GLOVE_MATRIX_VALUES, 0.0f)};
  matrix.values[2 * 31 + 3] = 1.0f;    // C51's last entry
  matrix.values[20 * 31 + 27] = 0.1f;  // entry 28
  matrix.values[0] = -1.0f;           // transparent
  items.push_back(matrix);
  return items;
}

int run_glove_viewer() {
  const auto mesh = std::make_shared<const std::vector<std::uint8_t>>(box_stl(0.006f));
  GloveVizModel model{mesh, mesh, MeshBounds{{0, 0, 0}, {0.006f, 0.006f, 0.006f}}};
  auto viewer = start_glove_viewer({"SN-1", false, IpAddress::parse("127.0.0.1"), false}, make_viz_config(), model);
  if (!viewer) return fail(viewer.error());
  for (const auto& item : glove_items()) {
    if (auto r = log_glove_frame(viewer->log, item); !r) return fail(r.error());
  }
  serve_until_stopped(viewer->url);
  return flush_glove_viewer(std::move(*viewer)) ? 1 : 0;
}

// A right or left hand of boxes: the palm at the pose eye's look target (the root sits under a half
// turn about x), five fingers above it, the tip sensor frames at the finger ends.
HandVizModel box_hand(HandSide side) {
  HandVizModel m;
  m.side = side;
  m.root_link = "base_link";
  const auto palm = std::make_shared<const std::vector<std::uint8_t>>(box_stl(0.02f));
  const auto finger = std::make_shared<const std::vector<std::uint8_t>>(box_stl(0.006f));
  const float y = side == HandSide::Left ? -0.03f : 0.03f;  // the mirrored eye looks at (0.02, 0.03, 0.085)
  m.visuals.push_back({origin_to_transform({0.02, y, -0.085}, {0, 0, 0}), palm, "viz/hand/model/visual_00", "base_link"});
  for (std::size_t f = 0; f < finger_count; ++f) {
    const double x = 0.02 + 0.012 * (static_cast<double>(f) - 2);
    m.visuals.push_back({origin_to_transform({x, y, -0.125}, {0, 0, 0}), finger, "viz/hand/model/visual_0" + std::to_string(f + 1), "base_link"});
    gauge::UrdfJoint j;
    j.name = "tip_" + std::to_string(f);
    j.parent = "base_link";
    j.child = tip_sensor_frame_name(side, f);
    j.origin_xyz = {x, y, -0.135};
    m.joints.push_back(j);
    m.link_poses[j.child] = origin_to_transform(j.origin_xyz, j.origin_rpy);
  }
  return m;
}

// A 3 x 3 pad 2 mm apart around the fingertip panels' look target.
FingertipDecoder taxel_pad(std::uint32_t digest) {
  FingertipDecoder d;
  d.digest = digest;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      d.points.push_back({{0.00055f + 0.002f * static_cast<float>(i), 0.01166f + 0.002f * static_cast<float>(j), 0.01417f},
                          Eigen::Quaternionf::Identity()});
    }
  }
  d.point_count = d.points.size();
  return d;
}

int run_hand_viewer(HandSide side) {
  FingertipDecoders decoders;
  for (std::size_t f = 0; f < finger_count; ++f) decoders[f] = taxel_pad(0x100 + static_cast<std::uint32_t>(f));
  auto viewer = start_hand_viewer({"SN-1", false, IpAddress::parse("127.0.0.1"), false}, make_viz_config(), box_hand(side), decoders, true);
  if (!viewer) return fail(viewer.error());
  serve_until_stopped(viewer->web->url());
  return flush_hand_viewer(std::move(*viewer)) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  const std::string scene = argc > 1 ? argv[1] : "box";
  if (scene == "glove") return run_glove_viewer();
  if (scene == "hand-viewer" || scene == "hand-viewer-left") return run_hand_viewer(scene == "hand-viewer" ? HandSide::Right : HandSide::Left);
  const auto address = *IpAddress::parse("127.0.0.1");
  auto live = open_viewer_stream("Zarn Viewer Fixture", address, std::chrono::milliseconds(16), 8u << 20);
  if (!live) return fail(live.error());
  auto& s = live->stream;
  Tick tick;
  if (scene == "box") {
    tick = box_scene(s);
  } else if (scene == "hand" || scene == "hand-pose") {
    tick = hand_scene(s, scene == "hand");
    const auto config = make_viz_config();
    const auto panels = scene == "hand" ? fingertip_panels(config, FingertipDecoders{}) : std::vector<FingertipPanel>{};
    if (tick && !build_hand_layout(s, "Zarn Viewer Fixture", "SN-1", config, panels)) {
      std::fprintf(stderr, "error: the hand layout was not sent\n");
      return 1;
    }
  } else {
    std::fprintf(stderr, "error: unknown scene '%s' (box, hand, hand-pose, glove, hand-viewer, hand-viewer-left)\n", scene.c_str());
    return 2;
  }
  if (!tick) return 1;
  if (!s.flush()) {
    std::fprintf(stderr, "error: the scene was not delivered\n");
    return 1;
  }
  auto web = start_web_viewer(address, {live->grpc_url}, false);
  if (!web) return fail(web.error());
  std::printf("url %s\n", web->url().c_str());
  std::fflush(stdout);

  constexpr std::int64_t kStepNs = 33'333'333;
  for (std::int64_t t = 0; !stop_requested; t += kStepNs) {
    if (!tick(t)) {
      std::fprintf(stderr, "error: a frame was not logged\n");
      return 1;
    }
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 33) > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  (void)s.flush_for(std::chrono::milliseconds(250));
  return 0;
}
