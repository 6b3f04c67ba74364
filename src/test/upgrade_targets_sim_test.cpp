// Which devices an upgrade works on, against simulated devices found by the loopback scan.
#include <gtest/gtest.h>

#include <memory>

#include "commands/upgrade/targets.hpp"
#include "sim_devices.hpp"

namespace zarn::cli::upgrade {
namespace upgrade_targets_sim_test {  // its own names in the unity unit it shares
namespace {

using test::start_simulator;

// Turns either outcome into plain strings, so one comparison covers success and failure. An error
// becomes a single element, "error: " plus its text. A target gives its serial number, or "(no
// sn)" without one, and " +" is added when it also carries an address or a handedness: an address
// alone gives "(no sn) +".
std::vector<std::string> sns(const std::expected<Targets, Error>& targets) {
  std::vector<std::string> out;
  if (!targets) {
    out.push_back("error: " + targets.error().alternate());
    return out;
  }
  for (const auto& t : *targets) out.push_back(t.sn.value_or("(no sn)") + (t.address || t.handedness ? " +" : ""));
  return out;
}

// The simulators are started once for the suite and shared by its tests. A test chooses what a
// scan finds by passing some of the pointers to a Scope.
class UpgradeTargets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands ownership to the static pointers, so TearDownTestSuite must delete each
    // simulator started here.
    glove = start_simulator("ZG1J0001", sim::DeviceType::Glove).release();
    hand = start_simulator("ZH2K0002", sim::DeviceType::Zh2).release();
    // A serial number with the hand's model code in lower case: no hand by --type.
    lower = start_simulator("zh2K0003", sim::DeviceType::Zh2).release();
  }
  static void TearDownTestSuite() {
    delete glove;
    delete hand;
    delete lower;
  }

  // An invocation whose scan finds exactly `sims`.
  struct Scope {
    // env.devices points into this object's own manager, so env must not be used after its Scope
    // is gone, and a copied Scope would still point at the manager of the first.
    explicit Scope(std::vector<sim::Simulator*> sims) : devices(std::move(sims)) { env.devices = &devices.manager; }
    test::SimDevices devices;
    CommandEnv env{.output_mode = OutputMode::Json};
  };

  static sim::Simulator* glove;
  static sim::Simulator* hand;
  static sim::Simulator* lower;
};
sim::Simulator* UpgradeTargets::glove = nullptr;
sim::Simulator* UpgradeTargets::hand = nullptr;
sim::Simulator* UpgradeTargets::lower = nullptr;

TEST_F(UpgradeTargets, WithoutScopeTheOnlyDeviceIsTheTarget) {
  const UpgradeArgs none;
  // The temporary Scope lives until the end of the full expression, so its manager is still there
  // while the targets are worked out.
  EXPECT_EQ(sns(upgrade_targets(Scope({glove}).env, none)), std::vector<std::string>{"ZG1J0001"});
  EXPECT_EQ(sns(upgrade_targets(Scope({}).env, none)), std::vector<std::string>{"error: no device found"});
  // Two devices and no choice is an error, not a guess. The two literals join into one string with
  // a line break, so the expected vector has one element.
  EXPECT_EQ(sns(upgrade_targets(Scope({glove, hand}).env, none)),
            std::vector<std::string>{"error: found 2 devices: ZG1J0001, ZH2K0002\n"
                                     "specify one with --sn, or use --all to upgrade every device"});
  // --list follows the same rule.
  EXPECT_EQ(sns(list_targets(Scope({hand}).env, none)), std::vector<std::string>{"ZH2K0002"});
}

TEST_F(UpgradeTargets, AllAndCheckWithoutScopeTakeEveryDevice) {
  // The parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_EQ(sns(upgrade_targets(Scope({glove, hand}).env, {.all = true})),
            (std::vector<std::string>{"ZG1J0001", "ZH2K0002"}));
  EXPECT_EQ(sns(check_targets(Scope({glove, hand}).env, {})), (std::vector<std::string>{"ZG1J0001", "ZH2K0002"}));
  EXPECT_EQ(sns(check_targets(Scope({}).env, {})), std::vector<std::string>{"error: no device found"});
}

