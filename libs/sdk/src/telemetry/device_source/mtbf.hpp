#pragma once
// MTBF tracking from a device's health-code frames: one process-wide entry per serial number, owned by the
// registration (its generation) that started it. A report goes out at each frame that raises reported codes, and
// once at the close when the device was healthy at its last frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/device_info.hpp"
#include "zarn/sdk/manager/connection_telemetry.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::sdk::telemetry::device_source {

inline constexpr std::uint8_t kFamilyHand2 = 0x01;
inline constexpr std::uint8_t kFamilyGlove = 0x11;

// The frame's codes as texts ("11-05-2003"), in order, without code 0 and without the family catalog's Warning and
// test entries; codes the catalog lacks stay.
std::vector<std::string> reported_codes(std::uint8_t family, const core::schemas::HmsCodesFrame& frame);

// Creates the entry, or replaces one of a lower generation; leaves an equal or higher one alone.
void mtbf_start(std::string_view sn, std::uint64_t generation, std::uint8_t family);
// Removes the entry when it belongs to this generation.
void mtbf_stop(std::string_view sn, std::uint64_t generation);
// The report of a frame with reported codes and a rising fault; nothing for another generation's frame.
std::optional<MtbfReport> mtbf_update(std::string_view sn, std::uint64_t generation,
                                      const core::schemas::HmsCodesFrame& frame);
// Removes the entry (of any generation); the healthy report when its latest frame had no reported codes.
std::optional<MtbfReport> mtbf_take_final(std::string_view sn);
// What the close sends: mtbf_take_final, kept only while device telemetry reporting is on (the entry is removed
// either way).
std::optional<MtbfReport> final_mtbf_report(std::string_view sn);
// final_mtbf_report handed to "error.mtbf_report".
void report_final_mtbf(std::string_view sn);

// The entry as it stands (for the tests of the tracker's owners).
std::optional<MtbfEntry> mtbf_entry(std::string_view sn);

}  // namespace zarn::sdk::telemetry::device_source
