// Device selection and the device session over a fake of the SDK manager: the front end's own rules (which
// target, which error, which check), not the manager's protocol.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "console/style.hpp"
#include "console/text_width.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "test/pty.hpp"

namespace zarn::cli::device {
namespace device_select_test {  // its own names in the unity unit it shares
namespace {

using sdk::SdkError;

// Holds just the serial number and the type code, the two values that the checks after a connect
// compare.
class FakeDevice final : public ConnectedDevice {
 public:
  FakeDevice(std::string sn, std::uint8_t type) : sn_(std::move(sn)), type_(type) {}
  std::string serial_number() const override { return sn_; }
  std::uint8_t device_type_code() const override { return type_; }

 private:
  std::string sn_;
  std::uint8_t type_;
};

// The arguments of one connect, kept as copies so that they can be examined after the call. Empty
// options mean that the caller passed none, which differs from passing the defaults explicitly.
struct ConnectCall {
  ConnectTarget target;
  std::string name;
  std::optional<ConnectOptions> options;
};

// Plays back outcomes that a test sets beforehand and records every call in order. Tests compare
// the records as well as the result, so an extra scan, connect or disconnect fails them even when
// the result is right.
class FakeManager final : public DeviceManager {
 public:
  // The default is a successful scan that found nothing, which is not the same as a failed scan.
  std::expected<std::vector<ScannedDevice>, SdkError> scan_result = std::vector<ScannedDevice>{};
  // What a connect attaches to: a device of this serial number and type, or this error.
  std::expected<std::pair<std::string, std::uint8_t>, SdkError> attaches = std::pair<std::string, std::uint8_t>{"", 0};
  // When set, both ways to disconnect fail with it, but the call is still recorded first.
  std::optional<SdkError> disconnect_error;

  int scans = 0;
  std::vector<ConnectCall> connects;
  std::vector<std::string> disconnects;  // serial numbers, or "name:<label>"
  // Watches the last device without owning it: once it has expired, the code under test has let go
  // of its handle. It also counts as expired when no connect took place, so cases that stop
  // earlier pass the same check.
  std::weak_ptr<ConnectedDevice> last;

