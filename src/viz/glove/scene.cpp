/*
 * Draws checked glove frames into the live stream, each under the entity path of its hand.
 * log_glove_frame picks the drawing function by the item's type; that function sets the device
 * time, builds the shapes and logs them, in most cases together with a tensor of the raw numbers.
 * Frame names become paths through one fixed table, and a name or transform outside the tables is
 * an error, not a guess. GloveLogState carries what must survive between frames: the static
 * transforms last logged, the sides whose EMF meshes were already attempted, and an optional model
 * that replaces the built-in meshes and bounds. The colour functions at the end depend only on
 * their arguments.
 */
#include "viz/glove/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "viz/scene.hpp"
#include "zarn/sdk/model_assets.hpp"

namespace zarn::cli::viz {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// The ramp for confidence_colour, read from full confidence at the first entry to none at the
// last. Its length is repeated there as 136.0f, so adding or removing entries means changing both.
constexpr std::array<Rgb, 136> kC136 = {{
    {48, 18, 59}, {49, 21, 68}, {50, 24, 76}, {51, 28, 85}, {52, 31, 93}, {52, 34, 101}, {53, 38, 110}, {53, 42, 118},
    {53, 45, 126}, {54, 49, 134}, {54, 53, 142}, {53, 57, 149}, {53, 61, 157}, {52, 65, 164}, {52, 69, 171},
    {51, 74, 178}, {50, 78, 185}, {49, 82, 191}, {48, 87, 197}, {46, 91, 203}, {45, 96, 209}, {43, 100, 215},
    {41, 105, 220}, {39, 110, 225}, {37, 115, 230}, {35, 119, 234}, {33, 124, 238}, {31, 129, 242}, {29, 133, 245},
    {28, 138, 248}, {27, 142, 251}, {26, 147, 253}, {27, 152, 255}, {28, 156, 255}, {31, 161, 255}, {34, 165, 255},
    {37, 170, 254}, {41, 174, 253}, {46, 178, 251}, {50, 182, 250}, {56, 186, 247}, {61, 190, 245}, {67, 194, 242},
    {73, 198, 239}, {80, 202, 236}, {87, 205, 232}, {93, 209, 229}, {100, 212, 225}, {107, 215, 221}, {114, 218, 217},
    {121, 221, 213}, {128, 223, 209}, {135, 226, 205}, {142, 228, 201}, {149, 230, 198}, {156, 232, 194},
    {163, 234, 191}, {169, 236, 188}, {176, 237, 184}, {182, 239, 181}, {188, 240, 178}, {194, 241, 175},
    {200, 243, 172}, {206, 244, 169}, {211, 245, 166}, {216, 246, 163}, {221, 247, 160}, {226, 247, 157},
    {230, 248, 154}, {235, 249, 151}, {239, 249, 148}, {243, 250, 145}, {247, 250, 141}, {250, 251, 138},
    {253, 251, 135}, {255, 251, 131}, {255, 250, 127}, {255, 250, 122}, {255, 249, 118}, {255, 248, 113},
    {254, 247, 108}, {254, 246, 103}, {254, 244, 98}, {253, 243, 93}, {252, 241, 88}, {251, 239, 83}, {250, 237, 78},
    {249, 235, 73}, {247, 232, 68}, {245, 230, 63}, {243, 227, 59}, {241, 224, 55}, {239, 221, 51}, {236, 218, 47},
    {233, 215, 43}, {230, 211, 40}, {227, 208, 37}, {224, 204, 34}, {220, 201, 31}, {216, 197, 29}, {212, 193, 27},
    {208, 189, 25}, {204, 185, 23}, {199, 181, 21}, {195, 176, 20}, {190, 172, 18}, {185, 168, 17}, {180, 163, 16},
    {175, 159, 15}, {170, 154, 15}, {165, 149, 14}, {160, 144, 14}, {154, 140, 13}, {149, 135, 13}, {144, 130, 13},
    {138, 125, 12}, {133, 121, 12}, {128, 116, 12}, {122, 111, 12}, {117, 106, 11}, {111, 101, 11}, {106, 97, 11},
    {101, 92, 10}, {95, 87, 10}, {90, 82, 10}, {84, 78, 9}, {79, 73, 9}, {74, 68, 9}, {68, 64, 8}, {63, 59, 8},
    {58, 55, 7}, {52, 50, 7}, {47, 46, 7}, {42, 41, 6}, {36, 37, 6}, {31, 32, 5},
}};
// The ramp for pressure_colour, from no pressure at the first entry to full pressure at the last.
// That function repeats the length as 51.0.
constexpr std::array<Rgb, 51> kC51 = {{
    {13, 8, 135}, {27, 7, 140}, {38, 7, 145}, {49, 6, 150}, {59, 5, 154}, {68, 5, 158}, {77, 4, 162}, {85, 4, 165},
    {93, 4, 168}, {101, 4, 171}, {109, 3, 173}, {116, 3, 175}, {123, 3, 177}, {130, 3, 179}, {137, 3, 181},
    {144, 4, 182}, {151, 6, 183}, {157, 10, 183}, {164, 14, 183}, {170, 20, 182}, {176, 25, 181}, {182, 31, 180},
    {188, 38, 178}, {193, 44, 176}, {199, 51, 174}, {204, 57, 171}, {209, 64, 168}, {214, 71, 165}, {219, 78, 161},
    {223, 85, 157}, {228, 92, 153}, {232, 99, 148}, {236, 106, 144}, {239, 114, 139}, {243, 121, 133},
    {246, 129, 128}, {248, 137, 123}, {251, 145, 117}, {252, 153, 112}, {254, 161, 106}, {255, 170, 101},
    {255, 179, 95}, {254, 187, 89}, {253, 196, 84}, {252, 205, 79}, {250, 214, 76}, {247, 222, 75}, {245, 230, 77},
    {241, 239, 82}, {237, 248, 91}, {232, 255, 102},
}};

struct FramePlace {
  std::string_view name;
  std::string_view path;
};
// The unsided "hand_emf_tx" and "palm_imu_link" are what the SDK sends for a glove of unknown side, which it
// treats as left: they are drawn there.
constexpr std::array<FramePlace, 9> kFrames = {{
    {"waist", "world/waist"},
    {"l_wrist", "world/waist/l_wrist"},
    {"r_wrist", "world/waist/r_wrist"},
    {"l_hand_emf_tx", "world/waist/l_wrist/l_hand_emf_tx"},
    {"r_hand_emf_tx", "world/waist/r_wrist/r_hand_emf_tx"},
    {"l_palm_imu_link", "world/waist/l_wrist/l_palm_imu_link"},
    {"r_palm_imu_link", "world/waist/r_wrist/r_palm_imu_link"},
    {"hand_emf_tx", "world/waist/l_wrist/l_hand_emf_tx"},
    {"palm_imu_link", "world/waist/l_wrist/l_palm_imu_link"},
}};

// The accepted parent and child pairs, in that direction only. Each child must also have an entry
// in kFrames, because log_glove_transforms takes its path with value(), which throws when there is
// none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kEdges = {{
    {"world", "waist"},
    {"waist", "l_wrist"},
    {"waist", "r_wrist"},
    {"l_wrist", "l_hand_emf_tx"},
    {"l_wrist", "l_palm_imu_link"},
    {"r_wrist", "r_hand_emf_tx"},
    {"r_wrist", "r_palm_imu_link"},
    {"l_wrist", "hand_emf_tx"},
    {"l_wrist", "palm_imu_link"},
}};

