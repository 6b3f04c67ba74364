#pragma once
// What a test scripts of a device's telemetry, in the text forms of the start options and control lines
// (zarn-sim --help lists them): event-stream packets, ring contents, the telemetry switches, and the health-code
// frames of "hms_codes".
//
//   id=0xff01,node=2,seq=5,flags=8,payload=0a0b   one record (ts=N|unsynced, active_min=N; ring: marker=N)
//   id=0xff03,seq=2;id=0xff03,seq=3,flags=1       a packet of two records
//   raw=HEX                                       record bytes of any length (a packet: wrapped as a byte list)
//   packet=HEX                                    a packet's bytes exactly, not even a byte list
//   component=5,code=0x2003,fault_rising,power_on_s=700,power_on_total_s=7200,fault_free_sec=600,last_fall_s=50
//                                                 one health-code frame (also "5:0x2003"; nothing: healthy)
//   missed=3,before_power_off=7:0x3001,before_power_off_missed=1,truncated=5
//                                                 its lists and counters beyond the active codes
//   overflow=2;component=20,code=0x0102,active,count=3,first_active_us=5000000,last_active_us=6000000,last_cleared_us=0
//                                                 a glove's error history "hms_history": its counters, then entries
//
//   auto t = zarn::sim::fit_telemetry(model, {.packets = {*parse_event_packet("id=0xff01")}});
//   zarn::sim::fit_hms_frames(model, {*parse_hms_frame("component=5,code=0x2003,fault_rising")});
//   zarn::sim::subscriptions(model, "hms_codes")   // how often a host subscribed to it

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/device_info.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn/sim/flash_log.hpp"
#include "zarn/sim/telemetry_ring.hpp"

namespace zarn::sim {

// One live-stream packet: its records, raw record bytes, or a packet given whole.
std::expected<std::vector<std::uint8_t>, std::string> parse_event_packet(std::string_view fields);
// Bytes of the ring: records (marker 24 unless given) or raw bytes.
std::expected<std::vector<std::uint8_t>, std::string> parse_ring_contents(std::string_view fields);
std::expected<core::schemas::HmsCodesFrame, std::string> parse_hms_frame(std::string_view fields);
std::expected<core::schemas::HmsErrorHistory, std::string> parse_hms_history(std::string_view fields);

// The telemetry of every device type: the capability, the live stream and the ring, each of which a switch
// leaves out, with the packets the stream sends once a host subscribes and the ring's bytes.
struct TelemetrySetup {
  bool capability = true;  // "no-capability": no "telemetry/capability"
  bool events = true;      // "no-events": no "telemetry/events"
  bool ring = true;        // "no-ring": no head, chunk_req, chunk
  std::vector<std::uint8_t> capability_reply = {1};  // "capability=HEX": what its GET answers
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint8_t> ring_image;
};
// A switch of the setup ("no-capability", "no-events", "no-ring", "capability=HEX"); an error text names it.
std::optional<std::string> apply_telemetry_switch(TelemetrySetup& setup, std::string_view name);
inline constexpr std::string_view kTelemetrySwitchesHelp = "no-capability, no-events, no-ring, capability=HEX";

struct FittedTelemetry {
  std::shared_ptr<TelemetryEvents> events;  // null without the stream
  std::shared_ptr<FlashLog> ring;           // null without the ring; its faults are the flash log's switches
};
std::expected<FittedTelemetry, std::string> fit_telemetry(DeviceModel& model, const TelemetrySetup& setup);
std::optional<FittedTelemetry> fitted_telemetry(const DeviceModel& model);

// "hms_codes" (added at `hz` when the model lacks it) playing the frames in order to each stream, one a sample,
// then the frames send_health_frame gives, then the last frame again and again (its fault no longer rising).
std::expected<void, std::string> fit_hms_frames(DeviceModel& model, std::vector<core::schemas::HmsCodesFrame> frames,
                                                std::uint16_t hz = 1);
// A device's edge: the frame goes out once, with the next sample (of whichever stream takes it first), and then
// repeats with `fault_rising` false. On a topic fit_hms_frames did not script, it is only the frame repeated.
std::expected<void, std::string> send_health_frame(DeviceModel& model, core::schemas::HmsCodesFrame frame);
// How many times a host subscribed to the topic since it was fitted by fit_hms_frames or fit_telemetry
// ("hms_codes", "telemetry/events"); 0 for a topic they did not fit.
std::size_t subscriptions(const DeviceModel& model, std::string_view path);

// The control lines of telemetry: "hms-frame FIELDS" (and the older "hms-codes C:CODE,..."), "telemetry-event FIELDS",
// "telemetry-ring FIELDS" (appends; a new session id), "telemetry-fault RULE", "subscriptions PATH". The answer
// line, or nothing for a command that is not one of these.
std::optional<std::string> run_telemetry_command(DeviceModel& model, std::string_view cmd, std::string_view arg);

}  // namespace zarn::sim
