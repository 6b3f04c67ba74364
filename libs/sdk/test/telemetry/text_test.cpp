/*
 * Checks the text side of telemetry: how environment switches are read, how the configuration is
 * built from them, and how strings and timestamps are trimmed, validated, printed and parsed. Most
 * tests walk a table of inputs, setting an environment variable per row where one is involved, and
 * compare the result with the expected value. The cases sit on the edges, where a looser parser
 * would accept too much.
 */
#include <gtest/gtest.h>

#include "telemetry/support.hpp"
#include "telemetry/text.hpp"
#include "support/time_text.hpp"
#include "zarn/sdk/telemetry/config.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"

namespace zarn::sdk::telemetry {
namespace text_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono;
using test::ScopedEnv;

// Nothing is trimmed before the comparison: " 1", "1 " and "true\n" all leave the switch off.
TEST(TelemetrySwitch, OnOnlyForOneOrTrueInAnyCase) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {"1", true},           {"true", true}, {"TRUE", true},   {"True", true},    {"tRuE", true},
      {std::nullopt, false}, {"", false},    {" 1", false},    {"1 ", false},     {"yes", false},
      {"on", false},         {"0", false},   {"false", false}, {"true\n", false}, {"11", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZARN_TEST_SWITCH", c.value);
    EXPECT_EQ(env_flag_enabled("ZARN_TEST_SWITCH"), c.on) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

// The sense is inverted here: the variable disables, so unset, empty or unrecognized text, even a
// byte that isn't UTF-8, leaves device telemetry on.
TEST(TelemetryGate, DeviceTelemetryIsOffOnlyForOneOrTrueAndReadAtEveryCall) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", false}, {"true", false},      {"TRUE", false}, {"True", false},
               {"0", true},  {"yes", true},        {"", true},      {std::nullopt, true},
               {"\xff", true}, {"false", true}};
  for (const auto& c : cases) {
    ScopedEnv env(std::string(kDeviceDisableSwitch), c.value);
    const std::string shown = c.value ? "'" + *c.value + "'" : "unset";
    EXPECT_EQ(device_telemetry_enabled(), c.on) << shown;
    EXPECT_EQ(device_telemetry_gate().device_enabled, c.on) << shown;
    EXPECT_FALSE(device_telemetry_gate().engine_initialized) << "this process never starts telemetry";
  }
}

TEST(TelemetryConfigFromEnv, KeyAndHostAreSettingsThatEitherSwitchEmpties) {
  ScopedEnv key(std::string(kApiKeySetting), "test-key");
  ScopedEnv host(std::string(kHostSetting), "http://127.0.0.1:9");
  {
    // Both switches are unset for this block only, so a value in the caller's environment can't
    // empty the key and host.
    ScopedEnv off1(std::string(kDisableSwitch), std::nullopt);
    ScopedEnv off2(std::string(kNoUploadSwitch), std::nullopt);
    const auto config = telemetry_config_from_env();
    EXPECT_EQ(config.api_key, "test-key");
    EXPECT_EQ(config.host, "http://127.0.0.1:9");
    EXPECT_EQ(config.source, "sdk");
    EXPECT_EQ(config.environment, "production");
    EXPECT_EQ(config.version, "2026.10.12");
    EXPECT_FALSE(config.distinct_id.has_value());
    EXPECT_FALSE(config.show_privacy_notice);
  }
  // Each switch is tried in turn while the key and host variables stay set, so the empty fields
  // come from the switch.
  for (const auto switch_name : {kDisableSwitch, kNoUploadSwitch}) {
    ScopedEnv on(std::string(switch_name), "true");
    const auto config = telemetry_config_from_env();
    EXPECT_EQ(config.api_key, "") << switch_name;
    EXPECT_EQ(config.host, "") << switch_name;
  }
}

TEST(TelemetryText, TrimsUnicodeWhiteSpaceAndChecksUtf8) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n id \r\n"), "id");
  // The ideographic space, no-break space and line separator at the ends go, but the space inside
  // "id x" stays.
  EXPECT_EQ(trim_unicode_whitespace("\u3000\u00a0id x\u2029"), "id x");
  EXPECT_EQ(trim_unicode_whitespace(" \u2003 "), "");
  EXPECT_TRUE(valid_utf8("plain \u00e9\u4e2d\U0001F600"));
  EXPECT_FALSE(valid_utf8("\xff"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(valid_utf8("\xe4\xb8"));      // cut short
}

// Fractions come in groups of three digits: none, 3, 6 or 9. So 120 ms prints as .120, not .12,
// and one extra microsecond gives .120001. Each text must also parse back to the same instant.
TEST(TelemetryTime, Rfc3339UtcUsesAsFewFractionDigitsAsExact) {
  const SystemTime base = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  const struct {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2026-03-04T05:06:07+00:00"},
      {milliseconds(120), "2026-03-04T05:06:07.120+00:00"},
      {microseconds(120'001), "2026-03-04T05:06:07.120001+00:00"},
      {nanoseconds(120'000'001), "2026-03-04T05:06:07.120000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(base + c.extra), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), base + c.extra) << c.text;
  }
  EXPECT_EQ(rfc3339_utc(SystemTime{}), "1970-01-01T00:00:00+00:00");
}

TEST(TelemetryTime, ParsesOffsetsAndRefusesWhatIsNotATime) {
  // The three texts below name this instant: 03:30 minus 02:30 is 01:00, and 23:00 plus 02:00 is
  // 01:00 on the next day.
  const SystemTime utc = sys_days(year(2026) / 1 / 1) + hours(1);
  EXPECT_EQ(parse_rfc3339("2026-01-01T01:00:00Z"), utc);
  EXPECT_EQ(parse_rfc3339("2026-01-01T03:30:00+02:30"), utc);
  EXPECT_EQ(parse_rfc3339("2025-12-31T23:00:00-02:00"), utc);
  // Refused are a missing offset, a day the month doesn't have, hour 24, a point without digits
  // and trailing text.
  for (const char* bad : {"", "yesterday", "2026-01-01", "2026-01-01T01:00:00", "2026-02-30T00:00:00Z",
                          "2026-01-01T24:00:00Z", "2026-01-01T01:00:00.Z", "2026-01-01T01:00:00Z trailing"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace text_test
}  // namespace zarn::sdk::telemetry
