#pragma once
// The ZH2 hand viewer: opens the live stream, writes the static scene (axes, model meshes and fixed
// transforms, fingertip taxel geometry, the chart's series styles), sends the layout, serves the page and
// hands back the handle the frame logging writes through. `flush_hand_viewer` ends it.
//
//   auto viewer = start_hand_viewer({sn, lan, bind, open_browser}, config, model, decoders, tactile);
//   ... log_hand_frame(*viewer, input) per render tick ...
//   bool backlogged = flush_hand_viewer(std::move(*viewer));

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "error/error.hpp"
#include "viz/config.hpp"
#include "viz/endpoint.hpp"
#include "viz/ip_address.hpp"
#include "viz/model/hand.hpp"
#include "viz/tactile/fingertip_decoder.hpp"
#include "viz/web.hpp"
#include "zarn/velna/data_server.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::cli::viz {

using FingertipDecoders = std::array<std::optional<FingertipDecoder>, 5>;

// A finger's geometry as last logged: whether a decoder was there, and its digest.
struct LoggedGeometry {
  bool present = false;
  std::uint32_t digest = 0;
  friend bool operator==(const LoggedGeometry&, const LoggedGeometry&) = default;
};

// A finger's last logged reading.
struct LoggedReading {
  std::uint32_t digest = 0;
  std::uint32_t seq = 0;
  friend bool operator==(const LoggedReading&, const LoggedReading&) = default;
};

struct HandViewer {
  ViewerStream live;  // the stream and its data server (none over a test sink)
  std::optional<WebViewer> web;
  std::optional<std::uint64_t> time_origin_us;
  std::optional<std::uint64_t> last_joint_stamp;
  std::array<LoggedGeometry, 5> logged_geometry{};
  std::array<std::optional<LoggedReading>, 5> logged_readings{};
  VizConfig config;  // the pose eye mirrored for a left hand
  bool exposed = false;  // the viewer address is not a loopback address
};

struct HandViewerArgs {
  std::string serial_number;
  bool lan = false;
  std::optional<IpAddress> bind;
  bool open_browser = true;
};

// The configuration copy: a left hand's pose eye looks from +y.
VizConfig hand_viewer_config(const VizConfig& config, HandSide side);

// Steps after the stream is open: the static scene, the panels, the chart window check and the layout.
// Returns the logged geometry per finger.
std::expected<std::array<LoggedGeometry, 5>, Error> write_hand_viewer_start(velna::RecordingStream& stream, const std::string& application_id,
                                                                            const std::string& serial_number, const VizConfig& config,
                                                                            const HandVizModel& model, const FingertipDecoders& decoders,
                                                                            bool tactile);

std::expected<HandViewer, Error> start_hand_viewer(const HandViewerArgs& args, const VizConfig& config, const HandVizModel& model,
                                                   const FingertipDecoders& decoders, bool tactile);

std::expected<void, Error> log_fingertip_geometry(velna::RecordingStream& stream, const VizConfig& config, std::size_t finger,
                                                  const FingertipDecoder& decoder);
std::expected<void, Error> log_fingertip_bounds(velna::RecordingStream& stream, const VizConfig& config, std::size_t finger,
                                                const FingertipDecoder& decoder);

// True when the flush did not complete within the shutdown flush timeout (or failed): what the stream still
// holds is then discarded at once.
bool flush_hand_viewer(HandViewer viewer);

}  // namespace zarn::cli::viz