// Pairs of joint indices, the highest being 20, which fits a skeleton of 21 joints. Joint 0 links
// directly to 1, 5 and 17; the chains starting at 9 and 13 hang on through the cross links 5-9,
// 9-13 and 13-17.
constexpr std::array<std::array<std::size_t, 2>, 21> kBones = {{
    {0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 5}, {5, 6}, {6, 7}, {7, 8}, {9, 10}, {10, 11}, {11, 12},
    {13, 14}, {14, 15}, {15, 16}, {0, 17}, {17, 18}, {18, 19}, {19, 20}, {5, 9}, {9, 13}, {13, 17},
}};

constexpr velna::Color kTxColour{179, 120, 120, 209};
constexpr velna::Color kRxColour{179, 255, 255, 255};
constexpr velna::Quat kIdentity{0, 0, 0, 1};
// Stored as x, y, z, w, so this is a half turn about z: it takes (x, y, z) to (-x, -y, z).
constexpr velna::Quat kHalfTurnZ{0, 0, 1, 0};
// This size and the centre below are used only when the state has no model; with one, its own
// receiver bounds apply.
constexpr velna::Vec3 kRxHalfSizes{0.0091f, 0.00500025f, 0.01135f};
constexpr velna::Vec3 kRxCentre{0, -0.0021502513f, -0.0017499989f};
constexpr float kPressureFloor = 0.03f;
constexpr std::string_view kMatrixPath = "tactile/display/raw";
constexpr std::string_view kTxAsset = "assets/viz/glove/mesh/base_link_TX.STL";
constexpr std::string_view kRxAsset = "assets/viz/glove/mesh/base_link_RX.STL";

