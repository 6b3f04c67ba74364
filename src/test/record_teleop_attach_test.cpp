// `record teleop` up to the recording, over a device manager the test plays: the attach order, and the hand
// let go again when the glove cannot be attached. `record list` touches no device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "commands/command.hpp"

namespace zarn::cli {
namespace record_teleop_attach_test {  // its own names in the unity unit it shares
namespace {

using device::ConnectedDevice;
using device::ConnectOptions;
using device::ConnectTarget;
using device::DeviceHandle;
using device::ScannedDevice;
using sdk::SdkError;

class Attached final : public ConnectedDevice {
 public:
  Attached(std::string sn, std::uint8_t type) : sn_(std::move(sn)), type_(type) {}
  std::string serial_number() const override { return sn_; }
  std::uint8_t device_type_code() const override { return type_; }

 private:
  std::string sn_;
  std::uint8_t type_;
};

// A scan that finds one glove and one hand; the glove is not offered by any process.
class Teleoperation final : public device::DeviceManager {
 public:
  int scans = 0;
  std::vector<std::string> calls;  // "connect <label> <sn> attach", "disconnect <label>"

  std::expected<std::vector<ScannedDevice>, SdkError> aggregate_scan() override {
    ++scans;
    return std::vector<ScannedDevice>{
        {.sn = "ZG1J0401", .address = "zenoh:ZG1J0401", .usb_port = {}, .ip = {}, .transport = client::TransportKind::Zenoh},
        {.sn = "ZH2K0402", .address = "zenoh:ZH2K0402", .usb_port = {}, .ip = {}, .transport = client::TransportKind::Zenoh}};
  }
  std::expected<DeviceHandle, SdkError> connect_target(const ConnectTarget& target, std::string_view name,
                                                       const std::optional<ConnectOptions>& options) override {
    calls.push_back("connect " + std::string(name) + " " + target.text +
                    (options && *options == ConnectOptions::attach() ? " attach" : ""));
    if (target.text.starts_with("ZG1")) return std::unexpected(SdkError::device_not_found());
    return std::make_shared<Attached>(target.text, 2);
  }
  std::expected<void, SdkError> disconnect_device(const DeviceHandle& d) override {
    calls.push_back("disconnect device " + d->serial_number());
    return {};
  }
  std::expected<void, SdkError> disconnect_by_name(std::string_view name) override {
    calls.push_back("disconnect " + std::string(name));
    return {};
  }
};

TEST(RecordTeleopAttach, AGloveThatCannotBeAttachedLetsTheHandGoFirst) {
  Teleoperation teleop;
  CommandEnv env{.output_mode = OutputMode::Json, .devices = &teleop};
  auto r = run_record(env, RecordArgs{record::TeleopArgs{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(),
            "no active teleoperation session found for Glove ZG1J0401\n"
            "hint: start teleoperation first and make sure device sharing is enabled");
  EXPECT_EQ(teleop.calls, (std::vector<std::string>{"connect teleop_record_hand ZH2K0402 attach",
                                                    "connect teleop_record_glove ZG1J0401 attach",
                                                    "disconnect teleop_record_hand"}));
}

TEST(RecordTeleopAttach, RecordListNeverScans) {
  const auto home = std::filesystem::temp_directory_path() / ("zarn-record-list-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  Teleoperation teleop;
  CommandEnv env{.output_mode = OutputMode::Json, .devices = &teleop};
  for (auto days : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{3}}) {
    (void)run_record(env, RecordArgs{record::ListArgs{.days = days}});
  }
  if (old) setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(home);
  EXPECT_EQ(teleop.scans, 0);
  EXPECT_TRUE(teleop.calls.empty());
}

}  // namespace
}  // namespace record_teleop_attach_test
}  // namespace zarn::cli