  std::expected<std::vector<ScannedDevice>, SdkError> aggregate_scan() override {
    ++scans;
    return scan_result;
  }
  // With `attaches` left at {"", 0}, a connect to serial number ZH2A yields a device that reports
  // ZH2A. With {"ZH2B", 2} the same connect yields ZH2B, which is how the wrong-device cases are
  // made. An address or side target has no serial number to fall back on and then yields an empty
  // one.
  std::expected<DeviceHandle, SdkError> connect_target(const ConnectTarget& target, std::string_view name,
                                                       const std::optional<ConnectOptions>& options) override {
    // Recorded before the error is returned, so refused connects are counted too.
    connects.push_back({target, std::string(name), options});
    if (!attaches) return std::unexpected(attaches.error());
    // Unless told otherwise the device is the one asked for by serial number.
    std::string sn = attaches->first.empty() && target.kind == ConnectTarget::Kind::Sn ? target.text : attaches->first;
    auto d = std::make_shared<FakeDevice>(std::move(sn), attaches->second);
    // The manager keeps no owning reference, or the checks on `last` could never see the device
    // released.
    last = d;
    return d;
  }
  std::expected<void, SdkError> disconnect_device(const DeviceHandle& d) override {
    disconnects.push_back(d->serial_number());
    if (disconnect_error) return std::unexpected(*disconnect_error);
    return {};
  }
  std::expected<void, SdkError> disconnect_by_name(std::string_view name) override {
    disconnects.push_back("name:" + std::string(name));
    if (disconnect_error) return std::unexpected(*disconnect_error);
    return {};
  }
};

// Every entry has the same address and transport, so a test can tell entries apart by serial
// number only.
ScannedDevice scanned(std::string sn) {
  return {.sn = std::move(sn), .address = "127.0.0.1:7000", .usb_port = {}, .ip = {}, .transport = client::TransportKind::Udp};
}

// The fixed tail of the wrong-device error; each case puts the two serial numbers in front of it.
constexpr std::string_view kWrongDevice =
    "\n💡 multiple devices may share one address (run `zarn devices` to check); the scan entry for the requested SN "
    "may be stale";

// Fixes the order in which a target is chosen: serial number, then address, then side, and a scan
// only when none of them is given. The serial number of the attached device is then checked if one
// was asked for or came from the scan.
TEST(ConnectDeviceTarget, ChoosesTheTargetAndChecksTheSerialNumber) {
  struct Case {
    std::string name;
    TargetArgs target;
    std::vector<ScannedDevice> scan;
    std::pair<std::string, std::uint8_t> attaches;  // empty sn: the device asked for
    std::optional<ConnectTarget> connected;          // none: no connect
    std::string error;                               // empty: success
    // A target that is named must not cause a scan, hence 0 by default; the automatic cases expect
    // exactly one.
    int scans = 0;
    std::vector<std::string> disconnects = {};
  };
  // Lower-ranked fields hold values that would show if they were read: the side "nonsense" would
  // be refused, but the address wins and it is never parsed. An automatic choice becomes a connect
  // by serial number, so it gets the same check: the scan finds ZH2A, ZH2B answers, and the device
  // is disconnected and refused. "Links" is reported in lower case, and ZQ9Z connects although its
  // prefix belongs to no known type.
  const Case cases[] = {
      {"sn", {.sn = "ZH2A"}, {}, {}, ConnectTarget::by_sn("ZH2A"), ""},
      {"sn wins over the others", {.sn = "ZH2A", .address = "1.2.3.4:5", .handedness = "l"}, {}, {},
       ConnectTarget::by_sn("ZH2A"), ""},
      {"address never compares serial numbers", {.address = "127.0.0.1:9"}, {}, {"ZG1X", 1},
       ConnectTarget::by_address("127.0.0.1:9"), ""},
      {"address wins over handedness", {.address = "a", .handedness = "nonsense"}, {}, {"ZG1X", 1},
       ConnectTarget::by_address("a"), ""},
      {"handedness L", {.handedness = "L"}, {}, {"ZH2A", 2}, ConnectTarget::by_handedness(sdk::Handedness::Left), ""},
      {"handedness Right", {.handedness = "Right"}, {}, {"ZH2A", 2},
       ConnectTarget::by_handedness(sdk::Handedness::Right), ""},
      {"handedness Links", {.handedness = "Links"}, {}, {}, std::nullopt,
       "invalid handedness: 'links' (expected left/right)"},
      {"auto, none found", {}, {}, {}, std::nullopt, "no device found", 1},
      {"auto, one found of any transport", {}, {scanned("ZQ9Z")}, {}, ConnectTarget::by_sn("ZQ9Z"), "", 1},
      {"auto, several found", {}, {scanned("ZH2A"), scanned("ZG1B"), scanned("ZH1C")}, {}, std::nullopt,
       "found 3 devices: ZH2A, ZG1B, ZH1C\nspecify one with --sn (run `zarn devices` for details)", 1},
      {"sn, another device answers", {.sn = "ZH2A"}, {}, {"ZH2B", 2}, ConnectTarget::by_sn("ZH2A"),
       "connected to wrong device: requested sn=ZH2A, got sn=ZH2B" + std::string(kWrongDevice), 0, {"ZH2B"}},
      {"auto, another device answers", {}, {scanned("ZH2A")}, {"ZH2B", 2}, ConnectTarget::by_sn("ZH2A"),
       "connected to wrong device: requested sn=ZH2A, got sn=ZH2B" + std::string(kWrongDevice), 1, {"ZH2B"}},
      {"sn compared byte for byte", {.sn = "zh2a"}, {}, {"ZH2A", 2}, ConnectTarget::by_sn("zh2a"),
       "connected to wrong device: requested sn=zh2a, got sn=ZH2A" + std::string(kWrongDevice), 0, {"ZH2A"}},
  };
  for (const auto& c : cases) {
    // A new manager for each case, so that the counts and records start from zero.
    FakeManager m;
    m.scan_result = c.scan;
    m.attaches = c.attaches;
    auto r = connect_device_target(DeviceContext{m, OutputMode::Json}, c.target, "cli", false);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().alternate();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().alternate(), c.error) << c.name;
      EXPECT_TRUE(m.last.expired()) << c.name;  // a refused device is released here
    }
    EXPECT_EQ(m.scans, c.scans) << c.name;
    // Fatal, because the first connect is read next.
    ASSERT_EQ(m.connects.size(), c.connected ? 1u : 0u) << c.name;
    if (c.connected) {
      EXPECT_EQ(m.connects[0].target, *c.connected) << c.name;
      EXPECT_EQ(m.connects[0].name, "cli") << c.name;
      EXPECT_FALSE(m.connects[0].options) << c.name;  // shared access: the manager's defaults
    }
    EXPECT_EQ(m.disconnects, c.disconnects) << c.name;
  }
}

// Covers what is added to an SDK error when a connect fails. The advice for a busy device depends
// on whether exclusive access was asked for, on how the device was named and, for a shared connect
// by address, on what a scan finds.
TEST(ConnectDeviceTarget, ConnectFailures) {
  // Taken from the SDK so that the cases spell out only the advice that follows it.
  const std::string busy = SdkError::session_already_exists().to_string();
  struct Case {
    std::string name;
    TargetArgs target;
    bool exclusive;
    SdkError error;
    std::string expected;
    std::vector<ScannedDevice> scanned = {};  // what a scan finds
  };
  // The device at "a:1" answers as ZH2A; a process of this host shares it, or another device.
  const ScannedDevice at_address{.sn = "ZH2A", .address = "a:1", .transport = client::TransportKind::Udp};
  // An entry found over Zenoh stands for a device that a process on this host shares.
  const auto shared = [](std::string sn) {
    return ScannedDevice{.sn = sn, .address = "zenoh://" + sn, .transport = client::TransportKind::Zenoh};
  };
  // For a shared connect to "a:1", the scan first has to tell which device that is. If it shows
  // ZH2A there and ZH2A is also shared over Zenoh, another program is using it. If ZH2A is there
  // but only ZH2B is shared, nobody here holds it, and a left-over session is the likely cause. If
  // nothing answers at "a:1", the address cannot be matched to a serial number, and the advice
  // stays with the first reading. Exclusive access gets its own advice, and a shared connect by
  // serial number gets none.
  const Case cases[] = {
      {"busy, exclusive", {.sn = "ZH2A"}, true, SdkError::session_already_exists(),
       busy + "\n💡 this operation needs exclusive control of the device; close any other program using it (e.g. the "
              "host app) and retry"},
      {"busy, exclusive by address", {.address = "a:1"}, true, SdkError::session_already_exists(),
       busy + "\n💡 this operation needs exclusive control of the device; close any other program using it (e.g. the "
              "host app) and retry"},
      {"busy, shared by address", {.address = "a:1"}, false, SdkError::session_already_exists(),
       busy + "\n💡 the device is in use by another program (e.g. the host app); --address does not support shared "
              "access — use --sn or no target instead",
       {at_address, shared("ZH2A")}},
      {"busy by address, shared without an answer", {.address = "a:1"}, false, SdkError::session_already_exists(),
       busy + "\n💡 the device is in use by another program (e.g. the host app); --address does not support shared "
              "access — use --sn or no target instead",
       {shared("ZH2B")}},
      {"busy by address, shared by nobody here", {.address = "a:1"}, false, SdkError::session_already_exists(),
       busy + "\n💡 no program on this host shares the device: the session is most likely one that a zarn on this "
              "host left open when it ended; the device drops it at its heartbeat time-out, so wait a few seconds and "
              "retry",
       {at_address, shared("ZH2B")}},
      {"busy, shared by sn", {.sn = "ZH2A"}, false, SdkError::session_already_exists(), busy},
      {"not found by side", {.handedness = "left"}, false, SdkError::device_not_found(),
       SdkError::device_not_found().to_string()},
  };
  for (const auto& c : cases) {
    FakeManager m;
    m.attaches = std::unexpected(c.error);
    m.scan_result = c.scanned;
    auto r = connect_device_target(DeviceContext{m, OutputMode::Human}, c.target, "cli", c.exclusive);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().alternate(), c.expected) << c.name;
    ASSERT_EQ(m.connects.size(), 1u);
    // Exclusive access is asked for through explicit options, while shared access passes none. The
    // options must be right even though the connect fails.
    EXPECT_EQ(m.connects[0].options, c.exclusive ? std::optional(ConnectOptions::exclusive()) : std::nullopt);
  }
}

