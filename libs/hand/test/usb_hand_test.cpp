/*
 * Checks that opening fails identically for an absent, empty or filled serial number, and again on
 * a second attempt.
 */
#include "zarn/hand/usb_hand.hpp"

#include <gtest/gtest.h>

namespace zarn::hand {
namespace {

TEST(UsbHand, OpenAlwaysFailsTheSameWay) {
  const std::optional<std::string_view> serials[] = {std::nullopt, "", "ZH1-000123", "usb:0483:2000:X"};
  for (const auto& sn : serials) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = UsbHand::open(sn);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, HandDriverError::Kind::Unsupported);
      EXPECT_EQ(r.error().text, "ZarnHand USB driver is not included in this build");
      EXPECT_EQ(r.error().to_string(),
                "feature unsupported by current firmware or platform: ZarnHand USB driver is not included in this build");
      // The prefix has 53 characters and the driver text 49, so a stray space in either changes
      // the sum.
      EXPECT_EQ(r.error().to_string().size(), 102u);
    }
  }
}

}  // namespace
}  // namespace zarn::hand
