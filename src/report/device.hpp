/*
 * Plain records that a command fills and two outputs read: the human_text overloads declared at
 * the end, and the JSON form described by each record's fields(). The order of a fields() list
 * sets the order of the JSON keys, whatever the order of the members. Larger records hold the row
 * records in vectors, whose order carries through to both outputs.
 */
#pragma once
// The reports of `devices`, `ping`, `get` and `resources`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/fields.hpp"
#include "report/json_value.hpp"

namespace zarn::cli::report {

// The front end's row of one discovered device.
struct DiscoveredDevice {
  std::string sn = {};
  std::string device_type = {};  // from the serial number's model code, "unknown" when none matches
  std::string transport = {};  // "Usb", "Udp", "Zenoh" or "CppNative"
  std::string address = {};
  // When absent, this and ip are written as null, so a device object has the same six keys on any
  // transport; the table shows a dash instead.
  std::optional<std::string> usb_port = {};
  std::optional<std::string> ip = {};

  static constexpr auto fields() {
    using enum Rule;
    // The address comes last here, as in the table, although the member stands before usb_port.
    // Moving a line in this list changes the output; moving a member does not.
    return core::FieldList{field("sn", &DiscoveredDevice::sn),
                           field("device_type", &DiscoveredDevice::device_type),
                           field("transport", &DiscoveredDevice::transport),
                           field("usb_port", &DiscoveredDevice::usb_port, NullWhenAbsent),
                           field("ip", &DiscoveredDevice::ip, NullWhenAbsent),
                           field("address", &DiscoveredDevice::address)};
  }
};

// How far the process's device sharing reaches (see the README's sharing section).
struct SharingReport {
  std::string scope = {};  // "loopback", "network" or "off"
  // Absent is written as null, so a reader finds the key even when there is no file to name.
  std::optional<std::string> config_file = {};
  std::vector<std::string> listen = {};        // what the process's sessions bound
  std::vector<std::string> listen_asked = {};  // what the configuration asked them to
  std::vector<std::string> connect = {};
  // Written in both states, so false appears as a value and not as a missing key.
  bool multicast_scouting = false;
  // Unlike config_file, the key is left out when there is no error, so its presence alone tells a
  // reader that something failed.
  std::optional<std::string> error = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("scope", &SharingReport::scope),
                           field("config_file", &SharingReport::config_file, NullWhenAbsent),
                           field("listen", &SharingReport::listen),
                           field("listen_asked", &SharingReport::listen_asked),
                           field("connect", &SharingReport::connect),
                           field("multicast_scouting", &SharingReport::multicast_scouting),
                           field("error", &SharingReport::error, OmitWhenAbsent)};
  }
};

// Printed by `devices`, in scan order.
struct DeviceListReport {
  std::vector<DiscoveredDevice> devices = {};
  // Appears in JSON only, and only when set; the human text does not read it.
  std::optional<SharingReport> sharing = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("devices", &DeviceListReport::devices),
                           field("sharing", &DeviceListReport::sharing, OmitWhenAbsent)};
  }
};

// One probed device of `ping`.
struct PingRow {
  std::string sn = {};
  std::string status = {};  // shown as a status cell
  std::optional<std::string> firmware_version = {};
  std::optional<std::string> device_type = {};
  std::optional<std::string> transport = {};
  std::optional<std::string> device_ip = {};
  // Absent is distinct from 0: the first is written as null, the second as a number.
  std::optional<std::uint16_t> data_port = {};
  // Its presence, not the status word, makes the human text count the row as failed, so whoever
  // fills a row has to keep the two in step.
  std::optional<std::string> error = {};  // the probe failure

  static constexpr auto fields() {
    using enum Rule;
    // The six optional members write null when absent, so a failed probe has the same eight keys
    // as a successful one.
    return core::FieldList{field("sn", &PingRow::sn),
                           field("status", &PingRow::status),
                           field("firmware_version", &PingRow::firmware_version, NullWhenAbsent),
                           field("device_type", &PingRow::device_type, NullWhenAbsent),
                           field("transport", &PingRow::transport, NullWhenAbsent),
                           field("device_ip", &PingRow::device_ip, NullWhenAbsent),
                           field("data_port", &PingRow::data_port, NullWhenAbsent),
                           field("error", &PingRow::error, NullWhenAbsent)};
  }
};

struct PingReport {
  // An empty list is still rendered in full: "0/0 device(s) ok" above a table with only its
  // header.
  std::vector<PingRow> devices = {};

  static constexpr auto fields() { return core::FieldList{field("devices", &PingReport::devices)}; }
};

// Printed by `get`.
struct GetReport {
  std::string path = {};
  // When absent, the JSON has no value key at all, and the human text says "<unrecognized value>"
  // after the path.
  std::optional<JsonValue> value = {};  // the decoded value

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("path", &GetReport::path), field("value", &GetReport::value, OmitWhenAbsent)};
  }
};

// One row of the Params table. The two flags are independent, so a path may allow both, one or
// neither.
struct ParamRow {
  std::string path = {};
  bool can_get = false;
  bool can_set = false;

  static constexpr auto fields() {
    return core::FieldList{field("path", &ParamRow::path), field("can_get", &ParamRow::can_get),
                           field("can_set", &ParamRow::can_set)};
  }
};

// The counterpart of ParamRow for topics; its flags fill the SUB and PUB columns.
struct TopicRow {
  std::string path = {};
  bool can_sub = false;
  bool can_pub = false;

  static constexpr auto fields() {
    return core::FieldList{field("path", &TopicRow::path), field("can_sub", &TopicRow::can_sub),
                           field("can_pub", &TopicRow::can_pub)};
  }
};

// Printed by `resources`, params and topics in the device's order.
struct ResourceListReport {
  std::string sn = {};
  // An empty list is written as an empty array, since the field has the default rule Always; the
  // same holds for topics.
  std::vector<ParamRow> params = {};
  std::vector<TopicRow> topics = {};

  static constexpr auto fields() {
    return core::FieldList{field("sn", &ResourceListReport::sn), field("params", &ResourceListReport::params),
                           field("topics", &ResourceListReport::topics)};
  }
};

// The emit template calls human_text without a qualifier and finds these through the record's
// namespace. A new record printed that way needs its overload declared in the namespace of its
// type.
std::string human_text(const DeviceListReport& report);
std::string human_text(const PingReport& report);
std::string human_text(const GetReport& report);
std::string human_text(const ResourceListReport& report);

}  // namespace zarn::cli::report