// A serial number nothing answers to names itself and where it was looked for; nothing of zarn is at fault.
TEST(ConnectDeviceTarget, ASerialNumberNotFoundSaysWhatWasSearched) {
  FakeManager m;
  m.attaches = std::unexpected(SdkError::device_not_found());
  auto r = connect_device_target(DeviceContext{m, OutputMode::Human}, {.sn = "ZH2A"}, "cli", false);
  ASSERT_FALSE(r);
  // Only the start and the end of the message are compared, since the part between them lists what
  // was searched on the host that runs the test.
  EXPECT_TRUE(r.error().alternate().starts_with("Device not found: no device with serial number ZH2A answered (searched "
                                                "UDP discovery "))
      << r.error().alternate();
  EXPECT_TRUE(r.error().alternate().ends_with(
      "USB serial ports, and the shared sessions of this user on this host)\n💡 run `zarn devices` to list the devices "
      "this host reaches"))
      << r.error().alternate();
  // The kind matters apart from the text: the failure is put down to the device, not to the
  // program.
  EXPECT_EQ(r.error().kind(), ErrorKind::Device);

  // A holder that was seen but does not answer is said as seen: no search list follows.
  m.attaches = std::unexpected(SdkError::device_unreached("ZH2A is shared by another process that does not answer"));
  // The same manager with another error. The SDK's own explanation follows "Device not found: "
  // and the advice to run `zarn devices` is absent, so the full text can be compared.
  auto seen = connect_device_target(DeviceContext{m, OutputMode::Human}, {.sn = "ZH2A"}, "cli", false);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().alternate(), "Device not found: ZH2A is shared by another process that does not answer");
  EXPECT_EQ(seen.error().kind(), ErrorKind::Device);
}