velna::Color opaque(const Rgb& c) { return {c.r, c.g, c.b, 255}; }

// Turns a stream result into this program's error, with the given message outside and the stream's
// own text as the cause.
std::expected<void, Error> failed(const velna::Result<void>& r, std::string message) {
  if (r) return {};
  return std::unexpected(Error::caused_by(std::move(message), Error(r.error().message())));
}

std::expected<void, Error> set_device_time(velna::RecordingStream& s, std::uint64_t timestamp_us) {
  return logged(s.set_time_timestamp_ns("device_time", glove_device_time(timestamp_us)));
}

// Timestamps are left out on purpose: the device may resend the same static transforms with a new
// time, and the defaulted operator== would then call them different. Order counts, and the floats
// are compared exactly.
bool same_static(const std::vector<GloveTransform>& a, std::span<const GloveTransform> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const GloveTransform& x, const GloveTransform& y) {
           return x.parent == y.parent && x.child == y.child && x.translation == y.translation && x.rotation == y.rotation;
         });
}

std::expected<std::vector<std::uint8_t>, Error> builtin_mesh(std::string_view path, const char* missing) {
  const auto bytes = sdk::model_assets::embedded_asset(path);
  if (!bytes) return std::unexpected(Error(missing));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// The fallback works per mesh: a model with only a transmitter mesh still gets the built-in
// receiver. The model's mesh is copied, not moved, because the other hand may need it too.
std::expected<std::vector<std::uint8_t>, Error> emf_mesh(const GloveLogState& state, bool tx) {
  if (state.model) {
    const auto& m = tx ? state.model->tx_mesh : state.model->rx_mesh;
    if (m) return *m;
  }
  return tx ? builtin_mesh(kTxAsset, "SDK embedded EMF transmitter mesh is missing")
            : builtin_mesh(kRxAsset, "SDK embedded EMF receiver mesh is missing");
}

// Computes q * v * conj(q). The conjugate equals the inverse only for a unit quaternion; a q of
// length 2 would also stretch the result four times. With q = (0, 0, 1, 0), the vector (1, 0, 0)
// becomes (-1, 0, 0).
velna::Vec3 rotate(const velna::Quat& q, const velna::Vec3& v) {
  const velna::Quat p{v[0], v[1], v[2], 0};
  const velna::Quat conj{-q[0], -q[1], -q[2], q[3]};
  const auto r = quat_multiply(quat_multiply(q, p), conj);
  return {r[0], r[1], r[2]};
}

velna::Quat quat_of(const core::schemas::Quaternion_for_float& q) { return {q.x, q.y, q.z, q.w}; }

// Flattens the poses row by row, eight floats each, to match the {n, 8} tensor shape of both
// callers. There must be a confidence for every pose; the callers ensure it by filling both lists
// in the same loop.
std::vector<float> pose_rows(std::span<const core::schemas::Pose> poses, std::span<const float> confidences) {
  std::vector<float> out;
  out.reserve(poses.size() * 8);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const auto& p = poses[i];
    out.insert(out.end(), {p.position[0], p.position[1], p.position[2], p.orientation.x, p.orientation.y, p.orientation.z,
                           p.orientation.w, confidences[i]});
  }
  return out;
}

