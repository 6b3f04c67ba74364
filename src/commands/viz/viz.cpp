// `zarn viz`: choose and connect one glove or ZH2 hand, let its branch prepare it, start the viewer, report
// and run until Ctrl+C; every path after the connection ends by closing the device session, here.
#include "commands/viz/viz.hpp"

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/command.hpp"
#include "commands/viz/scan.hpp"
#include "console/lines.hpp"
#include "device/device_type.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "infra/process_exit.hpp"
#include "viz/model_loading/sdk_service.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli::viz {
namespace {

// The serial number given, or the one chosen among the scanned gloves and ZH2 hands; none when the list was
// left without a choice.
std::expected<std::optional<std::string>, Error> choose_viz_device(device::DeviceManager& manager, OutputMode mode,
                                                                   const VizArgs& args) {
  // A given serial number skips the scan and its filter, so its device type is first checked in
  // run_connected, after connecting.
  if (args.sn) return args.sn;
  auto rows = scan_viz_devices(manager, mode);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto chosen = device::select_device(mode, *rows, {.prompt = "Select a device"});
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Leaving the list is not an error at this level; run_viz turns the empty optional into
  // SelectionCancelled.
  if (chosen->kind != device::DeviceSelection::Kind::Selected || chosen->device == nullptr) return std::nullopt;
  return chosen->device->sn;
}

// The type gate, then the branch of the device's type.
asio::awaitable<std::expected<void, Error>> run_connected(VizRun& run) {
  // Needs a session that still holds its device, since the handle is dereferenced without a check.
  // run_viz calls this right after connecting, before anything could close it or hand it over.
  const std::uint8_t type = run.session.device()->device_type_code();
  const sdk::Device* device = run.session.sdk();
  if ((type != sdk::kDeviceGlove && type != sdk::kDeviceZh2) || device == nullptr) {
    co_return std::unexpected(Error(run.sn + " is " + std::string(device::device_type_name(type)) +
                                    "; zarn viz supports zarn_hand_2 and zarn_glove"));
  }
  if (type == sdk::kDeviceZh2) co_return co_await run_hand_branch(run, *device);
  co_return co_await run_glove_branch(run, *device);
}

}  // namespace

VizSession::VizSession(device::DeviceManager& manager, device::DeviceHandle device)
    : manager_(manager), device_(std::move(device)) {}

// Covers exits that skip the explicit close in run_viz, such as an exception. After a close or a
// hand-over it finds a null handle and does nothing.
VizSession::~VizSession() { close(); }

// The pointer is borrowed from the handle, so it must not be used after close().
const sdk::Device* VizSession::sdk() const { return device_ ? device_->sdk() : nullptr; }

void VizSession::close() {
  // std::exchange empties the member before the closing call starts, so a repeated close() finds
  // null and the device is closed once.
  if (device_) device::close_device_session(manager_, std::exchange(device_, nullptr));
}

// Leaves the session empty, so its own close() and destructor no longer touch the device and the
// new owner must close it.
device::DeviceHandle VizSession::hand_over() { return std::exchange(device_, nullptr); }

// Races the load against Ctrl+C and gives three outcomes: an error, an empty optional for an
// interruption, or the model. Callers have to test the optional separately, because an
// interruption is reported as a success.
asio::awaitable<std::expected<std::optional<LoadedVizModel>, Error>> load_model_or_interrupt(
    const VizRun& run, std::uint8_t device_type, std::optional<HandSide> side, VizModelKind kind,
    const VizConfig& config) {
  // Listening starts before the load is spawned, so a press is noticed from the load's first
  // moment.
  auto ctrl_c = rt::CtrlC::listen();
  if (!ctrl_c) co_return std::unexpected(Error("failed to listen for Ctrl+C: " + ctrl_c.error().message()));
  auto load = rt::spawn(load_viz_model(run.models, run.sn, device_type, side, kind, config));
  auto event = co_await rt::select_random(ctrl_c->on_press(), load.on_join());
  // The index follows the argument order of the select: 0 is the key press, 1 the finished load.
  if (event.index() == 0) {
    // The load is abandoned where it stands; a download still running must not hold up the exit.
    load.abort();
    infra::set_exit_without_waiting();
    console::write_stderr("interrupted, disconnecting...\n");
    co_return std::optional<LoadedVizModel>{};
  }
  auto joined = std::move(std::get<1>(event));
  // Two layers of failure are unwrapped in turn: first the task itself not completing, then the
  // error that load_viz_model returned.
  if (!joined) co_return std::unexpected(Error("model loading failed: " + joined.error().message()));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  if ((*joined)->standard && run.mode == OutputMode::Human) {
    console::print_warning("Using a standard model for visualization.");
  }
  co_return std::optional<LoadedVizModel>(std::move(**joined));
}

void warn_if_backlogged(bool backlogged) {
  if (backlogged) {
    console::print_warning("Velna was backlogged; pending visualization frames were discarded during shutdown.");
  }
}

void print_running_hint(bool exposed) {
  if (exposed) console::print_warning("LAN access has no authentication or TLS; use a trusted network only.");
  console::write_stderr("Press Ctrl+C to stop.\n");
}

std::expected<std::optional<IpAddress>, Error> bind_address(const VizArgs& args) {
  // No option gives a success holding an empty optional, which is distinct from the error for an
  // address that does not parse.
  if (!args.bind) return std::optional<IpAddress>{};
  auto parsed = IpAddress::parse(*args.bind);
  if (!parsed) return std::unexpected(Error("invalid bind address: " + *args.bind));
  return parsed;
}

}  // namespace zarn::cli::viz

namespace zarn::cli {

CommandResult run_viz(CommandEnv& env, const VizArgs& args) {
  auto& manager = device_manager(env);
  auto sn = viz::choose_viz_device(manager, env.output_mode, args);
  if (!sn) return std::unexpected(std::move(sn.error()));
  if (!*sn) return std::unexpected(Error(SelectionCancelled{}));
  TargetArgs target;
  target.sn = **sn;
  auto connected = device::connect_with_spinner({manager, env.output_mode}, target, "viz");
  if (!connected) return std::unexpected(std::move(connected.error()));

  // From here the session owns the connection, so each later exit closes it.
  viz::VizSession session(manager, std::move(*connected));
  // `run` refers to `args` and `session` instead of copying them, so both must outlive the flow.
  // They do, as block_on returns before this function does.
  viz::VizRun run{.args = args, .mode = env.output_mode, .sn = **sn, .session = session,
                  .models = viz::sdk_model_asset_service()};
  auto flow = viz::run_connected(run);
  std::expected<void, Error> ended;
  // A runtime that is already current is reused; otherwise a multi-threaded one is made just for
  // this call and destroyed when the statement ends.
  if (auto runtime = rt::Runtime::current()) {
    ended = runtime->block_on(std::move(flow));
  } else {
    ended = (*rt::Runtime::multi_thread())->block_on(std::move(flow));
  }
  // Closes before the result is looked at, so the device is disconnected on success and failure
  // alike. If a branch handed the device over, this does nothing.
  session.close();
  if (!ended) return std::unexpected(std::move(ended.error()));
  return ExitCode{0};
}

}  // namespace zarn::cli