// Other tests compare against `exclusive()` and `attach()` themselves and would still pass if the
// values inside changed. The values are therefore pinned here: exclusive is unshared with role 1,
// attach is shared, joins only an existing session and has role 2.
TEST(ConnectDeviceTarget, ExclusiveOptionsAreTheDefaultsUnsharedWithRoleOne) {
  const ConnectOptions o = ConnectOptions::exclusive();
  EXPECT_EQ(o.auto_time_sync_interval_ms, 30000u);
  EXPECT_EQ(o.timing_base_ms, 1000);
  EXPECT_EQ(o.timing_retries, 3);
  EXPECT_EQ(o.zenoh_lease_step_ms, 1000);
  EXPECT_FALSE(o.share_via_zenoh);
  EXPECT_FALSE(o.attach_only);
  EXPECT_EQ(o.access_role, 1);
  const ConnectOptions a = ConnectOptions::attach();
  EXPECT_TRUE(a.share_via_zenoh);
  EXPECT_TRUE(a.attach_only);
  EXPECT_EQ(a.access_role, 2);
}

TEST(ConnectDeviceTarget, TheTestSwitchFailsAtOnceEvenWhenEmpty) {
  FakeManager m;
  m.scan_result = std::vector{scanned("ZH2A")};
  // The variable is set but empty: its presence is what counts, not its value.
  setenv(kDisableDeviceIoVar, "", 1);
  auto r = connect_device_target(DeviceContext{m, OutputMode::Human}, {}, "cli", false);
  // Removed before the first assertion. A failed ASSERT returns from the test at once, and the
  // variable would then stay set for every later test in this process.
  unsetenv(kDisableDeviceIoVar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(), "device transport disabled for tests");
  // One device is there to be found, so zero scans and connects show that the switch is looked at
  // before any device access.
  EXPECT_EQ(m.scans, 0);
  EXPECT_TRUE(m.connects.empty());
}

TEST(ConnectDeviceTarget, AScanFailureIsTheSdkError) {
  FakeManager m;
  // A failed scan must not be taken for an empty one, which would give "no device found". The
  // SDK's text comes through with nothing added.
  m.scan_result = std::unexpected(SdkError::internal("no route"));
  auto r = connect_device(DeviceContext{m, OutputMode::Human}, {}, "cli");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(), SdkError::internal("no route").to_string());
}

