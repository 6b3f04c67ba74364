#pragma once
// The host snapshot of the support bundle: system facts, network interfaces, USB devices, serial ports and the
// family's software, with what failed on the way; and its redacted copy, which holds no host name, machine id or
// full MAC address.

#include <chrono>
#include <functional>
#include <vector>

#include "zarn/doctor/collector/devices.hpp"
#include "zarn/doctor/collector/facts.hpp"

namespace zarn::doctor {

inline constexpr std::chrono::seconds kSnapshotSoftwareBudget{10};

// Where each part of a snapshot comes from: the host's own collectors by default; tests replace them.
struct HostSources {
  std::function<SystemFacts()> system;
  std::function<std::vector<NetFact>()> networks;
  std::function<Collected<UsbDeviceFact>()> usb_devices;
  std::function<Collected<SerialPortFact>()> serial_ports;
  std::function<std::vector<SoftwareProbe>(std::chrono::milliseconds budget)> software;

  static HostSources of_this_host();
};

HostSnapshot collect_host_snapshot();
HostSnapshot collect_host_snapshot(const HostSources& sources);
// Host name and machine id hashed (hash_identifier), MAC addresses shortened, redacted set; the rest unchanged.
HostSnapshot redact_host_snapshot(HostSnapshot snapshot);
HostSnapshot collect_redacted_host_snapshot();

}  // namespace zarn::doctor
