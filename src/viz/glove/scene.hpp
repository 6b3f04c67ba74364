#pragma once
// Drawing the glove's frames into the live stream: every frame name has one fixed place under "world/waist";
// transforms, EMF receivers (meshes once per side, then poses and boxes), the skeleton, the tactile point cloud
// and the raw tactile matrix, each with its raw numbers beside it as a tensor.
//
//   GloveLogState state{stream, std::nullopt};
//   if (auto r = log_glove_frame(state, item); !r) ...  // the render loop stops on the first error

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "viz/glove/frame.hpp"
#include "viz/model/glove.hpp"
#include "zarn/velna/scene.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::cli::viz {

enum class GloveSide : std::uint8_t { Left, Right };

struct GloveLogState {
  velna::RecordingStream stream;
  std::optional<GloveVizModel> model;  // none: the SDK's built-in meshes
  // The last static transforms logged (none before the first).
  std::vector<GloveTransform> static_cache;
  bool static_logged = false;
  // Per side: the transmitter drawn, the receivers drawn.
  std::array<std::array<bool, 2>, 2> emf_drawn{};
  // Both are used from the one render task only, hence no lock.

  GloveLogState(velna::RecordingStream s, std::optional<GloveVizModel> m) : stream(std::move(s)), model(std::move(m)) {}
};

// "{frame path}/{suffix}"; a name outside the frame tree fails.
std::expected<std::string, Error> glove_frame_entity(std::string_view frame, std::string_view suffix);
// The entity path of a frame name of the tree.
std::expected<std::string, Error> glove_frame_path(std::string_view frame);

std::expected<void, Error> log_glove_transforms(GloveLogState& state, std::span<const GloveTransform> transforms, bool is_static);
std::expected<void, Error> log_glove_frame(GloveLogState& state, const GloveFrameItem& item);

// Frame time in µs as nanoseconds, the largest signed 64-bit value when the product overflows.
std::int64_t glove_device_time(std::uint64_t timestamp_us);

// The EMF boxes' ramp from blue (confident) to vermilion; alpha 179.
velna::Color emf_confidence_colour(double confidence);
velna::Color confidence_colour(float confidence);  // table C136, alpha 255
velna::Color pressure_colour(float pressure);      // table C51, alpha 255
// 31 x 24 RGBA8 pixels, one per value in order.
std::vector<std::uint8_t> tactile_matrix_image(std::span<const float> values);

// The quaternion product a * b (x, y, z, w).
velna::Quat quat_multiply(const velna::Quat& a, const velna::Quat& b);

}  // namespace zarn::cli::viz