// Sends the meshes once per side as static data, then the receiver poses and their bounding boxes
// with every frame. An unsupported frame id returns before anything is sent or marked as drawn.
std::expected<void, Error> log_emf(GloveLogState& state, const GloveEmfPoses& f) {
  const auto& id = f.header.frame_id;
  GloveSide side;
  if (id == "l_hand_emf_tx" || id == "hand_emf_tx") {
    side = GloveSide::Left;
  } else if (id == "r_hand_emf_tx") {
    side = GloveSide::Right;
  } else {
    return std::unexpected(Error(std::string("unsupported EMF frame id '") + id + "': expected l_hand_emf_tx or r_hand_emf_tx"));
  }
  const std::string base = side == GloveSide::Left ? "world/waist/l_wrist/l_hand_emf_tx" : "world/waist/r_wrist/r_hand_emf_tx";
  const velna::Quat side_rotation = side == GloveSide::Left ? kIdentity : kHalfTurnZ;

  std::vector<core::schemas::Pose> poses;
  std::vector<float> confidences;
  for (const auto& p : f.poses) poses.push_back(p.pose), confidences.push_back(p.confidence);
  // The tensor is built from the poses as received, so the side rotation applied to the drawn
  // receivers below does not alter the recorded numbers.
  const velna::Tensor tensor{{f.poses.size(), 8}, {"receiver", "x_y_z_qx_qy_qz_qw_confidence"}, pose_rows(poses, confidences)};

  auto& drawn = state.emf_drawn[static_cast<std::size_t>(side)];
  // Both old values are read before the flags are overwritten, as they decide below which meshes
  // still have to be sent. The flags are kept per side, so the first frame of one hand does not
  // suppress the other's meshes.
  const bool tx_drawn = drawn[0], rx_drawn = drawn[1];
  drawn = {true, true};  // also when the first attempt fails: the meshes are never sent twice
  auto& s = state.stream;
  if (!tx_drawn) {
    const std::string tx = base + "/emf/tx";
    if (auto r = failed(s.log_static(tx, velna::Transform3D{velna::Vec3{0, 0, 0}, std::nullopt, std::nullopt}),
                        std::string("failed to log static EMF transmitter at ") + tx);
        !r) {
      return r;
    }
    auto mesh = emf_mesh(state, true);
    if (!mesh) return std::unexpected(std::move(mesh).error());
    // The side rotation and the mesh go on a child entity, which leaves the transmitter's own
    // entity unrotated.
    const std::string body = tx + "/body";
    if (auto r = failed(s.log_static(body, velna::Transform3D{velna::Vec3{0, 0, 0}, side_rotation, std::nullopt},
                                     velna::Asset3D{std::move(*mesh), "model/stl", kTxColour}),
                        std::string("failed to log static EMF mesh at ") + body);
        !r) {
      return r;
    }
  }
  const std::string rx = base + "/emf/rx";
  if (!rx_drawn) {
    auto mesh = emf_mesh(state, false);
    if (!mesh) return std::unexpected(std::move(mesh).error());
    // The mesh is sent once, without a transform. The instance poses logged to this same path with
    // each frame then place one copy per receiver, so the two paths have to stay equal.
    if (auto r = failed(s.log_static(rx, velna::Asset3D{std::move(*mesh), "model/stl", kRxColour}),
                        std::string("failed to log static EMF mesh at ") + rx);
        !r) {
      return r;
    }
  }
  if (auto r = set_device_time(s, f.header.timestamp_us); !r) return r;
  velna::InstancePoses3D instances;
  for (const auto& p : poses) {
    instances.translations.push_back(p.position);
    // The side rotation is the right-hand factor, so it acts first, in the mesh's own axes, and
    // the receiver's orientation follows. Swapping the factors would turn the receiver about the
    // base's z axis instead.
    instances.quaternions.push_back(quat_multiply(quat_of(p.orientation), side_rotation));
  }
  if (auto r = failed(s.log(rx, instances), std::string("failed to log instanced EMF receivers at ") + rx); !r) return r;

  const velna::Vec3 half = state.model ? state.model->rx_bounds.half_extents : kRxHalfSizes;
  const velna::Vec3 centre = state.model ? state.model->rx_bounds.center : kRxCentre;
  velna::Boxes3D boxes;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const auto& q = instances.quaternions[i];
    // The box centre is an offset in mesh axes, so it needs the same rotation as the mesh before
    // the position is added. For an unrotated receiver at the origin with the default bounds, y is
    // about -0.00215 on the left and +0.00215 on the right, where the half turn flips it.
    const auto c = rotate(q, centre);
    boxes.half_sizes.push_back(half);
    boxes.centers.push_back({poses[i].position[0] + c[0], poses[i].position[1] + c[1], poses[i].position[2] + c[2]});
    boxes.quaternions.push_back(q);
    boxes.colors.push_back(emf_confidence_colour(confidences[i]));
  }
  boxes.radii = {-1.0f};
  boxes.fill_mode = velna::FillMode::MajorWireframe;
  boxes.show_labels = false;
  const std::string bounds = base + "/emf/rx_bounds";
  return failed(s.log(bounds, boxes, tensor), std::string("failed to log EMF receiver bounds at ") + bounds);
}

