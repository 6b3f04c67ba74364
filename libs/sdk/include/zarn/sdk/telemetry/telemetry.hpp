#pragma once
// Starting telemetry and handing events to it. Until set_app_context has run (without the disable switch) every
// operation here does nothing; no operation ever fails towards its caller.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "zarn/sdk/telemetry/config.hpp"

namespace zarn::sdk::telemetry {

// Starts telemetry for the process once (notice, identity, queue, upload worker; waits up to 5 s for the worker)
// and emits "behavior.sdk_init". Later calls only emit that event again.
void set_app_context(TelemetryConfig config);

bool telemetry_initialized();

// What the firmware upgrade asks before it exports the device's telemetry events.
struct DeviceTelemetryGate {
  bool engine_initialized = false;  // telemetry_initialized()
  bool device_enabled = false;      // device_telemetry_enabled()
  friend bool operator==(const DeviceTelemetryGate&, const DeviceTelemetryGate&) = default;
};
// Keeps no state: the environment is read at every call.
DeviceTelemetryGate device_telemetry_gate();
// Initialised with a non-empty analytics key.
bool telemetry_upload_enabled();

// Writes the event into the on-disk queue at once, on the calling thread.
void track_event(std::string_view name, const nlohmann::ordered_json& properties);
// Hands the event to the upload worker, which writes events in batches; written at once when no worker runs.
// Discarded after flush_telemetry.
void track_event_async(std::string_view name, const nlohmann::ordered_json& properties);

// Asks the worker to write what it holds and stop, and waits at most 5 s. The last telemetry call of a process.
void flush_telemetry();

}  // namespace zarn::sdk::telemetry