TEST(ConnectDeviceTarget, AFailedDisconnectOfTheWrongDeviceIsAWarning) {
  FakeManager m;
  // The device that answers is ZH2B while ZH2A is asked for, so the connect is refused and the
  // device has to be disconnected, which fails as well.
  m.attaches = std::pair<std::string, std::uint8_t>{"ZH2B", 2};
  m.disconnect_error = SdkError::disconnected();
  testing::internal::CaptureStderr();
  auto r = connect_with_spinner(DeviceContext{m, OutputMode::Json}, {.sn = "ZH2A"}, "cli");
  // Read before the assertion so that the capture is ended even if the test stops there.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // The refusal stays the result, and the failed disconnect goes to stderr as a warning. The exact
  // comparison also shows that no spinner text is written there in JSON mode.
  EXPECT_EQ(err, "warning: disconnect failed: " + SdkError::disconnected().to_string() + "\n");
}

// An attach joins a session that another program already shares, so a device that is not found is
// reported as teleoperation that has not been started. Type 2 appears as "Hand 2" in that message
// and as 0x02 in the mismatch message.
TEST(AttachTeleopEndpoint, NotSharedMismatchedAndPassedThrough) {
  const std::string not_found =
      "no active teleoperation session found for Hand 2 ZH2A\nhint: start teleoperation first and make sure device "
      "sharing is enabled";
  // This text holds two phrases that together mean no session is shared. The first phrase alone is
  // not enough: it leaves the SDK error as it is.
  const std::string both = "Failed to get Zenoh capabilities: No reply from Zenoh queryable";
  struct Case {
    std::string name;
    std::expected<std::pair<std::string, std::uint8_t>, SdkError> attaches;
    std::string expected;  // empty: success
    std::vector<std::string> disconnects = {};
  };
  // Serial number and type are both checked, so the right serial number with type 1 is refused
  // too. After a mismatch the session is dropped by its label rather than by device handle, hence
  // the "name:" entries.
  const Case cases[] = {
      {"attached", std::pair<std::string, std::uint8_t>{"ZH2A", 2}, ""},
      {"not found", std::unexpected(SdkError::device_not_found()), not_found},
      {"both Zenoh phrases", std::unexpected(SdkError::internal(both)), not_found},
      {"one Zenoh phrase", std::unexpected(SdkError::internal("Failed to get Zenoh capabilities")),
       SdkError::internal("Failed to get Zenoh capabilities").to_string()},
      {"wrong type", std::pair<std::string, std::uint8_t>{"ZH2A", 1},
       "attached device does not match the requested teleoperation endpoint: requested sn=ZH2A type=0x02, got "
       "sn=ZH2A type=0x01",
       {"name:teleop_record_hand"}},
      {"wrong sn", std::pair<std::string, std::uint8_t>{"ZH2B", 2},
       "attached device does not match the requested teleoperation endpoint: requested sn=ZH2A type=0x02, got "
       "sn=ZH2B type=0x02",
       {"name:teleop_record_hand"}},
  };
  for (const auto& c : cases) {
    FakeManager m;
    m.attaches = c.attaches;
    // Set for every case, so in the mismatch cases the disconnect fails too, and the mismatch must
    // still be the error returned.
    m.disconnect_error = SdkError::disconnected();  // ignored
    auto r = attach_teleop_endpoint(m, "ZH2A", "teleop_record_hand", 2);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().alternate(), c.expected) << c.name;
    }
    ASSERT_EQ(m.connects.size(), 1u);
    // Holds for the failing cases as well: the attach options are what keep the call from opening
    // a session of its own.
    EXPECT_EQ(m.connects[0].options, ConnectOptions::attach());
    EXPECT_EQ(m.disconnects, c.disconnects) << c.name;
  }
}

