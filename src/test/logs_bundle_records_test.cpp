// The JSON files of a support bundle: host_snapshot.json and manifest.json, with optional values present and absent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "report/bundle.hpp"
#include "report/host_snapshot.hpp"
#include "report/json_writer.hpp"

namespace zarn::cli::report {
namespace {

namespace fs = std::filesystem;

// Builds one fixed snapshot for both the text and the file comparison. It mixes set and unset
// optionals and different collection states, so that one golden file covers them; changing a value
// here means changing host_snapshot.json too.
doctor::HostSnapshot snapshot() {
  doctor::HostSnapshot s;
  // 09:00 UTC on a fixed day, so the golden text does not depend on the clock.
  s.metadata.collected_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + std::chrono::hours{9};
  s.metadata.redacted = true;
  s.metadata.sources = {"system", "networks"};
  // networks is listed as a source and as a failure at once, and its list below still has an
  // entry; the snapshot carries all three side by side.
  s.metadata.failures = {{.source = "networks", .error = "no interfaces"}};
  s.system = {.os_name = "Debian", .os_version = std::nullopt, .kernel_version = "6.1", .architecture = "x86_64",
              .cpu_model = std::nullopt, .physical_core_count = 8, .total_memory_bytes = 16,
              .available_memory_bytes = 8, .uptime_seconds = 60, .host_name = std::nullopt, .machine_id = "abc123ff"};
  s.networks = {{.interface = "eth0", .mac_address = "aa:bb:cc:**:**:**", .addresses = {"10.0.0.2/24"},
                 .received_bytes = 1, .transmitted_bytes = 2, .mtu = 1500}};
  // The device says only that a serial number exists, not what it is. The product and interface
  // names are left unset to cover missing texts inside a nested list.
  doctor::UsbDeviceFact usb{.bus_id = "1-2", .port_chain = {1, 255}, .vendor_id = 0x1234, .product_id = 0xabcd,
                            .device_class = 239, .device_subclass = 2, .device_protocol = 1,
                            .manufacturer = "Maker", .product = std::nullopt, .serial_present = true,
                            .speed = "high",
                            .interfaces = {{.interface_number = 0, .interface_class = 2, .subclass = 2,
                                            .protocol = 1, .interface_name = std::nullopt}}};
  // The two lists take different states: this one has a value together with its source, the serial
  // ports below a failure with its error.
  s.usb_devices.state = doctor::Collected<doctor::UsbDeviceFact>::Value{{usb}, "sysfs"};
  s.serial_ports.state = doctor::Collected<doctor::SerialPortFact>::Failed{"udev", "no access"};
  // The three versions cover the three software states used here. Installed comes with a version,
  // latest and commit, while the other two have only a reason.
  s.cli_version = {.software = "cli", .state = doctor::SoftwareState::installed, .version = "1.2.0", .reason = {},
                   .latest = "1.3.0", .commit = "deadbee"};
  s.sdk_version = {.software = "sdk", .state = doctor::SoftwareState::not_installed, .version = {},
                   .reason = "not found", .latest = std::nullopt, .commit = std::nullopt};
  s.verude_version = {.software = "verude", .state = doctor::SoftwareState::failed, .version = {},
                      .reason = "timed out", .latest = std::nullopt, .commit = std::nullopt};
  return s;
}

// Reads an expected JSON text and drops its trailing newlines, so the golden file may end with one
// although the writer's output does not. Nothing here rewrites the files; a deliberate change has
// to be made in them directly.
std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(ZARN_CLI_GOLDEN_DIR) / "logs" / name, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(BundleRecords, HostSnapshotGoldenAndFile) {
  auto s = snapshot();
  EXPECT_EQ(*host_snapshot_text(s), fixture("host_snapshot.json"));

  // The other two states of a collected list.
  s.usb_devices.state = doctor::Collected<doctor::UsbDeviceFact>::Unavailable{"no USB bus"};
  s.serial_ports.state = doctor::Collected<doctor::SerialPortFact>::Value{{}, "udev"};
  // Parsed again so that single members can be compared in compact form, whatever the layout of
  // the full text.
  const auto json = json_writer::Json::parse(*host_snapshot_text(s));
  EXPECT_EQ(json["usb_devices"].dump(), R"({"status":"unavailable","reason":"no USB bus"})");
  // A list that was collected and found empty still counts as collected, with [] as its value,
  // which keeps it distinct from one that was unavailable.
  EXPECT_EQ(json["serial_ports"].dump(), R"({"status":"collected","value":[],"source":"udev"})");

  // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
  // literal.
  std::string pattern = (fs::temp_directory_path() / "zarn-hostsnap-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  // Neither a nor b exists yet, so the write has to create the missing parent directories.
  const fs::path file = dir / "a" / "b" / "host_snapshot.json";
  ASSERT_TRUE(write_host_snapshot(file, snapshot()));
  ASSERT_TRUE(write_host_snapshot(file, snapshot()));  // replaced
  std::ifstream in(file, std::ios::binary);
  // An exact match after two writes shows that the second replaced the first instead of adding to
  // it, and that the file holds the same text host_snapshot_text gives.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), fixture("host_snapshot.json"));
  fs::remove_all(dir);
}

TEST(BundleRecords, ManifestGolden) {
  // Fills every collection the golden file covers. recordings is left unset at first, so the
  // golden also fixes how the manifest looks without it.
  ExportManifest m;
  m.env_id = "abc123";
  // Times and dates are ready-made strings, so neither the clock nor the time zone of the machine
  // affects the result.
  m.exported_at = "2026-03-10T09:00:00+0800";
  m.date_range = {.from = "2026-03-09", .to = "2026-03-10"};
  m.collections.host_snapshot = HostSnapshotExport{.redacted = true, .path = "host_snapshot.json"};
  m.collections.doctor_diagnosis = DiagnosisExport{.redacted = true, .path = "doctor_diagnosis.json"};
  m.collections.text_and_dump_bin_log = TextAndDumpBinLogExport{
      .redacted = true, .include_dump_bin = false,
      .files = {{.path = "logs/2026-03-10/sdk_2026-03-10.log", .kind = "log", .size_bytes = 12}}};
  m.collections.device_snapshots = DeviceSnapshotsExport{
      .redacted = true, .devices = {{.sn = "ZH2K0009", .device_type = "zh2", .path = "devices/ZH2K0009_x_device.json"}}};
  m.collections.flash_logs =
      FlashLogsExport{.redacted = true, .devices = {{.sn = "ZH2K0009", .path = "devices/ZH2K0009_x_flash.jsonl"}}};
  // The counts are separate: two runs found, one selected, one exported with one file. This
  // collection is marked as not redacted and names its data class, and its only run has no end
  // time.
  m.collections.calibration_recordings = CalibrationRecordingsExport{
      .redacted = false, .data_class = "raw_motion_data", .discovered_runs = 2, .selected_runs = 1,
      .exported_runs = 1, .exported_files = 1,
      .runs = {{.run_id = "r1", .source = "zarn_cli", .status = "completed", .started_at = "2026-03-10T09:00:00Z",
                .ended_at = std::nullopt, .time_basis = "manifest", .partial_snapshot = false,
                .files = {"manifest.json"}}}};
  // One failure without a path and one with it, to cover both forms.
  m.failures = {{.stage = "flash", .path = std::nullopt, .error = "device ZH2K0009: timed out"},
                {.stage = "recording_export", .path = "run-1", .error = "invalid recording ID: run-1/"}};
  EXPECT_EQ(*json_text(m, OutputMode::Json), fixture("manifest.json"));

  // Set only after the golden comparison, then checked on its own through the JSONL mode, so
  // manifest.json need not contain it.
  m.collections.recordings = RecordingsExport{.redacted = false, .data_class = "raw_motion_and_control_data",
                                              .selected_runs = 1, .exported_runs = 1, .exported_files = 1,
                                              .runs = {{.run_id = "run-1", .status = "finished", .complete = true,
                                                        .files = {"recordings/run-1/manifest.json"}}}};
  const auto json = json_writer::Json::parse(*json_text(m, OutputMode::Jsonl));
  EXPECT_EQ(json["collections"]["recordings"].dump(),
            R"({"redacted":false,"data_class":"raw_motion_and_control_data","selected_runs":1,"exported_runs":1,)"
            R"("exported_files":1,"runs":[{"run_id":"run-1","status":"finished","complete":true,)"
            R"("files":["recordings/run-1/manifest.json"]}]})");
}

}  // namespace
}  // namespace zarn::cli::report
