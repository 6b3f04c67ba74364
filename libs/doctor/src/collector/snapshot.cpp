/*
 * Gathers the facts about a host into one snapshot by calling a set of source functions one after
 * another, then builds the metadata from what they returned. The sources are held in a struct of
 * callables, so the same collection runs on the real host or on substitutes. A failed source does
 * not stop the run: its error stays in its own field and is repeated in the metadata. Redaction is
 * a separate step applied to a finished snapshot.
 */
#include "zarn/doctor/collector/snapshot.hpp"

#include "zarn/doctor/collector/network.hpp"
#include "zarn/doctor/collector/software.hpp"
#include "zarn/doctor/collector/system.hpp"
#include "zarn/doctor/log/redaction.hpp"

namespace zarn::doctor {
namespace {

void add_failure(CollectionMetadata& m, std::string_view source, const std::string& error) {
  m.failures.push_back({std::string(source), error});
}

}  // namespace

HostSources HostSources::of_this_host() {
  // collect_system_facts is overloaded, so its bare name would be ambiguous here; the lambda picks
  // the form without arguments.
  return HostSources{
      .system = [] { return collect_system_facts(); },
      .networks = collect_network_interfaces,
      .usb_devices = [] { return collect_usb_devices(); },
      .serial_ports = [] { return collect_serial_ports(); },
      .software = collect_software,
  };
}

HostSnapshot collect_host_snapshot() { return collect_host_snapshot(HostSources::of_this_host()); }

HostSnapshot collect_host_snapshot(const HostSources& sources) {
  HostSnapshot s;
  s.system = sources.system();
  s.networks = sources.networks();
  s.usb_devices = sources.usb_devices();
  s.serial_ports = sources.serial_ports();
  const auto software = sources.software(kSnapshotSoftwareBudget);
  for (const auto& probe : software) {
    // The slot follows from the probe's kind, not from its position, so the order of the results
    // does not matter.
    SoftwareVersion& slot = probe.kind == SoftwareKind::cli   ? s.cli_version
                            : probe.kind == SoftwareKind::sdk ? s.sdk_version
                                                              : s.verude_version;
    slot = software_version(probe);
  }

  CollectionMetadata& m = s.metadata;
  m.collected_at = std::chrono::system_clock::now();
  m.sources.assign(std::begin(kSnapshotSources), std::end(kSnapshotSources));
  // The failures are read from the filled slots, so this part must come after the collection
  // above.
  if (const auto* f = s.usb_devices.failed()) add_failure(m, "usb_devices", f->error);
  if (const auto* f = s.serial_ports.failed()) add_failure(m, "serial_ports", f->error);
  const std::pair<std::string_view, const SoftwareVersion*> versions[] = {
      {"cli_version", &s.cli_version}, {"sdk_version", &s.sdk_version}, {"verude_version", &s.verude_version}};
  for (const auto& [source, v] : versions) {
    // Only a failed probe is listed. Software that is not installed is a valid finding and adds no
    // failure.
    if (v->state == SoftwareState::failed) add_failure(m, source, v->reason);
  }
  return s;
}

// Works on its own copy, so a snapshot passed as an lvalue keeps its raw values. A missing host
// name or machine id stays missing and is not replaced by the hash of nothing.
HostSnapshot redact_host_snapshot(HostSnapshot s) {
  if (s.system.host_name) s.system.host_name = hash_identifier(*s.system.host_name);
  if (s.system.machine_id) s.system.machine_id = hash_identifier(*s.system.machine_id);
  for (auto& nic : s.networks) nic.mac_address = shorten_mac(nic.mac_address);
  s.metadata.redacted = true;
  return s;
}

HostSnapshot collect_redacted_host_snapshot() { return redact_host_snapshot(collect_host_snapshot()); }

}  // namespace zarn::doctor