// Logs joints, bones and raw poses in one call to one entity. The frame id is resolved just before
// that call, so an unknown one fails with the device time set but nothing drawn.
std::expected<void, Error> log_skeleton(GloveLogState& state, const GloveSkeleton& f) {
  auto& s = state.stream;
  if (auto r = set_device_time(s, f.header.timestamp_us); !r) return r;
  std::vector<core::schemas::Pose> poses;
  std::vector<float> confidences;
  velna::Points3D points;
  for (const auto& j : f.joints) {
    poses.push_back(j.pose), confidences.push_back(j.confidence);
    points.positions.push_back(j.pose.position);
    points.colors.push_back(confidence_colour(j.confidence));
    points.labels.push_back(j.name);
  }
  points.radii = {0.005f};
  points.show_labels = false;
  const velna::Tensor tensor{{f.joints.size(), 8}, {"joint", "x_y_z_qx_qy_qz_qw_confidence"}, pose_rows(poses, confidences)};
  velna::LineStrips3D bones;
  // Each bone takes the colour of its less confident end: with ends at 0.9 and 0.4 it is coloured
  // for 0.4.
  for (const auto& [a, b] : kBones) {
    if (a >= poses.size() || b >= poses.size()) continue;  // the source delivers 21 joints; never read past fewer
    bones.strips.push_back({poses[a].position, poses[b].position});
    // fmin takes the other side's value when one is NaN.
    bones.colors.push_back(confidence_colour(std::fmin(confidences[a], confidences[b])));
  }
  auto entity = glove_frame_entity(f.header.frame_id, "hand/skeleton");
  if (!entity) return std::unexpected(std::move(entity).error());
  return failed(s.log(*entity, points, bones, tensor), "failed to log hand skeleton");
}

// The tensor holds every point, while the drawn cloud holds only the pressed ones. With 100 of 526
// points above the floor, 526 rows are recorded and 100 points appear.
std::expected<void, Error> log_point_cloud(GloveLogState& state, const GlovePointCloud& f) {
  auto& s = state.stream;
  if (auto r = set_device_time(s, f.header.timestamp_us); !r) return r;
  velna::Tensor tensor{{f.points.size(), 4}, {"point", "x_y_z_pressure"}, {}};
  tensor.data.reserve(f.points.size() * 4);
  velna::Points3D points;
  for (const auto& p : f.points) {
    tensor.data.insert(tensor.data.end(), {p.x, p.y, p.z, p.pressure});
    // The comparison is strict, so a pressure of exactly 0.03 is not drawn. This must stay after
    // the tensor insert, or the recorded rows would lose the faint points.
    if (!(std::clamp(p.pressure, 0.0f, 1.0f) > kPressureFloor)) continue;  // a NaN pressure is not drawn either
    points.positions.push_back({p.x, p.y, p.z});
    points.colors.push_back(pressure_colour(p.pressure));
  }
  points.radii = {-3.0f};
  points.flat_shading = true;
  points.show_labels = false;
  auto entity = glove_frame_entity(f.header.frame_id, "hand/tactile");
  if (!entity) return std::unexpected(std::move(entity).error());
  return failed(s.log(*entity, points, tensor), "failed to log tactile point cloud");
}

std::expected<void, Error> log_matrix(GloveLogState& state, const GloveTactileMatrix& f) {
  auto& s = state.stream;
  if (auto r = set_device_time(s, f.header.timestamp_us); !r) return r;
  const velna::Tensor tensor{{GLOVE_MATRIX_ROWS, GLOVE_MATRIX_COLUMNS}, {"row", "column"}, f.values};
  // The image takes columns before rows, while the tensor lists rows first. Both read the same
  // row-major values.
  const velna::Image image{GLOVE_MATRIX_COLUMNS, GLOVE_MATRIX_ROWS, tactile_matrix_image(f.values), true};
  return failed(s.log(kMatrixPath, image, tensor), std::string("failed to log ") + std::string(kMatrixPath));
}

}  // namespace

