/*
 * Builds host snapshots from replaceable sources and checks how results turn into fields, failures
 * and redacted values. fake_sources gives a set in which nothing fails, and a test overwrites only
 * the source it is about before it calls collect_host_snapshot. Other tests feed the single
 * collectors with made-up device lists or files in a temporary directory. The last one runs the
 * real sources and compares the raw snapshot with its redacted copy.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "software_fixture.hpp"
#include "temp_dir.hpp"
#include "zarn/doctor/collector/network.hpp"
#include "zarn/doctor/collector/snapshot.hpp"
#include "zarn/doctor/collector/system.hpp"
#include "zarn/doctor/log/redaction.hpp"

namespace zarn::doctor {
namespace snapshot_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

// Leaves the latest version empty, as if the look-up had given no answer.
SoftwareProbe probe_of(SoftwareKind kind, SoftwareCurrent current) { return {std::move(current), std::nullopt, kind}; }

// Sources of fixed facts; each test replaces what it is about.
HostSources fake_sources() {
  // The USB and serial sources wrap an empty but successful listing in the real collectors, so
  // their conversion code runs here too.
  return HostSources{
      .system = [] { return SystemFacts{.architecture = "x86_64", .host_name = "bench-7", .machine_id = "0123abcd"}; },
      .networks = [] { return std::vector<NetFact>{{.interface = "eth0", .mac_address = "a4:c3:f0:12:34:56", .mtu = 1500}}; },
      .usb_devices = [] { return collect_usb_devices([] { return std::expected<std::vector<UsbDeviceFact>, UsbListError>{}; }); },
      .serial_ports = [] { return collect_serial_ports([] { return std::expected<std::vector<client::SerialPortInfo>, std::string>{}; }); },
      .software =
          [](std::chrono::milliseconds budget) {
            // Checks the time budget in each test that keeps this source; a test that replaces it
            // drops the check.
            EXPECT_EQ(budget, 10s);
            return std::vector{probe_of(SoftwareKind::cli, SoftwareCurrent::not_installed("a")),
                               probe_of(SoftwareKind::sdk, SoftwareCurrent::not_installed("b")),
                               probe_of(SoftwareKind::verude, SoftwareCurrent::not_installed("c"))};
          },
  };
}

TEST(HostSnapshot, FailuresNameOnlyWhatFailed) {
  auto sources = fake_sources();
  auto clean = collect_host_snapshot(sources);
  EXPECT_EQ(clean.metadata.schema_version, "2");
  EXPECT_FALSE(clean.metadata.redacted);
  // The clean run lists all seven sources, including the programs that are not installed.
  EXPECT_EQ(clean.metadata.sources, (std::vector<std::string>{"system", "networks", "usb_devices", "serial_ports",
                                                               "cli_version", "sdk_version", "verude_version"}));
  EXPECT_TRUE(clean.metadata.failures.empty());  // not_installed is no failure
  EXPECT_EQ(clean.cli_version.software, "cli");
  EXPECT_EQ(clean.verude_version.reason, "c");
  ASSERT_TRUE(clean.serial_ports.collected());
  // Collected with no items is a state of its own, apart from unavailable and failed.
  EXPECT_TRUE(clean.serial_ports.collected()->items.empty());

  sources.usb_devices = [] {
    // The flag true means that the host has no USB subsystem. That makes the collection
    // unavailable, which is not counted as a failure.
    return collect_usb_devices([] { return std::unexpected(UsbListError{true, "USB subsystem not found"}); });
  };
  sources.serial_ports = [] { return collect_serial_ports([] { return std::unexpected(std::string("udev broke")); }); };
  sources.software = [](std::chrono::milliseconds) {
    return std::vector{probe_of(SoftwareKind::cli, SoftwareCurrent::installed("1.0.0", std::nullopt)),
                       probe_of(SoftwareKind::sdk, SoftwareCurrent::failed("sdk broke")),
                       probe_of(SoftwareKind::verude, SoftwareCurrent::failed("dpkg broke"))};
  };
  const auto s = collect_host_snapshot(sources);
  ASSERT_TRUE(s.usb_devices.unavailable());
  EXPECT_EQ(s.usb_devices.unavailable()->reason, "USB subsystem not found");
  ASSERT_TRUE(s.serial_ports.failed());
  EXPECT_EQ(s.serial_ports.failed()->source, kSerialSource);
  // Three out of five changed results are failures: the unavailable USB list and the installed cli
  // are not among them. They stand in the order of the sources list: serial_ports, sdk_version,
  // verude_version.
  ASSERT_EQ(s.metadata.failures.size(), 3u);
  EXPECT_EQ(s.metadata.failures[0].source, "serial_ports");
  EXPECT_EQ(s.metadata.failures[0].error, "udev broke");
  EXPECT_EQ(s.metadata.failures[1].source, "sdk_version");
  EXPECT_EQ(s.metadata.failures[1].error, "sdk broke");
  EXPECT_EQ(s.metadata.failures[2].source, "verude_version");
  EXPECT_EQ(s.cli_version.version, "1.0.0");
}

TEST(HostSnapshot, UsbErrorsOtherThanNoSubsystemFail) {
  // With the flag false the same error type gives a failed collection instead of an unavailable
  // one.
  const auto failed = collect_usb_devices([] { return std::unexpected(UsbListError{false, "cannot enumerate USB devices"}); });
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.failed()->source, kUsbSource);
  EXPECT_EQ(failed.failed()->error, "cannot enumerate USB devices");
  auto sources = fake_sources();
  sources.usb_devices = [] { return collect_usb_devices([] { return std::unexpected(UsbListError{false, "x"}); }); };
  const auto s = collect_host_snapshot(sources);
  ASSERT_EQ(s.metadata.failures.size(), 1u);
  // The metadata names the snapshot's field, while the collection's own source is kUsbSource.
  EXPECT_EQ(s.metadata.failures[0].source, "usb_devices");
}

TEST(HostSnapshot, SerialPortFacts) {
  const auto c = collect_serial_ports([] {
    using client::SerialPortType;
    // Only the first port has USB properties. The other two must leave the ids empty instead of
    // reporting zeros, and their type is taken over as text.
    return std::expected<std::vector<client::SerialPortInfo>, std::string>(std::vector<client::SerialPortInfo>{
        {"/dev/ttyACM0", client::UsbPortProperties{0x0483, 0x5A00, "SN1", "Maker", "Glove"}, SerialPortType::usb},
        {"/dev/ttyS0", std::nullopt, SerialPortType::pci},
        {"/dev/ttyS4", std::nullopt, SerialPortType::unknown}});
  });
  ASSERT_TRUE(c.collected());
  // A reference into c, which therefore has to outlive it.
  const auto& ports = c.collected()->items;
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].port_type, "usb");
  EXPECT_EQ(ports[0].vendor_id, 0x0483);
  EXPECT_EQ(ports[0].product, "Glove");
  // True because the properties carry the serial number "SN1"; a port without properties gives
  // false.
  EXPECT_TRUE(ports[0].serial_present);
  EXPECT_EQ(ports[1].port_type, "pci");
  EXPECT_FALSE(ports[1].vendor_id);
  EXPECT_FALSE(ports[1].serial_present);
  EXPECT_EQ(ports[2].port_type, "unknown");
}

TEST(HostSnapshot, Redaction) {
  auto sources = fake_sources();
  const auto r = redact_host_snapshot(collect_host_snapshot(sources));
  EXPECT_TRUE(r.metadata.redacted);
  EXPECT_EQ(r.system.host_name, hash_identifier("bench-7"));
  EXPECT_EQ(r.system.machine_id, hash_identifier("0123abcd"));
  // A hash is 64 lower-case hex digits, whatever the length of the name.
  EXPECT_TRUE(std::regex_match(*r.system.host_name, std::regex("[0-9a-f]{64}")));
  // The same name gives the same hash in a second snapshot, so redacted reports of one host can
  // still be matched.
  EXPECT_EQ(redact_host_snapshot(collect_host_snapshot(sources)).system.host_name, r.system.host_name);
  // The first three groups stay, in upper case, and the last three become zero.
  EXPECT_EQ(r.networks[0].mac_address, "A4:C3:F0:00:00:00");
  EXPECT_EQ(r.networks[0].mtu, 1500u);

  // Identifiers that were never found must stay empty after redaction; a hash in their place would
  // look like a real one.
  sources.system = [] { return SystemFacts{}; };
  const auto anonymous = redact_host_snapshot(collect_host_snapshot(sources));
  EXPECT_FALSE(anonymous.system.host_name);
  EXPECT_FALSE(anonymous.system.machine_id);
}

TEST(ShortenMac, Table) {
  // Only six groups of two digits are shortened. Five or seven groups, a group of three digits or
  // an empty text come back unchanged, letter case included.
  const std::pair<const char*, const char*> cases[] = {
      {"00:11:22:33:44:55", "00:11:22:00:00:00"}, {"a4:c3:f0:12:34:56", "A4:C3:F0:00:00:00"},
      {"00:11:22:33:44", "00:11:22:33:44"},       {"00:11:222:33:44:55", "00:11:222:33:44:55"},
      {"", ""},                                   {"00:11:22:33:44:55:66", "00:11:22:33:44:55:66"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shorten_mac(in), out) << in;
}

TEST(SystemFacts, FromFakeFiles) {
  test::TempDir dir;
  // The quotes are removed, and the name is taken from NAME although PRETTY_NAME comes first.
  test::write_file(dir / "os-release", "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n");
  // Cores are counted as distinct pairs of physical id and core id: processors 0 and 1 share (0,
  // 0) and processor 2 has (0, 1), which makes 2. The extra spaces around the first model name
  // test the trimming.
  test::write_file(dir / "cpuinfo",
                   "processor\t: 0\nmodel name\t:  Test CPU 3000  \nphysical id\t: 0\ncore id\t: 0\n\n"
                   "processor\t: 1\nmodel name\t: Test CPU 3000\nphysical id\t: 0\ncore id\t: 0\n\n"
                   "processor\t: 2\nmodel name\t: Test CPU 3000\nphysical id\t: 0\ncore id\t: 1\n");
  // The kB values are multiplied by 1024, so 16384 becomes 16,777,216 bytes. The MemFree line must
  // not be taken for the available memory.
  test::write_file(dir / "meminfo", "MemTotal:       16384 kB\nMemFree: 1 kB\nMemAvailable:    8192 kB\n");
  // The fraction is cut off, not rounded: 12345.67 gives 12345.
  test::write_file(dir / "uptime", "12345.67 890.12\n");
  test::write_file(dir / "machine-id", "feedface\n");
  // The D-Bus file is absent on purpose, so the id has to come from the second file, without its
  // line end.
  SystemFactFiles files{.os_release = dir / "os-release", .cpuinfo = dir / "cpuinfo", .meminfo = dir / "meminfo",
                        .uptime = dir / "uptime", .dbus_machine_id = dir / "absent", .machine_id = dir / "machine-id"};
  const auto f = collect_system_facts(files);
  EXPECT_EQ(f.os_name, "Ubuntu");
  EXPECT_EQ(f.os_version, "22.04");
  EXPECT_EQ(f.cpu_model, "Test CPU 3000");
  EXPECT_EQ(f.physical_core_count, 2u);
  EXPECT_EQ(f.total_memory_bytes, 16384u * 1024);
  EXPECT_EQ(f.available_memory_bytes, 8192u * 1024);
  EXPECT_EQ(f.uptime_seconds, 12345u);
  EXPECT_EQ(f.machine_id, "feedface");
  EXPECT_FALSE(f.architecture.empty());

  // With none of the files there, the facts are left empty and the collection does not fail.
  const auto bare = collect_system_facts({.os_release = dir / "x", .cpuinfo = dir / "x", .meminfo = dir / "x",
                                          .uptime = dir / "x", .dbus_machine_id = dir / "x", .machine_id = dir / "x"});
  EXPECT_FALSE(bare.os_name);
  EXPECT_FALSE(bare.cpu_model);
  EXPECT_FALSE(bare.physical_core_count);
  EXPECT_FALSE(bare.machine_id);
}

TEST(HostSnapshot, RealRunRedactedHoldsNoIdentifiers) {
  test::FakeHost host;  // the probes find fake programs only, the look-ups a loopback server
  const auto raw = collect_host_snapshot();
  const auto r = redact_host_snapshot(raw);
  // No fake zarn was set up, so the result is the same on a machine that has the real program.
  EXPECT_EQ(r.cli_version.state, SoftwareState::not_installed);
  // The host name and the machine id may be missing on the machine that runs the test, so they are
  // compared only when present.
  if (raw.system.host_name) {
    EXPECT_NE(r.system.host_name, raw.system.host_name);
    EXPECT_EQ(r.system.host_name->size(), 64u);
  }
  if (raw.system.machine_id) {
    EXPECT_EQ(r.system.machine_id, hash_identifier(*raw.system.machine_id));
  }
  ASSERT_FALSE(raw.networks.empty());  // lo at least
  // One index serves both lists, since redaction keeps the number and order of the interfaces; the
  // comparison of names below confirms it.
  for (std::size_t i = 0; i < raw.networks.size(); ++i) {
    const auto& mac = r.networks[i].mac_address;
    // 17 characters are six groups of two digits and five colons. Other lengths are not shortened
    // and so are not checked.
    if (raw.networks[i].mac_address.size() == 17) {
      EXPECT_TRUE(mac.ends_with(":00:00:00")) << mac;
    }
    EXPECT_EQ(r.networks[i].interface, raw.networks[i].interface);
  }
  const auto lo = std::find_if(raw.networks.begin(), raw.networks.end(), [](const auto& n) { return n.interface == "lo"; });
  // Must be an ASSERT: the lines below dereference lo.
  ASSERT_NE(lo, raw.networks.end());
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), "127.0.0.1/8"), lo->addresses.end());
  EXPECT_GT(lo->mtu, 0u);
  EXPECT_FALSE(raw.system.architecture.empty());
  EXPECT_GT(raw.system.total_memory_bytes, 0u);
}

}  // namespace
}  // namespace snapshot_test
}  // namespace zarn::doctor