TEST(CloseDeviceSession, DisconnectsReleasesAndWarns) {
  FakeManager m;
  // Both disconnects below fail. The handle must be released all the same, and the failure may
  // show only as a warning.
  m.disconnect_error = SdkError::disconnected();
  auto d = m.connect_target(ConnectTarget::by_sn("ZH2A"), "cli", std::nullopt);
  ASSERT_TRUE(d);
  testing::internal::CaptureStderr();
  // Moving the handle out leaves `d` without a reference, so `last` can expire once the function
  // drops its own.
  close_device_session(m, std::move(*d));
  close_device_session_by_label(m, "viz");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(m.last.expired());
  EXPECT_EQ(m.disconnects, (std::vector<std::string>{"ZH2A", "name:viz"}));
  const std::string text = SdkError::disconnected().to_string();
  // The label is named only in the second warning, where no device handle was at hand.
  EXPECT_EQ(err, "warning: disconnect failed: " + text + "\nwarning: disconnect failed for viz: " + text + "\n");
}

TEST(Rows, ConvertTheScanRecord) {
  const ScannedDevice s{.sn = "ZH2A0001", .address = "/dev/ttyACM0", .usb_port = "1-2", .ip = {},
                        .transport = client::TransportKind::CppNative};
  // The row takes its type from the prefix of the serial number, as the scan record carries no
  // type: ZH2A0001 gives "zarn_hand_2", and an empty serial number gives "unknown".
  const DiscoveredDevice row = to_row(s);
  EXPECT_EQ(row.sn, "ZH2A0001");
  EXPECT_EQ(row.device_type, "zarn_hand_2");
  EXPECT_EQ(row.transport, "CppNative");
  EXPECT_EQ(row.address, "/dev/ttyACM0");
  EXPECT_EQ(row.usb_port, "1-2");
  EXPECT_FALSE(row.ip);
  EXPECT_EQ(to_row(ScannedDevice{}).device_type, "unknown");
  // The three transports that the row above does not cover.
  for (auto [kind, name] : {std::pair{client::TransportKind::Usb, "Usb"}, {client::TransportKind::Udp, "Udp"},
                            {client::TransportKind::Zenoh, "Zenoh"}}) {
    EXPECT_EQ(transport_name(kind), name);
  }
}

// Shared by the tests below, some of which compare pointers into it, so it must not be copied or
// changed. The serial numbers are 8, 6 and 4 characters long to show padding, and only the first
// row has an IP address and only the second a USB port.
const std::vector<DiscoveredDevice> kThree{
    {.sn = "ZH2A0001", .device_type = "zarn_hand_2", .transport = "Udp", .address = "127.0.0.1:7001", .usb_port = {},
     .ip = "127.0.0.1"},
    {.sn = "ZG1B01", .device_type = "zarn_glove", .transport = "Usb", .address = "/dev/ttyACM0", .usb_port = "1-4",
     .ip = {}},
    {.sn = "ZH1C", .device_type = "zarn_hand", .transport = "Zenoh", .address = "zenoh://ZH1C", .usb_port = {},
     .ip = {}},
};

TEST(Rows, LabelsPadAllButTheLastCellAndHintsListTheRest) {
  const auto rows = build_device_rows(kThree, false);
  ASSERT_EQ(rows.size(), 3u);
  // The serial number column is as wide as its longest entry, 8, plus two blanks. ZG1B01 is thus
  // followed by 4 blanks and ZH1C by 6. A row without an IP address ends at its type, with no
  // blanks after it.
  EXPECT_EQ(rows[0].label, "ZH2A0001  zarn_hand_2  IP: 127.0.0.1");
  EXPECT_EQ(rows[1].label, "ZG1B01    zarn_glove");
  EXPECT_EQ(rows[2].label, "ZH1C      zarn_hand");
  // A field without a value leaves no line in the hint. The IP address is already in the label and
  // is not repeated.
  EXPECT_EQ(rows[0].hint, "Transport: Udp\nAddress: 127.0.0.1:7001");
  EXPECT_EQ(rows[1].hint, "Transport: Usb\nUSB Port: 1-4\nAddress: /dev/ttyACM0");
  // With the flag set, rows carry no hints at all.
  for (const auto& r : build_device_rows(kThree, true)) EXPECT_EQ(r.hint, "");
}

TEST(Rows, Targets) {
  // Two texts for one target: one names the field that is used, the other is a short label that
  // gives a serial number or an address alone. The first row shows that the serial number hides
  // the address here too, and the side is shown as typed, "L".
  const std::tuple<TargetArgs, std::string, std::string> cases[] = {
      {{.sn = "ZH2A", .address = "x"}, "sn=ZH2A", "ZH2A"},
      {{.address = "127.0.0.1:9"}, "address=127.0.0.1:9", "127.0.0.1:9"},
      {{.handedness = "L"}, "handedness=L", "handedness=L"},
      {{}, "auto", "(auto)"},
  };
  for (const auto& [t, described, label] : cases) {
    EXPECT_EQ(describe_target(t), described);
    EXPECT_EQ(target_label(t), label);
  }
}