// Names must match exactly. "world" has no entry of its own, so data sent in that frame is
// refused.
std::expected<std::string, Error> glove_frame_path(std::string_view frame) {
  for (const auto& f : kFrames) {
    if (f.name == frame) return std::string(f.path);
  }
  return std::unexpected(Error(std::string("unsupported Zarn Glove frame id '") + std::string(frame) + "'"));
}

// For "l_wrist" and "hand/tactile" this gives "world/waist/l_wrist/hand/tactile", one of the paths
// in GLOVE_TACTILE_ENTITIES. The suffix and that list must stay in step, or the layout would no
// longer hide the cloud.
std::expected<std::string, Error> glove_frame_entity(std::string_view frame, std::string_view suffix) {
  auto path = glove_frame_path(frame);
  if (!path) return path;
  return *path + "/" + std::string(suffix);
}

// Stops at the first transform that is unsupported or fails to log; those before it in the list
// have already been sent.
std::expected<void, Error> log_glove_transforms(GloveLogState& state, std::span<const GloveTransform> transforms, bool is_static) {
  auto& s = state.stream;
  for (const auto& t : transforms) {
    // The pair is tested, not just the two names: "l_wrist" to "waist" is refused although both
    // are known frames.
    const bool known = std::ranges::any_of(kEdges, [&](const auto& e) { return e.first == t.parent && e.second == t.child; });
    if (!known) return std::unexpected(Error(std::string("unsupported Zarn Glove transform '") + t.parent + "' -> '" + t.child + "'"));
    const std::string path = glove_frame_path(t.child).value();  // every edge's child is in the tree
    const velna::Transform3D transform{t.translation, velna::Quat{t.rotation}, std::nullopt};
    if (is_static) {
      if (auto r = failed(s.log_static(path, transform), std::string("failed to log static transform at ") + path); !r) return r;
      continue;
    }
    const std::string message = std::string("failed to log transform at ") + path;
    // Each transform carries its own timestamp, so the time is set inside the loop; the other
    // streams set it once from the frame header.
    if (auto r = failed(s.set_time_timestamp_ns("device_time", glove_device_time(t.timestamp_us)), message); !r) return r;
    if (auto r = failed(s.log(path, transform), message); !r) return r;
  }
  return {};
}

std::expected<void, Error> log_glove_frame(GloveLogState& state, const GloveFrameItem& item) {
  return std::visit(
      [&](const auto& f) -> std::expected<void, Error> {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, GloveTransforms>) {
          return log_glove_transforms(state, f.transforms, false);
        } else if constexpr (std::is_same_v<T, GloveStaticTransforms>) {
          // A repeat of the last logged list sends nothing. The cache is updated only after every
          // transform went out, so a list that failed part-way is sent in full when it comes
          // again.
          if (state.static_logged && same_static(state.static_cache, f.transforms)) return {};
          if (auto r = log_glove_transforms(state, f.transforms, true); !r) return r;
          state.static_cache = f.transforms;
          state.static_logged = true;
          return {};
        } else if constexpr (std::is_same_v<T, GloveEmfPoses>) {
          return log_emf(state, f);
        } else if constexpr (std::is_same_v<T, GloveSkeleton>) {
          return log_skeleton(state, f);
        } else if constexpr (std::is_same_v<T, GlovePointCloud>) {
          return log_point_cloud(state, f);
        } else if constexpr (std::is_same_v<T, GloveTactileMatrix>) {
          return log_matrix(state, f);
        } else {
          return {};  // rejected frames and ended streams are the render loop's to report; nothing to draw
        }
      },
      item);
}

// Microseconds to nanoseconds, saturating instead of overflowing: 1500000 becomes 1500000000, and
// anything above 9223372036854775 gives the largest int64. The test divides the limit because
// multiplying first could already wrap.
std::int64_t glove_device_time(std::uint64_t timestamp_us) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (timestamp_us > static_cast<std::uint64_t>(kMax) / 1000) return kMax;
  return static_cast<std::int64_t>(timestamp_us * 1000);
}

