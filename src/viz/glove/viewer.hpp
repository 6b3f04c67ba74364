#pragma once
// The glove viewer: opens the live stream, sends the layout, serves the page, logs the static world and waist
// offset and hands back the state every glove frame is drawn through. `flush_glove_viewer` ends it.
//
//   auto viewer = start_glove_viewer({sn, lan, bind, open_browser}, config, model);
//   ... log_glove_frame(viewer->log, item) per render tick ...
//   bool backlogged = flush_glove_viewer(std::move(*viewer));

#include <expected>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "viz/config.hpp"
#include "viz/endpoint.hpp"
#include "viz/glove/scene.hpp"
#include "viz/ip_address.hpp"
#include "viz/model/glove.hpp"
#include "viz/web.hpp"

namespace zarn::cli::viz {

struct GloveViewer {
  ViewerStream live;  // the stream and its data server (none over a test sink)
  GloveLogState log;  // draws into the same stream
  std::optional<WebViewer> web;
  std::string url;    // the page's, for the start-up report
  bool lan = false;   // the viewer address is not a loopback address
};

struct GloveViewerArgs {
  std::string serial_number;
  bool lan = false;
  std::optional<IpAddress> bind;
  bool open_browser = true;
};

// The layout and the static scene on any stream, then a flush until all is delivered.
std::expected<void, Error> write_glove_viewer_start(velna::RecordingStream& stream);

std::expected<GloveViewer, Error> start_glove_viewer(const GloveViewerArgs& args, const VizConfig& config,
                                                     std::optional<GloveVizModel> model);

// Not a loopback address: the page is reachable from other machines.
bool glove_viewer_lan(const IpAddress& address);

// True when the flush did not complete within 250 ms or failed: what the stream still holds is then discarded.
bool flush_glove_viewer(GloveViewer viewer);

}  // namespace zarn::cli::viz
