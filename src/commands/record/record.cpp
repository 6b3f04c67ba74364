// `zarn record`: `list` reads the run directories; `teleop` finds the glove and the hand of a running
// teleoperation, attaches to both read-only, records (run.cpp) and detaches again.
#include <cstdlib>
#include <thread>

#include "commands/command.hpp"
#include "commands/record/history.hpp"
#include "commands/record/run.hpp"
#include "console/step_spinner.hpp"
#include "device/select.hpp"
#include "device/sdk_manager.hpp"
#include "device/session.hpp"

namespace zarn::cli::record {
namespace {

constexpr std::string_view kHandLabel = "teleop_record_hand";
constexpr std::string_view kGloveLabel = "teleop_record_glove";
constexpr std::uint8_t kHandType = 2;
constexpr std::uint8_t kGloveType = 1;

// Test settings: a finish held open this many milliseconds (so that a second signal lands in it), and the
// progress period in place of the terminal's.
constexpr const char* kSlowFinishVar = "ZARN_CLI_TEST_RECORD_SLOW_FINISH_MS";
constexpr const char* kProgressPeriodVar = "ZARN_CLI_TEST_RECORD_PROGRESS_MS";

std::optional<std::chrono::milliseconds> millis_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0) return std::nullopt;
  return std::chrono::milliseconds(n);
}

recording::RecorderHooks test_hooks() {
  recording::RecorderHooks hooks;
  if (auto hold = millis_from_env(kSlowFinishVar)) {
    auto file = std::make_shared<recording::mcap::FileHooks>();
    file->sync = [hold = *hold](recording::mcap::SyncKind kind) {
      if (kind == recording::mcap::SyncKind::File) std::this_thread::sleep_for(hold);
      return 0;
    };
    hooks.file = std::move(file);
  }
  return hooks;
}

// Both attachments, closed glove first, whatever the recording returned.
struct Attached {
  device::DeviceManager& manager;
  device::DeviceHandle hand;
  device::DeviceHandle glove;

  ~Attached() {
    if (glove) device::close_device_session_by_label(manager, kGloveLabel, std::move(glove));
    if (hand) device::close_device_session_by_label(manager, kHandLabel, std::move(hand));
  }
};

CommandResult record_teleop(CommandEnv& env, const TeleopArgs& args) {
  auto& manager = device_manager(env);

  console::StepSpinner finding(env.output_mode, "Finding the active teleoperation pair");
  auto scan = device::scan_devices(manager);
  if (!scan) {
    finding.abandon();
    return std::unexpected(scan.error());
  }
  finding.finish("Devices found");
  auto serials = pick_teleop_devices(env.output_mode, *scan, args.glove, args.hand);
  if (!serials) return std::unexpected(serials.error());

  console::StepSpinner attaching(env.output_mode, "Attaching to Hand 2 and Glove (read-only)");
  Attached attached{manager, nullptr, nullptr};
  auto hand = device::attach_teleop_endpoint(manager, serials->hand, kHandLabel, kHandType);
  if (!hand) {
    attaching.abandon();
    return std::unexpected(hand.error());
  }
  attached.hand = std::move(*hand);
  auto glove = device::attach_teleop_endpoint(manager, serials->glove, kGloveLabel, kGloveType);
  if (!glove) {
    attaching.abandon();
    return std::unexpected(glove.error());  // the hand is detached on the way out
  }
  attached.glove = std::move(*glove);
  attaching.finish("Attached to Hand 2 and Glove (read-only)");
  auto* sdk_backed = dynamic_cast<device::SdkDeviceManager*>(&manager);
  if (sdk_backed == nullptr || attached.glove->sdk() == nullptr || attached.hand->sdk() == nullptr) {
    return std::unexpected(Error("record teleop needs devices of the SDK's device manager"));
  }

  RecordSession session{.mode = env.output_mode,
                        .manager = sdk_backed->sdk_manager(),
                        .pair = TeleopPair{*attached.glove->sdk(), *attached.hand->sdk()},
                        .hooks = test_hooks(),
                        .progress_period = millis_from_env(kProgressPeriodVar),
                        .io = {}};
  return run_record_flow(session);
}

}  // namespace
}  // namespace zarn::cli::record

namespace zarn::cli {

CommandResult run_record(CommandEnv& env, const RecordArgs& args) {
  if (const auto* list = std::get_if<record::ListArgs>(&args.command)) {
    return record::list_recording_history(env.output_mode, list->days);
  }
  return record::record_teleop(env, std::get<record::TeleopArgs>(args.command));
}

}  // namespace zarn::cli