velna::Color emf_confidence_colour(double confidence) {
  constexpr std::uint8_t kAlpha = 179;
  // NaN has to be caught here: std::max(0.0, NaN) returns 0.0, so it would otherwise get the
  // colour of a low confidence.
  if (std::isnan(confidence)) return {0, 0, 0, kAlpha};
  struct Stop {
    double at;
    double rgb[3];
  };
  static constexpr std::array<Stop, 5> kStops = {{
      {0.0, {0, 114, 178}}, {0.25, {86, 180, 233}}, {0.5, {240, 228, 66}}, {0.75, {230, 159, 0}}, {1.0, {213, 94, 0}},
  }};
  // Only the band from 0.8 to 0.92 changes the colour: at or below it the last stop is used, at or
  // above it the first. For 0.85, a is about 0.417, k is 149 and t about 0.584, which lies between
  // the third and fourth stops and gives (237, 205, 44).
  const double a = std::max(0.0, (confidence - 0.8) / 0.12);
  // Quantises to 256 levels. At the low end 1.0 * 256 is 256, which the outer min brings back to
  // 255 so that t does not exceed 1.
  const double k = std::min(std::floor((1.0 - std::min(a, 1.0)) * 256.0), 255.0);
  const double t = k / 255.0;
  // Starting at 1 and stopping at the last index keeps both seg - 1 and seg inside the table. A t
  // exactly on a stop stays in the lower segment and gets that stop's colour.
  std::size_t seg = 1;
  while (seg < kStops.size() - 1 && t > kStops[seg].at) ++seg;
  const auto& lo = kStops[seg - 1];
  const auto& hi = kStops[seg];
  // The stop positions must strictly increase, or this would divide by zero.
  const double u = (t - lo.at) / (hi.at - lo.at);
  std::array<std::uint8_t, 3> c{};
  for (std::size_t i = 0; i < 3; ++i) {
    c[i] = static_cast<std::uint8_t>(std::clamp(std::round(lo.rgb[i] + (hi.rgb[i] - lo.rgb[i]) * u), 0.0, 255.0));
  }
  return {c[0], c[1], c[2], kAlpha};
}

velna::Color confidence_colour(float confidence) {
  // Infinities turn black here as well as NaN, whereas emf_confidence_colour clamps them to an end
  // of its ramp.
  if (!std::isfinite(confidence)) return {0, 0, 0, 255};
  // The scale is inverted: confidence 1 gives entry 0, 0.5 gives 68, and 0 gives 136, which the
  // min below lowers to 135. Clamping first keeps a negative number from being cast to an unsigned
  // index.
  const float i = std::floor((1.0f - std::clamp(confidence, 0.0f, 1.0f)) * 136.0f);
  return opaque(kC136[std::min(static_cast<std::size_t>(i), kC136.size() - 1)]);
}

velna::Color pressure_colour(float pressure) {
  if (std::isnan(pressure)) return opaque(kC51[0]);
  const double x = std::clamp(static_cast<double>(pressure), 0.0, 1.0);
  // The exponential curve spends most of the ramp on light touches: 0.03 gives entry 10 and 0.1
  // already gives 28 of 50. Dividing by the curve's value at 1 makes full pressure reach exactly
  // 51, which the min below lowers to the last entry.
  const double i = std::floor((1.0 - std::exp(-8.0 * x)) / (1.0 - std::exp(-8.0)) * 51.0);
  return opaque(kC51[std::min(static_cast<std::size_t>(i), kC51.size() - 1)]);
}

std::vector<std::uint8_t> tactile_matrix_image(std::span<const float> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 4);
  for (float v : values) {
    velna::Color c{42, 42, 42, 255};
    // Exactly -1 becomes a transparent pixel. It must be tested first, since the clamp below would
    // turn it into 0 and leave it grey like other values at or below zero.
    if (v == -1.0f) {
      c = {0, 0, 0, 0};
    } else if (!(std::clamp(v, 0.0f, 1.0f) <= 0.0f)) {
      c = pressure_colour(v);
    }
    out.insert(out.end(), {c.r, c.g, c.b, c.a});
  }
  return out;
}

// Hamilton product with w stored last. The result applies b first and then a, so the order of the
// arguments matters. Nothing is normalised: the lengths multiply, and a non-unit input carries
// through.
velna::Quat quat_multiply(const velna::Quat& a, const velna::Quat& b) {
  const float ax = a[0], ay = a[1], az = a[2], aw = a[3];
  const float bx = b[0], by = b[1], bz = b[2], bw = b[3];
  return {aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx, aw * bz + ax * by - ay * bx + az * bw,
          aw * bw - ax * bx - ay * by - az * bz};
}

}  // namespace zarn::cli::viz
