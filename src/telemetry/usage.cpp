/*
 * Builds the front end's usage events and hands them to the SDK's telemetry. A command's record is
 * made from its parsed arguments before it runs, is held by the caller meanwhile, and comes back
 * by value to finish_command_event, which fills in the outcome and the time and emits it.
 * Subscription sessions go straight to the SDK in one step. Nothing is kept here between calls, so
 * the caller has to register the application context first and flush last.
 */
#include "telemetry/usage.hpp"

#include <cstdlib>
#include <limits>

#include "build_info.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"

namespace zarn::cli::telemetry {
namespace {

namespace sdk_tm = sdk::telemetry;

// The first field set wins, in this order: a target with both a serial number and an address
// counts as "sn". Only the kind leaves this function, not the value the user typed.
std::string target_kind(const TargetArgs& t) {
  if (t.sn) return "sn";
  if (t.address) return "address";
  if (t.handedness) return "handedness";
  return "auto";
}

std::string_view mode_text(OutputMode mode) {
  switch (mode) {
    case OutputMode::Human: return "human";
    case OutputMode::Json: return "json";
    case OutputMode::Jsonl: return "jsonl";
  }
  return "human";
}

// The command word and the target kind of each command.
std::pair<std::string, std::string> command_and_target(const Commands& command) {
  // The branch is picked at compile time for each alternative of Commands. A new command type
  // without a branch here falls to the last one and stops the build at its static_assert.
  return std::visit(
      [](const auto& a) -> std::pair<std::string, std::string> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, DevicesArgs>) return {"devices", "none"};
        else if constexpr (std::is_same_v<T, PingArgs>) return {"ping", target_kind(a.target)};
        else if constexpr (std::is_same_v<T, ResourcesArgs>) return {"resources", target_kind(a.target)};
        else if constexpr (std::is_same_v<T, GetArgs>) return {"get", target_kind(a.target)};
        else if constexpr (std::is_same_v<T, SetArgs>) return {"set", target_kind(a.target)};
        else if constexpr (std::is_same_v<T, SubArgs>) return {"sub", target_kind(a.target)};
        else if constexpr (std::is_same_v<T, UpgradeArgs>) return {"upgrade", a.rollback ? "sn" : target_kind(a.target)};
        else if constexpr (std::is_same_v<T, VizArgs>) return {"viz", a.sn ? "sn" : "auto"};
        else if constexpr (std::is_same_v<T, DoctorArgs>) return {"doctor", a.list ? "none" : target_kind(a.target)};
        else if constexpr (std::is_same_v<T, LogsArgs>) return {"logs", "none"};
        else if constexpr (std::is_same_v<T, CalibArgs>) {
          // Hand-model calibration takes a full target, so its kind is worked out; every other
          // calib subcommand is reported as "sn".
          if (const auto* ik = std::get_if<calib::IkArgs>(&a.command)) return {"calib", target_kind(ik->target)};
          return {"calib", "sn"};
        } else if constexpr (std::is_same_v<T, UserArgs>) return {"user", "none"};
        else if constexpr (std::is_same_v<T, UpdateArgs>) return {"update", "none"};
        else if constexpr (std::is_same_v<T, RecordArgs>) return {"record", "none"};
        else {
          // `completions` is answered before telemetry starts: reaching this is a fault of the dispatcher.
          static_assert(std::is_same_v<T, Completions>);
          std::abort();
        }
      },
      command);
}

}  // namespace

void register_app_context() {
  // The environment is read first and the three fields are set over it, so it cannot change the
  // source, the version or the notice.
  sdk_tm::TelemetryConfig config = sdk_tm::telemetry_config_from_env();
  config.source = "cli";
  config.version = std::string(build_info().version);
  config.show_privacy_notice = true;
  sdk_tm::set_app_context(std::move(config));
}

CliCommand telemetry_track_command(const Commands& command, OutputMode mode) {
  auto [word, target] = command_and_target(command);
  return CliCommand{.command = std::move(word), .target_kind = std::move(target),
                    .output_mode = std::string(mode_text(mode))};
}

void finish_command_event(CliCommand record, std::uint8_t exit_code, std::chrono::nanoseconds elapsed) {
  record.exit_code = exit_code;
  // Any code but 0 is "fail", so a cancelled run that ends with 130 counts as one too.
  record.result = exit_code == 0 ? "success" : "fail";
  record.duration_ms = duration_ms(elapsed);
  sdk_tm::emit_cli_command(std::move(record), std::nullopt);
}

void track_sub_session(std::string topic, std::optional<std::uint64_t> count) {
  sdk_tm::emit_cli_sub_session(sdk_tm::CliSubSession{.topic = std::move(topic), .frames = count}, std::nullopt);
}

std::uint64_t duration_ms(std::chrono::nanoseconds elapsed) {
  // Without this check a negative count would wrap in the unsigned cast to a huge duration. Above
  // zero the division drops the rest: 1'999'999 ns gives 1 and 999'999 ns gives 0.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(elapsed.count() / 1'000'000);
}

void flush() { sdk_tm::flush_telemetry(); }

}  // namespace zarn::cli::telemetry
