/*
 * Brings the glove viewer up and takes it down again. Start-up opens the data stream, sends the
 * layout, serves the page, then logs the static world and waits for delivery; the first failing
 * step returns its error and the locals already made are destroyed. The log state draws through
 * the same stream as the static scene. Shutdown takes the viewer by value, ends the page first and
 * then gives the stream a bounded flush.
 */
#include "viz/glove/viewer.hpp"

#include <chrono>
#include <utility>

#include "viz/glove/blueprint.hpp"
#include "viz/scene.hpp"

namespace zarn::cli::viz {
namespace {

constexpr std::chrono::milliseconds kGloveFlushInterval{16};
constexpr std::chrono::milliseconds kGloveShutdownFlush{250};

// Despite its name it passes success through; only a failed result is wrapped, with `message` on
// top and the stream's own error as the cause.
std::expected<void, Error> viewer_failed(const velna::Result<void>& r, const char* message) {
  if (r) return {};
  return std::unexpected(Error::caused_by(message, Error(r.error().message())));
}

std::expected<void, Error> log_glove_world(velna::RecordingStream& stream) {
  if (auto r = viewer_failed(stream.log_static("world", velna::ViewCoordinates::right_forward_up()),
                             "failed to log the Zarn world coordinate system");
      !r) {
    return r;
  }
  // With the axes set to right, forward, up, the third component lifts the waist by 0.1; the
  // glove's frame paths lie below this entity.
  const velna::Transform3D waist{velna::Vec3{0, 0, 0.1f}, std::nullopt, std::nullopt};
  return viewer_failed(stream.log_static("world/waist", waist), "failed to log the Zarn waist offset");
}

}  // namespace

std::expected<void, Error> write_glove_viewer_start(velna::RecordingStream& stream) {
  if (auto r = build_glove_layout(stream); !r) return r;
  if (auto r = log_glove_world(stream); !r) return r;
  return logged(stream.flush());
}

std::expected<GloveViewer, Error> start_glove_viewer(const GloveViewerArgs& args, const VizConfig& config,
                                                     std::optional<GloveVizModel> model) {
  if (auto r = check_viewer_enabled(); !r) return std::unexpected(std::move(r).error());
  auto address = resolve_viewer_address(args.lan, args.bind);
  if (!address) return std::unexpected(std::move(address).error());
  // Opened before the page server, which needs the stream's grpc_url.
  auto live = open_viewer_stream("Zarn Glove " + args.serial_number, *address, kGloveFlushInterval, config.grpc_memory_limit);
  if (!live) return std::unexpected(std::move(live).error());
  if (auto r = build_glove_layout(live->stream); !r) return std::unexpected(std::move(r).error());
  auto web = start_web_viewer(*address, {live->grpc_url}, args.open_browser);
  if (!web) return std::unexpected(std::move(web).error().context("failed to start Velna's official Web Viewer"));
  // Copied out now because `web` is moved into the result below.
  std::string url = web->url();
  GloveLogState log(live->stream, std::move(model));
  if (auto r = log_glove_world(live->stream); !r) return std::unexpected(std::move(r).error());
  // Unbounded: the page must find the world frame before the first glove frame is drawn.
  if (auto r = logged(live->stream.flush()); !r) return std::unexpected(std::move(r).error());
  // Judged from the resolved address, not from args.lan, so an explicit bind address counts too.
  const bool lan = glove_viewer_lan(*address);
  return GloveViewer{std::move(*live), std::move(log), std::move(*web), std::move(url), lan};
}

bool glove_viewer_lan(const IpAddress& address) { return !address.is_loopback(); }

bool flush_glove_viewer(GloveViewer viewer) {
  viewer.web.reset();  // stops the page's server and joins its thread
  // Waits at most 250 ms, so a stalled connection can't hold up the exit.
  const auto status = viewer.live.stream.flush_for(kGloveShutdownFlush);
  // Returning drops the stream either way: after a completed flush nothing is left, otherwise what it still
  // holds is discarded without waiting.
  return status.outcome != velna::FlushOutcome::Completed;
}

}  // namespace zarn::cli::viz