TEST(SelectionBox, WidthFollowsTheLabelTheHintAndTheTerminal) {
  console::set_colors_for_tests(console::Stream::Stderr, false);
  const auto box = selection_box("abc", "", 97);
  ASSERT_EQ(box.size(), 3u);
  // The shortest box is 32 columns: two corners and 30 dashes. The dash takes several bytes, so
  // the string is built in a loop, as the repeating string constructor takes a single char.
  EXPECT_EQ(box[0], "╭" + std::string() + [] { std::string s; for (int i = 0; i < 30; ++i) s += "─"; return s; }() + "╮");
  EXPECT_EQ(box[1], "│ ● abc" + std::string(23, ' ') + " │");  // 32 columns, 28 of text
  // The hint line of 70 columns would need 74 with a border and a blank on each side, so the upper
  // limit of 72 applies. The box then has a dividing line after the label, which is what index 2
  // holds.
  const auto wide = selection_box("x", "Transport: Udp\n" + std::string(70, 'h'), 97);
  EXPECT_EQ(console::display_width(wide[0]), 72u);               // at most 72
  // The first three bytes are one character, as "├" takes three bytes in UTF-8.
  EXPECT_EQ(wide[2].substr(0, 3), "├");
  EXPECT_EQ(console::display_width(selection_box("abc", "", 20)[0]), 20u);  // the terminal is narrower
  EXPECT_EQ(console::display_width(selection_box("abc", "", 3)[0]), 5u);  // at least 5 columns
  const auto wrapped = selection_box(std::string(40, 'a') + " " + std::string(20, 'b'), "", 40);
  // Four lines are the two borders and two lines of text.
  ASSERT_EQ(wrapped.size(), 4u);  // the label wraps at the blank into two lines inside a 40-column box
  for (const auto& line : wrapped) EXPECT_EQ(console::display_width(line), 40u) << line;
}

// A pipe is not a terminal, so nothing can be asked: one device is taken as it is, several are an
// error, and the extra entry plays no part.
TEST(SelectDevice, WithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const console::PromptIo pipe_io{.in = fds[0], .out = fds[1]};
  const SelectOptions with_extra{.prompt = "Pick", .extra_item = "Exit"};
  EXPECT_EQ(select_device(OutputMode::Human, {}, with_extra, pipe_io).error().alternate(), "no device found");
  auto one = select_device(OutputMode::Human, std::span(kThree).first(1), with_extra, pipe_io);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind, DeviceSelection::Kind::Selected);
  // The result points into the caller's list instead of holding a copy, so the list has to outlive
  // the selection.
  EXPECT_EQ(one->device, &kThree[0]);
  EXPECT_EQ(select_device(OutputMode::Human, kThree, with_extra, pipe_io).error().alternate(),
            "multiple devices found; specify one with `--sn <SN>` (run `zarn devices` to inspect available devices)");
  close(fds[0]);
  close(fds[1]);
  // The JSON modes never prompt, even on a terminal.
  test::Pty pty;
  // The same list and options as above, now on a terminal: the output mode alone must prevent the
  // prompt.
  EXPECT_FALSE(select_device(OutputMode::Jsonl, kThree, with_extra, pty.io()));
  auto silent = select_device(OutputMode::Json, std::span(kThree).first(1), with_extra, pty.io());
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->kind, DeviceSelection::Kind::Selected);
  // An empty screen shows that nothing was drawn, not even for a moment.
  EXPECT_EQ(pty.screen(), "");
}

