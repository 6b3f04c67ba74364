/*
 * Checks the lookups that turn a type code, a serial number prefix or a typed name into a device
 * type. Values that match nothing give "unknown" for a code or a serial number, but an error for a
 * typed name.
 */
#include <gtest/gtest.h>

#include "device/device_type.hpp"

namespace zarn::cli::device {
namespace device_type_test {  // its own names in the unity unit it shares
namespace {

TEST(DeviceType, LooksUpByCode) {
  struct Case {
    std::uint16_t code;
    std::string_view name;
    bool glove, dump, rollback;
  };
  // An unknown code has no capabilities. The codes next to the known range, 0 and 4, and the
  // largest 16-bit value are tried.
  const Case cases[] = {
      {1, "zarn_glove", true, false, false}, {2, "zarn_hand_2", false, true, true},
      {3, "zarn_hand", false, false, false}, {0, "unknown", false, false, false},
      {4, "unknown", false, false, false},   {0xFFFF, "unknown", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_type_name(c.code), c.name) << c.code;
    EXPECT_EQ(device_type_is_glove(c.code), c.glove) << c.code;
    EXPECT_EQ(device_type_dump_supported(c.code), c.dump) << c.code;
    EXPECT_EQ(device_type_rollback_supported(c.code), c.rollback) << c.code;
  }
}

TEST(DeviceType, LooksUpBySerialNumberPrefix) {
  // The prefix must stand at the start, be complete and be in upper case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ZH2A0001", "zarn_hand_2"}, {"ZG1", "zarn_glove"}, {"ZH1-x", "zarn_hand"},
      {"zh2a0001", "unknown"},     {"XZH2", "unknown"},   {"", "unknown"},  {"ZH", "unknown"},
  };
  for (const auto& [sn, name] : cases) EXPECT_EQ(device_type_name_for_sn(sn), name) << sn;
}

TEST(DeviceType, ParsesNamesInAnyCaseButNoBlanks) {
  // The result is the serial number prefix of the type, not its name.
  EXPECT_EQ(*parse_device_type("ZARN_Hand_2"), "ZH2");
  EXPECT_EQ(*parse_device_type("zarn_glove"), "ZG1");
  for (std::string_view bad : {" zarn_hand", "zarn_ hand", "hand", ""}) {
    auto r = parse_device_type(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown device type '" + std::string(bad) + "'");
  }
}

TEST(DeviceType, DisplayWords) {
  EXPECT_EQ(device_type_display_word(1), "Glove");
  EXPECT_EQ(device_type_display_word(2), "Hand 2");
  // Code 3 has a name of its own but shares the general word.
  EXPECT_EQ(device_type_display_word(3), "device");
}

}  // namespace
}  // namespace device_type_test
}  // namespace zarn::cli::device
