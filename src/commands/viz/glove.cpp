// The glove branch of `zarn viz`: the hand side, the model, the six viewer streams and the source that owns
// them (and, from then on, the device session), the viewer, the report, the render loop, then stop and flush.
#include "commands/viz/viz.hpp"

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "console/lines.hpp"
#include "report/viz.hpp"
#include "viz/glove/source.hpp"
#include "viz/glove/viewer.hpp"
#include "viz/stream_rate.hpp"
#include "zarn/runtime/signal.hpp"

namespace zarn::cli::viz {
namespace {

std::optional<HandSide> side_of(std::string_view text) {
  if (text == "left") return HandSide::Left;
  if (text == "right") return HandSide::Right;
  return std::nullopt;
}

std::string side_text(std::optional<HandSide> side) {
  if (!side) return "unknown";
  return *side == HandSide::Left ? "left" : "right";
}

}  // namespace

asio::awaitable<std::expected<void, Error>> run_glove_branch(VizRun& run, const sdk::Device& device) {
  const VizSinks sinks = VizSinks::console();
  const std::optional<HandSide> side = side_of(read_glove_hand_side(device, sinks));
  const VizConfig config = make_viz_config();
  auto loaded = co_await load_model_or_interrupt(run, 1, side, VizModelKind::Glove, config);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::expected<void, Error>{};
  GloveVizModel model = std::get<GloveVizModel>(std::move((*loaded)->model));
  const std::string reported_side = side_text((*loaded)->side ? (*loaded)->side : side);

  auto streams = subscribe_glove_streams(device);
  if (!streams) co_return std::unexpected(std::move(streams.error()));
  // From here on the source owns the session: stopping it closes the device.
  GloveStreamSource source =
      make_glove_source(std::move(*streams), run.session.manager(), run.session.hand_over(), config, sinks);

  auto bind = bind_address(run.args);
  if (!bind) {
    co_await stop_glove_source(source);
    co_return std::unexpected(std::move(bind.error()));
  }
  auto viewer = start_glove_viewer({run.sn, run.args.lan, *bind, !run.args.no_open}, config, std::move(model));
  if (!viewer) {
    co_await stop_glove_source(source);
    co_return std::unexpected(std::move(viewer.error()));
  }
  if (auto reported = report::emit_viz_startup_report(run.mode, run.sn, reported_side, viewer->url, viewer->lan);
      !reported) {
    co_await stop_glove_source(source);
    warn_if_backlogged(flush_glove_viewer(std::move(*viewer)));
    co_return std::unexpected(std::move(reported.error()).context("failed to write viz startup report"));
  }
  print_running_hint(viewer->lan);

  // A listener that cannot be made ends the loop at once with that error.
  GloveCtrlC ctrl_c = rt::CtrlC::listen();
  auto end = co_await run_glove_render_loop(source, glove_viewer_logger(viewer->log), ctrl_c,
                                            duration_from_rate(config.render_rate_hz), sinks);
  co_await stop_glove_source(source);
  warn_if_backlogged(flush_glove_viewer(std::move(*viewer)));
  co_return end.result();
}

}  // namespace zarn::cli::viz