TEST(SelectDevice, OnATerminal) {
  console::set_colors_for_tests(console::Stream::Stderr, false);
  struct Case {
    std::string name;
    std::size_t rows;
    std::vector<std::string_view> keys;
    DeviceSelection::Kind kind;
    const DiscoveredDevice* device = nullptr;
  };
  // The keys are the terminal sequences for down, up, Enter, Escape and Ctrl+C. Up from the first
  // row wraps round to the extra entry at the end. With an extra entry even a single device is
  // asked about, because there are still two choices. Only a selected device sets the pointer; in
  // the other cases it stays null.
  const Case cases[] = {
      {"the second row", 3, {"\x1b[B", "\r"}, DeviceSelection::Kind::Selected, &kThree[1]},
      {"escape", 3, {"\x1b"}, DeviceSelection::Kind::Cancelled},
      {"the extra entry", 3, {"\x1b[A", "\r"}, DeviceSelection::Kind::ExtraChosen},
      {"ctrl+c", 3, {"\x1b[B", "\x03"}, DeviceSelection::Kind::Cancelled},
      {"one row with an extra entry is asked", 1, {"\r"}, DeviceSelection::Kind::Selected, &kThree[0]},
  };
  for (const auto& c : cases) {
    test::Pty pty;
    const SelectOptions options{.prompt = "Select a device", .extra_item = "Exit"};
    // The prompt blocks until it has read its keys, so it runs on another thread while this one
    // types. It uses `pty` and `options` by reference; both are declared before the future and so
    // are still alive until it has finished.
    auto result = std::async(std::launch::async, [&] {
      return select_device(OutputMode::Human, std::span(kThree).first(c.rows), options, pty.io());
    });
    std::size_t frames = 1;
    for (auto k : c.keys) {
      // Each key waits for one more drawing of the prompt: the first for frame 1, the second for
      // frame 2. A key is thus not sent before the screen shows the effect of the one before. The
      // check is not fatal, because leaving the test here would block in the future's destructor
      // on a prompt that still waits for keys.
      EXPECT_TRUE(pty.wait_for("Select a device", frames++)) << c.name << pty.screen();
      pty.type(k);
    }
    auto r = result.get();
    ASSERT_TRUE(r) << c.name << ": " << r.error().alternate();
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->device, c.device) << c.name;
    const std::string screen = pty.settled();
    EXPECT_NE(screen.find("╭"), std::string::npos) << c.name;  // the entry under the cursor is boxed
    EXPECT_NE(screen.find("↑↓ Navigate · Enter Select"), std::string::npos) << c.name;
  }
}

TEST(SelectDevice, TheBoxedEntryShowsItsHints) {
  console::set_colors_for_tests(console::Stream::Stderr, false);
  test::Pty pty;
  auto result = std::async(std::launch::async, [&] {
    return select_device(OutputMode::Human, kThree, SelectOptions{.prompt = "Select a device"}, pty.io());
  });
  EXPECT_TRUE(pty.wait_for("Select a device"));
  // One step down puts the cursor on ZG1B01, the row with a USB port, so its hint has a line that
  // the other rows lack.
  pty.type("\x1b[B");
  EXPECT_TRUE(pty.wait_for("Select a device", 2));
  pty.type("\r");
  // Waits for the prompt to end, so that the screen read next is the complete one.
  ASSERT_TRUE(result.get());
  const std::string s = pty.settled();
  // The bullet marks the entry in the box and the open circle the others. The blanks in the label
  // show that the padding is kept inside the box.
  EXPECT_NE(s.find("│ ● ZG1B01    zarn_glove"), std::string::npos) << s;
  EXPECT_NE(s.find("│ USB Port: 1-4"), std::string::npos) << s;
  EXPECT_NE(s.find("○ ZH2A0001  zarn_hand_2  IP: 127.0.0.1"), std::string::npos) << s;  // no hint off the cursor
}

TEST(SelectDevice, AFailedPromptHasTheSelectionContext) {
  test::Pty pty;
  auto result = std::async(std::launch::async, [&] {
    return select_device(OutputMode::Human, kThree, SelectOptions{.prompt = "Select a device"}, pty.io());
  });
  EXPECT_TRUE(pty.wait_for("Select a device"));
  // Ctrl+D ends the input. Unlike Escape and Ctrl+C, which give a cancelled selection, this is an
  // error, with the prompt's own message after the "failed to select device: " context.
  pty.type("\x04");
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(), "failed to select device: could not read input: the input was closed");
}

}  // namespace
}  // namespace device_select_test
}  // namespace zarn::cli::device
