/*
 * Declares the snapshot as a tree of plain aggregates, each with a `fields()` list that names its
 * JSON keys and the members behind them. The collector fills the tree read by read, and
 * serialize_hand2_snapshot writes it out through those lists. A read that fails leaves the
 * member's default in place, and `failures` at the root tells such a default from a real value.
 * Several aggregates are filled by position, so the order of their members matters to the
 * collector as well as to the reader.
 */
#pragma once
// The JSON snapshot of one ZH2 hand ("<sn>_<ts>_device.json"): every key always present, in the order declared
// here, an absent value as null, an f32 in its shortest form and a non-finite one as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "report/fields.hpp"
#include "zarn/core/json/value.hpp"

namespace zarn::cli::logs {

using report::field;
using report::Rule;

// One value whose collection failed: its dotted name ("identity.hw_version", ...) and the error's text.
struct CollectFailure {
  std::string field = {};
  std::string error = {};
  // A member missing from such a list is left out of the JSON, so a new member needs an entry here
  // as well.
  static constexpr auto fields() {
    // Qualified because the member `field` hides the function of the same name inside this struct.
    return core::FieldList{report::field("field", &CollectFailure::field),
                           report::field("error", &CollectFailure::error)};
  }
};

struct HwVersionJson {
  // Stays 0.0.0 when the version could not be read, with an "identity.hw_version" entry in the
  // failures.
  std::uint8_t major = 0, minor = 0, patch = 0;
  static constexpr auto fields() {
    return core::FieldList{field("major", &HwVersionJson::major), field("minor", &HwVersionJson::minor),
                           field("patch", &HwVersionJson::patch)};
  }
};

// "Standard" or "Thumb"; null for a sensor offline or whose query failed.
struct TactileJson {
  // Filled by position from the array of read_tactile_identities. All five have the same type, so
  // reordering them would compile and assign models to the wrong fingers.
  std::optional<std::string> thumb = {}, index = {}, middle = {}, ring = {}, pinky = {};
  static constexpr auto fields() {
    using enum Rule;
    // NullWhenAbsent keeps the key in the output with a null, so a reader finds all five fingers
    // every time.
    return core::FieldList{field("thumb", &TactileJson::thumb, NullWhenAbsent),
                           field("index", &TactileJson::index, NullWhenAbsent),
                           field("middle", &TactileJson::middle, NullWhenAbsent),
                           field("ring", &TactileJson::ring, NullWhenAbsent),
                           field("pinky", &TactileJson::pinky, NullWhenAbsent)};
  }
};

struct Identity {
  // A copy of the snapshot's own serial, which must be set before the identity is filled.
  std::string sn = {};
  // Stays empty when the client holds no device info; no failure is recorded for that.
  std::string firmware_version = {};
  std::optional<std::string> ip = {};
  // Null when the client has no device info or reports port 0.
  std::optional<std::uint16_t> data_port = {};
  HwVersionJson hw_version = {};
  // The default is what a failed query leaves, so the key always holds text and never null.
  std::string handedness = "unknown";
  TactileJson tactile_models = {};
  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("sn", &Identity::sn),
                           field("firmware_version", &Identity::firmware_version),
                           field("ip", &Identity::ip, NullWhenAbsent),
                           field("data_port", &Identity::data_port, NullWhenAbsent),
                           field("hw_version", &Identity::hw_version),
                           field("handedness", &Identity::handedness),
                           field("tactile_models", &Identity::tactile_models)};
  }
};

struct PerJointErrorCode {
  // `nid` ties a joint's entries together across the error, status, voltage and temperature lists.
  std::uint8_t nid = 0;
  std::uint16_t error_code_current = 0;
  static constexpr auto fields() {
    return core::FieldList{field("nid", &PerJointErrorCode::nid),
                           field("error_code_current", &PerJointErrorCode::error_code_current)};
  }
};

struct PerJointStatusWord {
  std::uint8_t nid = 0;
  // The raw word as the joint sent it; nothing here decodes its bits.
  std::uint32_t status_word = 0;
  static constexpr auto fields() {
    return core::FieldList{field("nid", &PerJointStatusWord::nid),
                           field("status_word", &PerJointStatusWord::status_word)};
  }
};

