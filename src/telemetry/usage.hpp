#pragma once
// The front end's usage events, handed to the SDK's telemetry: the application context, one event per command
// after it has run, one per subscription session. Nothing here fails or blocks on the network; every event is
// dropped while telemetry is off.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "console/output_mode.hpp"
#include "grammar/cli.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::cli::telemetry {

using sdk::telemetry::CliCommand;

// "cli" and the front end's version, with the configuration the environment gives; once per process, before the
// first event.
void register_app_context();

// The record of the command before it runs: its word, the kind of its device target and the output mode; result
// "success", exit code 0 and duration 0 until finish_command_event. `completions` has no record.
CliCommand telemetry_track_command(const Commands& command, OutputMode mode);

// Completes the record (exit code, "success" for 0 and "fail" otherwise, duration) and sends
// "behavior.cli_command".
void finish_command_event(CliCommand record, std::uint8_t exit_code, std::chrono::nanoseconds elapsed);

// "behavior.cli_sub_session" for the topic, with the frame count when one was given.
void track_sub_session(std::string topic, std::optional<std::uint64_t> count);

// Whole milliseconds, truncated; a negative span is 0.
std::uint64_t duration_ms(std::chrono::nanoseconds elapsed);

// Waits at most five seconds for the telemetry worker to write what it holds.
void flush();

}  // namespace zarn::cli::telemetry
