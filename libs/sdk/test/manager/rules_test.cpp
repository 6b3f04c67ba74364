// The manager's fixed rules: names, addresses, derived options, close codes, the MTBF report, hand profiles.
#include <gtest/gtest.h>

#include "log/support.hpp"
#include "manager_support.hpp"
#include "telemetry/device_source/mtbf.hpp"

namespace zarn::sdk::test {
namespace rules_test {  // its own names in the unity unit it shares
namespace {

TEST(SdkManagerRules, DeviceNames) {
  EXPECT_TRUE(validate_device_name("cli"));
  EXPECT_TRUE(validate_device_name("teleop_record_hand"));
  // "a/b.c" holds both forbidden characters and is refused for the slash, so the slash has
  // precedence over the dot; the dot text appears only when no slash is present.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "Invalid device name '': device name cannot be empty"},
      {"cli.1", "Invalid device name 'cli.1': device name cannot contain '.' character"},
      {"a/b.c", "Invalid device name 'a/b.c': device name cannot contain '/' character"},
  };
  for (const auto& [name, text] : refused) {
    auto r = validate_device_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), text);
    // The error also keeps the refused name by itself in text, apart from the sentence that
    // to_string() builds around it.
    EXPECT_EQ(r.error().text, name);
  }
}

TEST(SdkManagerRules, Addresses) {
  using K = AddressRoute::Kind;
  // In this table only a port that parses as 7447 leads to Zenoh, and a leading plus sign does not
  // stop it from parsing. A port that is empty, negative or too large for 16 bits (65536) is not
  // an error: the address falls back to Direct.
  const std::vector<std::pair<std::string, K>> routes = {
      {"127.0.0.1:40000", K::Direct}, {"192.168.1.10:7447", K::Zenoh}, {"[::1]:7447", K::Zenoh},
      {"host:+7447", K::Zenoh},       {"host:65536", K::Direct},       {"host:", K::Direct},
      {"host:-1", K::Direct},
  };
  for (const auto& [address, kind] : routes) {
    auto r = classify_address(address, false);
    ASSERT_TRUE(r) << address << ": " << r.error().to_string();
    EXPECT_EQ(r->kind, kind) << address;
  }
  // The native form is split at its colons, and the last part comes back as native_sn.
  auto native = classify_address("usb:0483:2000:ZH1A0001", false);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->kind, K::Native);
  EXPECT_EQ(native->native_sn, "ZH1A0001");

  // The hint repeats the address with a port added. A bare IPv6 address gets brackets first, so
  // "::1" is answered with "[::1]:7447", while "[fe80::1]" is not bracketed a second time.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"192.168.1.10", "connecting by address requires a port, e.g. \"192.168.1.10:7447\" — got \"192.168.1.10\""},
      {"[fe80::1]", "connecting by address requires a port, e.g. \"[fe80::1]:7447\" — got \"[fe80::1]\""},
      {"::1", "connecting by address requires a port, e.g. \"[::1]:7447\" — got \"::1\""},
      {"/dev/ttyACM0", "Direct USB path connection not yet supported. Use scan() + connect by SN."},
  };
  for (const auto& [address, text] : refused) {
    auto r = classify_address(address, false);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error(), SdkError::unsupported_operation(text)) << r.error().to_string();
  }
  // Text that is neither an address nor a device path gets invalid_config, which keeps a mistyped
  // target apart from the recognised but unsupported forms above.
  for (const char* typo : {"localhost", "notanaddr"}) {
    auto r = classify_address(typo, false);
    ASSERT_FALSE(r) << typo;
    EXPECT_EQ(r.error(), SdkError::invalid_config("invalid address \"" + std::string(typo) +
                                                  "\": expected IP:PORT or a serial device path such as /dev/ttyACM0"));
  }
  // With true as the second argument, a usb: address of the form accepted above is refused.
  EXPECT_FALSE(classify_address("usb:0483:2000:X", true));
}

TEST(SdkManagerRules, ClientOptionsFromTheManagerOptions) {
  auto defaults = client_options({});
  ASSERT_TRUE(defaults);
  // The timeout has room for the first send and every retry: a timing base of 1000 ms times (3
  // retries + 1) gives 4000.
  EXPECT_EQ(defaults->request_timeout_ms, 4000u);
  EXPECT_EQ(defaults->max_retries, 3u);
  EXPECT_EQ(defaults->heartbeat_interval_ms, 1000);
  EXPECT_EQ(defaults->session_timeout_count, 3);
  EXPECT_EQ(defaults->auto_time_sync_interval, std::chrono::seconds(30));
  // The inverse of that product: 4000 ms spread over 3 + 1 sends gives back 1000.
  EXPECT_EQ(client::retransmission_period_ms(*defaults), 1000u) << "the resend delay is the timing base again";

  SdkConnectOptions o;
  o.auto_time_sync_interval_ms = 1500;
  o.timing_base_ms = 200;
  o.timing_retries = 4;
  auto derived = client_options(o);
  ASSERT_TRUE(derived);
  // 200 ms times (4 retries + 1) is 1000, so base and retries together replace the default of
  // 4000.
  EXPECT_EQ(derived->request_timeout_ms, 1000u);
  EXPECT_EQ(derived->auto_time_sync_interval, std::chrono::milliseconds(1500));
  // An empty interval is carried through as empty and does not fall back to the 30 s default.
  o.auto_time_sync_interval_ms = std::nullopt;
  EXPECT_EQ(client_options(o)->auto_time_sync_interval, std::nullopt);
  // 99 is the largest value below the limit; it makes the whole call fail and is not raised to
  // 100.
  o.auto_time_sync_interval_ms = 99;
  EXPECT_EQ(client_options(o).error().to_string().find("auto_time_sync_interval must be >= 100ms") != std::string::npos,
            true);

  EXPECT_EQ(role_byte({}), 0);
  SdkConnectOptions role;
  role.access_role = 1;
  EXPECT_EQ(role_byte(role), 1);
  // access_role is still 1 here, so the 2 below shows that attach_only wins over it.
  role.attach_only = true;
  EXPECT_EQ(role_byte(role), 2);
  EXPECT_EQ(key_safe_serial("ZH2.K.1"), "ZH2_K_1");
}