TEST_F(UpgradeTargets, TypeMatchesItsNameInAnyCaseAndSerialNumbersCaseSensitively) {
  Scope both({glove, hand, lower});
  // Three devices are in scope, yet the type leaves only one, so the error about several devices
  // does not arise.
  EXPECT_EQ(sns(upgrade_targets(both.env, {.device_type = "Zarn_Glove"})), std::vector<std::string>{"ZG1J0001"});
  EXPECT_EQ(sns(check_targets(both.env, {.device_type = "ZARN_HAND_2"})), std::vector<std::string>{"ZH2K0002"});
  // The message repeats the type as the caller typed it, capitals included.
  EXPECT_EQ(sns(upgrade_targets(Scope({hand}).env, {.device_type = "Zarn_Glove"})),
            std::vector<std::string>{"error: no Zarn_Glove device found"});
  // The simulator itself is started as a Zh2, so the refusal shows that the type is judged by the
  // serial number's prefix: "zh2K" does not count as "ZH2K".
  EXPECT_EQ(sns(upgrade_targets(Scope({lower}).env, {.device_type = "zarn_hand_2"})),
            std::vector<std::string>{"error: no zarn_hand_2 device found"});
}

TEST_F(UpgradeTargets, ASelectorIsTheTargetAsGivenWithoutAScan) {
  Scope none({});
  // The scope holds no device, so a lookup would end in "no device found"; getting the serial
  // number back shows that none was made.
  const TargetArgs absent{.sn = "ZH2K9999", .address = {}, .handedness = {}};
  EXPECT_EQ(sns(upgrade_targets(none.env, {.target = absent})), std::vector<std::string>{"ZH2K9999"});
  EXPECT_EQ(sns(check_targets(none.env, {.target = absent})), std::vector<std::string>{"ZH2K9999"});
  const TargetArgs by_address{.sn = {}, .address = "127.0.0.1:1", .handedness = {}};
  EXPECT_EQ(sns(list_targets(none.env, {.target = by_address})), std::vector<std::string>{"(no sn) +"});
}

// Counts scans and finds nothing.
class CountingScanner final : public device::DeviceManager {
 public:
  // An empty list is a successful scan, so the caller has to word the "no device found" error
  // itself.
  std::expected<std::vector<device::ScannedDevice>, sdk::SdkError> aggregate_scan() override {
    ++scans;
    return std::vector<device::ScannedDevice>{};
  }
  std::expected<device::DeviceHandle, sdk::SdkError> connect_target(const device::ConnectTarget&, std::string_view,
                                                                    const std::optional<device::ConnectOptions>&) override {
    return std::unexpected(sdk::SdkError::device_not_found());
  }
  std::expected<void, sdk::SdkError> disconnect_device(const device::DeviceHandle&) override { return {}; }
  std::expected<void, sdk::SdkError> disconnect_by_name(std::string_view) override { return {}; }
  int scans = 0;
};

TEST(UpgradeTargetType, AnUnknownTypeFailsBeforeAnyScan) {
  CountingScanner scanner;
  CommandEnv env{.output_mode = OutputMode::Json, .devices = &scanner};
  // All three calls run while the list is built, before the first pass of the loop, so the count
  // checked afterwards covers every entry point.
  for (auto targets : {upgrade_targets(env, {.device_type = "zarn_glov"}), check_targets(env, {.device_type = "zarn_glov"}),
                       list_targets(env, {.device_type = "zarn_glov"})}) {
    EXPECT_EQ(sns(targets), std::vector<std::string>{"error: unknown device type 'zarn_glov'"});
  }
  EXPECT_EQ(scanner.scans, 0);
  // A known type does reach the scanner. The count going from 0 to 1 proves that the counter
  // works, so the zero above means something.
  EXPECT_EQ(sns(upgrade_targets(env, {.device_type = "zarn_hand"})), std::vector<std::string>{"error: no zarn_hand device found"});
  EXPECT_EQ(scanner.scans, 1);
}

}  // namespace
}  // namespace upgrade_targets_sim_test
}  // namespace zarn::cli::upgrade