struct Online {
  // The number of joints in the diagnostics frame, and 0 when no frame was received.
  std::uint64_t joints_online = 0;
  // One bit per finger, bit 0 for the thumb. With a "joint_diagnostics" or
  // "identity.tactile_models" failure, a 0 here does not prove that the sensors are offline.
  std::uint8_t tactile_online_mask = 0;
  static constexpr auto fields() {
    return core::FieldList{field("joints_online", &Online::joints_online),
                           field("tactile_online_mask", &Online::tactile_online_mask)};
  }
};

struct Fault {
  // Both lists stay empty without a diagnostics frame; they are then written as empty lists, not
  // as null.
  std::vector<PerJointErrorCode> error_codes = {};
  std::vector<PerJointStatusWord> running_state = {};
  Online online = {};
  static constexpr auto fields() {
    return core::FieldList{field("error_codes", &Fault::error_codes), field("running_state", &Fault::running_state),
                           field("online", &Fault::online)};
  }
};

// A non-finite value is written as null.
struct PerJointVoltage {
  std::uint8_t nid = 0;
  float vbus_v_fb = 0;
  static constexpr auto fields() {
    return core::FieldList{field("nid", &PerJointVoltage::nid), field("vbus_v_fb", &PerJointVoltage::vbus_v_fb)};
  }
};

struct PerJointTemp {
  std::uint8_t nid = 0;
  float mcu_temp_c_fb = 0;
  static constexpr auto fields() {
    return core::FieldList{field("nid", &PerJointTemp::nid), field("mcu_temp_c_fb", &PerJointTemp::mcu_temp_c_fb)};
  }
};

struct Conditions {
  // Filled from the same frame as the fault lists, so all of them describe one moment.
  std::vector<PerJointVoltage> bus_voltage = {};
  std::vector<PerJointTemp> chip_temperature = {};
  static constexpr auto fields() {
    return core::FieldList{field("bus_voltage", &Conditions::bus_voltage),
                           field("chip_temperature", &Conditions::chip_temperature)};
  }
};

// 0 where a counter could not be read.
struct FlashKv {
  // The collector sets these members by position, in the order of its counter table; moving one
  // means changing both places.
  std::uint32_t boot_count = 0;
  std::uint8_t last_reset_reason = 0;  // larger values stored as 255
  std::uint32_t hard_fault = 0;
  std::uint32_t bus_offline = 0;
  std::uint32_t upgrade_fail = 0;
  static constexpr auto fields() {
    return core::FieldList{field("boot_count", &FlashKv::boot_count),
                           field("last_reset_reason", &FlashKv::last_reset_reason),
                           field("hard_fault", &FlashKv::hard_fault), field("bus_offline", &FlashKv::bus_offline),
                           field("upgrade_fail", &FlashKv::upgrade_fail)};
  }
};

struct History {
  FlashKv flash_kv = {};
  // Null has two meanings: the device lacks the value, with no failure entry, or the read failed,
  // with a "history.upgrade_count" entry.
  std::optional<core::json::Value> upgrade_count = {};  // UpgradeCount in its schema JSON
  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("flash_kv", &History::flash_kv),
                           field("upgrade_count", &History::upgrade_count, NullWhenAbsent)};
  }
};

struct ZarnHand2Snapshot {
  std::uint32_t schema_version = 1;
  std::string device_type = "zarn_hand_2";
  std::string sn = {};
  // Local time in RFC 3339 form, taken once the reads are done.
  std::string collected_at = {};
  Identity identity = {};
  Fault fault = {};
  Conditions conditions = {};
  History history = {};
  std::optional<core::json::Value> comm_diag = {};  // HandCommunicationDiagnostics in its schema JSON
  // In the order of the reads. A `boot_count` of 0 beside a "history.flash_kv.boot_count" entry
  // was never read; without the entry it is a real zero.
  std::vector<CollectFailure> failures = {};
  static constexpr auto fields() {
    using enum Rule;
    using S = ZarnHand2Snapshot;
    // The order of this list is the order of the keys in the file, with the schema version first.
    return core::FieldList{field("schema_version", &S::schema_version), field("device_type", &S::device_type),
                           field("sn", &S::sn), field("collected_at", &S::collected_at),
                           field("identity", &S::identity), field("fault", &S::fault),
                           field("conditions", &S::conditions), field("history", &S::history),
                           field("comm_diag", &S::comm_diag, NullWhenAbsent), field("failures", &S::failures)};
  }
};

// Pretty JSON with two-space indentation; "failed to serialize snapshot: {}" when a value cannot be written.
std::expected<std::string, Error> serialize_hand2_snapshot(const ZarnHand2Snapshot& snapshot);

}  // namespace zarn::cli::logs