TEST(SdkManagerRules, CloseCodes) {
  using R = client::DisconnectReason;
  // Transport and session failures share code 2 and a heartbeat timeout has its own, while a
  // closed channel counts as an ordinary end, like a close by the user.
  EXPECT_EQ(close_code(R::UserInitiated), 0);
  EXPECT_EQ(close_code(R::HeartbeatTimeout), 1);
  EXPECT_EQ(close_code(R::TransportError), 2);
  EXPECT_EQ(close_code(R::SessionInvalid), 2);
  EXPECT_EQ(close_code(R::ChannelClosed), 0);
}

// A tracker entry healthy since 30 s into the connection: 70 s healthy, 2 active minutes at the close.
void healthy_entry(std::string_view sn) {
  namespace ds = telemetry::device_source;
  ds::mtbf_start(sn, 1, ds::kFamilyGlove);
  core::schemas::HmsCodesFrame frame;
  frame.power_on_s = 10;
  (void)ds::mtbf_update(sn, 1, frame);
  // 100 s of power-on less the fall at 30 s gives the 70 that the reports below carry; 125 s in
  // total make 2 whole minutes.
  frame.power_on_s = 100;
  frame.power_on_total_s = 125;
  frame.last_fall_s = 30;
  (void)ds::mtbf_update(sn, 1, frame);
}

TEST(SdkManagerRules, TheFirstCloseOfAContextSendsTheMtbfReportThenTheClose) {
  ManagerUnderTest t({});
  using Event = RecordedConnectionTelemetry::Event;
  t.manager->record_connection_close("NOCONTEXT", 1);
  EXPECT_TRUE(t.telemetry->events().empty()) << "no context, no close";

  t.telemetry->register_context("ZG1J0001", {});
  // The tracker is reached through free functions and keyed by serial number, so it outlives a
  // single manager; this test and the next use different serials to keep their entries apart.
  healthy_entry("ZG1J0001");
  t.manager->record_connection_close("ZG1J0001", 2);
  // The first close uses up the context, so this repeat adds nothing; comparing the whole event
  // list below proves that, and the order as well.
  t.manager->record_connection_close("ZG1J0001", 2);
  EXPECT_EQ(t.telemetry->events(),
            (std::vector<Event>{{"error.mtbf_report", "ZG1J0001", "70"}, {"behavior.connect_close", "ZG1J0001", "2"}}));
  EXPECT_EQ(telemetry::device_source::mtbf_entry("ZG1J0001"), std::nullopt) << "the close takes the entry";
}

TEST(SdkManagerRules, TheDeviceTelemetrySwitchDropsOnlyTheMtbfReportOfAClose) {
  using Event = RecordedConnectionTelemetry::Event;
  // An empty value stands for an unset variable. "0" behaves like unset, so the mere presence of
  // the variable does not switch the report off.
  const struct {
    std::optional<std::string> value;
    std::vector<Event> events;
  } cases[] = {
      {"1", {{"behavior.connect_close", "ZG1J0002", "1"}}},
      {"true", {{"behavior.connect_close", "ZG1J0002", "1"}}},
      {std::nullopt, {{"error.mtbf_report", "ZG1J0002", "70"}, {"behavior.connect_close", "ZG1J0002", "1"}}},
      {"0", {{"error.mtbf_report", "ZG1J0002", "70"}, {"behavior.connect_close", "ZG1J0002", "1"}}},
  };
  for (const auto& c : cases) {
    // Set before the manager is built and destroyed after it, so the value holds for the manager's
    // whole life.
    sdk::log::test::ScopedEnv env("ZARN_DEVICE_TELEMETRY_DISABLE", c.value);
    ManagerUnderTest t({});
    t.telemetry->register_context("ZG1J0002", {});
    healthy_entry("ZG1J0002");
    t.manager->record_connection_close("ZG1J0002", 1);
    EXPECT_EQ(t.telemetry->events(), c.events) << (c.value ? *c.value : "unset");
  }
}

TEST(SdkManagerRules, HandProfiles) {
  // The parser returns an expected<bool>, where true means zarnhand2. Comparing it with false
  // passes only for a real value of false; an error would fail the check.
  EXPECT_EQ(parse_hand_profile("calibrate", 0x4106, "zarnhand"), false);
  EXPECT_EQ(parse_hand_profile("calibrate", 0x4106, "  zarnhand2 \n"), true);
  // Case counts, although surrounding white space does not. ASSERT_FALSE here asks for an error,
  // not for the value false.
  auto wrong = parse_hand_profile("calibrate", 0x4106, "ZarnHand");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            SdkError::execute_error("calibrate", 0x4106,
                                    "Invalid hand_profile \"ZarnHand\"; expected zarnhand or zarnhand2"));
  // Trimming is only for the comparison: the message quotes the text as it was given, blanks
  // included.
  EXPECT_EQ(parse_hand_profile("calibrate", 1, " x ").error().detail,
            "Invalid hand_profile \" x \"; expected zarnhand or zarnhand2");
}

}  // namespace
}  // namespace rules_test
}  // namespace zarn::sdk::test
